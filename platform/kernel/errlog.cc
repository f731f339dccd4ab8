/*
 * errlog.cc - the driver's error-log entries, written as lines to a file.
 *
 * An entry is a small block of kn_alloc (so tests can make its allocation
 * fail) holding an error code and a few zero-terminated 16-bit strings.
 * Writing it appends one line
 *
 *     YYYY-MM-DD HH:MM:SS 0x%08X string string ....
 *
 * (the time of kn_system_time, UTC; no blank before the period when there
 * is no string) with one write on a file opened O_APPEND, so that the lines
 * of writers in several threads or processes never mix.  The strings come
 * from the driver, which may have filled the entry wrongly: every string is
 * read only inside the entry, and a control character in one becomes a
 * blank, so that an entry is always one line.
 */
#include "platform/kernel/kernel.h"
#include "platform/wintime.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace
{

/* Pool tag "KNel", the four characters in memory order. */
const uint32_t kEntryTag = 'K' | ('N' << 8) | ('e' << 16) | ((uint32_t)'l' << 24);
const size_t kMaxEntry = 240;
const char kDefaultPath[] = "/var/log/olvane-events.log";

/* A line holds at most (240 - 16) / 2 UTF-16 units, 3 bytes each in UTF-8
 * (a surrogate pair: 4 bytes for 2 units), one blank per string, the stamp,
 * the code and the end. */
const size_t kMaxLine = 64 + (kMaxEntry - sizeof(kn_errlog_entry)) / 2 * 4;

std::mutex path_mutex;
char set_path[PATH_MAX]; /* under path_mutex; empty: not set */
bool set_path_too_long;  /* under path_mutex */

struct line_buf {
    char text[kMaxLine];
    size_t len;
};

void put_byte(line_buf *b, char c)
{
    if (b->len < sizeof b->text)
        b->text[b->len++] = c;
}

void put_utf8(line_buf *b, uint32_t cp)
{
    if (cp < 0x20)
        cp = ' ';
    if (cp < 0x80) {
        put_byte(b, (char)cp);
    } else if (cp < 0x800) {
        put_byte(b, (char)(0xC0 | (cp >> 6)));
        put_byte(b, (char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        put_byte(b, (char)(0xE0 | (cp >> 12)));
        put_byte(b, (char)(0x80 | ((cp >> 6) & 0x3F)));
        put_byte(b, (char)(0x80 | (cp & 0x3F)));
    } else {
        put_byte(b, (char)(0xF0 | (cp >> 18)));
        put_byte(b, (char)(0x80 | ((cp >> 12) & 0x3F)));
        put_byte(b, (char)(0x80 | ((cp >> 6) & 0x3F)));
        put_byte(b, (char)(0x80 | (cp & 0x3F)));
    }
}

uint16_t unit_at(const uint8_t *p)
{
    uint16_t u;
    memcpy(&u, p, sizeof u);
    return u;
}

/* Converts the string at bytes[pos] up to its zero or to end, whichever
 * comes first; returns the position after the string and its zero. */
size_t put_string(line_buf *b, const uint8_t *bytes, size_t pos, size_t end)
{
    while (pos + 2 <= end) {
        uint32_t u = unit_at(bytes + pos);
        pos += 2;
        if (u == 0)
            break;
        if (u >= 0xD800 && u < 0xDC00 && pos + 2 <= end) {
            uint32_t low = unit_at(bytes + pos);
            if (low >= 0xDC00 && low < 0xE000) {
                pos += 2;
                put_utf8(b, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        /* A lone surrogate is no character. */
        put_utf8(b, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    return pos;
}

void put_stamp(line_buf *b, uint64_t system_time, uint32_t code)
{
    time_t secs =
        (time_t)(system_time / WINTIME_UNITS_PER_SECOND) - (time_t)WINTIME_UNIX_EPOCH_SECONDS;
    struct tm tm;
    if (!gmtime_r(&secs, &tm))
        memset(&tm, 0, sizeof tm);
    int n =
        snprintf(b->text, sizeof b->text, "%04d-%02d-%02d %02d:%02d:%02d 0x%08X", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (unsigned)code);
    b->len = n > 0 && (size_t)n < sizeof b->text ? (size_t)n : 0;
}

void format_line(line_buf *b, const kn_errlog_entry *entry, size_t size)
{
    put_stamp(b, kn_system_time(), entry->error_code);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(entry);
    size_t pos = entry->string_offset;
    if (pos >= sizeof(kn_errlog_entry)) {
        /* A string takes two bytes at least, so the loop ends at the entry's
         * end whatever string_count says. */
        for (unsigned i = 0; i < entry->string_count && pos + 2 <= size; i++) {
            put_byte(b, ' ');
            pos = put_string(b, bytes, pos, size);
        }
    }
    /* kMaxLine leaves room for the end; this only makes sure of it. */
    if (b->len > sizeof b->text - 2)
        b->len = sizeof b->text - 2;
    b->text[b->len++] = '.';
    b->text[b->len++] = '\n';
}

/* The file to write to, or false when the set path cannot be used. */
bool log_path(char *out, size_t out_size)
{
    std::lock_guard<std::mutex> g(path_mutex);
    if (set_path_too_long)
        return false;
    const char *p = set_path[0] ? set_path : getenv("OLVANE_EVENT_LOG");
    if (!p || !*p)
        p = kDefaultPath;
    size_t n = strlen(p);
    if (n >= out_size)
        return false;
    memcpy(out, p, n + 1);
    return true;
}

void write_all_once(int fd, const line_buf *b)
{
    ssize_t n;
    do
        n = write(fd, b->text, b->len);
    while (n < 0 && errno == EINTR);
}

} // namespace

kn_errlog_entry *kn_errlog_alloc(size_t size)
{
    if (size < sizeof(kn_errlog_entry) || size > kMaxEntry)
        return nullptr;
    void *block = kn_alloc(size, kEntryTag);
    if (!block)
        return nullptr;
    memset(block, 0, size);
    kn_errlog_entry *entry = static_cast<kn_errlog_entry *>(block);
    entry->entry_size = (uint32_t)size;
    return entry;
}

void kn_errlog_write(kn_errlog_entry *entry)
{
    if (!entry)
        return;
    size_t size = entry->entry_size;
    /* A size that kn_errlog_alloc cannot have set: read no string; kn_free
     * then tells what happened. */
    if (size < sizeof(kn_errlog_entry) || size > kMaxEntry)
        size = sizeof(kn_errlog_entry);
    line_buf line;
    format_line(&line, entry, size);

    char path[PATH_MAX];
    int fd = -1;
    if (log_path(path, sizeof path))
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd >= 0) {
        write_all_once(fd, &line);
        close(fd);
    } else {
        write_all_once(STDERR_FILENO, &line);
    }
    kn_free(entry, entry->entry_size);
}

void kn_errlog_set_path(const char *path)
{
    std::lock_guard<std::mutex> g(path_mutex);
    set_path[0] = 0;
    set_path_too_long = false;
    if (!path)
        return;
    size_t n = strlen(path);
    if (n >= sizeof set_path) {
        set_path_too_long = true;
        return;
    }
    memcpy(set_path, path, n + 1);
}
