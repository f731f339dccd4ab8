/*
 * logreq.cc - the log and information requests of the configuration
 * server, and the host callbacks that the communication library calls: a
 * client's MAC, the library's messages, the original destination of a
 * redirected connection.
 *
 * Everything here runs on the library's threads, several at once, and
 * keeps no state between calls.  OnLog reads the service's log file while
 * the log facility may be writing it; lines written meanwhile may or may not
 * be returned.  It reads the two files that hold the newest lines, whatever
 * the channel's options: the backup and the log file, or the newest two of
 * numbered backups.  A delete removes every file of the log; the log
 * facility then starts a new file of the same name.
 */
#include "service/kivsvc.h"

#include "common/configdbs.h"
#include "common/driverctl.h"
#include "common/logger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{

#define LOG_LINE_SIZE 200 /* one read: at most 199 characters and the NUL */
#define LOG_TAIL_LINES 100

/* Results of OnLog. */
#define LOG_DONE 0
#define LOG_GUID_REFUSED 2
#define LOG_NOT_CONFIGURED 3
#define LOG_BAD_OPCODE 4
#define LOG_NO_FILE 5
#define LOG_NO_MEMORY 6
#define LOG_PAST_END 7

/* The log file of channel 2 from the option File3, and whether it rolls
 * over into numbered backups (MAXSIZE without CIRCULAR): 0, or -1 when no
 * log is configured.  Tokens are split at ',' and compared without regard
 * to case. */
int ServiceLogName(char *name, size_t size, bool *numbered)
{
    char option[128];
    if (!GlobalConfigDbs ||
        !GlobalConfigDbs->ReadOption("Logs", "File3", "", option, sizeof option))
        return -1;
    bool found = false, bounded = false, circular = false;
    for (char *token = option; token && *token;) {
        char *comma = strchr(token, ',');
        if (comma)
            *comma = 0;
        if (!found && strncasecmp(token, "NAME=", 5) == 0) {
            const char *value = token + 5;
            /* the standard output is no file to read back */
            if (*value == 0 || strcasecmp(value, "stdout") == 0 || strlen(value) >= size)
                return -1;
            strcpy(name, value);
            found = true;
        } else if (strncasecmp(token, "MAXSIZE=", 8) == 0) {
            bounded = atol(token + 8) > 0 && token[8] >= '0' && token[8] <= '9';
        } else if (strcasecmp(token, "CIRCULAR") == 0) {
            circular = true;
        }
        token = comma ? comma + 1 : nullptr;
    }
    *numbered = bounded && !circular;
    return found ? 0 : -1;
}

/* The two files that hold the newest lines, older first: the backup _1
 * and the log file itself, or, for numbered backups (written in the order
 * name, _1, _2, ...), the newest backup and the one before it.  An empty
 * name is no file. */
void NewestFiles(const char *name, bool numbered, char *older, char *newer)
{
    if (!numbered) {
        Logger::BackupFileName(name, 1, older);
        strcpy(newer, name);
        return;
    }
    int n = Logger::CountBackups(name);
    if (n == 0)
        older[0] = '\0';
    else
        Logger::BackupFileName(name, n - 1, older);
    Logger::BackupFileName(name, n, newer);
}

/* Deletes the log file and every backup, under the lock the log facility
 * takes around its rollovers (when a writer made one), so that no
 * rollover is half-way meanwhile.  Failures are ignored. */
void DeleteLog(const char *name)
{
    char path[LOG_NAME_SIZE + 8];
    snprintf(path, sizeof path, "%s.lock", name);
    int lock = open(path, O_RDWR | O_CLOEXEC);
    if (lock >= 0)
        while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    int backups = Logger::CountBackups(name);
    for (int i = backups > 0 ? backups : 1; i >= 0; i--) {
        Logger::BackupFileName(name, i, path);
        unlink(path);
    }
    if (lock >= 0)
        close(lock);
}

/* The log as one sequence of lines: the backup's, then the log file's. */
struct LogReader {
    FILE *file[2]; /* backup, log file; either may be missing */
    int current;   /* the file read now; 2 once both are done */

    bool AnyOpen() const { return file[0] || file[1]; }

    /* The next line into line; false when the lines have run out. */
    bool Next(char *line)
    {
        while (current < 2) {
            if (file[current] && fgets(line, LOG_LINE_SIZE, file[current]))
                return true;
            current++;
        }
        return false;
    }

    /* Where the next line starts (the end of the backup is the same place
     * as the start of the log file). */
    void Tell(int *which, long *offset)
    {
        while (current < 2 && !file[current])
            current++;
        *which = current;
        *offset = current < 2 ? ftell(file[current]) : 0;
    }

    void Seek(int which, long offset)
    {
        current = which;
        if (current < 2) {
            clearerr(file[current]);
            fseek(file[current], offset, SEEK_SET);
        }
        if (current == 0 && file[1]) {
            clearerr(file[1]);
            fseek(file[1], 0, SEEK_SET);
        }
    }

    void Close()
    {
        for (FILE *f : file)
            if (f)
                fclose(f);
    }
};

/* Appends up to count lines that fit the records text; the number appended. */
int AppendLines(LogReader *reader, int count, char *records, size_t *used, bool *full)
{
    char line[LOG_LINE_SIZE];
    int appended = 0;
    *full = false;
    while (appended < count) {
        int which;
        long offset;
        reader->Tell(&which, &offset);
        if (!reader->Next(line))
            break;
        size_t n = strlen(line);
        if (*used + n >= KIV_LIST_SIZE) {
            /* put the line back: it starts the next page */
            reader->Seek(which, offset);
            *full = true;
            break;
        }
        memcpy(records + *used, line, n + 1);
        *used += n;
        appended++;
    }
    return appended;
}

int ReadForward(LogReader *reader, int position, int numRecords, int *logPosition,
                char **logRecords)
{
    char line[LOG_LINE_SIZE];
    for (int skipped = 0; skipped < position; skipped++) {
        if (!reader->AnyOpen()) {
            *logRecords = nullptr;
            return LOG_NO_FILE;
        }
        if (!reader->Next(line))
            return LOG_PAST_END;
    }
    if (!reader->AnyOpen()) {
        *logRecords = nullptr;
        return LOG_DONE;
    }
    size_t used = 0;
    bool full = false;
    int appended = AppendLines(reader, numRecords, *logRecords, &used, &full);
    /* A page cut short by the records text says where the next one starts. */
    if (full)
        *logPosition = position + appended;
    return LOG_DONE;
}

int ReadLast(LogReader *reader, int numRecords, int *logPosition, char **logRecords)
{
    if (!reader->AnyOpen()) {
        *logRecords = nullptr;
        return LOG_NO_FILE;
    }
    /* the ring remembers where the last LOG_TAIL_LINES lines start, and
     * no more lines than it holds are returned */
    if (numRecords > LOG_TAIL_LINES)
        numRecords = LOG_TAIL_LINES;
    if (numRecords < 0)
        numRecords = 0;
    struct {
        int which;
        long offset;
    } ring[LOG_TAIL_LINES + 1];
    const int ringSize = LOG_TAIL_LINES + 1; /* the line starts and the end */
    char line[LOG_LINE_SIZE];
    long lines = 0;
    for (;;) {
        int slot = (int)(lines % ringSize);
        reader->Tell(&ring[slot].which, &ring[slot].offset);
        if (!reader->Next(line))
            break;
        lines++;
    }
    long start = lines >= numRecords ? lines - numRecords : 0;
    *logPosition = (int)start;
    int slot = (int)(start % ringSize);
    reader->Seek(ring[slot].which, ring[slot].offset);
    size_t used = 0;
    bool full = false;
    AppendLines(reader, numRecords, *logRecords, &used, &full);
    return LOG_DONE;
}

} // namespace

int OnLog(const char *guid, int opcode, int position, int numRecords, int *logPosition,
          char **logRecords)
{
    *logRecords = nullptr;
    *logPosition = position;
    if (!GuidAccepted(guid))
        return LOG_GUID_REFUSED;

    char name[LOG_NAME_SIZE];
    char backup[LOG_NAME_SIZE];
    bool numbered = false;
    if (ServiceLogName(name, sizeof name, &numbered) != 0)
        return LOG_NOT_CONFIGURED;
    if (!Logger::BackupFileName(name, 1, backup))
        return LOG_NOT_CONFIGURED;

    if (opcode == 2) {
        DeleteLog(name);
        return LOG_DONE;
    }
    if (opcode != 1)
        return LOG_BAD_OPCODE;

    char older[LOG_NAME_SIZE], newer[LOG_NAME_SIZE];
    NewestFiles(name, numbered, older, newer);
    LogReader reader = {{older[0] ? fopen(older, "rb") : nullptr, fopen(newer, "rb")}, 0};
    kiv_soap_free_mem();
    char *records = (char *)kiv_soap_alloc_mem(KIV_LIST_SIZE);
    if (!records) {
        reader.Close();
        return LOG_NO_MEMORY;
    }
    memset(records, 0, KIV_LIST_SIZE);
    *logRecords = records;

    int result = position >= 0 ? ReadForward(&reader, position, numRecords, logPosition, logRecords)
                               : ReadLast(&reader, numRecords, logPosition, logRecords);
    reader.Close();
    return result;
}

int OnGetInfo(int flags, char **info)
{
    kiv_soap_free_mem();
    const char *guid = Gateway().moduleGuid;
    char *text = (char *)kiv_soap_alloc_mem(sizeof GatewayState::moduleGuid);
    *info = text;
    if (!text)
        return 1;
    memset(text, 0, sizeof GatewayState::moduleGuid);
    if (flags & 1)
        memcpy(text, guid, sizeof GatewayState::moduleGuid);
    return 0;
}

int LookupMacByIp(uint32_t clientIp, char *mac)
{
    void *buffer = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_IPMAC, &buffer, &length) != 0)
        return 1;
    int result = 1;
    for (uint32_t at = 0; at + sizeof(ovdrv_ipmac_entry) <= length;
         at += sizeof(ovdrv_ipmac_entry)) {
        ovdrv_ipmac_entry e;
        memcpy(&e, (const uint8_t *)buffer + at, sizeof e);
        if (e.ip == clientIp) {
            FormatMac(e.mac, mac);
            result = 0;
            break;
        }
    }
    free(buffer);
    return result;
}

void LogFromLibrary(const char *text)
{
    if (text)
        LogWrite(LOG_SERVICE, text);
}

int LookupRedirectEntry(uint32_t clientIp, uint32_t clientPort, uint32_t *origIp,
                        uint32_t *origPort)
{
    ovdrv_redirect_entry e;
    memset(&e, 0, sizeof e);
    e.client_ip = clientIp;
    e.client_port = clientPort & 0xFFFFu;
    uint32_t length = sizeof e;
    if (GetKernelTableEntry(OVDRV_TAB_REDIRECT, &e, &length) != 0)
        return 1;
    *origIp = e.orig_ip;
    *origPort = e.orig_port;
    return 0;
}
