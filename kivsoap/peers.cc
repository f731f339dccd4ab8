/*
 * Which client certificates the library's servers serve.  The CA signs the
 * configuration server's certificate and every gateway's: a gateway's
 * names its GUID in a UID attribute of its subject, and is never served by
 * another gateway's main server (nor by a proxy host's proxy server), so a
 * gateway's own key cannot open sessions elsewhere.  Where the operator
 * names the configuration server's subject, nothing else is served.
 *
 * The subject is written before serving and only read afterwards; its
 * lock keeps a late change whole.
 */
#include "kivsoap/lib.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <sys/socket.h>

static std::mutex subject_lock;
static std::string config_server_subject;

void kiv_soap_set_config_server_subject(const char *subject)
{
    std::lock_guard<std::mutex> hold(subject_lock);
    config_server_subject = subject ? subject : "";
}

/* The subject in the RFC 2253 form. */
static std::string rfc2253(X509_NAME *name)
{
    std::string out;
    BIO *b = BIO_new(BIO_s_mem());
    if (!b)
        return out;
    if (X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253) >= 0) {
        char *data = NULL;
        long n = BIO_get_mem_data(b, &data);
        if (n > 0)
            out.assign(data, (size_t)n);
    }
    BIO_free(b);
    return out;
}

int kivsoap_peer_served(X509 *cert)
{
    X509_NAME *subject = cert ? X509_get_subject_name(cert) : NULL;
    if (!subject || X509_NAME_get_index_by_NID(subject, NID_userId, -1) >= 0)
        return 0; /* a gateway's */
    std::string wanted;
    {
        std::lock_guard<std::mutex> hold(subject_lock);
        wanted = config_server_subject;
    }
    if (wanted.empty())
        return 1;
    char oneline[1024];
    if (X509_NAME_oneline(subject, oneline, sizeof(oneline)) && wanted == oneline)
        return 1;
    return wanted == rfc2253(subject) ? 1 : 0;
}

/* ---- the configuration server's addresses ----------------------------- */

/* The addresses that the library's client calls and reverse connection
 * last reached (network order; 0: none): the configuration server and its
 * proxy, whose connections the staging loops take first. */
#define PREFERRED_PEERS 8
static std::atomic<uint32_t> preferred[PREFERRED_PEERS];
static std::atomic<unsigned> next_preferred{0};
static SOAP_SOCKET (*runtime_open)(struct soap *, const char *, const char *, int);

static SOAP_SOCKET noting_open(struct soap *ctx, const char *endpoint, const char *host, int port)
{
    SOAP_SOCKET s = runtime_open(ctx, endpoint, host, port);
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    if (soap_valid_socket(s) && getpeername(s, (struct sockaddr *)&a, &len) == 0 &&
        a.sin_family == AF_INET && !kivsoap_preferred_peer(a.sin_addr.s_addr))
        preferred[next_preferred.fetch_add(1) % PREFERRED_PEERS].store(a.sin_addr.s_addr);
    return s;
}

void kivsoap_note_peers(struct soap *ctx)
{
    if (ctx->fopen == noting_open || !ctx->fopen)
        return;
    runtime_open = ctx->fopen; /* the runtime's connect, the same for every context */
    ctx->fopen = noting_open;
}

int kivsoap_preferred_peer(uint32_t addr_net)
{
    if (!addr_net)
        return 0;
    for (auto &p : preferred)
        if (p.load(std::memory_order_relaxed) == addr_net)
            return 1;
    return 0;
}
