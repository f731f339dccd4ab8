/*
 * In-memory transport of the protocol tests (see proto_fixture.h).
 */
#include "kivsoap/tests/proto_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Swaps a soap context's network callbacks for ones that work on strings, and builds and takes
// apart the messages that pass through them. feed() loads the input, the runtime pulls it through
// mem_recv and adds its output through mem_send, and both reach the MemWire by the context's user
// pointer. serve() runs a whole request that way. envelope() and http_answer() make input, while
// body_of() and similar helpers cut up the output.
static MemWire *wire_of(struct soap *ctx)
{
    return static_cast<MemWire *>(ctx->user);
}

static size_t mem_recv(struct soap *ctx, char *buf, size_t len)
{
    MemWire *w = wire_of(ctx);
    // pos never passes the end because n is capped, so this cannot wrap. With 10 bytes, pos 8 and
    // a large buffer it yields 2, then 0, which means end of input.
    size_t n = w->in.size() - w->pos;
    if (n > len)
        n = len;
    memcpy(buf, w->in.data() + w->pos, n);
    w->pos += n;
    return n;
}

static int mem_send(struct soap *ctx, const char *s, size_t n)
{
    // Appends, as the runtime may send one message in several pieces.
    wire_of(ctx)->out.append(s, n);
    return SOAP_OK;
}

static SOAP_SOCKET mem_open(struct soap *ctx, const char *endpoint, const char *host, int port)
{
    (void)host;
    (void)port;
    wire_of(ctx)->endpoint = endpoint ? endpoint : "";
    return 1000000; /* any valid-looking socket: nothing is ever done with it */
}

static int mem_close(struct soap *ctx)
{
    (void)ctx;
    return SOAP_OK;
}

static int mem_closesocket(struct soap *ctx, SOAP_SOCKET s)
{
    (void)ctx;
    (void)s;
    return SOAP_OK;
}

static int mem_shutdownsocket(struct soap *ctx, SOAP_SOCKET s, int how)
{
    (void)ctx;
    (void)s;
    (void)how;
    return SOAP_OK;
}

static int mem_poll(struct soap *ctx)
{
    (void)ctx;
    return SOAP_OK;
}

MemContext::MemContext()
{
    soap_init(&ctx_);
    kivsoap_prepare_context(&ctx_);
    ctx_.user = &wire_;
    // Set after kivsoap_prepare_context, so these callbacks replace any that it put in place.
    ctx_.frecv = mem_recv;
    ctx_.fsend = mem_send;
    ctx_.fopen = mem_open;
    ctx_.fclose = mem_close;
    ctx_.fclosesocket = mem_closesocket;
    ctx_.fshutdownsocket = mem_shutdownsocket;
    ctx_.fpoll = mem_poll;
}

MemContext::~MemContext()
{
    // The order is gSOAP's: C++ objects are destroyed first, then the remaining data is freed,
    // then the context is closed.
    soap_destroy(&ctx_);
    soap_end(&ctx_);
    soap_done(&ctx_);
}

void MemContext::feed(const std::string &bytes)
{
    wire_.in = bytes;
    wire_.pos = 0;
    // Output is cleared with each new input, so checks see the latest exchange only; the recorded
    // endpoint stays.
    wire_.out.clear();
}

int MemContext::serve(const std::string &bytes)
{
    feed(bytes);
    /* a listening socket makes the runtime answer with an HTTP status line;
     * no socket of the connection keeps it from polling one */
    ctx_.master = 1000000;
    ctx_.socket = SOAP_INVALID_SOCKET;
    return soap_serve(&ctx_);
}

std::string xml_part(const std::string &message)
{
    size_t at = message.find('<');
    return at == std::string::npos ? std::string() : message.substr(at);
}

std::string http_head(const std::string &message)
{
    size_t at = message.find("\r\n\r\n");
    // The 2 keeps the line end of the last header: "A: b" before the blank line gives "A: b\r\n".
    return at == std::string::npos ? std::string() : message.substr(0, at + 2);
}

std::string body_of(const std::string &message)
{
    const std::string open = "<SOAP-ENV:Body>", close = "</SOAP-ENV:Body>";
    size_t b = message.find(open);
    size_t e = message.rfind(close);
    // Only a Body tag without attributes is found; the marker text keeps a missing body apart from
    // an empty one.
    if (b == std::string::npos || e == std::string::npos || e < b)
        return "(no body)";
    b += open.size();
    return message.substr(b, e - b);
}

std::string first_body_element(const std::string &message)
{
    std::string body = body_of(message);
    if (body.empty() || body[0] != '<')
        return "";
    // For <qmx:KivStop/> the slash is at 12, so 11 characters from position 1 give qmx:KivStop.
    size_t end = body.find_first_of(" />", 1);
    return body.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

std::string python_reads(const std::string &script, const std::string &text)
{
    char path[] = "/tmp/kivsoap-peer-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "(no python)";
    // A short write counts as failure, and the script is then not run.
    bool written = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    std::string quoted; /* the script inside single quotes of the shell */
    // Each single quote closes the quoted string, adds an escaped quote and opens it again. The
    // script finds the text file's path in sys.argv[1].
    for (char ch : "import sys\n" + script)
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    std::string cmd = "/usr/bin/python3 -c '" + quoted + "' " + path + " 2>/dev/null";
    std::string out;
    FILE *p = written ? popen(cmd.c_str(), "r") : nullptr;
    if (p) {
        char buf[512];
        while (fgets(buf, sizeof(buf), p))
            out += buf;
        pclose(p);
    }
    // pclose has waited for the script, so the file is no longer needed.
    unlink(path);
    if (!p)
        return "(no python)";
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string http_answer(int version, const std::string &body)
{
    std::string xml = envelope(version, body);
    std::string msg = "HTTP/1.1 200 OK\r\n";
    msg += version == 1 ? "Content-Type: text/xml; charset=utf-8\r\n"
                        : "Content-Type: application/soap+xml; charset=utf-8\r\n";
    msg += "Content-Length: " + std::to_string(xml.size()) + "\r\n\r\n";
    return msg + xml;
}

std::string envelope(int version, const std::string &body, const char *prefix, bool http,
                     const std::string &header)
{
    // Any version other than 1 is written as SOAP 1.2.
    const char *env = version == 1 ? "http://schemas.xmlsoap.org/soap/envelope/"
                                   : "http://www.w3.org/2003/05/soap-envelope";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
    xml += env;
    xml += "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:";
    xml += prefix;
    xml += "=\"";
    xml += kivsoap_protocol_ns();
    xml += "\">";
    // Inserted as it stands, so the caller supplies the whole Header element.
    xml += header;
    xml += "<SOAP-ENV:Body>";
    xml += body;
    xml += "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    if (!http)
        return xml;
    std::string msg = "POST /zeb1/KIVService.asmx HTTP/1.1\r\nHost: gw.test\r\n";
    // SOAP 1.1 requires a SOAPAction header over HTTP; SOAP 1.2 dropped it.
    msg += version == 1 ? "Content-Type: text/xml; charset=utf-8\r\nSOAPAction: \"\"\r\n"
                        : "Content-Type: application/soap+xml; charset=utf-8\r\n";
    msg += "Content-Length: " + std::to_string(xml.size()) + "\r\n\r\n";
    return msg + xml;
}
