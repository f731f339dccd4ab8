/*
 * The far ends that the library's tests talk to, on 127.0.0.1 only:
 * TLS (or plain) connections made with OpenSSL directly, HTTP messages read
 * and written over them, and a scripted server that answers each request
 * with what the test says (a stand-in configuration server or proxy).
 * Every socket has a receive time-out, so a test that goes wrong fails
 * instead of hanging.
 */
#ifndef KIVSOAP_TESTS_TLS_PEER_H
#define KIVSOAP_TESTS_TLS_PEER_H

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* A port on 127.0.0.1 that was free a moment ago. */
int free_port(void);

/* A listening TCP socket on 127.0.0.1 (port 0: any); its port via *port. */
int listen_on(int port, int *bound);

/* Whether the peer has closed fd (end of stream or reset), not waiting; a
 * byte the peer sent is read and lost. */
bool closed_by_peer(int fd);

/* One connection, TLS or plain. */
class PeerConn
{
  public:
    PeerConn() = default;
    ~PeerConn();
    PeerConn(const PeerConn &) = delete;
    PeerConn &operator=(const PeerConn &) = delete;

    /* Connects to 127.0.0.1:port (from the loopback address source when
     * set); with TLS when ca is set, presenting cert when set.  False when
     * the connection or the handshake fails. */
    bool connect_to(int port, const char *cert, const char *ca, const char *source = nullptr);
    /* Takes an accepted socket and makes the server side of TLS when
     * ctx is set. */
    bool accept_from(int fd, SSL_CTX *ctx);

    bool send_all(const std::string &bytes);
    /* One HTTP message (head and a body framed by Content-Length or chunks,
     * or up to the close); empty when nothing came. */
    std::string read_message(void);
    /* What comes up to and with the first end (a request of the proxy
     * host's over a reverse connection has no HTTP head); what came when
     * the peer closes first. */
    std::string read_through(const std::string &end);
    /* True when the peer closes (or resets) without sending anything more. */
    bool closed_by_peer(void);
    void close_now(void);
    int fd(void) const { return fd_; }

  private:
    int read_some(char *buf, int len);
    bool fill(void);
    int fd_ = -1;
    SSL_CTX *own_ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::string in_;
};

/* The bytes of a TLS client's first flight (its ClientHello record), made
 * once: sent again and again, a hello that costs its sender nothing. */
std::string canned_client_hello(void);

/* A TLS server context with cert; asks for a client certificate that
 * verifies against ca when ca is set. */
SSL_CTX *server_tls(const char *cert, const char *ca);

/* A POST of body in a SOAP envelope of the version to the main server. */
std::string soap_post(int version, const std::string &body);
/* An HTTP 200 answer; a SOAP fault answer (HTTP 500). */
std::string soap_ok(int version, const std::string &body);
std::string soap_fault(int version, const char *reason, const char *detail);
/* The value of the first element named tag ("qmx:info") in xml, or
 * "(absent)". */
std::string element_text(const std::string &xml, const std::string &tag);

/*
 * Serves connections on its own thread: accepts, makes the TLS server side
 * (when a context is given), reads one request per connection, records it
 * and answers with what answer() returns for it; an empty answer keeps the
 * connection open, unanswered, until the peer closes.
 */
class ScriptServer
{
  public:
    ScriptServer(SSL_CTX *tls, std::function<std::string(const std::string &)> answer);
    ~ScriptServer();
    int port(void) const { return port_; }
    std::string endpoint(void) const;
    std::vector<std::string> requests(void);

  private:
    void run(void);
    SSL_CTX *tls_;
    std::function<std::string(const std::string &)> answer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

#endif
