/*
 * Test peers over real sockets (see tls_peer.h).
 */
#include "kivsoap/tests/tls_peer.h"
#include "kivsoap/tests/proto_fixture.h"

#include <atomic>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

// Provides loopback sockets, TLS ends and ready-made SOAP messages for tests. PeerConn collects
// received bytes in in_, and its read methods cut whole pieces off the front, leaving any surplus
// for the next call, so one connection can carry several messages. ScriptServer runs a single
// thread that accepts a socket, wraps it in a PeerConn, stores the request under lock_ and sends
// what answer_ returns, one connection at a time.
#define PEER_TIMEOUT_S 10

// OpenSSL reads and writes through the same descriptor, so these limits also end a stalled
// handshake: it fails once a single read or write has waited 10 seconds.
static void set_timeout(int fd)
{
    struct timeval tv = {PEER_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int listen_on(int port, int *bound)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets a fixed port be bound again while old connections on it linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    socklen_t len = sizeof(a);
    // getsockname overwrites the address with the one really bound, which is how port 0 becomes a
    // usable number.
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) || listen(fd, 16) ||
        getsockname(fd, (struct sockaddr *)&a, &len)) {
        close(fd);
        return -1;
    }
    if (bound)
        *bound = ntohs(a.sin_port);
    return fd;
}

bool closed_by_peer(int fd)
{
    struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) != 1)
        return false;
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    // Zero is an orderly end and an error such as a reset also counts as closed. Received data
    // means open, even if a close is queued behind it.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

/* A port below the kernel's range of ephemeral ports: one that bind(0)
 * hands out is also the source port the next outgoing connection of any
 * process on the machine may take before the caller binds it, which a busy
 * machine running other suites beside this one does often. */
int free_port(void)
{
    // These stand in when the kernel's range cannot be read.
    int low = 32768, high = 60999;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d %d", &low, &high) != 2)
            low = 32768;
        fclose(f);
    }
    // The process id spreads the starting points of test programs running side by side, and the
    // atomic step gives threads of one program different draws. The unsigned arithmetic is meant
    // to wrap.
    static std::atomic<unsigned> draw{(unsigned)getpid() * 2654435761u};
    // With low at 32768 the span is 22768, so the draws run from 10000 to 32767. A span of 1000 or
    // less skips the loop and goes to the fallback.
    const int first = 10000, span = low - first;
    for (int attempt = 0; span > 1000 && attempt < 200; attempt++) {
        int port = first + (int)(draw.fetch_add(40503u) % (unsigned)span);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY); /* free on every address */
        a.sin_port = htons((uint16_t)port);
        bool ok = bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0;
        close(fd);
        if (ok)
            return port;
    }
    // Last resort: the kernel chooses. The result is 0 if even that fails.
    int port = 0;
    int fd = listen_on(0, &port);
    if (fd >= 0)
        close(fd);
    return port;
}

PeerConn::~PeerConn()
{
    close_now();
}

void PeerConn::close_now(void)
{
    // The TLS close notice needs an open descriptor, so the socket goes last. Each member is reset
    // once released, which lets the destructor run after an explicit call. A context passed to
    // accept_from is not held in own_ctx_ and stays with its owner.
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (own_ctx_) {
        SSL_CTX_free(own_ctx_);
        own_ctx_ = nullptr;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool PeerConn::connect_to(int port, const char *cert, const char *ca, const char *source)
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    set_timeout(fd_);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    // The port is still 0 here, so only the source address is fixed and the kernel picks the
    // source port. The same structure is then rewritten as the destination.
    if (source && (inet_pton(AF_INET, source, &a.sin_addr) != 1 ||
                   bind(fd_, (struct sockaddr *)&a, sizeof(a))))
        return false;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd_, (struct sockaddr *)&a, sizeof(a)))
        return false;
    if (!ca)
        return true;
    own_ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(own_ctx_, ca, nullptr);
    SSL_CTX_set_verify(own_ctx_, SSL_VERIFY_PEER, nullptr);
    // One PEM file supplies both the certificate chain and the private key.
    if (cert && (SSL_CTX_use_certificate_chain_file(own_ctx_, cert) != 1 ||
                 SSL_CTX_use_PrivateKey_file(own_ctx_, cert, SSL_FILETYPE_PEM) != 1))
        return false;
    ssl_ = SSL_new(own_ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
        // OpenSSL's error queue belongs to the thread, so entries left behind could be mistaken
        // for errors of the next connection used on it.
        ERR_clear_error();
        return false;
    }
    return true;
}

std::string canned_client_hello(void)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
    // The memory BIOs replace a socket: the hello lands in out, and the empty in makes the
    // handshake stop there. The SSL object now owns both, so the bytes must be copied before
    // SSL_free.
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl); /* wants the server's answer: the hello is written */
    char *data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string hello(data, n > 0 ? (size_t)n : 0);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return hello;
}

bool PeerConn::accept_from(int fd, SSL_CTX *ctx)
{
    // Ownership is taken before anything can fail, so the descriptor is closed with this object
    // even after a failed handshake.
    fd_ = fd;
    set_timeout(fd_);
    if (!ctx)
        return true;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

bool PeerConn::send_all(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // Either call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a plain
        // send to a closed peer into an error instead of a SIGPIPE that would end the test
        // program.
        int n = ssl_ ? SSL_write(ssl_, bytes.data() + done, (int)(bytes.size() - done))
                     : (int)send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

int PeerConn::read_some(char *buf, int len)
{
    if (fd_ < 0)
        return -1;
    int n = ssl_ ? SSL_read(ssl_, buf, len) : (int)recv(fd_, buf, (size_t)len, 0);
    if (n <= 0)
        ERR_clear_error();
    return n;
}

// Appends at most one buffer to in_. A close, an error and a time-out all give false, so callers
// treat each as the end of input.
bool PeerConn::fill(void)
{
    char buf[16384];
    int n = read_some(buf, sizeof(buf));
    if (n <= 0)
        return false;
    in_.append(buf, (size_t)n);
    return true;
}

// Returns npos when the header is absent, which differs from a stated length of 0. Lower-casing
// makes the match independent of case; 15 is the length of "content-length:", and strtoul skips
// the space, so "Content-Length: 42" gives 42.
static size_t content_length(const std::string &head, bool *chunked)
{
    std::string lower;
    for (char c : head)
        lower += (char)tolower((unsigned char)c);
    *chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
    size_t at = lower.find("content-length:");
    return at == std::string::npos ? std::string::npos
                                   : (size_t)strtoul(lower.c_str() + at + 15, nullptr, 10);
}

// With in_ holding "ab;cd" and end ";", this returns "ab;" and keeps "cd".
std::string PeerConn::read_through(const std::string &end)
{
    size_t at;
    while ((at = in_.find(end)) == std::string::npos)
        if (!fill())
            return std::exchange(in_, std::string());
    std::string out = in_.substr(0, at + end.size());
    in_.erase(0, at + end.size());
    return out;
}

// Chunked framing takes precedence over a length, and without either the body runs to the close.
// The returned body has its chunk framing removed. If input ends early, the part gathered so far
// is returned.
std::string PeerConn::read_message(void)
{
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
        if (!fill())
            return std::exchange(in_, std::string());
    std::string head = in_.substr(0, end + 4);
    std::string rest = in_.substr(end + 4);
    bool chunked = false;
    size_t len = content_length(head, &chunked);
    std::string body;
    if (chunked) {
        for (;;) {
            size_t eol;
            while ((eol = rest.find("\r\n")) == std::string::npos) {
                // fill appends only to in_, so the unparsed bytes are put there and taken back
                // with the new ones.
                in_ = rest;
                if (!fill())
                    return head + body;
                rest = in_;
            }
            // The size is hexadecimal, and parsing stops at the first other character, so "1a"
            // followed by a line end gives 26.
            size_t n = strtoul(rest.c_str(), nullptr, 16);
            // Waits for the size line, the data and both line ends. A chunk carrying "hello" has
            // eol 1 and n 5, so 1 + 2 + 5 + 2 = 10 bytes must be present.
            while (rest.size() < eol + 2 + n + 2) {
                in_ = rest;
                if (!fill())
                    return head + body;
                rest = in_;
            }
            body += rest.substr(eol + 2, n);
            rest.erase(0, eol + 2 + n + 2);
            if (n == 0)
                break;
        }
    } else if (len != std::string::npos) {
        while (rest.size() < len) {
            in_ = rest;
            if (!fill())
                break;
            rest = in_;
        }
        body = rest.substr(0, len);
        rest.erase(0, body.size());
    } else {
        in_ = rest;
        while (fill())
            ;
        body = in_;
        rest.clear();
    }
    in_ = rest;
    return head + body;
}

bool PeerConn::closed_by_peer(void)
{
    // Bytes left over from an earlier read count as something the peer sent.
    if (!in_.empty())
        return false;
    char c;
    return read_some(&c, 1) <= 0;
}

// The caller owns the result; handing it to a ScriptServer passes that ownership on.
SSL_CTX *server_tls(const char *cert, const char *ca)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert);
    SSL_CTX_use_PrivateKey_file(ctx, cert, SSL_FILETYPE_PEM);
    if (ca) {
        SSL_CTX_load_verify_locations(ctx, ca, nullptr);
        // SSL_VERIFY_PEER alone would still admit a client that presents no certificate; the
        // second flag makes the handshake fail.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        /* a client resuming a session of a verified peer needs it */
        static const unsigned char sid[] = "kivsoap-tests";
        SSL_CTX_set_session_id_context(ctx, sid, sizeof(sid) - 1);
    }
    return ctx;
}

std::string soap_post(int version, const std::string &body)
{
    return envelope(version, body, "qmx", true);
}

std::string soap_ok(int version, const std::string &body)
{
    return http_answer(version, body);
}

// Version 2 gets the SOAP 1.2 layout with Code and Reason; other values get the 1.1 faultcode and
// faultstring. Texts are inserted unescaped, so they must already be valid XML.
std::string soap_fault(int version, const char *reason, const char *detail)
{
    std::string fault;
    if (version == 2) {
        fault = "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver"
                "</SOAP-ENV:Value></SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text "
                "xml:lang=\"en\">";
        fault += reason;
        fault += "</SOAP-ENV:Text></SOAP-ENV:Reason>";
        if (detail)
            fault += std::string("<SOAP-ENV:Detail>") + detail + "</SOAP-ENV:Detail>";
    } else {
        fault = "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>";
        fault += reason;
        fault += "</faultstring>";
        if (detail)
            fault += std::string("<detail>") + detail + "</detail>";
    }
    fault += "</SOAP-ENV:Fault>";
    std::string msg = http_answer(version, fault);
    // Only the status line is replaced; everything from its line end onwards is kept.
    return "HTTP/1.1 500 Internal Server Error" + msg.substr(msg.find("\r\n"));
}

std::string element_text(const std::string &xml, const std::string &tag)
{
    size_t at = xml.find("<" + tag);
    if (at == std::string::npos)
        return "(absent)";
    size_t gt = xml.find('>', at);
    if (gt == std::string::npos)
        return "(absent)";
    // A self-closing element is present but empty, so it gives "" rather than "(absent)".
    if (xml[gt - 1] == '/')
        return "";
    size_t end = xml.find("</" + tag + ">", gt);
    return end == std::string::npos ? "(absent)" : xml.substr(gt + 1, end - gt - 1);
}

ScriptServer::ScriptServer(SSL_CTX *tls, std::function<std::string(const std::string &)> answer)
    : tls_(tls), answer_(std::move(answer))
{
    // The listener is open before the thread starts, so port() and endpoint() are usable, and
    // clients can connect, as soon as the constructor returns.
    listen_fd_ = listen_on(0, &port_);
    thread_ = std::thread([this] { run(); });
}

ScriptServer::~ScriptServer()
{
    // The flag is set before shutdown wakes the poll, so the loop sees it. Joining comes before
    // the releases because the thread uses both the descriptor and the TLS context.
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
    if (tls_)
        SSL_CTX_free(tls_);
}

std::string ScriptServer::endpoint(void) const
{
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           "/zeb1/KIVService.asmx";
}

std::vector<std::string> ScriptServer::requests(void)
{
    // Returns a copy, since the serving thread may be appending meanwhile.
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

void ScriptServer::run(void)
{
    while (!stop_) {
        struct pollfd p = {listen_fd_, POLLIN, 0};
        // The 100 ms limit bounds how long an idle loop takes to notice stop_.
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        PeerConn conn;
        if (!conn.accept_from(fd, tls_))
            continue;
        std::string request = conn.read_message();
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Stored before answering, so a client that has its reply can already find its request
            // in requests().
            requests_.push_back(request);
        }
        std::string reply = answer_(request);
        if (reply.empty()) {
            conn.closed_by_peer(); /* waits (up to the peer time-out) */
            continue;
        }
        conn.send_all(reply);
    }
}
