/*
 * logger.h - the log facility: twelve channels, each switched on and pointed
 * at a file (or the standard output) by one option text, with optional time
 * stamps, files bounded in size that roll over into numbered backups or into
 * one circular backup, and one open file shared by channels that give the
 * same name (compared exactly, as the file system compares it).
 *
 * Channel n is configured by the option "File<n+1>" in the section of the
 * Logger's own store (both programs: the registry key SOFTWARE\Tellurix\1.4,
 * section "Logs").  The option is a comma-separated list of tokens, compared
 * without regard to case and not trimmed:
 *   ON           the channel is enabled
 *   NAME=file    the file to write; "stdout" is the standard output
 *   MAXSIZE=n    roll over once the file exceeds n KiB
 *   CIRCULAR     roll over into the one backup <base>_1<ext>, else into
 *                <base>_1<ext>, <base>_2<ext>, ... in turn
 *   TIMESTAMP    begin every message with "MM/DD/YYYY hh:mm:ss "
 *   CLOSE        close the file after every message
 *   ERASE        remove the file when the channel is configured
 * Anything else goes to OnExtraOption.  A restarted program with numbered
 * backups goes on writing into the newest one.
 *
 * Every message is one line: its control characters (but the tab and a
 * final line feed) are written escaped ("\n", "\x1b", see common/text.h).
 * A file deleted or renamed while a channel holds it open is let go before
 * the next message, which starts a new file of the channel's name (or, for
 * numbered backups whose series was deleted, begins the series again).
 *
 * A file the channel makes anew (after a rollover, or once its file was
 * deleted) gets the permissions and group of the file it wrote before, or,
 * before it wrote any, of its lock file: a log that others may add to (the
 * operators' tray writes the service's log) stays so, whatever the umask of
 * the process that rolled it over.
 *
 * Every message is one write on a file opened for appending, so that the
 * lines of several processes never mix; when the file rolls over, the size
 * check and the rollover are made under a lock on "<name>.lock" shared by
 * every process that logs to the file, and a process whose file was rolled
 * over by another follows it, so no message is lost to a rollover.
 *
 * Channel use: LOG_REGISTRY_STORE (0) the registry store's failures,
 * LOG_TEXT_STORE (1) the text store's, LOG_SERVICE (2) every message of the
 * service and the tray.  LogPrintf, LogWrite and LogIsEnabled work on
 * GlobalLog and do nothing while it is null.
 *
 * Locking: with `locking`, Configure and Write run under the Logger's own
 * (recursive) lock, which also guards the files shared between channels;
 * IsEnabled reads its flag without it.  CloseGlobalLog must not run while
 * another thread may still log.
 */
#ifndef COMMON_LOGGER_H
#define COMMON_LOGGER_H

#include <cstdint>
#include <mutex>

class ConfigDbs;

#define LOG_CHANNELS 12

/* The channels the programs write */
#define LOG_REGISTRY_STORE 0  /* the registry store's failures (ConfigDbsReg) */
#define LOG_TEXT_STORE 1      /* the text store's failures (ConfigDbsTxt) */
#define LOG_SERVICE 2         /* every message of the service and the tray */
#define LOG_NAME_SIZE 260     /* file names, terminator included */
#define LOG_MESSAGE_SIZE 8192 /* LogPrintf's buffer: 8191 characters at most */

struct LogChannel {
    bool enabled;                 /* ON */
    bool open;                    /* file is usable */
    bool closeAfterWrite;         /* CLOSE */
    bool timestamp;               /* TIMESTAMP */
    int file;                     /* descriptor (1: standard output), or -1 */
    char name[LOG_NAME_SIZE];     /* NAME= */
    char fileName[LOG_NAME_SIZE]; /* the file written: name or one of its backups */
    uint32_t maxSize;             /* bytes; 0 unbounded */
    uint32_t backupIndex;         /* backup now written; 0 is name itself */
    uint32_t openCount;           /* openings by Write since the last rollover */
    uint32_t lostCount;           /* messages lost because the file could not be opened */
    bool circular;                /* CIRCULAR */
    int lockFile;                 /* descriptor of name + ".lock", or -1 */
    uint32_t fileMode;            /* permissions of the file last opened (0: none yet) */
    uint32_t fileGroup;           /* and its group */
};

class Logger
{
  public:
    /* storeKind: 0 an INI store on storeName + ".INI", 1 the registry key
     * storeName, other a text store on storeName + ".conf".  A null section
     * is "Logs".  With configureNow every channel is configured at once. */
    Logger(const char *storeName, bool locking, const char *section, int storeKind,
           bool configureNow);
    virtual ~Logger();
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    /* (Re)reads and applies channel n's option; n outside 0..11 is ignored. */
    virtual void Configure(int channel);
    /* Writes text as one message, with a line feed added when it lacks one. */
    virtual void Write(int channel, const char *text);
    virtual bool IsEnabled(int channel);
    /* Receives every option token the Logger does not know. */
    virtual void OnExtraOption(int channel, const char *token);

    void ConfigureAll();

    /* The n-th backup name of name into out[LOG_NAME_SIZE]: "dir/svc.log"
     * and 2 give "dir/svc_2.log", "trace" and 1 "trace_1" (only a "." after
     * the last "/" starts an extension).  n = 0 gives name itself.  False,
     * with name in out, when the result would not fit. */
    static bool BackupFileName(const char *name, int n, char *out);
    /* How many backups 1, 2, ... of name exist in a row. */
    static int CountBackups(const char *name);

  protected:
    void OpenChannel(int channel);
    void CloseChannel(int channel, bool closeSharers);

    LogChannel channels[LOG_CHANNELS];
    char storeName[260];
    char section[260];
    int storeKind; /* 0 INI, 1 registry, other text file */
    bool locking;
    bool destroyed;
    std::recursive_mutex lock;
    ConfigDbs *store; /* owned; null when it could not be made */

  private:
    void ParseOption(int channel, char *text, LogChannel *parsed, bool *erase);
    int LockFile(int channel);
    void RememberMode(int channel, int fd);
    void FollowTheFile(int channel);
    void RollOver(int channel);
};

extern Logger *GlobalLog;

/* Publishes log as GlobalLog (a previous log is not released). */
void SetGlobalLog(Logger *log);
/* Destroys GlobalLog, if any, and clears it. */
void CloseGlobalLog();
bool LogIsEnabled(int channel);
/* Writes text on the channel when it is enabled; text is never a format. */
void LogWrite(int channel, const char *text);
/* Formats (at most 8191 characters) and writes, only when the channel is
 * enabled. */
void LogPrintf(int channel, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
