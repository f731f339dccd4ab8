/*
 * logger.cc - the log facility (contract in logger.h).
 *
 * Called from every thread of the service and the tray through LogPrintf and
 * LogWrite; Configure and Write take the Logger's lock when `locking` is set
 * (it is recursive, as a store failure met while a channel is configured is
 * itself logged).  Files are descriptors opened with O_APPEND and each
 * message goes out in one write.  Channels that can roll over also take the
 * file lock "<name>.lock" (flock) around finding the current file, the write,
 * the size check and the rollover, which keeps several processes on one file
 * in step.
 */
#include "common/logger.h"
#include "common/configdbs.h"
#include "common/text.h"
#include "platform/registry/registry.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

Logger *GlobalLog = nullptr;

namespace
{

const uint32_t kKeepOpenAfter = 10; /* openings before a file stays open */
const size_t kOptionSize = 132;

void copy_bounded(char *dst, const char *src, size_t size)
{
    size_t n = src ? strnlen(src, size - 1) : 0;
    memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
}

bool is_stdout(const char *name)
{
    return strcasecmp(name, "stdout") == 0;
}

bool file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

/* Creates every missing directory of the part of path before its last "/". */
bool make_parent_directories(const char *path)
{
    char dir[LOG_NAME_SIZE];
    copy_bounded(dir, path, sizeof dir);
    char *slash = strrchr(dir, '/');
    if (!slash || slash == dir)
        return false;
    *slash = '\0';
    for (char *p = dir + 1;; p++) {
        if (*p != '/' && *p != '\0')
            continue;
        char saved = *p;
        *p = '\0';
        if (mkdir(dir, 0755) != 0 && errno != EEXIST)
            return false;
        *p = saved;
        if (saved == '\0')
            return true;
    }
}

/* Opens path for appending, creating it and its directories as needed; a
 * file it creates gets the permissions mode and the group gid when mode is
 * not 0 (a failure to set them is no failure to open). */
int open_append(const char *path, uint32_t mode, uint32_t gid)
{
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
    int fd = open(path, flags);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = open(path, flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == ENOENT && strchr(path, '/') && make_parent_directories(path))
        fd = open(path, flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return errno == EEXIST ? open(path, flags) : -1; /* made by another process */
    struct stat st;
    if (mode != 0 && fstat(fd, &st) == 0) {
        if (st.st_gid != (gid_t)gid && fchown(fd, (uid_t)-1, (gid_t)gid) != 0) {
            /* not ours to give: the directory's group stands */
        }
        if ((st.st_mode & 07777) != mode && fchmod(fd, (mode_t)mode) != 0) {
            /* the umask's permissions stand */
        }
    }
    return fd;
}

/* Decimal value of the leading digits of text, held to 32 bits. */
uint32_t leading_digits(const char *text)
{
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        v = v * 10 + (uint64_t)(*text - '0');
        if (v > UINT32_MAX)
            return UINT32_MAX;
    }
    return (uint32_t)v;
}

bool write_once(int fd, const char *buf, size_t len)
{
    ssize_t w;
    do {
        w = write(fd, buf, len);
    } while (w < 0 && errno == EINTR);
    return w == (ssize_t)len;
}

} // namespace

/* ------------------------------------------------------ construction -- */

Logger::Logger(const char *storeName, bool locking, const char *section, int storeKind,
               bool configureNow)
    : storeKind(storeKind), locking(locking), destroyed(false), store(nullptr)
{
    copy_bounded(this->storeName, storeName, sizeof this->storeName);
    copy_bounded(this->section, section ? section : "Logs", sizeof this->section);
    char path[260];
    if (storeKind == 0) {
        snprintf(path, sizeof path, "%.*s.INI", (int)sizeof path - 5, this->storeName);
        store = new (std::nothrow) ConfigDbsIni(path);
    } else if (storeKind == 1) {
        store = new (std::nothrow) ConfigDbsReg(KR_ROOT_MACHINE, this->storeName);
    } else {
        snprintf(path, sizeof path, "%.*s.conf", (int)sizeof path - 6, this->storeName);
        store = new (std::nothrow) ConfigDbsTxt(path, nullptr);
    }
    for (LogChannel &ch : channels) {
        memset(&ch, 0, sizeof ch);
        ch.file = -1;
        ch.lockFile = -1;
    }
    if (configureNow)
        ConfigureAll();
}

Logger::~Logger()
{
    for (int i = 0; i < LOG_CHANNELS; i++)
        CloseChannel(i, true);
    for (LogChannel &ch : channels) {
        if (ch.lockFile >= 0)
            close(ch.lockFile);
        ch.lockFile = -1;
    }
    delete store;
    store = nullptr;
    destroyed = true;
}

void Logger::ConfigureAll()
{
    for (int i = 0; i < LOG_CHANNELS; i++)
        Configure(i);
}

void Logger::OnExtraOption(int, const char *) {}

bool Logger::IsEnabled(int channel)
{
    return channel >= 0 && channel < LOG_CHANNELS && channels[channel].enabled;
}

/* --------------------------------------------------------- configure -- */

void Logger::ParseOption(int n, char *text, LogChannel *parsed, bool *erase)
{
    char *save = nullptr;
    for (char *tok = strtok_r(text, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        if (strcasecmp(tok, "ON") == 0)
            parsed->enabled = true;
        else if (strcasecmp(tok, "ERASE") == 0)
            *erase = true;
        else if (strcasecmp(tok, "CLOSE") == 0)
            parsed->closeAfterWrite = true;
        else if (strcasecmp(tok, "TIMESTAMP") == 0)
            parsed->timestamp = true;
        else if (strcasecmp(tok, "CIRCULAR") == 0)
            parsed->circular = true;
        else if (strncasecmp(tok, "NAME=", 5) == 0)
            copy_bounded(parsed->name, tok + 5, sizeof parsed->name);
        else if (strncasecmp(tok, "MAXSIZE=", 8) == 0)
            parsed->maxSize = leading_digits(tok + 8);
        else
            OnExtraOption(n, tok);
    }
}

void Logger::Configure(int n)
{
    if (n < 0 || n >= LOG_CHANNELS)
        return;
    std::unique_lock<std::recursive_mutex> guard(lock, std::defer_lock);
    if (locking)
        guard.lock();
    char option[kOptionSize], key[16];
    snprintf(key, sizeof key, "File%d", n + 1);
    LogChannel parsed;
    memset(&parsed, 0, sizeof parsed);
    bool erase = false;
    if (store && store->ReadOption(section, key, "OFF", option, (int)sizeof option))
        ParseOption(n, option, &parsed, &erase);

    LogChannel &ch = channels[n];
    if (ch.name[0] && strcmp(ch.name, parsed.name) != 0) {
        CloseChannel(n, false);
        ch.openCount = ch.backupIndex = ch.lostCount = ch.fileMode = ch.fileGroup = 0;
        if (ch.lockFile >= 0)
            close(ch.lockFile);
        ch.lockFile = -1;
    }
    if (!parsed.enabled) {
        if (ch.open)
            CloseChannel(n, false);
        ch.enabled = false;
        return;
    }
    ch.enabled = true;
    ch.closeAfterWrite = parsed.closeAfterWrite;
    ch.timestamp = parsed.timestamp;
    ch.circular = parsed.circular;
    ch.maxSize = parsed.maxSize > UINT32_MAX / 1024 ? UINT32_MAX : parsed.maxSize * 1024;
    char fileName[LOG_NAME_SIZE];
    copy_bounded(fileName, parsed.name, sizeof fileName);
    if (ch.maxSize && !ch.circular && !is_stdout(parsed.name)) {
        ch.backupIndex = (uint32_t)CountBackups(parsed.name);
        BackupFileName(parsed.name, (int)ch.backupIndex, fileName);
    }
    /* A channel open on another file than the one now configured lets go. */
    if (ch.open && strcmp(ch.fileName, fileName) != 0)
        CloseChannel(n, false);
    copy_bounded(ch.name, parsed.name, sizeof ch.name);
    copy_bounded(ch.fileName, fileName, sizeof ch.fileName);
    if (is_stdout(ch.name)) {
        ch.file = 1;
        ch.open = true;
        ch.closeAfterWrite = false;
        ch.openCount = kKeepOpenAfter;
    }
    if (erase) {
        if (ch.open)
            CloseChannel(n, false);
        if (!is_stdout(ch.fileName))
            unlink(ch.fileName);
    }
}

/* ------------------------------------------------------------- files -- */

void Logger::OpenChannel(int n)
{
    LogChannel &ch = channels[n];
    if (ch.open)
        return;
    if (!ch.closeAfterWrite) {
        for (int i = 0; i < LOG_CHANNELS; i++) {
            LogChannel &other = channels[i];
            /* Names are compared as the file system does: exactly. */
            if (i != n && other.open && strcmp(other.name, ch.name) == 0) {
                ch.file = other.file;
                ch.open = true;
                memcpy(ch.fileName, other.fileName, sizeof ch.fileName);
                ch.backupIndex = other.backupIndex;
                return;
            }
        }
    }
    RememberMode(n, ch.lockFile);
    ch.file = open_append(ch.fileName, ch.fileMode, ch.fileGroup);
    if (ch.file >= 0) {
        ch.open = true;
        RememberMode(n, ch.file);
    } else {
        ch.lostCount++;
    }
}

/* The permissions and group that the channel's next new file gets: those
 * of the open file fd, or of the lock file (fd) while the channel has
 * opened no file yet. */
void Logger::RememberMode(int n, int fd)
{
    LogChannel &ch = channels[n];
    struct stat st;
    if (fd < 0 || (fd == ch.lockFile && ch.fileMode != 0) || fstat(fd, &st) != 0)
        return;
    /* never the set-ID bits of a lock file someone made so */
    ch.fileMode = (uint32_t)(st.st_mode & 0666);
    ch.fileGroup = (uint32_t)st.st_gid;
}

void Logger::CloseChannel(int n, bool closeSharers)
{
    LogChannel &ch = channels[n];
    if (!ch.enabled || !ch.open || is_stdout(ch.fileName))
        return;
    int fd = ch.file;
    ch.open = false;
    ch.file = -1;
    if (ch.closeAfterWrite) {
        if (close(fd) != 0)
            ch.enabled = false;
        return;
    }
    bool held = false;
    for (int i = 0; i < LOG_CHANNELS; i++)
        held = held || (i != n && channels[i].open && channels[i].file == fd);
    if (held && !closeSharers)
        return;
    bool failed = close(fd) != 0;
    if (failed)
        ch.enabled = false;
    for (int i = 0; held && i < LOG_CHANNELS; i++) {
        LogChannel &other = channels[i];
        if (i == n || !other.open || other.file != fd)
            continue;
        /* Sharers follow this channel to its next file. */
        other.open = false;
        other.file = -1;
        memcpy(other.fileName, ch.fileName, sizeof other.fileName);
        other.backupIndex = ch.backupIndex;
        if (failed)
            other.enabled = false;
    }
}

bool Logger::BackupFileName(const char *name, int n, char *out)
{
    if (n == 0) {
        copy_bounded(out, name, LOG_NAME_SIZE);
        return true;
    }
    const char *dot = strrchr(name, '.');
    const char *slash = strrchr(name, '/');
    if (dot && slash && dot < slash)
        dot = nullptr; /* a "." of a directory starts no extension */
    char result[LOG_NAME_SIZE + 16];
    int len;
    if (dot)
        len = snprintf(result, sizeof result, "%.*s_%d%s", (int)(dot - name), name, n, dot);
    else
        len = snprintf(result, sizeof result, "%s_%d", name, n);
    if (len < 0 || len >= LOG_NAME_SIZE) {
        copy_bounded(out, name, LOG_NAME_SIZE);
        return false;
    }
    memcpy(out, result, (size_t)len + 1);
    return true;
}

int Logger::CountBackups(const char *name)
{
    char backup[LOG_NAME_SIZE];
    int n = 0;
    while (BackupFileName(name, n + 1, backup) && file_exists(backup))
        n++;
    return n;
}

/* ------------------------------------------------------------- write -- */

/* Takes the cross-process lock of the channel's file; -1 when there is
 * none to take (the message is then written without it). */
int Logger::LockFile(int n)
{
    LogChannel &ch = channels[n];
    if (ch.lockFile < 0) {
        char path[LOG_NAME_SIZE + 8];
        snprintf(path, sizeof path, "%s.lock", ch.name);
        int flags = O_RDWR | O_CREAT | O_CLOEXEC;
        ch.lockFile = open(path, flags, 0644);
        if (ch.lockFile < 0 && errno == ENOENT && make_parent_directories(path))
            ch.lockFile = open(path, flags, 0644);
        if (ch.lockFile < 0)
            return -1;
    }
    while (flock(ch.lockFile, LOCK_EX) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return ch.lockFile;
}

/* Finds the file the channel is to write now (under the file lock when the
 * channel rolls over): the backup another process may have rolled over to,
 * or, once the log was deleted (the log request's delete) or renamed, a new
 * file of the channel's name.  A channel that kept its file open lets go of
 * a file no longer at its name, so that it never writes into a deleted
 * file. */
void Logger::FollowTheFile(int n)
{
    LogChannel &ch = channels[n];
    if (ch.maxSize && !ch.circular) {
        uint32_t index = ch.backupIndex;
        char next[LOG_NAME_SIZE];
        if (index > 0 && !file_exists(ch.fileName))
            index = (uint32_t)CountBackups(ch.name); /* the series was deleted */
        else
            while (BackupFileName(ch.name, (int)index + 1, next) && file_exists(next))
                index++;
        if (index != ch.backupIndex) {
            ch.backupIndex = index;
            BackupFileName(ch.name, (int)index, ch.fileName);
            CloseChannel(n, true);
        }
    }
    struct stat path_st, fd_st;
    if (ch.open && (stat(ch.fileName, &path_st) != 0 || fstat(ch.file, &fd_st) != 0 ||
                    path_st.st_ino != fd_st.st_ino || path_st.st_dev != fd_st.st_dev))
        CloseChannel(n, true);
}

/* Under the file lock, after a write that took the file past maxSize. */
void Logger::RollOver(int n)
{
    LogChannel &ch = channels[n];
    if (ch.circular) {
        /* The full file becomes the one backup, and writing goes on in a
         * fresh file of the channel's name, for sharers too. */
        char backup[LOG_NAME_SIZE];
        BackupFileName(ch.name, 1, backup);
        unlink(backup);
        rename(ch.name, backup);
        ch.backupIndex = 1;
        copy_bounded(ch.fileName, ch.name, sizeof ch.fileName);
    } else {
        ch.backupIndex++;
        BackupFileName(ch.name, (int)ch.backupIndex, ch.fileName);
        /* Made at once, so that other processes on this file see the
         * rollover before they add to the full file. */
        int fd = open_append(ch.fileName, ch.fileMode, ch.fileGroup);
        if (fd >= 0)
            close(fd);
    }
    if (!ch.closeAfterWrite)
        ch.openCount = 0;
    CloseChannel(n, true);
}

void Logger::Write(int n, const char *text)
{
    if (destroyed) {
        fprintf(stderr, "Illegal log message: %s\n", text ? text : "");
        return;
    }
    if (!IsEnabled(n) || channels[n].fileName[0] == '\0')
        return;
    text = text ? text : "";
    std::unique_lock<std::recursive_mutex> guard(lock, std::defer_lock);
    if (locking)
        guard.lock();
    LogChannel &ch = channels[n];
    bool rolling = ch.maxSize != 0 && !is_stdout(ch.fileName);
    int fileLock = rolling ? LockFile(n) : -1;
    if (!is_stdout(ch.fileName))
        FollowTheFile(n);
    if (!ch.open) {
        ch.openCount++;
        OpenChannel(n);
    }
    if (ch.open) {
        /* One message, one write: the lost-message notice, the time stamp,
         * the text and its line feed.  The text's own final line feed ends
         * the line; every other control character is escaped, so that one
         * message is one line whatever a peer put into it. */
        size_t tlen = strlen(text);
        bool ends = tlen > 0 && text[tlen - 1] == '\n';
        size_t body = ends ? tlen - 1 : tlen;
        size_t elen = EscapedLength(text, body);
        char stack[LOG_MESSAGE_SIZE + 128];
        size_t cap = elen + 96;
        char *buf = cap <= sizeof stack ? stack : (char *)malloc(cap);
        size_t len = 0;
        if (buf && ch.lostCount)
            len += (size_t)snprintf(buf, cap, "*** Lost messages = %u\n", ch.lostCount);
        if (buf && ch.timestamp) {
            time_t now = time(nullptr);
            struct tm tm;
            localtime_r(&now, &tm);
            len += (size_t)snprintf(buf + len, cap - len, "%02d/%02d/%04d %02d:%02d:%02d ",
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                                    tm.tm_min, tm.tm_sec);
        }
        if (buf) {
            len += EscapeControls(buf + len, text, body);
            buf[len++] = '\n';
            if (ch.file == 1)
                fflush(stdout); /* keep order with the program's own printf */
        }
        bool written = buf && write_once(ch.file, buf, len);
        if (buf != stack)
            free(buf);
        struct stat st;
        if (written) {
            ch.lostCount = 0;
            if (rolling && fstat(ch.file, &st) == 0 && (uint64_t)st.st_size > ch.maxSize)
                RollOver(n);
            else if (ch.closeAfterWrite || ch.openCount < kKeepOpenAfter)
                CloseChannel(n, true);
        }
    }
    if (fileLock >= 0)
        flock(fileLock, LOCK_UN);
}

/* ------------------------------------------------------ global entry -- */

void SetGlobalLog(Logger *log)
{
    GlobalLog = log;
}

void CloseGlobalLog()
{
    Logger *log = GlobalLog;
    GlobalLog = nullptr;
    delete log;
}

bool LogIsEnabled(int channel)
{
    return GlobalLog && GlobalLog->IsEnabled(channel);
}

void LogWrite(int channel, const char *text)
{
    if (LogIsEnabled(channel))
        GlobalLog->Write(channel, text);
}

void LogPrintf(int channel, const char *format, ...)
{
    if (!LogIsEnabled(channel))
        return;
    char buf[LOG_MESSAGE_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    LogWrite(channel, buf);
}
