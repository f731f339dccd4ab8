/*
 * sync_test_helper.cc - the other process of the sync tests.
 *
 *   sync_test_helper [--as UID GID SUPP] COMMAND ARGS...
 *
 * --as drops to user UID with group GID and the one supplementary group
 * SUPP (-1: none) before anything else.  Commands print one line per step
 * on standard output:
 *   hold-event NAME MANUAL INITIAL  create the event, "ready", hold it until
 *                                   standard input ends
 *   wait-event NAME TIMEOUT         open the event, "ready", wait, "result N"
 *   wait-timer NAME TIMEOUT         create the timer, "ready", wait, "result N"
 *   set-event NAME                  open and set the event: "set", or
 *                                   "errno N" and exit status 2
 *   create-event NAME               "ok" or "errno N"
 *   own-mutex NAME                  create the mutex owned, "ready"; a line
 *                                   on standard input releases it
 *                                   ("released"); hold the handle until
 *                                   standard input ends
 *   die-in-lock                     take the segment's lock and exit
 *   hold-lock                       take the segment's lock, "ready", hold it
 *                                   until standard input ends
 *   fill                            make unnamed mutexes until refused:
 *                                   "made N errno E"; hold them until
 *                                   standard input ends
 */
#include "platform/sync/sync.h"
#include "platform/sync/sync_internal.h"

#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

void say(const char *fmt, unsigned long v = 0)
{
    printf(fmt, v);
    fflush(stdout);
}

void hold_until_eof()
{
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
}

} // namespace

int main(int argc, char **argv)
{
    int i = 1;
    if (argc > 4 && strcmp(argv[1], "--as") == 0) {
        uid_t uid = (uid_t)atol(argv[2]);
        gid_t gid = (gid_t)atol(argv[3]);
        long supp = atol(argv[4]);
        gid_t groups[1] = {(gid_t)supp};
        if (setgroups(supp < 0 ? 0 : 1, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            perror("sync_test_helper: cannot change user");
            return 3;
        }
        i = 5;
    }
    if (i >= argc)
        return 3;
    const char *cmd = argv[i];
    const char *name = i + 1 < argc ? argv[i + 1] : nullptr;
    if (strcmp(cmd, "hold-event") == 0 && i + 3 < argc) {
        SyncHandle e = SyncCreateEvent(name, atoi(argv[i + 2]) != 0, atoi(argv[i + 3]) != 0);
        if (e == nullptr) {
            say("errno %lu\n", (unsigned long)errno);
            return 2;
        }
        say("ready\n");
        hold_until_eof();
        return 0;
    }
    if ((strcmp(cmd, "wait-event") == 0 || strcmp(cmd, "wait-timer") == 0) && i + 2 < argc) {
        SyncHandle h = cmd[5] == 'e' ? SyncOpenEvent(name) : SyncCreateWaitableTimer(name, true);
        if (h == nullptr) {
            say("errno %lu\n", (unsigned long)errno);
            return 2;
        }
        say("ready\n");
        uint32_t r = SyncWait(h, (uint32_t)strtoul(argv[i + 2], nullptr, 0));
        say("result %lu\n", r);
        return 0;
    }
    if (strcmp(cmd, "set-event") == 0 && name != nullptr) {
        SyncHandle e = SyncOpenEvent(name);
        if (e == nullptr) {
            say("errno %lu\n", (unsigned long)errno);
            return 2;
        }
        SyncSetEvent(e);
        say("set\n");
        return 0;
    }
    if (strcmp(cmd, "create-event") == 0 && name != nullptr) {
        SyncHandle e = SyncCreateEvent(name, true, false);
        if (e == nullptr)
            say("errno %lu\n", (unsigned long)errno);
        else
            say("ok\n");
        return 0;
    }
    if (strcmp(cmd, "own-mutex") == 0 && name != nullptr) {
        SyncHandle m = SyncCreateMutex(name, true);
        if (m == nullptr) {
            say("errno %lu\n", (unsigned long)errno);
            return 2;
        }
        say("ready\n");
        char buf[64];
        if (read(0, buf, sizeof buf) > 0)
            say(SyncReleaseMutex(m) == 0 ? "released\n" : "refused\n");
        hold_until_eof();
        return 0;
    }
    if (strcmp(cmd, "hold-lock") == 0) {
        sync_segment *seg = sync_seg();
        if (seg == nullptr || sync_lock(seg) != 0)
            return 2;
        say("ready\n");
        hold_until_eof();
        sync_unlock(seg);
        return 0;
    }
    if (strcmp(cmd, "fill") == 0) {
        unsigned long made = 0;
        while (made <= SYNC_MAX_OBJECTS && SyncCreateMutex(nullptr, false) != nullptr)
            made++;
        int err = errno;
        printf("made %lu errno %d\n", made, err);
        fflush(stdout);
        hold_until_eof();
        return 0;
    }
    if (strcmp(cmd, "die-in-lock") == 0) {
        sync_segment *seg = sync_seg();
        if (seg == nullptr || sync_lock(seg) != 0)
            return 2;
        _exit(0);
    }
    fprintf(stderr, "sync_test_helper: unknown command\n");
    return 3;
}
