/*
 * Fixture of the web-filter relay's tests: a library with the redirect role
 * whose original-destination lookup answers from values the test sets
 * (the loopback address, port orig_port_host), and a recording proxy of the
 * test's own.  The library's loops run on a clock that stands still until
 * a test moves it (move_clock): a deadline comes when the test says, never
 * by how busy the machine is.
 */
#ifndef KIVSOAP_TESTS_FILTER_FIXTURE_H
#define KIVSOAP_TESTS_FILTER_FIXTURE_H

#include "kivsoap/engine.h"
#include "kivsoap/filter.h"
#include "kivsoap/redirect.h"
#include "kivsoap/tests/lib_fixture.h"
#include "kivsoap/tests/tls_peer.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace filter_fixture
{
inline std::atomic<int> orig_known{1};
inline std::atomic<uint16_t> orig_port_host{80};

inline int test_orig_dest(uint32_t, uint32_t, uint32_t *addr, uint32_t *port)
{
    if (!orig_known)
        return -1;
    *addr = htonl(INADDR_LOOPBACK);
    *port = htons(orig_port_host.load());
    return 0;
}

/* Waits (bounded) until cond holds; false when it never did. */
inline bool wait_for(const std::function<bool()> &cond, int seconds = 10)
{
    for (int i = 0; i < seconds * 100; i++) {
        if (cond())
            return true;
        usleep(10000);
    }
    return cond();
}

/* A TCP connection of the test, with a receive time-out. */
inline int connect_local(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect(fd, (struct sockaddr *)&a, sizeof(a))) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_text(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

/* Everything fd receives until the peer closes (or the time-out). */
inline std::string read_to_close(int fd)
{
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
        out.append(buf, (size_t)n);
    return out;
}

/* A proxy of the test: records what each connection brings and answers
 * with what answer() gives for the bytes so far (once, when not empty). */
class FakeProxy
{
  public:
    explicit FakeProxy(std::function<std::string(const std::string &)> answer = nullptr,
                       bool close_after_answer = false)
        : answer_(answer), close_after_answer_(close_after_answer)
    {
        fd_ = listen_on(0, &port_);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeProxy()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        {
            /* its connections end now, not at their receive time-out */
            std::lock_guard<std::mutex> hold(lock_);
            for (int c : open_)
                shutdown(c, SHUT_RDWR);
        }
        for (auto &t : conns_)
            t.join();
        close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    int closed() const { return closed_.load(); }
    std::string bytes(int i = 0)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return i < (int)bytes_.size() ? bytes_[i] : "";
    }
    /* ends every connection's endless answer */
    std::atomic<bool> stop_{false};

  private:
    void run()
    {
        int c;
        while ((c = accept(fd_, nullptr, nullptr)) >= 0) {
            int idx;
            {
                std::lock_guard<std::mutex> hold(lock_);
                idx = (int)bytes_.size();
                bytes_.push_back("");
                open_.push_back(c);
            }
            accepted_++;
            conns_.emplace_back([this, c, idx] { serve(c, idx); });
        }
    }
    void serve(int c, int idx)
    {
        struct timeval tv = {10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        char buf[65536];
        ssize_t n;
        bool answered = false;
        while ((n = recv(c, buf, sizeof(buf), 0)) > 0) {
            std::string seen;
            {
                std::lock_guard<std::mutex> hold(lock_);
                bytes_[idx].append(buf, (size_t)n);
                seen = bytes_[idx];
            }
            if (answer_ && !answered) {
                std::string a = answer_(seen);
                if (a == "ENDLESS") {
                    /* until the relay gives up on this connection */
                    std::string block(65536, 'e');
                    while (!stop_ && send_text(c, block)) {
                    }
                    break;
                }
                if (!a.empty()) {
                    answered = true;
                    send_text(c, a);
                    if (close_after_answer_)
                        break;
                }
            }
        }
        closed_++;
        std::lock_guard<std::mutex> hold(lock_);
        open_.erase(std::find(open_.begin(), open_.end(), c));
        close(c);
    }
    std::function<std::string(const std::string &)> answer_;
    bool close_after_answer_;
    int fd_ = -1, port_ = 0;
    std::atomic<int> accepted_{0}, closed_{0};
    std::mutex lock_;
    std::vector<std::string> bytes_;
    std::vector<int> open_; /* its connections not yet closed */
    std::thread thread_;
    std::vector<std::thread> conns_;
};

/* The library's messages, as they came. */
inline std::mutex messages_lock;
inline std::vector<std::string> messages;

inline void record_message(const char *text)
{
    std::lock_guard<std::mutex> hold(messages_lock);
    messages.push_back(text);
}

/* The messages so far that begin with prefix. */
inline std::vector<std::string> messages_with(const std::string &prefix)
{
    std::lock_guard<std::mutex> hold(messages_lock);
    std::vector<std::string> out;
    for (const std::string &m : messages)
        if (m.compare(0, prefix.size(), prefix) == 0)
            out.push_back(m);
    return out;
}

class FilterRelay : public ::testing::Test
{
  protected:
    /* loops_nofile: the soft descriptor limit the loops start under (the
     * library raises it at its start); 0 leaves it */
    void start(int proxy_port, const char *proxy_address = "127.0.0.1", rlim_t loops_nofile = 0)
    {
        {
            std::lock_guard<std::mutex> hold(messages_lock);
            messages.clear();
        }
        clear_callbacks();
        orig_known = 1;
        orig_port_host = 80;
        kiv_soap_config c = test_config(KIV_ROLE_REDIRECT, free_port(), free_port());
        c.redirect_port = free_port();
        c.redirect_port_ssl = free_port();
        c.redirect_filter_port = filter_port_ = free_port();
        c.lookup_orig_dest = test_orig_dest;
        c.web_proxy_address = proxy_address;
        c.log_message = record_message;
        c.web_proxy_port = proxy_port;
        int bound = 0;
        ASSERT_EQ(kiv_soap_init(&c, &bound, &message_), 0) << text_;
        if (loops_nofile) {
            struct rlimit files;
            ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
            files.rlim_cur = loops_nofile;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
        }
        redirect_test_clock(&clock_);
        filter_test_clock(&clock_);
        kiv_soap_srv_main(); /* starts the accept loops */
    }
    /* Moves the loops' clock by ms; returns once each has turned at the new
     * time (what fell due has been closed). */
    void move_clock(long long ms) { ASSERT_EQ(eng_test_move(&clock_, ms), 0); }
    void TearDown() override
    {
        EXPECT_EQ(redirect_stop(), 0);
        EXPECT_EQ(filter_stop(), 0);
        EXPECT_TRUE(wait_for([] { return filter_relays_running() == 0; }, 30));
        EXPECT_TRUE(wait_serving_done());
        kiv_soap_deinit(nullptr);
        redirect_test_clock(nullptr);
        filter_test_clock(nullptr);
    }
    int client() { return connect_local(filter_port_); }

    int filter_port_ = 0;
    EngTestClock clock_;
    char text_[KIV_FAULT_TEXT_SIZE] = "";
    char *message_ = text_;
};

inline const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

} // namespace filter_fixture

#endif
