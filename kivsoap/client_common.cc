/*
 * What every client call shares: its family's context and mutex, the fault
 * text of a failed call, and the strings that calls hand back.
 *
 * A call holds its family's mutex from the start of the exchange until its
 * outputs are written and its memory released.  The context's memory is
 * released after every call, so the context does not grow with each
 * answer; the strings a call returns are first copied into a store of the
 * family (one copy per distinct text), which lives until kiv_soap_deinit.
 * So a returned string stays valid and unchanged as long as the library is
 * initialised, whatever calls follow (the service keeps the proxy address
 * of its Start answer for ever).  The store is guarded by the family mutex.
 */
#include "kivsoap/lib.h"

#include <new>
#include <string>
#include <unordered_set>

struct Family {
    struct soap *ctx;
    std::mutex *mutex;
    unsigned bit;
    std::unordered_set<std::string> kept;
};

static Family families[2] = {
    {&kiv_lib.client, &kiv_lib.client_mutex, KIV_CTX_CLIENT, {}},
    {&kiv_lib.proxy_client, &kiv_lib.proxy_client_mutex, KIV_CTX_PROXY_CLIENT, {}},
};

struct soap *kivsoap_client_begin(KivFamily family)
{
    Family &f = families[family];
    if (!kiv_ready() || !(kiv_lib.set_up & f.bit))
        return NULL;
    f.mutex->lock();
    return f.ctx;
}

char *kivsoap_client_keep(KivFamily family, const char *s)
{
    if (!s)
        return NULL;
    try {
        auto it = families[family].kept.insert(std::string(s)).first;
        return const_cast<char *>(it->c_str());
    } catch (const std::bad_alloc &) {
        return NULL;
    }
}

int kivsoap_client_keep_member(KivFamily family, char **member)
{
    if (!*member)
        return SOAP_OK;
    char *kept = kivsoap_client_keep(family, *member);
    if (!kept)
        return families[family].ctx->error = SOAP_EOM;
    *member = kept;
    return SOAP_OK;
}

int kivsoap_client_end(KivFamily family, int err, char **message)
{
    Family &f = families[family];
    if (err) {
        if (!f.ctx->error)
            f.ctx->error = err;
        kivsoap_input_fault(f.ctx); /* an answer that the input guard stopped says why */
        format_fault_text(f.ctx, message);
    }
    soap_destroy(f.ctx);
    soap_end(f.ctx);
    f.mutex->unlock();
    return err;
}

void kivsoap_client_forget(void)
{
    for (Family &f : families)
        std::unordered_set<std::string>().swap(f.kept);
}
