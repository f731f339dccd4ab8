/*
 * sharing.cc - connection sharing from the nftables ruleset.
 *
 * nft's JSON listing writes a masquerade statement as {"masquerade": ...}.
 * The text {"masquerade": cannot stand inside a JSON string (its quote
 * would be escaped there) and nft accepts no quote inside a comment at all,
 * so finding it finds a statement; the listing is scanned as it streams,
 * never held whole.  The program override is set only by tests, before any
 * thread calls; it is guarded by a mutex all the same.
 */
#include "platform/sharing/sharing.h"
#include "platform/proc/proc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{

std::mutex override_lock;
std::string override_program;

const char kStatement[] = "{\"masquerade\":";
const char kListing[] = "{\"nftables\":";

bool scan(int fd, bool *listed)
{
    const size_t keep = sizeof kStatement - 2; /* a statement split over two reads */
    char head[sizeof kListing];
    size_t head_len = 0;
    char buf[8192 + sizeof kStatement];
    size_t carry = 0;
    bool found = false;
    for (;;) {
        ssize_t n = read(fd, buf + carry, sizeof buf - carry);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t take = sizeof head - 1 - head_len;
        if (take > (size_t)n)
            take = (size_t)n;
        memcpy(head + head_len, buf + carry, take);
        head_len += take;
        size_t len = carry + (size_t)n;
        /* read on to the end after a find, so that nft never blocks on a
         * full pipe */
        if (memmem(buf, len, kStatement, sizeof kStatement - 1) != nullptr)
            found = true;
        carry = len < keep ? len : keep;
        memmove(buf, buf + len - carry, carry);
    }
    *listed = head_len == sizeof kListing - 1 && memcmp(head, kListing, head_len) == 0;
    return found;
}

} // namespace

int sh_scan_listing(int fd)
{
    bool listed = false;
    bool found = scan(fd, &listed);
    return listed ? (found ? 1 : 0) : -1;
}

void sh_set_nft_program(const char *path)
{
    std::lock_guard<std::mutex> g(override_lock);
    override_program = path != nullptr ? path : "";
}

int sh_masquerade_active()
{
    char program[4096];
    {
        std::lock_guard<std::mutex> g(override_lock);
        if (!override_program.empty())
            snprintf(program, sizeof program, "%s", override_program.c_str());
        else if (pr_find_program("nft", program, sizeof program) != 0)
            return -1;
    }
    int out[2];
    if (pr_create_pipe(out) != 0)
        return -1;
    const char *argv[] = {program, "-j", "list", "ruleset", nullptr};
    pr_startup st = {-1, out[1], -1};
    uint32_t pid = 0;
    int rc = pr_create_process(argv, &st, &pid);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    int result = sh_scan_listing(out[0]);
    close(out[0]);
    int status = 0;
    if (pr_wait_child(pid, &status) != 0)
        status = errno == ECHILD ? 0 : -1; /* reaped by a SIGCHLD the caller ignores */
    return status == 0 ? result : -1;
}
