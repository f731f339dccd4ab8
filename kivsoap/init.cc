/*
 * Initialisation of the communication library: kiv_soap_init sets up the
 * contexts of the roles a host asks for (TLS settings, time-outs,
 * keep-alive, listening ports), kiv_soap_deinit releases them.
 *
 * Both run on the host's thread while no other thread uses the library, so
 * the state they write (kiv_lib, except the initialised flag that every
 * thread reads) needs no lock.
 *
 * TLS: OpenSSL 3 locks for itself, so the library installs no locking
 * callbacks; it initialises the TLS library once, before any thread of its
 * own starts.  Every TLS context trusts only the configured CA file and
 * directory (never the system's store).  SIGPIPE is ignored process-wide:
 * OpenSSL writes to sockets without MSG_NOSIGNAL, and a peer that closed
 * must not kill the host.
 */
#include "kivsoap/conn_table.h"
#include "kivsoap/filter.h"
#include "kivsoap/proxy.h"
#include "kivsoap/lib.h"
#include "kivsoap/redirect.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

KivLib kiv_lib;

/* as long as the system allows: listen() cuts it to net.core.somaxconn */
#define LISTEN_BACKLOG 65535
#define MAIN_SERVER_TIMEOUT 30
#define REDIRECT_TIMEOUT 3
#define FILTER_TIMEOUT 30
#define PROXY_SERVER_TIMEOUT 30
#define PROXIED_SERVER_TIMEOUT 10
#define KEEP_ALIVE_UNLIMITED 2147483647

void kivsoap_set_call_timeout(int seconds)
{
    kiv_lib.call_timeout = seconds > 0 ? seconds : KIVSOAP_CALL_TIMEOUT;
}

/* null for an empty copy: the runtime takes null as "not configured" */
static const char *opt(const std::string &s)
{
    return s.empty() ? NULL : s.c_str();
}

static void keep(std::string &dst, const char *src)
{
    dst = src ? src : "";
}

static void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

static int init_tls_library(void)
{
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        /* no clean-up at exit: the library's threads are detached and may
         * still be in a handshake while the host exits, and the TLS library's
         * exit handler frees what they use (a double free, or worse) */
        if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                                 OPENSSL_INIT_NO_ATEXIT,
                             NULL) != 1) {
            result = -1;
            return;
        }
        soap_ssl_init();
    });
    return result;
}

/* Only where the host left SIGPIPE at its default: a handler of the host's
 * own stays. */
static void ignore_sigpipe(void)
{
    struct sigaction old;
    if (sigaction(SIGPIPE, NULL, &old) == 0 && old.sa_handler == SIG_DFL) {
        struct sigaction ign;
        memset(&ign, 0, sizeof(ign));
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGPIPE, &ign, NULL);
    }
}

static void new_context(struct soap *ctx, soap_mode mode, unsigned bit)
{
    soap_init2(ctx, mode, mode);
    kivsoap_prepare_context(ctx);
    kiv_lib.set_up |= bit;
}

static void set_timeouts(struct soap *ctx, int recv, int send)
{
    ctx->recv_timeout = recv;
    ctx->send_timeout = send;
}

/* The chain that ctx's certificate is sent with, built once from its CA
 * store as OpenSSL would build it for each handshake (a whole verification
 * of our own certificate each time): the same certificates, the root among
 * them when the store has it; a chain that cannot be built whole is sent as
 * far as it goes, as before. */
static int fixed_chain(struct soap *ctx)
{
    if (ctx->ctx && SSL_CTX_get0_certificate(ctx->ctx))
        SSL_CTX_build_cert_chain(ctx->ctx, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR |
                                               SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR);
    ERR_clear_error();
    return SOAP_OK;
}

static int tls_client(struct soap *ctx)
{
    const KivTlsFiles &f = kiv_lib.files;
    kivsoap_note_peers(ctx);
    if (soap_ssl_client_context(
            ctx, SOAP_SSL_REQUIRE_SERVER_AUTHENTICATION | SOAP_SSL_NO_DEFAULT_CA_PATH,
            opt(f.client_cert), opt(f.client_cert_pass), opt(f.ca_cert), opt(f.ca_cert_path),
            opt(f.random_file)))
        return ctx->error;
    return fixed_chain(ctx);
}

static int tls_server(struct soap *ctx, int client_auth)
{
    const KivTlsFiles &f = kiv_lib.files;
    unsigned short flags = SOAP_SSL_NO_DEFAULT_CA_PATH;
    if (client_auth)
        flags |= SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION;
    if (soap_ssl_server_context(ctx, flags, opt(f.server_cert), opt(f.server_cert_pass),
                                opt(f.ca_cert), opt(f.ca_cert_path), opt(f.dh_file),
                                opt(f.random_file), opt(f.server_id)))
        return ctx->error;
    return fixed_chain(ctx);
}

/* A loop's TLS server context of its own: made like `like` (by tls_server
 * from the same files, so with the same settings) in *lib, an OpenSSL
 * library context of the loop's own (made on first use), which the loop's
 * thread is to make its default.  OpenSSL 3 looks its decoders, key types and
 * algorithms up in a library context's stores under read locks, many
 * times a handshake (every certificate's key is decoded through them):
 * loops that share one context spend more on those locks' cache lines than
 * on the lookups.  The keys and certificates are read into *lib, so that
 * no handshake moves a key over from another context.  NULL when it
 * cannot be made: the loop then uses `like`.  The calling thread's default
 * library context is as it was on return.  Only while the library is set up (it reads the files'
 * names). */
SSL_CTX *kivsoap_tls_own(OSSL_LIB_CTX **lib, SSL_CTX *like)
{
    if (!like || (!*lib && !(*lib = OSSL_LIB_CTX_new())))
        return NULL;
    OSSL_LIB_CTX *before = OSSL_LIB_CTX_set0_default(*lib);
    struct soap tmp;
    soap_init(&tmp);
    bool client_auth = SSL_CTX_get_verify_mode(like) & SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX *made = tls_server(&tmp, client_auth) == SOAP_OK ? tmp.ctx : NULL;
    if (!made)
        SSL_CTX_free(tmp.ctx);
    tmp.ctx = NULL; /* the caller's now, or freed */
    soap_done(&tmp);
    ERR_clear_error();
    OSSL_LIB_CTX_set0_default(before);
    return made;
}

static int bind_port(struct soap *ctx, int port)
{
    ctx->bind_flags = SO_REUSEADDR;
    return soap_valid_socket(soap_bind(ctx, NULL, port, LISTEN_BACKLOG)) ? 0 : -1;
}

/* The web-service port, else its fallback; *boundPort says which. */
static int bind_with_fallback(struct soap *ctx, const kiv_soap_config *config, int *boundPort)
{
    *boundPort = config->web_svc_port;
    if (bind_port(ctx, config->web_svc_port) == 0)
        return 0;
    *boundPort = config->web_svc_backup_port;
    return bind_port(ctx, config->web_svc_backup_port);
}

static void release_context(struct soap *ctx, unsigned bit)
{
    if (!(kiv_lib.set_up & bit))
        return;
    soap_destroy(ctx);
    soap_end(ctx);
    soap_done(ctx);
    kiv_lib.set_up &= ~bit;
}

static void release_all(void)
{
    release_context(&kiv_lib.client, KIV_CTX_CLIENT);
    release_context(&kiv_lib.main_server, KIV_CTX_MAIN);
    release_context(&kiv_lib.redirect, KIV_CTX_REDIRECT);
    release_context(&kiv_lib.redirect_ssl, KIV_CTX_REDIRECT_SSL);
    release_context(&kiv_lib.filter, KIV_CTX_FILTER);
    release_context(&kiv_lib.proxy_client, KIV_CTX_PROXY_CLIENT);
    release_context(&kiv_lib.proxy_server, KIV_CTX_PROXY_SERVER);
    release_context(&kiv_lib.proxied_server, KIV_CTX_PROXIED);
    release_context(&kiv_lib.reverse, KIV_CTX_REVERSE);
    proxy_forget_dead();
    conn_table_destroy();
    kivsoap_client_forget();
    /* the key passwords are secrets: leave no copy behind */
    KivTlsFiles &f = kiv_lib.files;
    OPENSSL_cleanse(&f.client_cert_pass[0], f.client_cert_pass.size());
    OPENSSL_cleanse(&f.server_cert_pass[0], f.server_cert_pass.size());
    f = KivTlsFiles();
}

static void keep_files(const kiv_soap_config *c)
{
    KivTlsFiles &f = kiv_lib.files;
    keep(f.client_cert, c->client_cert);
    keep(f.server_cert, c->server_cert);
    keep(f.client_cert_pass, c->client_cert_pass);
    keep(f.server_cert_pass, c->server_cert_pass);
    keep(f.ca_cert, c->ca_cert);
    keep(f.ca_cert_path, c->ca_cert_path);
    keep(f.dh_file, c->dh_file);
    keep(f.random_file, c->random_file);
    keep(f.server_id, c->server_id);
}

static void set_up_client(struct soap *ctx, unsigned bit, soap_mode mode)
{
    new_context(ctx, mode, bit);
    ctx->connect_timeout = KIVSOAP_CONNECT_TIMEOUT;
    set_timeouts(ctx, kiv_lib.call_timeout, kiv_lib.call_timeout);
}

/* Main server (0x02); on failure *failed is the context to report. */
static int set_up_main(const kiv_soap_config *c, int *boundPort, struct soap **failed)
{
    struct soap *ctx = &kiv_lib.main_server;
    *failed = ctx;
    new_context(ctx, SOAP_IO_DEFAULT, KIV_CTX_MAIN);
    if (tls_server(ctx, 1))
        return KIV_INIT_TLS_SERVER;
    ctx->accept_timeout = 0;
    set_timeouts(ctx, MAIN_SERVER_TIMEOUT, MAIN_SERVER_TIMEOUT);
    return bind_with_fallback(ctx, c, boundPort) ? KIV_INIT_BIND : 0;
}

/* Redirect role (0x04): the two redirect web servers and the web-filter
 * listener, in this order. */
static int set_up_redirect(const kiv_soap_config *c, struct soap **failed)
{
    struct soap *ctx = &kiv_lib.redirect;
    *failed = ctx;
    new_context(ctx, SOAP_IO_DEFAULT, KIV_CTX_REDIRECT);
    ctx->accept_timeout = 0;
    set_timeouts(ctx, REDIRECT_TIMEOUT, REDIRECT_TIMEOUT);
    copy_text(kiv_lib.guid, sizeof(kiv_lib.guid), c->guid);
    copy_text(kiv_lib.redirection_site, sizeof(kiv_lib.redirection_site), c->redirection_site);
    kiv_lib.lookup_mac = c->lookup_mac;
    kiv_lib.lookup_orig_dest = c->lookup_orig_dest;
    kiv_lib.log_message = c->log_message;
    if (bind_port(ctx, c->redirect_port))
        return KIV_INIT_BIND;

    ctx = &kiv_lib.redirect_ssl;
    *failed = ctx;
    new_context(ctx, SOAP_IO_DEFAULT, KIV_CTX_REDIRECT_SSL);
    if (tls_server(ctx, 0))
        return KIV_INIT_TLS_SERVER;
    ctx->accept_timeout = 0;
    set_timeouts(ctx, REDIRECT_TIMEOUT, REDIRECT_TIMEOUT);
    if (bind_port(ctx, c->redirect_port_ssl))
        return KIV_INIT_BIND;

    kiv_set_proxy(c->web_proxy_address, c->web_proxy_port);
    ctx = &kiv_lib.filter;
    *failed = ctx;
    new_context(ctx, SOAP_IO_DEFAULT, KIV_CTX_FILTER);
    ctx->accept_timeout = 0;
    set_timeouts(ctx, FILTER_TIMEOUT, FILTER_TIMEOUT);
    return bind_port(ctx, c->redirect_filter_port) ? KIV_INIT_BIND : 0;
}

/* Proxy host roles (0x10, 0x08, 0x20), in this order.  The proxy server
 * forwards to gateways whatever it is sent, so it is a TLS server that
 * requires a client certificate of the configured CA, like the main
 * server; the proxy client speaks TLS (with the client key) when its
 * endpoint is "https:". */
static int set_up_proxy_roles(const kiv_soap_config *c, int *boundPort, struct soap **failed)
{
    if (c->roles & KIV_ROLE_PROXY_CLIENT) {
        *failed = &kiv_lib.proxy_client;
        set_up_client(&kiv_lib.proxy_client, KIV_CTX_PROXY_CLIENT, SOAP_IO_DEFAULT);
        if (tls_client(&kiv_lib.proxy_client))
            return KIV_INIT_TLS_CLIENT;
    }
    if (c->roles & KIV_ROLE_PROXY_SERVER) {
        struct soap *ctx = &kiv_lib.proxy_server;
        *failed = ctx;
        new_context(ctx, SOAP_IO_DEFAULT, KIV_CTX_PROXY_SERVER);
        if (tls_server(ctx, 1))
            return KIV_INIT_TLS_SERVER;
        ctx->accept_timeout = 0;
        set_timeouts(ctx, PROXY_SERVER_TIMEOUT, PROXY_SERVER_TIMEOUT);
        if (bind_with_fallback(ctx, c, boundPort))
            return KIV_INIT_BIND;
    }
    if (c->roles & KIV_ROLE_PROXIED_SERVER) {
        struct soap *ctx = &kiv_lib.proxied_server;
        *failed = ctx;
        new_context(ctx, SOAP_IO_KEEPALIVE, KIV_CTX_PROXIED);
        ctx->max_keep_alive = KEEP_ALIVE_UNLIMITED;
        if (tls_server(ctx, 1))
            return KIV_INIT_TLS_SERVER;
        ctx->accept_timeout = 0;
        set_timeouts(ctx, PROXIED_SERVER_TIMEOUT, PROXIED_SERVER_TIMEOUT);
        if (bind_with_fallback(ctx, c, boundPort))
            return KIV_INIT_BIND;
        kiv_lib.log_message = c->log_message;
    }
    return 0;
}

/* Every role in the order 0x01, 0x02, 0x04, 0x10, 0x08, 0x20, 0x40. */
static int set_up_roles(const kiv_soap_config *c, int *boundPort, struct soap **failed)
{
    int rc;
    if (c->roles & KIV_ROLE_CLIENT) {
        *failed = &kiv_lib.client;
        set_up_client(&kiv_lib.client, KIV_CTX_CLIENT, SOAP_IO_DEFAULT);
        if (tls_client(&kiv_lib.client))
            return KIV_INIT_TLS_CLIENT;
    }
    if ((c->roles & KIV_ROLE_SERVER) && (rc = set_up_main(c, boundPort, failed)) != 0)
        return rc;
    if ((c->roles & KIV_ROLE_REDIRECT) && (rc = set_up_redirect(c, failed)) != 0)
        return rc;
    if ((rc = set_up_proxy_roles(c, boundPort, failed)) != 0)
        return rc;
    if (c->roles & KIV_ROLE_REVERSE_CLIENT) {
        struct soap *ctx = &kiv_lib.reverse;
        *failed = ctx;
        new_context(ctx, SOAP_IO_KEEPALIVE, KIV_CTX_REVERSE);
        ctx->max_keep_alive = KEEP_ALIVE_UNLIMITED;
        if (tls_client(ctx))
            return KIV_INIT_TLS_CLIENT;
    }
    return 0;
}

/* After a failed TLS set-up: the runtime's text says which kind of file it
 * could not read ("Can't read CA PEM file"); the file of that kind is put
 * after it. */
static void name_tls_file(int rc, char **message)
{
    if (!message || !*message || (rc != KIV_INIT_TLS_CLIENT && rc != KIV_INIT_TLS_SERVER))
        return;
    const KivTlsFiles &f = kiv_lib.files;
    const std::string &key = rc == KIV_INIT_TLS_CLIENT ? f.client_cert : f.server_cert;
    const std::string &ca = f.ca_cert.empty() ? f.ca_cert_path : f.ca_cert;
    const struct {
        const char *kind;
        const std::string *file;
    } kinds[] = {{"CA", &ca}, {"key", &key}, {"DH", &f.dh_file}, {"random", &f.random_file}};
    char *text = *message;
    for (const auto &k : kinds) {
        if (!strstr(text, k.kind) || k.file->empty())
            continue;
        size_t len = strlen(text);
        snprintf(text + len, KIV_FAULT_TEXT_SIZE - len, " %s", k.file->c_str());
        return;
    }
}

int kiv_soap_set_protocol_host(const char *host)
{
    /* the contexts read the namespace table without a lock */
    if (kiv_ready())
        return -1;
    return kivsoap_set_protocol_host(host);
}

/* The servers' caps are shares of the descriptor limit: the soft limit goes
 * up to the hard one (a service manager's default soft limit of 1024 would
 * leave each server 256). */
static void raise_descriptor_limit(void)
{
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

int kiv_soap_init(const kiv_soap_config *config, int *boundPort, char **message)
{
    if (kiv_ready())
        return KIV_INIT_OK;
    if (!config)
        return KIV_INIT_TABLES;
    if (!kivsoap_protocol_host_set()) {
        /* the placeholder namespace is understood by no configuration server */
        if (message && *message)
            copy_text(*message, KIV_FAULT_TEXT_SIZE,
                      "The protocol namespace's host is not set: call "
                      "kiv_soap_set_protocol_host first");
        return KIV_INIT_NO_PROTOCOL_HOST;
    }
    if ((config->roles & KIV_ROLE_REDIRECT) && kivsoap_has_control(config->redirection_site)) {
        /* it would end the redirect answers' Location line */
        if (message && *message)
            copy_text(*message, KIV_FAULT_TEXT_SIZE,
                      "The redirection site holds a control character");
        return KIV_INIT_BAD_TEXT;
    }
    int unused_port = 0;
    if (!boundPort)
        boundPort = &unused_port;
    if (init_tls_library())
        return KIV_INIT_TLS_LIBRARY;
    ignore_sigpipe();
    raise_descriptor_limit();
    if (conn_table_create() || queue_init())
        return KIV_INIT_TABLES;
    srand((unsigned)time(NULL));
    keep_files(config);

    struct soap *failed = NULL;
    int rc = set_up_roles(config, boundPort, &failed);
    if (rc) {
        if (failed)
            format_fault_text(failed, message);
        name_tls_file(rc, message);
        release_all();
        return rc;
    }
    kiv_lib.initialized.store(1, std::memory_order_release);
    return KIV_INIT_OK;
}

void kiv_soap_deinit(const kiv_soap_config *config)
{
    (void)config; /* every context that was set up is released, whatever it says */
    if (!kiv_ready())
        return;
    kiv_lib.initialized.store(0, std::memory_order_release);
    /* closing a listening socket does not wake a thread blocked in accept:
     * end the redirect loops before their contexts go */
    redirect_stop();
    filter_stop();
    for (int i = 0; i < KIV_STAGES; i++)
        kivsoap_stage_stop((KivStageKind)i);
    release_all();
}

int kiv_soap_initialized(void)
{
    return kiv_ready() ? 1 : 0;
}
