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

#include <openssl/bio.h>
#include <openssl/objects.h>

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
