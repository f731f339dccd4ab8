/*
 * proc.h - processes: snapshots of the running processes, creation of a
 * program with its standard streams on pipes, and termination.
 *
 * Used by the common library (process lookup by name, the DHCP server
 * management) and by the connection-sharing layer (which runs nft).
 *
 * Snapshots read /proc.  Each entry's name is the file name, without its
 * directory, of the program the process runs: the target of /proc/<pid>/exe
 * when it can be read (it cannot for other users' processes unless the
 * caller is privileged), else the kernel's command name, which is the same
 * text for every program name under 16 characters; a command name of 15
 * characters may be cut, so then the file name of the first command-line
 * argument is taken when it begins with it.  Zombies (processes that ended
 * and were not reaped yet) and kernel threads are not listed.  Processes
 * that end while the snapshot is read are left out.
 *
 * Names the system knows in their Windows form ("kivsvc.exe") map to the
 * Linux binaries through pr_map_exe_name (procnames.h holds the table).
 *
 * Results: 0 for success, -1 for failure with errno set (the system's error
 * behind it).  Every call may be made from any thread; a snapshot or process
 * handle belongs to one thread at a time.
 */
#ifndef PLATFORM_PROC_PROC_H
#define PLATFORM_PROC_PROC_H

#include <cstdint>

#define PR_NAME_SIZE 256 /* bytes of a process name, terminator included */

struct pr_process_entry {
    uint32_t pid;
    uint32_t parentPid;
    char name[PR_NAME_SIZE];
};

struct pr_snapshot;

/* Takes a snapshot of the running processes.  -1 when /proc cannot be read
 * (or memory is short); *snapshot is then unchanged. */
int pr_snapshot_create(pr_snapshot **snapshot);
/* The next process of the snapshot into *entry; -1 with errno 0 after the
 * last one. */
int pr_snapshot_next(pr_snapshot *snapshot, pr_process_entry *entry);
void pr_snapshot_close(pr_snapshot *snapshot);

/* The Linux program name of a name the system knows by its Windows form,
 * compared without regard to case ("KIVSVC.EXE" gives "kivsvc"); any other
 * name comes back as it is. */
const char *pr_map_exe_name(const char *exeName);
/* True when the two names are equal without regard to ASCII case. */
bool pr_names_equal(const char *a, const char *b);
/* Whether process pid lives in the caller's network namespace; true when
 * that cannot be told (a process of another user, or one gone). */
bool pr_in_caller_network(uint32_t pid);
/* Whether process pid runs for the caller's user (its real user id is the
 * caller's); false when that cannot be told (a process gone). */
bool pr_same_user(uint32_t pid);

/* Searches the system's program directories (/usr/local/sbin,
 * /usr/local/bin, /usr/sbin, /usr/bin, /sbin, /bin; never PATH, which the
 * caller's user sets) for an executable program of that name and puts its
 * path into out (size bytes).  -1 with errno ENOENT when none is found. */
int pr_find_program(const char *name, char *out, uint32_t size);

/* Streams of a new process: a descriptor of the caller's (typically one end
 * of a pipe of pr_create_pipe) or -1 for /dev/null. */
struct pr_startup {
    int stdinFd;
    int stdoutFd;
    int stderrFd;
};

/* A pipe whose two ends are closed on exec, so that no other program the
 * caller starts inherits them; a descriptor handed to pr_create_process as
 * a standard stream is the only way one reaches a child. */
int pr_create_pipe(int fds[2]);

/* Starts argv[0] (a path; no search) with the arguments argv (ending with a
 * null pointer) and the caller's environment, its standard streams as the
 * startup says (null: all /dev/null), every other descriptor of the caller
 * that is closed on exec left out.  *pid receives the new process's id.
 * The new process is the caller's child: the caller reaps it
 * (pr_wait_child) or has SIGCHLD ignored. */
int pr_create_process(const char *const argv[], const pr_startup *startup, uint32_t *pid);
/* Splits a command line into at most maxArgs - 1 arguments and a final null
 * pointer: arguments are separated by blanks and tabs, and double quotes
 * enclose text that keeps its blanks (the quotes themselves are removed;
 * there is no escape).  The texts are written into buffer (size bytes) and
 * argv points into it.  The number of arguments, or -1 with errno E2BIG
 * when they do not fit, EINVAL for an unclosed quote or no argument. */
int pr_split_command_line(const char *line, char *buffer, uint32_t size, char **argv, int maxArgs);
/* Waits for a child of the caller to end and reaps it; *status (may be
 * null) receives its exit code, or 128 + the signal that ended it. */
int pr_wait_child(uint32_t pid, int *status);

struct pr_process;

/* Opens the running process pid for termination and waits.  The handle
 * names that one process even after its id is reused.  -1 with ESRCH when
 * no such process runs, EPERM when the caller may not signal it. */
int pr_open_process(uint32_t pid, pr_process **process);
/* Ends the process at once (it gets no chance to clean up). */
int pr_terminate_process(pr_process *process);
/* Asks the process to end (SIGTERM). */
int pr_stop_process(pr_process *process);
/* Waits until the process has ended, at most timeoutMs (-1: for ever).
 * 0 when it ended, 1 when the time ran out, -1 on failure. */
int pr_wait_process(pr_process *process, int timeoutMs);
void pr_close_process(pr_process *process);

#endif
