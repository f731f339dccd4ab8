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

/* For tests: how many connections the queue holds at most (0: 1000), and
 * how many it holds now. */
void proxy_set_queue_slots(int n);
int proxy_queue_length(void);

/* Queues a gateway's connection whose handshake the staging loop made
 * (from the peer ip) for the workers; when the queue is full, the
 * connection is closed and the host told. */
void proxy_take_handshaken(struct soap *copy, const char *ip);

/* Lets go of the connections that the last kiv_alive found dead
 * (kiv_soap_deinit). */
void proxy_forget_dead(void);

/*
 * Whether a gateway that presented cert may speak as guid: yes when the
 * certificate's subject carries guid as one of its UID attributes, or
 * carries none and the host allows that
 * (kiv_proxy_allow_gateways_without_uid); else no, with the reason in why.
 * 1 or 0.
 */
/* Lets the next handshake failure and refused gateway be written at once
 * (tests: those lines are written at most once a second each). */
void proxy_reset_texts(void);

int proxy_guid_matches_certificate(X509 *cert, const char *guid, char *why, size_t why_size);

#endif
