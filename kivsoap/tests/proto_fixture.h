/*
 * Test fixture of the protocol layer: a SOAP context whose transport is a
 * pair of strings.  What the context reads comes from `in`, what it writes
 * goes to `out`; a client stub's connect only records the endpoint.  Each
 * test owns its contexts; nothing here is shared between threads.
 */
#ifndef KIVSOAP_TESTS_PROTO_FIXTURE_H
#define KIVSOAP_TESTS_PROTO_FIXTURE_H

#include "kivsoap/proto.h"

#include <string>

struct MemWire {
    std::string in;       /* bytes the context reads */
    size_t pos = 0;       /* how far it has read them */
    std::string out;      /* bytes the context wrote */
    std::string endpoint; /* endpoint of the last connect */
};

/* A context set up as every context of the library is (kivsoap_prepare_context),
 * talking over a MemWire. */
class MemContext
{
  public:
    MemContext();
    ~MemContext();
    MemContext(const MemContext &) = delete;
    MemContext &operator=(const MemContext &) = delete;

    struct soap *soap() { return &ctx_; }
    MemWire &wire() { return wire_; }
    /* Sets what the next reads return and forgets earlier output. */
    void feed(const std::string &bytes);
    /* Serves one request from bytes with the generated serve loop, as an
     * accepted connection is served; the answer is in wire().out. */
    int serve(const std::string &bytes);

  private:
    struct soap ctx_;
    MemWire wire_;
};

/* The XML part of a message (from the first '<'), its HTTP head, the
 * content of its SOAP-ENV:Body, and the name of the body's first element. */
std::string xml_part(const std::string &message);
std::string http_head(const std::string &message);
std::string body_of(const std::string &message);
std::string first_body_element(const std::string &message);

/* Runs script under /usr/bin/python3 (Debian's, with its lxml and zeep)
 * with sys imported and sys.argv[1] naming a file that holds text; returns
 * what it printed, its last line feed dropped ("(no python)" when it could
 * not be run). */
std::string python_reads(const std::string &script, const std::string &text);

/* An HTTP 200 answer carrying body text in an envelope of the version. */
std::string http_answer(int version, const std::string &body);

/* Envelope around body text, in SOAP 1.2 (version 2) or 1.1 (version 1),
 * binding the protocol namespace to prefix; with http, as an HTTP POST. */
std::string envelope(int version, const std::string &body, const char *prefix = "qmx",
                     bool http = false, const std::string &header = "");

#endif
