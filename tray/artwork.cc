/*
 * artwork.cc - the tray's pictures and sound, drawn here: the online,
 * offline and connecting icons (a green, grey or amber disc with a
 * radio-wave sign, 16, 32 and 48 pixels),
 * the notifier's skin (160 x 120) and the sign-in chime (a WAV file written
 * at build time by mkart).
 */
#include "tray/tray.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace
{

// An index into this array is also the second index of icon_pixels and the index of a picture in
// ui_icon's images, so a change in the number of sizes has to reach draw_all's loop and its count
// as well.
const int icon_sizes[3] = {16, 32, 48};

uint32_t argb(double a, double r, double g, double b)
{
    // Channels come in as 0 to 255 and are clamped before packing, so an overshoot cannot spill
    // into the neighbouring byte; 254.6 rounds to 255.
    auto c = [](double v) { return (uint32_t)(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
    return c(a) << 24 | c(r) << 16 | c(g) << 8 | c(b);
}

/* Coverage of a pixel by an edge at signed distance d (pixels). */
double cover(double d)
{
    // The ramp is one pixel wide and d is positive inside the shape: d = 0.25 gives 0.75.
    return d >= 0.5 ? 1.0 : d <= -0.5 ? 0.0 : d + 0.5;
}

/* The radio-wave sign: a dot and three arcs opening upwards, as coverage at
 * (x, y) of a picture of size s. */
double wave_sign(double x, double y, double s)
{
    double cx = s / 2, cy = s * 0.70;
    double dx = x - cx, dy = y - cy;
    double r = std::sqrt(dx * dx + dy * dy);
    double best = cover(s * 0.07 - r);
    // Picture rows grow downwards, hence the minus; fabs folds the left half onto the right, so
    // the 45 degree test below keeps a wedge 90 degrees wide.
    double angle = std::atan2(-dy, std::fabs(dx)); /* 90 degrees straight up */
    if (angle > M_PI / 4) {
        const double radii[3] = {0.20, 0.31, 0.42};
        // At s = 32 the arcs lie 6.4, 9.92 and 13.44 pixels from the dot's centre, each 1.44 to
        // either side. Taking the maximum keeps overlapping soft edges from adding up beyond 1.
        for (double k : radii)
            best = std::max(best, cover(s * 0.045 - std::fabs(r - s * k)));
    }
    return best;
}

void draw_icon(std::vector<uint32_t> *out, int s, int kind)
{
    out->assign((size_t)s * s, 0);
    // Half a pixel short of the edge, so that the soft rim fades out within the picture: at s =
    // 16, R is 7.5 and coverage reaches 0 at d = 8.
    double R = s / 2.0 - 0.5;
    for (int y = 0; y < s; y++)
        for (int x = 0; x < s; x++) {
            double px = x + 0.5, py = y + 0.5;
            double d = std::sqrt((px - s / 2.0) * (px - s / 2.0) + (py - s / 2.0) * (py - s / 2.0));
            double disc = cover(R - d);
            if (disc <= 0)
                continue;
            double shade = 1.0 - 0.35 * (py / s); /* lit from above */
            double r, g, b;
            bool online = kind == TRAY_ICON_ONLINE;
            if (online) {
                r = 30 * shade, g = 150 * shade + 40, b = 60 * shade;
            } else if (kind == TRAY_ICON_CONNECTING) {
                r = 200 * shade + 40, g = 140 * shade + 20, b = 20 * shade;
            } else {
                r = g = b = 120 * shade + 20;
            }
            // Darkens the rim by up to 40 percent, over about 1 pixel at size 16 and 3 at size 48.
            double ring = cover(d - (R - std::max(1.0, s / 16.0)));
            r *= 1 - 0.4 * ring, g *= 1 - 0.4 * ring, b *= 1 - 0.4 * ring;
            double w = wave_sign(px, py, s);
            double fg = kind == TRAY_ICON_OFFLINE ? 215 : 255;
            r += (fg - r) * w, g += (fg - g) * w, b += (fg - b) * w;
            (*out)[(size_t)y * s + x] = argb(255 * disc, r, g, b);
        }
}

// Guards the pixels, the icons and the skin together: whichever is asked for first draws them all.
// The icons point into the vectors, which therefore must not be resized afterwards.
std::once_flag drawn;
std::vector<uint32_t> icon_pixels[TRAY_ICONS][3];
std::vector<uint32_t> skin_pixels;
ui_icon icons[TRAY_ICONS];

void draw_skin()
{
    const int w = 160, h = 120;
    skin_pixels.assign((size_t)w * h, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double r, g, b;
            if (y < 28) { /* the title band */
                double t = y / 28.0;
                r = 20 + 30 * t, g = 80 + 40 * t, b = 170 + 40 * t;
            } else {
                double t = (y - 28) / (double)(h - 28);
                r = 235 - 25 * t, g = 243 - 20 * t, b = 255 - 10 * t;
            }
            if (x == 0 || y == 0 || x == w - 1 || y == h - 1)
                r = 10, g = 40, b = 110;
            if (y < 28 && x >= 6 && x < 28) { /* the sign in the band */
                // Maps the band's columns 6 to 27 and rows from 3 on to a sign of size 22, sampled
                // at pixel centres.
                double c = wave_sign(x - 6 + 0.5, y + 0.5 - 3, 22);
                r += (255 - r) * c, g += (255 - g) * c, b += (255 - b) * c;
            }
            skin_pixels[(size_t)y * w + x] = argb(255, r, g, b);
        }
}

void draw_all()
{
    static const char *const names[TRAY_ICONS] = {"134", "135", "connecting"};
    for (int i = 0; i < TRAY_ICONS; i++) {
        icons[i].name = names[i];
        icons[i].count = 3;
        for (int k = 0; k < 3; k++) {
            // The icon's index doubles as its kind, so the names above must follow the order of
            // the TRAY_ICON constants.
            draw_icon(&icon_pixels[i][k], icon_sizes[k], i);
            icons[i].images[k] = {icon_sizes[k], icon_sizes[k], icon_pixels[i][k].data()};
        }
    }
    draw_skin();
}

const ui_icon *icon_of(int index)
{
    std::call_once(drawn, draw_all);
    return &icons[index];
}

void put16(std::vector<uint8_t> *v, uint32_t x)
{
    v->push_back((uint8_t)x);
    v->push_back((uint8_t)(x >> 8));
}

void put32(std::vector<uint8_t> *v, uint32_t x)
{
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}

} // namespace

const ui_icon *trayIcons[TRAY_ICONS] = {nullptr, nullptr, nullptr};

/* Drawn at the first call; the pictures then stay until the process ends. */
void LoadTrayPictures()
{
    for (int i = 0; i < TRAY_ICONS; i++)
        trayIcons[i] = icon_of(i);
}

const ui_image *NotifierSkin()
{
    static ui_image skin;
    std::call_once(drawn, draw_all);
    // Refilled with the same values at each call; the caller gets a pointer to static storage and
    // must not free it.
    skin = {160, 120, skin_pixels.data()};
    return &skin;
}

int WriteSignInSound(const char *path)
{
    const uint32_t rate = 22050;
    const double tones[2] = {880.0, 1318.5};
    std::vector<int16_t> samples;
    for (double f : tones) {
        int n = (int)(rate * 0.18);
        for (int k = 0; k < n; k++) {
            double t = (double)k / rate;
            // Rises over 2.5 ms to avoid a click, then decays to about 8 percent by the tone's
            // end. The two sines sum to at most 1.3, so samples stay within 11700 and fit 16 bits.
            double env = std::exp(-t * 14) * std::min(1.0, t * 400);
            double v = std::sin(2 * M_PI * f * t) + 0.3 * std::sin(4 * M_PI * f * t);
            samples.push_back((int16_t)(v * env * 9000));
        }
    }
    std::vector<uint8_t> file;
    uint32_t dataBytes = (uint32_t)samples.size() * 2;
    file.insert(file.end(), {'R', 'I', 'F', 'F'});
    // Counts the bytes after this field: 4 for WAVE, 24 for the format chunk, 8 for the data
    // chunk's header, then the samples.
    put32(&file, 36 + dataBytes);
    file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(&file, 16);
    put16(&file, 1); /* PCM */
    put16(&file, 1); /* mono */
    put32(&file, rate);
    put32(&file, rate * 2);
    put16(&file, 2);
    put16(&file, 16);
    file.insert(file.end(), {'d', 'a', 't', 'a'});
    put32(&file, dataBytes);
    for (int16_t s : samples)
        put16(&file, (uint16_t)s);
    FILE *f = fopen(path, "wb");
    if (f == nullptr)
        return -1;
    bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose stands first so that it runs even after a short write; its result counts because
    // buffered bytes may only fail to reach the disk here.
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : -1;
}
