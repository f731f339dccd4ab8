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
/* proxy_ask.cc: hands a connection whose KivGetInfo has gone out to the
 * watcher until its answer begins (0; -1: not taken, the caller keeps it);
 * takes one whose answer has begun, or null, with the milliseconds its
 * answer has left; counts those handed and not yet taken or closed. */
int proxy_ask_wait(struct soap *copy);
struct soap *proxy_answered_take(int *ms_left);
int proxy_asks_waiting(void);
/* Tests: the answer's deadline (0: the default, 2 s); workers that take
 * nothing from the queue while held. */
void proxy_set_ask_ms(int ms);
void proxy_set_workers_held(int held);

/* Lets the next handshake failure and refused gateway be written at once
 * (tests: those lines are written at most once a second each). */
void proxy_reset_texts(void);

int proxy_guid_matches_certificate(X509 *cert, const char *guid, char *why, size_t why_size);

#endif
