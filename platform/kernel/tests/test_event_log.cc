/*
 * test_event_log.cc - linked into every test program whose driver core
 * writes error-log entries, so that a test never writes the machine's own
 * event log.
 *
 * Unless the caller names a file in OLVANE_EVENT_LOG, the process sets it,
 * before main, to a file in a directory of its own under TMPDIR (or /tmp),
 * which it removes when it ends (it, not a forked copy of it that ends
 * first).  The programs it starts inherit the setting; a test that names a
 * file itself (kn_errlog_set_path, or the variable) still gets that file.
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

struct TestEventLog {
    std::string dir;
    pid_t owner = 0;

    TestEventLog()
    {
        const char *set = getenv("OLVANE_EVENT_LOG");
        if (set && *set)
            return;
        const char *tmp = getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/olvane-events.XXXXXX";
        if (!mkdtemp(&name[0])) {
            perror("test event log: mkdtemp");
            /* still never the machine's file */
            setenv("OLVANE_EVENT_LOG", "/dev/null", 1);
            return;
        }
        dir = name;
        owner = getpid();
        setenv("OLVANE_EVENT_LOG", (dir + "/events.log").c_str(), 1);
    }

    ~TestEventLog()
    {
        if (dir.empty() || getpid() != owner)
            return;
        unlink((dir + "/events.log").c_str());
        rmdir(dir.c_str());
    }
};

TestEventLog test_event_log;

} // namespace
