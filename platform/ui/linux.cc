/*
 * linux.cc - shell open and sound playback, shared by the desktop backends:
 * xdg-open started detached, WAV files parsed here and played through ALSA.
 */
#include "platform/ui/ui_backend.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Reads a WAV file whole, checks its chunks, then writes the frames to the default ALSA device;
// with no device it sleeps for the sound's length instead. ui_linux_play_sound ties those steps
// together and blocks until they end, while ui_linux_shell_open returns as soon as the child has
// started. The parser's result carries an offset into the file buffer, so that buffer must outlive
// playback.
extern char **environ;

#define UI_WAVE_MAX_FILE (16u * 1024u * 1024u) /* larger files are refused */

namespace
{

// Each byte is widened before its shift, since a top byte of 0x80 or more would overflow a signed
// int. Bytes 44 AC 00 00 give 0xAC44, which is 44100.
uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

// Returns -1 so that the parser can report and leave in one statement. A non-null error must have
// room for 128 bytes.
int refuse(char *error, const char *why)
{
    if (error != nullptr)
        snprintf(error, 128, "%s", why);
    return -1;
}

bool read_file(const char *path, std::vector<uint8_t> *data)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (off_t)UI_WAVE_MAX_FILE) {
        close(fd);
        return false;
    }
    data->resize((size_t)st.st_size);
    size_t got = 0;
    while (got < data->size()) {
        // A read may deliver less than asked or be interrupted by a signal, so it goes on from got
        // until the buffer is full.
        ssize_t n = read(fd, data->data() + got, data->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    // A file that shrank after fstat leaves unread bytes at the end; they are cut off here.
    data->resize(got);
    return true;
}

// Replaces ALSA's default handler, which prints to stderr.
void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

/* 0 when played, -1 when there is no device to play on. */
int play_alsa(const ui_wave_format *format, const uint8_t *frames)
{
    snd_lib_error_set_handler(quiet_alsa);
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return -1;
    // WAV stores 8-bit samples unsigned and 16-bit samples signed, little endian.
    snd_pcm_format_t sample = format->bits == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
    // The 1 allows ALSA to resample when the device lacks this rate; 200000 is the latency in
    // microseconds.
    if (snd_pcm_set_params(pcm, sample, SND_PCM_ACCESS_RW_INTERLEAVED, format->channels,
                           format->rate, 1, 200000) < 0) {
        snd_pcm_close(pcm);
        return -1;
    }
    uint32_t frameBytes = format->channels * (format->bits / 8u);
    snd_pcm_uframes_t left = format->dataLength / frameBytes;
    while (left > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, frames, left);
        // A successful recovery returns 0, so frames and left stay put and the same data is
        // written again.
        if (n < 0)
            n = snd_pcm_recover(pcm, (int)n, 1);
        if (n < 0)
            break;
        // ALSA counts in frames, the pointer in bytes: 100 frames of 16-bit stereo move it by 400.
        frames += (size_t)n * frameBytes;
        left -= (snd_pcm_uframes_t)n;
    }
    // Waits for the queued frames to be heard; closing at once would cut off the end.
    snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
    return 0;
}

} // namespace

// Fills *out only on success, and error may be null.
int ui_parse_wave(const uint8_t *data, uint32_t length, ui_wave_format *out, char *error)
{
    if (length < 12 || memcmp(data, "RIFF", 4) != 0 || memcmp(data + 8, "WAVE", 4) != 0)
        return refuse(error, "not a RIFF WAVE file");
    bool haveFormat = false;
    ui_wave_format f = {};
    uint32_t pos = 12;
    // pos never passes length, so the subtraction cannot wrap, and 8 bytes are enough for a chunk
    // header.
    while (length - pos >= 8) {
        uint32_t size = le32(data + pos + 4);
        uint32_t body = pos + 8;
        // Compared by subtraction because body + size could overflow with a huge size.
        if (size > length - body)
            return refuse(error, "a chunk runs past the end of the file");
        if (memcmp(data + pos, "fmt ", 4) == 0) {
            if (size < 16)
                return refuse(error, "format chunk too short");
            if (le16(data + body) != 1)
                return refuse(error, "not PCM data");
            f.channels = le16(data + body + 2);
            f.rate = le32(data + body + 4);
            f.bits = le16(data + body + 14);
            if (f.channels < 1 || f.channels > 2)
                return refuse(error, "only 1 or 2 channels are played");
            if (f.bits != 8 && f.bits != 16)
                return refuse(error, "only 8 or 16 bits per sample are played");
            if (f.rate < 1000 || f.rate > 192000)
                return refuse(error, "sample rate out of range");
            haveFormat = true;
        } else if (memcmp(data + pos, "data", 4) == 0) {
            if (!haveFormat)
                return refuse(error, "data chunk before the format chunk");
            uint32_t frameBytes = f.channels * (f.bits / 8u);
            f.dataOffset = body;
            // Drops a partial last frame: 1003 bytes of 4-byte frames become 1000. The format
            // checks above keep frameBytes above zero.
            f.dataLength = size - size % frameBytes;
            *out = f;
            return 0;
        }
        // Chunks are padded to even length, so a size of 5 advances by 6. A missing pad byte at
        // the end of the file ends the search.
        uint32_t next = size + (size & 1u);
        if (next > length - body)
            break;
        pos = body + next;
    }
    return refuse(error, "no data chunk");
}

uint32_t ui_wave_duration_ms(const ui_wave_format *format)
{
    uint64_t frameBytes = format->channels * (format->bits / 8u);
    if (frameBytes == 0 || format->rate == 0)
        return 0;
    // Computed in 64 bits so the factor 1000 cannot overflow: 176400 bytes in 4-byte frames at
    // 44100 Hz give 1000 ms.
    return (uint32_t)((uint64_t)format->dataLength / frameBytes * 1000u / format->rate);
}

int ui_linux_play_sound(const char *path)
{
    std::vector<uint8_t> data;
    if (!read_file(path, &data))
        return -1;
    ui_wave_format format;
    if (ui_parse_wave(data.data(), (uint32_t)data.size(), &format, nullptr) != 0)
        return -1;
    if (play_alsa(&format, data.data() + format.dataOffset) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ui_wave_duration_ms(&format)));
    return 0;
}

int ui_linux_shell_open(const char *target)
{
    /* The target is one argument of its own, which no shell reads; one that
     * xdg-open would take for an option is refused. */
    if (target[0] == '-')
        return -1;
    const char *argv[] = {"xdg-open", target, nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own detaches the child from our terminal and its signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid;
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, (char *const *)argv, environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself. Success means that the child was started, not
    // that the target opened.
    if (rc != 0)
        return -1;
    /* reap it on a thread of its own so that no zombie stays */
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return 0;
}
