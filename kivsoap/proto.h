/*
 * Protocol layer of the communication library: what the code generated from
 * kivsoap/schema/kivproto.h needs beside it, and what every user of that code
 * shares.
 *
 * - The protocol namespace.  The schema carries a placeholder host; the
 *   namespace table (the runtime's `namespaces`, which every context copies
 *   at the start of each exchange) holds "http://<host>/ZEB1", and
 *   kivsoap_set_protocol_host() puts the configuration server's host there.
 *   Call it before any thread uses a context: the table is read without a
 *   lock.
 * - The set-up that every context needs: input bounds, literal encoding,
 *   the request head of SOAP 1.2.
 * - The fault text of the library's calls (format_fault_text).
 * - The guard of a handler against a request element that was nil.
 *
 * The custom value types of the schema (xsd__int, xsd__string, reason_text,
 * qmx__KivStartResponseVer11Ref) are in proto_types.cc; nothing here needs
 * calling for them.
 *
 * Every file that includes this header (or soapH.h, or stdsoap2.h) must be
 * built with the compile definitions of `pkg-config gsoapssl++`: the layout
 * of struct soap depends on them.  Linking kivsoap_proto brings them along.
 */
#ifndef KIVSOAP_PROTO_H
#define KIVSOAP_PROTO_H

#include "soapH.h"

/* host of the schema's namespace, default endpoint and default actions; the
 * stand-in configuration server of the tests uses it too */
#define KIVSOAP_PLACEHOLDER_HOST "kiv-config.invalid"
/* path of the protocol namespace URI and prefix of the default actions */
#define KIVSOAP_NS_PATH "/ZEB1"
/* the namespace URI while no host has been set (the library then refuses
 * to start its roles) */
#define KIVSOAP_DEFAULT_NS "http://" KIVSOAP_PLACEHOLDER_HOST KIVSOAP_NS_PATH
/* longest host name accepted (a DNS name's limit) */
#define KIVSOAP_HOST_MAX 253

/* largest message a context reads, headers included; a KivLog or users
 * answer of a busy gateway stays far below this */
#define KIVSOAP_RECV_MAXLENGTH (4u * 1024 * 1024)
/* deepest element nesting a context reads; the protocol itself needs 6 */
#define KIVSOAP_MAXLEVEL 64

/* size of the caller's fault-text buffer: at most 8191 characters and a NUL */
#define KIVSOAP_FAULT_TEXT_SIZE 8192

/*
 * Sets the protocol namespace to "http://<host>/ZEB1".  host is a DNS name
 * or dotted address (letters, digits, '-', '.', '_'; no leading '.', no
 * empty label) or a bracketed IPv6 literal, at most KIVSOAP_HOST_MAX
 * characters; a trailing '.' is dropped.  Returns 0, or -1 with the table
 * unchanged when host is null or not such a name.  Not thread-safe: call it
 * while no context is in use.
 */
int kivsoap_set_protocol_host(const char *host);

/* The protocol namespace URI now in the table (never null). */
const char *kivsoap_protocol_ns(void);

/* 1 once kivsoap_set_protocol_host has set a host, else 0. */
int kivsoap_protocol_host_set(void);

/* Puts the placeholder namespace back and forgets that a host was set (for
 * tests of a host that never set one).  Not thread-safe, as above. */
void kivsoap_forget_protocol_host(void);

/*
 * Sets up a context as every context of the library must be, after
 * soap_init and before its first exchange (copies made with soap_copy keep
 * it):
 * - the protocol's namespace table;
 * - input bounded to KIVSOAP_RECV_MAXLENGTH bytes (counted after any
 *   decompression, and a Content-Length above it refused at once) and
 *   KIVSOAP_MAXLEVEL levels of nesting: a longer or deeper message fails
 *   with a fault, never grows without end;
 * - literal encoding from the first message on;
 * - strings kept as UTF-8, read and written (SOAP_C_UTFSTRING both ways);
 * - the input guard: a request is never read past its Content-Length, and
 *   a request or 2xx answer with a document type declaration is stopped
 *   before it is parsed (see kivsoap_input_fault);
 * - a SOAP 1.2 request head without SOAPAction and with a content type of
 *   "application/soap+xml; charset=utf-8" alone, as the runtime otherwise
 *   sends the action in both.
 */
void kivsoap_prepare_context(struct soap *ctx);

/*
 * For the serving side, after reading a request failed: turns what the
 * context's input guard saw into the fault that answers it, and returns
 * the error code to answer with (ctx->error):
 * - a document type declaration: a sender fault;
 * - a body that ended (at its Content-Length) before its XML did: a sender
 *   fault, where the runtime would have seen the end of the input or a
 *   partial element;
 * - a POST that holds no SOAP 1.2 or 1.1 envelope: SOAP_VERSIONMISMATCH,
 *   where the runtime would have answered nothing;
 * anything else stays as it is.
 */
int kivsoap_input_fault(struct soap *ctx);

/*
 * Writes the fault that ctx recorded as text for the caller of a library
 * call: "%s: %s" with the fault string and the detail text when there is a
 * detail text, "%s" with the fault string alone otherwise, cut to
 * KIVSOAP_FAULT_TEXT_SIZE - 1 characters and a NUL.  message points to the
 * caller's pointer to a buffer of KIVSOAP_FAULT_TEXT_SIZE bytes; when
 * message or *message is null nothing is written.  Without a fault string the
 * text is "SOAP error <code>" with the context's error code.
 */
void format_fault_text(struct soap *ctx, char **message);

/*
 * Guard for the handler of a served operation: a request whose request
 * element was nil reaches the handler without a request record.  Returns 0
 * when request is not null; otherwise records a sender fault ("Missing
 * request element" with the element's operation as detail) in ctx and
 * returns its code, which the handler returns so that no callback runs and
 * the request is answered with that fault.
 */
int kivsoap_require_request(struct soap *ctx, const void *request, const char *operation);

#endif
