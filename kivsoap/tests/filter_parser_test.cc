/*
 * The web-filter relay's request parser on its own: the bytes a client
 * sends, fed in pieces, against the bytes the proxy receives.
 */
#include "kivsoap/filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace
{

void dotted_name(uint32_t addr, int size, char *buf)
{
    struct in_addr a;
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, buf, (socklen_t)size);
}

// Plays the proxy's side of the connection. Keeping the size of each send beside the joined bytes
// lets a test tell streamed data from data held back and sent in one go.
struct Sink {
    std::string bytes;
    std::vector<size_t> sends; /* size of each send */
    int fail_after = -1;       /* sends that succeed before the failing one */
};

// The parser's send callback: 0 means all of len was taken, -1 that the send failed. A failing
// call returns before anything is recorded, so bytes holds successful sends alone.
int sink_out(void *arg, const char *data, size_t len)
{
    Sink *s = (Sink *)arg;
    // Zero is sticky: once reached, each later send fails too, until a test changes the field.
    // With fail_after 2, two sends succeed and the third fails; a negative value never counts down
    // and never fails.
    if (s->fail_after == 0)
        return -1;
    if (s->fail_after > 0)
        s->fail_after--;
    s->bytes.append(data, len);
    s->sends.push_back(len);
    return 0;
}

class FilterParser : public ::testing::Test
{
  protected:
    // The lookup is set outside the parser objects, so TearDown takes it away again to keep it
    // from reaching tests that don't use this fixture.
    void SetUp() override { filter_set_name_lookup(dotted_name); }
    void TearDown() override { filter_set_name_lookup(nullptr); }

    /* What the proxy gets for input fed in pieces of step bytes (0: all at
     * once); the first error in *err. */
    std::string feed(const std::string &in, size_t step = 0, int *err = nullptr, uint16_t port = 80)
    {
        Sink sink;
        // Address and port both go in in network byte order; inet_addr already returns that, the
        // port needs htons. The sink is passed by pointer and has to outlive the parser.
        filter_parser *p = filter_parser_new(inet_addr("192.0.2.7"), htons(port), sink_out, &sink);
        int rc = FILTER_OK;
        // With step 0 one piece covers the whole input. Empty input would make n zero as well, but
        // then the loop body never runs.
        size_t n = step ? step : in.size();
        // Feeding stops at the first result other than FILTER_OK, so rc keeps that error and the
        // sink shows just what went out up to then. The min shortens the last piece: 10 bytes in
        // steps of 3 go as 3, 3, 3 and 1.
        for (size_t i = 0; i < in.size() && rc == FILTER_OK; i += n)
            rc = filter_parser_feed(p, in.data() + i, std::min(n, in.size() - i));
        filter_parser_free(p);
        if (err)
            *err = rc;
        return sink.bytes;
    }
};

// The port joins the target only when it isn't 80 and Host names none: port 8080 turns "news" into
// "news:8080", while "news:81" keeps its own. The header itself goes out as received. After
// CONNECT the rest is tunnel data, so the "GET /a" in it stays as it is.
TEST_F(FilterParser, OriginFormTargetsBecomeAbsolute)
{
    struct {
        uint16_t port;
        std::string in, out;
    } cases[] = {
        {80, "GET /a HTTP/1.1\r\nHost: news\r\n\r\n",
         "GET http://news/a HTTP/1.1\r\nHost: news\r\n\r\n"},
        /* no Host: the original destination's name */
        {80, "GET /a HTTP/1.1\r\n\r\n", "GET http://192.0.2.7/a HTTP/1.1\r\n\r\n"},
        {8080, "GET /a HTTP/1.1\r\nHost: news\r\n\r\n",
         "GET http://news:8080/a HTTP/1.1\r\nHost: news\r\n\r\n"},
        {8080, "GET /a HTTP/1.1\r\nHost: news:81\r\n\r\n",
         "GET http://news:81/a HTTP/1.1\r\nHost: news:81\r\n\r\n"},
        /* absolute targets and CONNECT pass unchanged */
        {80, "GET http://x/ HTTP/1.1\r\nHost: y\r\n\r\n",
         "GET http://x/ HTTP/1.1\r\nHost: y\r\n\r\n"},
        {80, "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n\x16\x03\x01 GET /a HTTP/1.1\r\n\r\n",
         "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n\x16\x03\x01 GET /a HTTP/1.1\r\n\r\n"},
        /* header names in any case; bare LF line ends */
        {80, "GET /a HTTP/1.1\r\nHOST: news\r\n\r\n",
         "GET http://news/a HTTP/1.1\r\nHOST: news\r\n\r\n"},
        {80, "GET /a HTTP/1.1\nHost: news\n\n", "GET http://news/a HTTP/1.1\nHost: news\n\n"},
        /* the Host value's blanks, trailing ones included, stay out of the
         * request line */
        {80, "GET /a HTTP/1.1\r\nHost:  news \t \r\n\r\n",
         "GET http://news/a HTTP/1.1\r\nHost:  news \t \r\n\r\n"},
        /* blank lines before a request are skipped */
        {80, "\r\nGET /a HTTP/1.1\r\nHost: news\r\n\r\n",
         "GET http://news/a HTTP/1.1\r\nHost: news\r\n\r\n"},
    };
    for (auto &c : cases) {
        int err;
        EXPECT_EQ(feed(c.in, 0, &err, c.port), c.out) << c.in;
        EXPECT_EQ(err, FILTER_OK) << c.in;
    }
}

TEST_F(FilterParser, HeadAndBodySplitAtAnyByteGiveTheSameRequests)
{
    const std::string in = "POST /f HTTP/1.1\r\nHost: news\r\nContent-Length: 10\r\n\r\n0123456789"
                           "GET /g HTTP/1.1\r\nHost: news\r\n\r\n";
    const std::string want = "POST http://news/f HTTP/1.1\r\nHost: news\r\nContent-Length: "
                             "10\r\n\r\n0123456789GET http://news/g HTTP/1.1\r\nHost: news\r\n\r\n";
    // Step 1 puts a break between all neighbouring bytes, thus inside CRLF pairs, header names and
    // the length digits; the last step equals the whole input. The second request also shows that
    // the body count ends exactly after ten bytes.
    for (size_t step = 1; step <= in.size(); step++)
        EXPECT_EQ(feed(in, step), want) << "pieces of " << step;
}

// The first two chunks joined read as a complete request head, so a parser that looked for heads
// in chunk data would insert a host there. The extension, the trailer line and the size lines must
// come through byte for byte.
TEST_F(FilterParser, ChunkedBodyPassesIntactAndTheNextRequestIsFound)
{
    /* chunk data that looks like a request head must not be rewritten */
    auto chunk = [](const std::string &data, const char *ext = "") {
        // Sizes are hexadecimal, as chunked coding needs: the 300-byte chunk gets "12c", and "GET
        // /" with its extension gets "5;ext=1".
        char size[32];
        snprintf(size, sizeof(size), "%zx%s\r\n", data.size(), ext);
        return size + data + "\r\n";
    };
    const std::string body = chunk("GET /", ";ext=1") + chunk(" HTTP/1.1\r\nHost: x\r\n\r\n") +
                             chunk(std::string(300, 'z')) + "0\r\nT: 1\r\n\r\n";
    const std::string in = "POST /c HTTP/1.1\r\nHost: news\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           body + "GET /n HTTP/1.1\r\nHost: news\r\n\r\n";
    const std::string want = "POST http://news/c HTTP/1.1\r\nHost: news\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n" +
                             body + "GET http://news/n HTTP/1.1\r\nHost: news\r\n\r\n";
    for (size_t step : {0, 1, 3, 7})
        EXPECT_EQ(feed(in, step), want) << "pieces of " << step;
}

TEST_F(FilterParser, BodyIsStreamedNeverHeldWhole)
{
    /* a body of 4 GB and 5 bytes: its head and first bytes go out at once,
     * in the sends they came in (a buffer would wait; a count of 32 bits
     * would see 5 bytes and take the rest for heads) */
    Sink sink;
    filter_parser *p = filter_parser_new(inet_addr("192.0.2.7"), htons(80), sink_out, &sink);
    std::string head = "PUT /big HTTP/1.1\r\nHost: news\r\nContent-Length: 4294967301\r\n\r\n";
    ASSERT_EQ(filter_parser_feed(p, head.data(), head.size()), FILTER_OK);
    std::string piece(65536, 'b');
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(filter_parser_feed(p, piece.data(), piece.size()), FILTER_OK);
    EXPECT_EQ(sink.bytes.size(), head.size() + 11 + 16 * piece.size());
    // One send for the head and one for each of the 16 pieces: nothing is merged or split.
    EXPECT_EQ(sink.sends.size(), 17u);
    /* still inside that body: a request head here is body data */
    std::string more = "GET /x HTTP/1.1\r\n\r\n";
    ASSERT_EQ(filter_parser_feed(p, more.data(), more.size()), FILTER_OK);
    EXPECT_EQ(sink.bytes.substr(sink.bytes.size() - more.size()), more);
    filter_parser_free(p);
}

// Each head leaves the message's length or its host ambiguous. Some look harmless: "5, 5" repeats
// one value, and a blank before the colon may be read differently by the next hop.
// 9223372036854775808 is 2^63, one past the largest signed 64-bit number.
TEST_F(FilterParser, MalformedFramingIsRefusedBeforeAnythingGoesOut)
{
    const char *heads[] = {
        "Content-Length: 1x2",
        "Content-Length: -5",
        "Content-Length: ",
        "Content-Length: 5, 5",
        "Content-Length: 99999999999999999999",
        "Content-Length: 9223372036854775808",
        "Content-Length: 3\r\nContent-Length: 4",
        "Content-Length: 3\r\nTransfer-Encoding: chunked",
        "Transfer-Encoding: gzip",
        "Content-Length : 3",
        "Host : news",
        "Host: a b",
        "Host: news\r\nHost: other",
        " folded: line",
    };
    for (const char *h : heads) {
        int err;
        std::string out = feed(std::string("POST /a HTTP/1.1\r\n") + h + "\r\n\r\nabc", 0, &err);
        EXPECT_EQ(err, FILTER_BAD_REQUEST) << h;
        // Empty output shows that the head is judged as a whole first; even the request line,
        // valid on its own, isn't sent ahead of a bad header.
        EXPECT_EQ(out, "") << h;
    }
    int err;
    // A request line without a version is refused too.
    EXPECT_EQ(feed("GET /a\r\n\r\n", 0, &err), "");
    EXPECT_EQ(err, FILTER_BAD_REQUEST);
    EXPECT_NE(strstr(filter_error_answer(FILTER_BAD_REQUEST), " 400 "), nullptr);
}

TEST_F(FilterParser, HeadIsBoundedAt64K)
{
    /* exactly the bound passes; one byte more is refused */
    std::string start = "GET /a HTTP/1.1\r\nHost: news\r\nX: ";
    // The 4 taken off is the closing "\r\n\r\n", which counts towards the bound.
    std::string fits = start + std::string(FILTER_HEAD_MAX - start.size() - 4, 'x') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), (size_t)FILTER_HEAD_MAX);
    int err;
    EXPECT_EQ(feed(fits, 4096, &err).size(), fits.size() + 11);
    EXPECT_EQ(err, FILTER_OK);
    // Taking off 3 instead of 4 leaves room for one more 'x', giving FILTER_HEAD_MAX + 1 bytes in
    // all.
    std::string over = start + std::string(FILTER_HEAD_MAX - start.size() - 3, 'x') + "\r\n\r\n";
    EXPECT_EQ(feed(over, 4096, &err), "");
    EXPECT_EQ(err, FILTER_HEAD_TOO_LARGE);
    EXPECT_NE(strstr(filter_error_answer(FILTER_HEAD_TOO_LARGE), " 431 "), nullptr);
}

// Hosts are compared by the address they denote, whatever the spelling: "127.1" and "0177.0.0.1"
// both mean 127.0.0.1. The port plays no part, and a trailing dot is tolerated. The IPv6-mapped
// form conflicts even though it embeds the destination. A target with user information before an
// "@" is malformed, not a conflict.
TEST_F(FilterParser, LiteralAddressesOtherThanTheDestinationAndLoopbackNamesConflict)
{
    /* the connection's original destination is 192.0.2.7 */
    struct {
        const char *head;
        int err;
    } cases[] = {
        {"GET http://192.0.2.7:8080/a HTTP/1.1\r\nHost: 192.0.2.7\r\n\r\n", FILTER_OK},
        {"GET http://192.0.2.7./a HTTP/1.1\r\n\r\n", FILTER_OK},
        {"GET /a HTTP/1.1\r\nHost: news.example:81\r\n\r\n", FILTER_OK},
        {"GET http://localhost-news.example/ HTTP/1.1\r\n\r\n", FILTER_OK},
        {"OPTIONS * HTTP/1.1\r\nHost: news\r\n\r\n", FILTER_OK},
        {"GET http://192.0.2.8/a HTTP/1.1\r\n\r\n", FILTER_CONFLICT},
        {"GET /a HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", FILTER_CONFLICT},
        {"GET /a HTTP/1.1\r\nHost: 127.0.0.1:9001\r\n\r\n", FILTER_CONFLICT},
        {"GET HTTP://127.1/ HTTP/1.1\r\nHost: news\r\n\r\n", FILTER_CONFLICT},
        {"GET https://[::ffff:192.0.2.7]/ HTTP/1.1\r\n\r\n", FILTER_CONFLICT},
        {"GET http://x:y@127.0.0.1@news/ HTTP/1.1\r\n\r\n", FILTER_BAD_REQUEST},
        {"GET http://news@127.0.0.1/ HTTP/1.1\r\n\r\n", FILTER_BAD_REQUEST},
        {"GET /a HTTP/1.1\r\nHost: LOCALHOST\r\n\r\n", FILTER_CONFLICT},
        {"GET /a HTTP/1.1\r\nHost: ip6-localhost\r\n\r\n", FILTER_CONFLICT},
        {"GET /a HTTP/1.1\r\nHost: www.localhost.\r\n\r\n", FILTER_CONFLICT},
        {"CONNECT 192.0.2.7:443 HTTP/1.1\r\n\r\n", FILTER_OK},
        {"CONNECT 0177.0.0.1:443 HTTP/1.1\r\n\r\n", FILTER_CONFLICT},
    };
    for (auto &c : cases) {
        int err;
        std::string out = feed(c.head, 0, &err);
        EXPECT_EQ(err, c.err) << c.head;
        // Accepted requests are checked for their result alone here; refused ones must also have
        // sent nothing.
        if (c.err != FILTER_OK) {
            EXPECT_EQ(out, "") << c.head;
        }
    }
    EXPECT_NE(strstr(filter_error_answer(FILTER_CONFLICT), " 409 Conflict\r\n"), nullptr);
}

// The bodies are a size that isn't hexadecimal, five data bytes followed by "XX" where the line
// end belongs, and a size beyond the signed 64-bit range. The output isn't compared, since a head
// can already be on its way when its body turns out broken.
TEST_F(FilterParser, BrokenChunkFramingEndsTheRequest)
{
    const char *bodies[] = {"zz\r\n", "5\r\nabcdeXX", "FFFFFFFFFFFFFFFFF\r\n"};
    for (const char *b : bodies) {
        int err;
        feed(std::string("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + b, 0, &err);
        EXPECT_EQ(err, FILTER_BAD_BODY) << b;
    }
}

TEST_F(FilterParser, FailedSendStopsTheParser)
{
    Sink sink;
    sink.fail_after = 0;
    filter_parser *p = filter_parser_new(inet_addr("192.0.2.7"), htons(80), sink_out, &sink);
    std::string in = "GET /a HTTP/1.1\r\n\r\n";
    EXPECT_EQ(filter_parser_feed(p, in.data(), in.size()), FILTER_SEND_FAILED);
    // From here the sink would accept data again, so the second FILTER_SEND_FAILED can only come
    // from the parser remembering the failure. Resuming would give the proxy a stream with a gap
    // in it.
    sink.fail_after = -1;
    EXPECT_EQ(filter_parser_feed(p, in.data(), in.size()), FILTER_SEND_FAILED);
    EXPECT_EQ(sink.bytes, "");
    filter_parser_free(p);
}

} // namespace
