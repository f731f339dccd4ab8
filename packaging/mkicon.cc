/*
 * mkicon.cc - writes the tray's online icon as PNG files for the icon
 * theme at build time: mkicon DIR writes DIR/tellurix-16.png,
 * DIR/tellurix-32.png and DIR/tellurix-48.png, the sizes the tray draws.
 */
#include "tray/tray.h"

#include <cstdio>
#include <cstring>
#include <vector>
#include <zlib.h>

namespace
{

// Converts each image of the first tray icon into a PNG file. encode_png lays the pixels out as
// rows, deflates them with zlib and frames the result through chunk, which uses put_be32 for
// lengths and checksums. main calls LoadTrayPictures before reading trayIcons, names each file by
// image width and stops at the first failure.
void put_be32(std::vector<unsigned char> *out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back((unsigned char)(v >> shift));
}

void chunk(std::vector<unsigned char> *out, const char *type,
           const std::vector<unsigned char> &data)
{
    put_be32(out, (uint32_t)data.size());
    // Taken after the length field, because the checksum covers type and data only. For IHDR the
    // length says 13 while the checksum spans 17 bytes.
    size_t start = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data.begin(), data.end());
    uLong crc = crc32(0, out->data() + start, (uInt)(out->size() - start));
    put_be32(out, (uint32_t)crc);
}

/* An 8-bit RGBA PNG of the image; false when compression fails. */
bool encode_png(const ui_image &image, std::vector<unsigned char> *out)
{
    std::vector<unsigned char> raw;
    for (int y = 0; y < image.height; y++) {
        // Each row starts with its own filter byte, so a 16 by 16 image gives 16 * 65 = 1040 raw
        // bytes.
        raw.push_back(0); /* no filter */
        for (int x = 0; x < image.width; x++) {
            uint32_t p = image.pixels[(size_t)y * image.width + x];
            // Pixels hold alpha in the top byte, then red, green and blue; PNG wants alpha last.
            // 0x80FF0000 becomes FF 00 00 80.
            raw.push_back((unsigned char)(p >> 16));
            raw.push_back((unsigned char)(p >> 8));
            raw.push_back((unsigned char)p);
            raw.push_back((unsigned char)(p >> 24));
        }
    }
    // The worst-case size goes in; compress2 replaces it with the real one, to which the buffer is
    // then cut.
    uLongf size = compressBound((uLong)raw.size());
    std::vector<unsigned char> packed(size);
    if (compress2(packed.data(), &size, raw.data(), (uLong)raw.size(), 9) != Z_OK)
        return false;
    packed.resize(size);
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out->assign(signature, signature + 8);
    std::vector<unsigned char> header;
    put_be32(&header, (uint32_t)image.width);
    put_be32(&header, (uint32_t)image.height);
    header.insert(header.end(),
                  {8, 6, 0, 0, 0}); /* 8 bits, RGBA, deflate, no filter, no interlace */
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: mkicon <directory>\n");
        return 2;
    }
    LoadTrayPictures();
    const ui_icon *icon = trayIcons[0];
    for (int i = 0; i < icon->count; i++) {
        const ui_image &image = icon->images[i];
        char path[4096];
        snprintf(path, sizeof path, "%s/tellurix-%d.png", argv[1], image.width);
        std::vector<unsigned char> png;
        if (!encode_png(image, &png)) {
            fprintf(stderr, "mkicon: cannot compress the %d-pixel icon\n", image.width);
            return 1;
        }
        FILE *f = fopen(path, "wb");
        // fclose is checked too, since buffered bytes may fail to reach the disk only then.
        if (f == nullptr || fwrite(png.data(), 1, png.size(), f) != png.size() || fclose(f) != 0) {
            perror(path);
            return 1;
        }
    }
    return 0;
}
