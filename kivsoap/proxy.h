/*
 * Proxy relay, the proxy host's side (proxy.cc), internal interface; the
 * exports are in kivsoap.h.
 */
#ifndef KIVSOAP_PROXY_H
#define KIVSOAP_PROXY_H

#include <openssl/x509.h>
#include <stddef.h>

struct soap;

/* Empties the accept queue; 0. */
int queue_init(void);
/* Appends an accepted connection's context copy for the workers; 0, or -1
 * when 1000 are waiting already. */
int queue_push(struct soap *copy);

/* Lets go of the connections that the last kiv_alive found dead
 * (kiv_soap_deinit). */
void proxy_forget_dead(void);

/*
 * Whether a gateway that presented cert may speak as guid: yes when the
 * certificate's subject carries no UID attribute, or carries guid as one
 * of them; else no, with the reason in why.  1 or 0.
 */
int proxy_guid_matches_certificate(X509 *cert, const char *guid, char *why, size_t why_size);

#endif
