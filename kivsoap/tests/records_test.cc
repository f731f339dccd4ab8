/*
 * Records of the protocol: every one of the 54 records read from XML and
 * written back, in both SOAP versions, against a table of the members each
 * must have, in order, with their kinds; then the value rules of integers
 * and strings, and the records whose names break the pattern.
 */
#include "kivsoap/tests/proto_fixture.h"
#include "kivsoap/tests/request_reader.h"
#include "kivsoap/tests/stub_handlers.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

/* Members in wire order: "s:name" string, "i:name" integer, "r:name=Record"
 * embedded record, "p:name=Record" reference to a record. */
struct RecordShape {
    // The record's name without its prefix. It is the key for find_record, and round_trip and the
    // tests put "qmx:" before it to get the element's tag.
    const char *name;
    // The runtime's type number of the record, given to soap_getelement and soap_markelement.
    // write_body finds a table row by it.
    int type;
    // Borrowed text, not a copy: it must outlive the table, so it is either a literal or a string
    // held in keep.
    const char *members;
    /* the record's writer, called as every writer of a message calls it:
     * with an empty type name */
    int (*write)(struct soap *ctx, const char *tag, const void *rec);
};

// Makes a table row from one name, which is both turned into text and pasted into the type number,
// the struct and the writer, so these cannot disagree. The lambda captures nothing and so converts
// to the plain function pointer in RecordShape; it is there to turn the untyped pointer back into
// the record's own type.
#define REC(name, members)                                                                         \
    {                                                                                              \
#name, SOAP_TYPE_qmx__##name, members, [](struct soap *ctx, const char *tag, const void *rec) { \
         return soap_out_qmx__##name(ctx, tag, 0, static_cast<const qmx__##name *>(rec), "");      \
     }  \
    }

// The member lists of later configuration versions are built by adding to this one, so a change
// here also changes the rows for versions 13 and 14 and the three proxied configurations.
const char *const CONFIG1 = "s:guid i:configVersion s:networkName s:whiteMacs s:blackMacs s:sites "
                            "s:userCmd s:userCmdIp i:helloInterval s:eupSite i:flags";
// These strings are built at program start in the order they stand here, so CONFIG13 has to come
// before CONFIG14, which copies it.
const std::string CONFIG13 = std::string(CONFIG1) + " i:idleTimeout";
// Each piece added to a list starts with a blank. Without it the last word before and the first
// word after would run together, and members_of would read them as one member.
const std::string CONFIG14 = CONFIG13 + " s:whiteIPRanges s:blackIPRanges s:whitePorts "
                                        "s:altGatewayProxy i:altGatewayProxyPort s:blackSites "
                                        "i:gracePeriod i:defaultUp i:defaultDown";
// The bandwidth members are integers here but strings in the action and users lists, so a list
// such as "100;200" is refused in a session and accepted in an action.
const char *const SESSION = "s:guid s:macAddr s:ipAddr s:userName i:timeOut i:bwUp i:bwDown";
const std::string SESSION14 =
    std::string(SESSION) + " i:upAlloc i:downAlloc i:upUsed i:downUsed i:flags";
// The result member is left out because its place differs: in the version 14 answer five more
// strings come between these members and KivGetUsersResult.
const char *const USERS_LISTS = "s:macAddr s:ipAddr s:totalTime s:userName s:bwUp s:bwDown";
// Added to the single innerStruct member of a proxied request. KivLog, for example, gives
// "r:innerStruct=KivLog s:clientAddr i:clientPort".
const char *const PROXIED = " s:clientAddr i:clientPort";

// Builds the table on the first call and returns the same one afterwards, so the pointers handed
// out by find_record stay valid for the whole run.
const std::vector<RecordShape> &records()
{
    static const std::string px = PROXIED;
    // Owns the composed member lists whose c_str() pointers the table stores, hence static and
    // never changed after it is built. The rows below pick entries by position: keep[3] is
    // PxKivConfigVer1 and keep[16] is KivGetUsersVer14Response. A new entry belongs at the end,
    // since one put in the middle would shift the later rows onto wrong lists.
    static const std::vector<std::string> keep = {
        CONFIG13,
        CONFIG14,
        SESSION14,
        "r:innerStruct=KivConfigVer1" + px,
        "r:innerStruct=KivConfigVer13" + px,
        "r:innerStruct=KivConfigVer14" + px,
        "r:innerStruct=KivNewSession" + px,
        "r:innerStruct=KivNewSessionVer14" + px,
        "r:innerStruct=KivGetUsers" + px,
        "r:innerStruct=KivGetUsersVer14" + px,
        "r:innerStruct=KivGetNumUsers" + px,
        "r:innerStruct=KivAction" + px,
        "r:innerStruct=KivAction13" + px,
        "r:innerStruct=KivActionVer14" + px,
        "r:innerStruct=KivLog" + px,
        std::string(USERS_LISTS) + " i:KivGetUsersResult",
        std::string(USERS_LISTS) +
            " s:upAlloc s:downAlloc s:upUsed s:downUsed s:flags i:KivGetUsersResult",
    };
    // The row counts add up to 33 + 20 + 1 = 54, the number TableHoldsEveryRecordOnce expects; a
    // new record has to change both places.
    static const std::vector<RecordShape> table = {
        /* 33 requests */
        REC(KivConfigVer1, CONFIG1),
        REC(KivConfigVer13, keep[0].c_str()),
        REC(KivConfigVer14, keep[1].c_str()),
        REC(KivNewSession, SESSION),
        REC(KivNewSessionVer14, keep[2].c_str()),
        REC(KivGetUsers, "s:guid"),
        REC(KivGetUsersVer14, "s:guid s:macAddr s:ipAddr"),
        REC(KivGetNumUsers, "s:guid"),
        REC(KivAction, "s:guid i:opcode s:macAddr s:bwUp s:bwDown"),
        REC(KivAction13, "s:guid i:opcode s:macAddr s:ipAddr s:bwUp s:bwDown"),
        REC(KivActionVer14,
            "s:guid i:opcode s:macAddr s:ipAddr s:bwUp s:bwDown s:upAlloc s:downAlloc"),
        REC(KivStart, "s:guid i:kivVersion s:machineType i:webPort"),
        REC(KivStartVer11, "s:guid i:kivVersion s:machineType i:webPort i:adaptersNum s:adapters"),
        REC(KivStop, "s:guid"),
        REC(KivHello, "s:guid i:currentConfigVersion i:helloInterval"),
        REC(KivHelloVer11, "s:guid i:currentConfigVersion i:helloInterval i:state"),
        REC(KivHelloVer14, "s:guid i:currentConfigVersion i:helloInterval i:state s:userNames "
                           "s:macAddr s:ipAddr s:upUsed s:downUsed"),
        REC(PxKivStart, "s:guid s:clientIp i:webPort"),
        REC(KivGetInfo, "i:flags"),
        REC(KivAlive, "i:flags"),
        REC(KivLog, "s:guid i:opcode i:position i:numRecords"),
        REC(PxKivConfigVer1, keep[3].c_str()),
        REC(PxKivConfigVer13, keep[4].c_str()),
        REC(PxKivConfigVer14, keep[5].c_str()),
        REC(PxKivNewSession, keep[6].c_str()),
        REC(PxKivNewSessionVer14, keep[7].c_str()),
        REC(PxKivGetUsers, keep[8].c_str()),
        REC(PxKivGetUsersVer14, keep[9].c_str()),
        REC(PxKivGetNumUsers, keep[10].c_str()),
        REC(PxKivAction, keep[11].c_str()),
        REC(PxKivAction13, keep[12].c_str()),
        REC(PxKivActionVer14, keep[13].c_str()),
        REC(PxKivLog, keep[14].c_str()),
        /* 20 responses */
        REC(KivConfigVer1Response, "i:KivConfigVer1Result"),
        REC(KivConfigVer13Response, "i:KivConfigVer13Result"),
        REC(KivConfigVer14Response, "i:KivConfigVer14Result"),
        REC(KivNewSessionResponse, "i:KivNewSessionResult"),
        REC(KivNewSessionVer14Response, "i:KivNewSessionVer14Result"),
        REC(KivActionResponse, "i:KivActionResult"),
        REC(KivAction13Response, "i:KivAction13Result"),
        REC(KivActionVer14Response, "i:KivActionVer14Result"),
        REC(KivStartResponse, "i:KivStartResult"),
        REC(KivStopResponse, "i:KivStopResult"),
        REC(KivHelloResponse, "i:KivHelloResult"),
        REC(KivHelloVer11Response, "i:KivHelloVer11Result"),
        REC(KivHelloVer14Response, "i:KivHelloVer14Result"),
        REC(KivAliveResponse, "i:KivAliveResult"),
        REC(KivGetNumUsersResponse, "i:numUsers i:KivGetNumUsersResult"),
        REC(KivGetUsersResponse, keep[15].c_str()),
        REC(KivGetUsersVer14Response, keep[16].c_str()),
        REC(KivLogResponse, "s:logRecords i:logPosition i:KivLogResult"),
        REC(KivGetInfoResponse, "s:info i:KivGetInfoResult"),
        REC(KivStartVer11Response, "p:KivStartVer11Result=KivStartResponseVer11"),
        /* the result record */
        REC(KivStartResponseVer11, "s:proxyIp i:proxyPort i:proxyServeTimeout i:KivStartResult"),
    };
    return table;
}

// Returns null for an unknown name, but build uses the result without a check. Every record named
// after '=' in a member list therefore needs its own row in the table.
const RecordShape *find_record(const std::string &name)
{
    for (const RecordShape &r : records())
        if (name == r.name)
            return &r;
    return nullptr;
}

// One word of a member list taken apart; inner stays empty for strings and integers.
struct Member {
    char kind;
    std::string name;
    std::string inner; /* record of an 'r' or 'p' member */
};

// Splits the list at blanks and keeps its order, which is the order in which build expects the
// writer to give the members back. For example "r:innerStruct=KivLog" becomes kind 'r', name
// "innerStruct" and inner "KivLog".
std::vector<Member> members_of(const RecordShape &r)
{
    std::vector<Member> out;
    std::istringstream in(r.members);
    std::string word;
    while (in >> word) {
        Member m;
        m.kind = word[0];
        // Skips the kind letter and the colon, so each word must have at least these two
        // characters.
        std::string rest = word.substr(2);
        size_t eq = rest.find('=');
        // Without an '=' eq is npos, and substr then takes all of the rest as the name.
        m.name = rest.substr(0, eq);
        if (eq != std::string::npos)
            m.inner = rest.substr(eq + 1);
        out.push_back(m);
    }
    return out;
}

/* How a record is put into XML for reading. */
struct Style {
    // Affects only the message that is read. The expected text keeps "qmx", because the writer
    // uses its own prefix whatever the sender chose.
    const char *prefix = "qmx"; /* prefix of the protocol namespace */
    bool reverse = false;       /* members in reverse order */
    bool unknown = false;       /* an unknown element before every member */
    bool href = false;          /* strings as SOAP 1.1 references, values after the record */
    bool defaults_only = false; /* an empty record element */
};

/* Builds the element of record r named tag, with distinct values, as it is
 * read (in) and as the writer must give it back (out).  *seq numbers the
 * values; refs collects independent elements for href style. */
void build(const RecordShape &r, const std::string &tag, const Style &st, int *seq, std::string *in,
           std::string *out, std::string *refs)
{
    const std::string p = st.prefix;
    // The input is collected member by member so that its order can be turned round afterwards,
    // while body_out is filled directly in table order.
    std::vector<std::string> parts;
    std::string body_out;
    for (const Member &m : members_of(r)) {
        // The counter is shared with embedded records, so values differ across the whole message
        // and two members mixed up anywhere show as a difference.
        int k = ++*seq;
        std::string text_in, text_out;
        std::string e_in = p + ":" + m.name, e_out = "qmx:" + m.name;
        // Nothing is added to parts here, so the input element stays empty. The expected text
        // shows what the writer makes of defaults: an integer gives 0, an embedded record is still
        // written with its own defaults, and strings and referenced records are left out. KivStop
        // thus gives an element with no content, KivAlive one with flags 0.
        if (st.defaults_only) {
            if (m.kind == 'i')
                body_out += "<" + e_out + ">0</" + e_out + ">";
            else if (m.kind == 'r') {
                // Only the expected text of the embedded record is wanted, so its input and a
                // counter of its own are thrown away.
                std::string dummy_in, inner_out;
                int s2 = 0;
                build(*find_record(m.inner), m.name, st, &s2, &dummy_in, &inner_out, refs);
                body_out += inner_out;
            }
            continue;
        }
        std::string piece;
        if (m.kind == 's') {
            // The value is already in escaped form. The reader turns it into "a&b<c" and the
            // writer must escape it again, so the same text serves as input and as expected
            // output.
            std::string v = "v" + std::to_string(k) + " a&amp;b&lt;c";
            if (st.href) {
                // The number k also makes the id, so each reference has exactly one target. The
                // value itself goes to refs, which message_for places behind the record.
                piece = "<" + e_in + " href=\"#_" + std::to_string(k) + "\"/>";
                *refs += "<ref id=\"_" + std::to_string(k) + "\" xsi:type=\"xsd:string\">" + v +
                         "</ref>";
            } else {
                piece = "<" + e_in + ">" + v + "</" + e_in + ">";
            }
            body_out += "<" + e_out + ">" + v + "</" + e_out + ">";
        } else if (m.kind == 'i') {
            // Gives both signs and no repeats: k = 1 gives 1007, k = 2 gives 2007 and k = 3 gives
            // -3000.
            int v = (k % 3 == 0) ? -1000 * k : 1000 * k + 7;
            // The blanks and the line break go only into the input; the expected text has the bare
            // number. A member that the schema held as a string would bring them back and fail the
            // comparison.
            piece = "<" + e_in + ">\n  " + std::to_string(v) + " </" + e_in + ">";
            body_out += "<" + e_out + ">" + std::to_string(v) + "</" + e_out + ">";
        } else {
            std::string inner_in, inner_out;
            // Embedded and referenced records look the same in XML, so both kinds come here. The
            // element is named after the member, not after the record, and the shared counter and
            // refs run on through the recursion.
            build(*find_record(m.inner), m.name, st, seq, &inner_in, &inner_out, refs);
            piece = inner_in;
            body_out += inner_out;
        }
        // The unknown element holds a child with the real member's name and the value 0, as in
        // zzguid around guid. A reader that skipped only the outer tag and not its content would
        // take that child for the member. Both elements form one piece, so the unknown one stays
        // in front of its member after reversing too.
        if (st.unknown)
            piece = "<" + p + ":zz" + m.name + "><" + p + ":" + m.name + ">0</" + p + ":" + m.name +
                    "></" + p + ":zz" + m.name + ">" + piece;
        parts.push_back(piece);
    }
    // Turns round only this level; an embedded record has already reversed its own members in its
    // own call. The expected text is left alone, since the writer must restore the table's order.
    if (st.reverse)
        std::reverse(parts.begin(), parts.end());
    *in = "<" + p + ":" + tag + ">";
    for (const std::string &piece : parts)
        *in += piece;
    *in += "</" + p + ":" + tag + ">";
    *out = "<qmx:" + tag + ">" + body_out + "</qmx:" + tag + ">";
}

/* Reads the record from the message and writes it back alone in a body of
 * the same version; returns that body, or a text naming the failure. */
std::string round_trip(const RecordShape &r, int version, const std::string &message)
{
    // The reading context lives until the end of the function, because the record read through it
    // is still needed while the second context writes.
    MemContext reader;
    reader.feed(message);
    struct soap *ctx = reader.soap();
    // Failures come back as text instead of stopping the test here. Such a text can equal no
    // expected body, so the caller's comparison fails and prints the step and the error number.
    if (begin_message_in(ctx))
        return "begin failed " + std::to_string(ctx->error);
    // soap_getelement takes the type by address, so it gets a local copy and the table's row stays
    // constant.
    int type = r.type;
    void *rec = soap_getelement(ctx, (std::string("qmx:") + r.name).c_str(), &type);
    if (!rec)
        return "read failed " + std::to_string(ctx->error);
    // Independent elements are read after the record, for they stand behind it in the body. This
    // is the step at which strings sent as href get their values, and only then is the message
    // ended.
    if (soap_getindependent(ctx) || end_message_in(ctx))
        return "end failed " + std::to_string(ctx->error);

    MemContext writer;
    struct soap *out = writer.soap();
    soap_begin(out);
    // The version decides the envelope's namespace, so it has to be set before the envelope is
    // begun.
    soap_set_version(out, version);
    // Goes through the record's pointers before any output, as the runtime needs to know of shared
    // data before it writes the first element.
    soap_markelement(out, rec, r.type);
    // Each call returns nonzero on failure, and the chain stops at the first one, leaving its
    // error in the context. The order is that of the nesting: envelope, body, record, then the two
    // closing tags.
    if (soap_begin_send(out) || soap_envelope_begin_out(out) || soap_body_begin_out(out) ||
        r.write(out, (std::string("qmx:") + r.name).c_str(), rec) || soap_body_end_out(out) ||
        soap_envelope_end_out(out) || soap_end_send(out))
        return "write failed " + std::to_string(out->error);
    return body_of(writer.wire().out);
}

// Returns the whole message for one record and puts into expect the body that round_trip must
// return for it.
std::string message_for(const RecordShape &r, int version, const Style &st, std::string *expect)
{
    int seq = 0;
    std::string in, refs;
    build(r, r.name, st, &seq, &in, expect, &refs);
    // The envelope gets the same prefix as the record, since it must bind the prefix the elements
    // use. For styles without href, refs is empty and the body holds the record alone.
    return envelope(version, in + refs, st.prefix);
}

// Both sizes are needed: a row entered twice in place of another would still give 54 rows, but
// only 53 names.
TEST(Records, TableHoldsEveryRecordOnce)
{
    std::map<std::string, int> seen;
    for (const RecordShape &r : records())
        seen[r.name]++;
    EXPECT_EQ(records().size(), 54u);
    EXPECT_EQ(seen.size(), 54u);
}

/* A member misnamed, missing, misordered or of the wrong kind in the schema
 * shows here: it is skipped on reading, missing or elsewhere on writing, or
 * its blanks survive where an integer drops them. */
TEST(Records, EveryRecordRoundTripsInBothVersions)
{
    for (int version : {2, 1}) {
        for (const RecordShape &r : records()) {
            std::string expect;
            std::string msg = message_for(r, version, Style(), &expect);
            EXPECT_EQ(round_trip(r, version, msg), expect)
                << r.name << (version == 2 ? " SOAP 1.2" : " SOAP 1.1");
        }
    }
}

// Combines the three changes in one message. The expected text is the same as for the plain style,
// so any influence of prefix, order or unknown elements shows as a difference.
TEST(Records, OtherPrefixReversedOrderAndUnknownMembersReadTheSame)
{
    Style st;
    st.prefix = "z";
    st.reverse = true;
    st.unknown = true;
    for (int version : {2, 1}) {
        for (const RecordShape &r : records()) {
            std::string expect;
            std::string msg = message_for(r, version, st, &expect);
            EXPECT_EQ(round_trip(r, version, msg), expect) << r.name;
        }
    }
}

// Runs in SOAP 1.1 only, where href is the form of a reference. Records with no strings, such as
// KivAlive, pass through with nothing referenced.
TEST(Records, Soap11ReferencedStringsAreResolved)
{
    Style st;
    st.href = true;
    for (const RecordShape &r : records()) {
        std::string expect;
        std::string msg = message_for(r, 1, st, &expect);
        EXPECT_EQ(round_trip(r, 1, msg), expect) << r.name;
    }
}

TEST(Records, EmptyRecordReadsAsDefaults)
{
    Style st;
    st.defaults_only = true;
    for (const RecordShape &r : records()) {
        int seq = 0;
        std::string in, expect, refs;
        // Called for the expected text only; the input it builds is not used, as the loop below
        // writes both spellings of an empty element itself.
        build(r, r.name, st, &seq, &in, &expect, &refs);
        // Both spellings must give the same record. For a string member they do not: there the
        // single tag means absent and the pair of tags means empty.
        for (const std::string &form : {std::string("<qmx:") + r.name + "/>",
                                        std::string("<qmx:") + r.name + "></qmx:" + r.name + ">"}) {
            EXPECT_EQ(round_trip(r, 2, envelope(2, form)), expect) << form;
        }
    }
}

/* ---- value rules -------------------------------------------------------- */

struct IntCase {
    const char *element; /* content of qmx:flags in a KivAlive */
    int error;           /* expected read result */
    // Compared only where the read is expected to succeed; the rows that fail carry 0 as a filler.
    int value;
};

TEST(Values, IntegerForms)
{
    // The rows fall into accepted forms, with blanks around the number, a plus sign, no text or no
    // element at all, and refused ones. The limits are tried on both sides: 2147483647 is read and
    // 2147483648 is an error, not a wrapped or clipped value. The lowest value is written as
    // -2147483647 - 1 because 2147483648 alone does not fit an int. A foreign xsi:type does not
    // matter here.
    const IntCase cases[] = {
        {"<qmx:flags>3600</qmx:flags>", SOAP_OK, 3600},
        {"<qmx:flags> \t3600\r\n </qmx:flags>", SOAP_OK, 3600},
        {"<qmx:flags>+17</qmx:flags>", SOAP_OK, 17},
        {"<qmx:flags>-2147483648</qmx:flags>", SOAP_OK, -2147483647 - 1},
        {"<qmx:flags>2147483647</qmx:flags>", SOAP_OK, 2147483647},
        {"<qmx:flags></qmx:flags>", SOAP_OK, 0},
        {"<qmx:flags>   </qmx:flags>", SOAP_OK, 0},
        {"<qmx:flags/>", SOAP_OK, 0},
        {"<qmx:flags xsi:nil=\"true\"/>", SOAP_OK, 0},
        {"<qmx:flags xsi:type=\"xsd:string\">5</qmx:flags>", SOAP_OK, 5},
        {"", SOAP_OK, 0},
        {"<qmx:flags>12a</qmx:flags>", SOAP_TYPE, 0},
        {"<qmx:flags>1 2</qmx:flags>", SOAP_TYPE, 0},
        {"<qmx:flags>0x10</qmx:flags>", SOAP_TYPE, 0},
        {"<qmx:flags>-</qmx:flags>", SOAP_TYPE, 0},
        {"<qmx:flags>+-1</qmx:flags>", SOAP_TYPE, 0},
        {"<qmx:flags>2147483648</qmx:flags>", SOAP_TYPE, 0},
        {"<qmx:flags>-2147483649</qmx:flags>", SOAP_TYPE, 0},
        {"<qmx:flags>99999999999999999999999</qmx:flags>", SOAP_TYPE, 0},
        {"<qmx:flags>1.5</qmx:flags>", SOAP_TYPE, 0},
    };
    for (const IntCase &c : cases) {
        // A fresh context for each case, so that the error of one refused value cannot reach the
        // next.
        MemContext ctx;
        ctx.feed(envelope(2, std::string("<qmx:KivAlive>") + c.element + "</qmx:KivAlive>"));
        MessageRead m;
        EXPECT_EQ(read_message(ctx.soap(), &m), c.error) << c.element;
        if (c.error == SOAP_OK && m.record) {
            auto *req = static_cast<const qmx__KivAlive *>(m.record);
            EXPECT_EQ(req->qmx__flags, c.value) << c.element;
        }
    }
}

struct StringCase {
    const char *element; /* a qmx:guid element in a KivStop */
    // Absent and empty are different results: null here expects a null member, "" expects a string
    // of no characters.
    const char *value;   /* null: absent */
};

TEST(Values, StringFormsFollowTheTagsNotTheNilMark)
{
    // A single closed tag or no element reads as null, while a pair of tags reads as a string even
    // when marked nil. Blanks are kept, unlike around integers, entities and character references
    // are decoded, a foreign xsi:type is ignored, and of two elements with one name the first
    // counts.
    const StringCase cases[] = {
        {"<qmx:guid/>", nullptr},
        {"<qmx:guid xsi:nil=\"true\"/>", nullptr},
        {"", nullptr},
        {"<qmx:guid></qmx:guid>", ""},
        {"<qmx:guid xsi:nil=\"true\"></qmx:guid>", ""},
        {"<qmx:guid xsi:nil=\"1\">x</qmx:guid>", "x"},
        {"<qmx:guid>  a b  </qmx:guid>", "  a b  "},
        {"<qmx:guid>a&amp;b&lt;&#65;&#x42;</qmx:guid>", "a&b<AB"},
        {"<qmx:guid xsi:type=\"xsd:int\">text</qmx:guid>", "text"},
        {"<qmx:guid>first</qmx:guid><qmx:guid>second</qmx:guid>", "first"},
    };
    for (const StringCase &c : cases) {
        MemContext ctx;
        ctx.feed(envelope(2, std::string("<qmx:KivStop>") + c.element + "</qmx:KivStop>"));
        MessageRead m;
        // Stops the test at a failed read, since the lines below use the record.
        ASSERT_EQ(read_message(ctx.soap(), &m), SOAP_OK) << c.element;
        auto *req = static_cast<const qmx__KivStop *>(m.record);
        ASSERT_NE(req, nullptr);
        if (!c.value)
            EXPECT_EQ(req->qmx__guid, nullptr) << c.element;
        else if (!req->qmx__guid)
            ADD_FAILURE() << c.element << " read absent";
        else
            EXPECT_STREQ(req->qmx__guid, c.value) << c.element;
    }
}

/* Writes rec, a record of the table, alone in a SOAP 1.2 body. */
std::string write_body(int type, const void *rec, const char *tag)
{
    // Callers know the record by its type number, so the row is searched by that and not by name.
    const RecordShape *shape = nullptr;
    for (const RecordShape &r : records())
        if (r.type == type)
            shape = &r;
    if (!shape)
        return "no such record";
    MemContext w;
    struct soap *out = w.soap();
    soap_begin(out);
    soap_set_version(out, 2);
    if (soap_begin_send(out) || soap_envelope_begin_out(out) || soap_body_begin_out(out) ||
        shape->write(out, tag, rec) || soap_body_end_out(out) || soap_envelope_end_out(out) ||
        soap_end_send(out))
        return "write failed";
    return body_of(w.wire().out);
}

TEST(Values, AbsentStringIsLeftOutAndEmptyOneHasBothTags)
{
    // Only guid and state are set, the rest stays at its defaults. The expected text therefore
    // shows all three integers, two of them as 0, and of the six strings only the empty guid.
    struct qmx__KivHelloVer14 hello;
    soap_default_qmx__KivHelloVer14(nullptr, &hello);
    // The member is a plain char pointer, hence the cast; the literal is only read while writing.
    hello.qmx__guid = (char *)"";
    hello.qmx__state = 2;
    EXPECT_EQ(write_body(SOAP_TYPE_qmx__KivHelloVer14, &hello, "qmx:KivHelloVer14"),
              "<qmx:KivHelloVer14><qmx:guid></qmx:guid><qmx:currentConfigVersion>0</"
              "qmx:currentConfigVersion><qmx:helloInterval>0</qmx:helloInterval><qmx:state>2</"
              "qmx:state></qmx:KivHelloVer14>");
}

struct TextCase {
    std::string given; /* a string of the host */
    std::string wire;  /* the element's text as written */
};

// U+FFFD as UTF-8 bytes. It is a macro so that it can be joined to neighbouring string literals in
// the table of cases.
#define FFFD "\xEF\xBF\xBD"

/* The host's strings are UTF-8; what is not, and what XML cannot carry,
 * goes out as U+FFFD, one for each ill-formed part, so that every message
 * is well-formed whatever the host gave. */
TEST(Values, StringsGoOutAsWellFormedUtf8)
{
    std::string long_bad, long_good;
    // Each round adds two bytes to the input and seven to the expected text, 200 and 700 in all.
    // The byte E9 announces two more bytes, but '<' is not one of them, so it must survive and be
    // escaped by itself.
    for (int i = 0; i < 100; i++) { /* longer than the writer's buffer */
        long_bad += "\xE9<";
        long_good += FFFD "&lt;";
    }
    // A sequence cut short counts as one part: E2 82 gives one U+FFFD. Bytes that cannot begin or
    // continue a valid sequence count singly: C0 AF gives two and E0 80 AF three, together five.
    // F4 8F BF BD is still within range and passes, while F4 90 80 80 gives four. Control
    // characters, U+FFFE and U+FFFF are replaced although their encoding is valid, but a tab
    // stays. The literal is split after \x01 because the following b would otherwise be read as
    // part of the hex escape.
    const TextCase cases[] = {
        {"Jos\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBD",
         "Jos\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBD"},
        {"caf\xE9", "caf" FFFD},
        {"Jos\xE9 & <b>", "Jos" FFFD " &amp; &lt;b&gt;"},
        {"\xE2\x82", FFFD},                                          /* cut at the end */
        {"\xE2\x82x\xF0\x9F\x98y", FFFD "x" FFFD "y"},               /* cut before the next */
        {"\x80\xBF", FFFD FFFD},                                     /* stray continuation bytes */
        {"\xC0\xAF\xE0\x80\xAF", FFFD FFFD FFFD FFFD FFFD},          /* overlong */
        {"\xED\xA0\x80", FFFD FFFD FFFD},                            /* a surrogate */
        {"\xF4\x90\x80\x80\xF5\xFF", FFFD FFFD FFFD FFFD FFFD FFFD}, /* past U+10FFFF */
        {"a\x01"
         "b\x1F\xEF\xBF\xBE\xEF\xBF\xBF\t",
         "a" FFFD "b" FFFD FFFD FFFD "\t"},
        {long_bad, long_good},
    };
    for (const TextCase &t : cases) {
        struct qmx__KivStop stop;
        soap_default_qmx__KivStop(nullptr, &stop);
        // A copy that can be written to, as the member is a plain char pointer; it has to stay
        // alive until write_body returns.
        std::string given = t.given;
        stop.qmx__guid = &given[0];
        EXPECT_EQ(write_body(SOAP_TYPE_qmx__KivStop, &stop, "qmx:KivStop"),
                  "<qmx:KivStop><qmx:guid>" + t.wire + "</qmx:guid></qmx:KivStop>")
            << t.given.substr(0, 40);
    }
}

/* What lxml, the XML reader of python3-zeep, reads of a message: the text
 * of each element of that local name, ascii-escaped and joined by '|'; the
 * empty text when the message is not well-formed. */
std::string lxml_reads(const std::string &xml, const char *name)
{
    return python_reads(std::string("from lxml import etree\n"
                                    "doc = etree.parse(sys.argv[1])\n"
                                    "print(\"|\".join(ascii(e.text)[1:-1] for e in "
                                    "doc.iter(\"{*}") +
                            name + "\")))\n",
                        xml);
}

/* A standard peer reads both ways what the host gave in a string that is
 * not UTF-8: an information answer and a hello's user names. */
TEST(Values, StandardPeerReadsStringsThatWereNotUtf8)
{
    stub_reset();
    // The cast relies on the request below being a KivGetInfo, whose response record is this one.
    // The text is copied into the context's memory so that it is still there when the answer is
    // written after the handler has returned.
    stub_fill = [](struct soap *ctx, const char *, void *response) {
        static_cast<qmx__KivGetInfoResponse *>(response)->qmx__info = soap_strdup(ctx, "caf\xE9");
    };
    MemContext c;
    ASSERT_EQ(c.serve(envelope(2, "<qmx:KivGetInfo><qmx:flags>1</qmx:flags></qmx:KivGetInfo>",
                               "qmx", true)),
              SOAP_OK);
    EXPECT_EQ(lxml_reads(xml_part(c.wire().out), "info"), "caf\\ufffd");

    MemContext client;
    struct qmx__KivHelloVer14 hello;
    soap_default_qmx__KivHelloVer14(client.soap(), &hello);
    hello.qmx__guid = (char *)"g";
    // Three names with one separator: E9 before ';' is ill-formed and gives U+FFFD, C3 AB is a
    // valid letter that Python prints as \xeb, and the lone C3 at the end gives U+FFFD again. The
    // separators must come through unharmed.
    hello.qmx__userNames = (char *)"Jos\xE9;Zo\xC3\xAB;\xC3";
    ASSERT_EQ(soap_send___qmx__KivHelloVer14(client.soap(), "http://cfg.test/", "", &hello),
              SOAP_OK);
    EXPECT_EQ(lxml_reads(xml_part(client.wire().out), "userNames"), "Jos\\ufffd;Zo\\xeb;\\ufffd");
}

/* Where one string is referenced from two members the runtime writes it in
 * place twice (literal encoding has no id and href on this runtime); what
 * another stack sends with id and href reads as the same string in both. */
TEST(Values, SharedStringIsWrittenInPlaceAndReferencesReadBack)
{
    // One array for both members, so that they hold the same pointer and not merely equal text.
    char list[] = "1;2";
    struct qmx__KivAction13 act;
    soap_default_qmx__KivAction13(nullptr, &act);
    act.qmx__bwUp = list;
    act.qmx__bwDown = list;
    EXPECT_EQ(write_body(SOAP_TYPE_qmx__KivAction13, &act, "qmx:KivAction13"),
              "<qmx:KivAction13><qmx:opcode>0</qmx:opcode><qmx:bwUp>1;2</qmx:bwUp><qmx:bwDown>1;2<"
              "/qmx:bwDown></qmx:KivAction13>");

    // SOAP 1.1 refers with href and a '#' before the id, SOAP 1.2 with ref and the bare id. The
    // last form has the attribute in the encoding namespace.
    const struct {
        int version;
        const char *ref;
    } forms[] = {{1, "href=\"#_1\""}, {2, "ref=\"_1\""}, {2, "SOAP-ENC:ref=\"_1\""}};
    for (const auto &f : forms) {
        MemContext ctx;
        std::string body = std::string("<qmx:KivAction13><qmx:bwUp id=\"_1\">1;2</qmx:bwUp>"
                                       "<qmx:bwDown ") +
                           f.ref + "/></qmx:KivAction13>";
        std::string msg = envelope(f.version, body);
        // Replacing zero characters inserts the binding in front of xmlns:xsi. The fixture's
        // envelope has to contain that text, or replace would throw.
        if (f.version == 2) /* the fixture's envelope binds no SOAP-ENC prefix */
            msg.replace(msg.find("xmlns:xsi"), 0,
                        "xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\" ");
        ctx.feed(msg);
        MessageRead m;
        ASSERT_EQ(read_message(ctx.soap(), &m), SOAP_OK) << f.ref;
        auto *req = static_cast<const qmx__KivAction13 *>(m.record);
        // Both pointers are checked first, so that a reference left unresolved is reported as such
        // before the text is compared.
        ASSERT_TRUE(req->qmx__bwUp && req->qmx__bwDown) << f.ref;
        EXPECT_STREQ(req->qmx__bwDown, "1;2") << f.ref;
    }
}

TEST(Values, ReferenceToAnUndefinedIdFailsTheMessage)
{
    MemContext ctx;
    // No element in the body has the id "_9". The check asks for some error without fixing which
    // one.
    ctx.feed(envelope(1, "<qmx:KivAction13><qmx:bwUp href=\"#_9\"/></qmx:KivAction13>"));
    MessageRead m;
    EXPECT_NE(read_message(ctx.soap(), &m), SOAP_OK);
}

/* ---- records that break the pattern ------------------------------------- */

TEST(Records, ListsAreOneStringInActionsButFailAsSessionIntegers)
{
    MemContext ctx;
    ctx.feed(envelope(2, "<qmx:KivActionVer14><qmx:bwUp>100;200</qmx:bwUp></qmx:KivActionVer14>"));
    MessageRead m;
    ASSERT_EQ(read_message(ctx.soap(), &m), SOAP_OK);
    EXPECT_STREQ(static_cast<const qmx__KivActionVer14 *>(m.record)->qmx__bwUp, "100;200");

    // The same text in the same member name, but the session record declares it an integer. The
    // ';' after 100 is no digit, so the read fails as "12a" does in IntegerForms.
    ctx.feed(envelope(
        2, "<qmx:KivNewSessionVer14><qmx:bwUp>100;200</qmx:bwUp></qmx:KivNewSessionVer14>"));
    EXPECT_EQ(read_message(ctx.soap(), &m), SOAP_TYPE);
}

struct UnknownMemberCase {
    const char *body;
    const char *what;
};

TEST(Records, MembersOfOtherRecordsAreUnknownAndSkipped)
{
    // One context reads all the messages of this test in turn, so each record is checked before
    // the next message is fed.
    MemContext ctx;
    MessageRead m;

    /* ipAddr is no member of KivAction, but is one of KivAction13 */
    ctx.feed(envelope(2, "<qmx:KivAction><qmx:ipAddr>1.2.3.4</qmx:ipAddr><qmx:bwUp>5</qmx:bwUp>"
                         "</qmx:KivAction>"));
    ASSERT_EQ(read_message(ctx.soap(), &m), SOAP_OK);
    // The member after the unknown one must still be read, which shows that skipping ends at the
    // right tag.
    EXPECT_STREQ(static_cast<const qmx__KivAction *>(m.record)->qmx__bwUp, "5");
    ctx.feed(envelope(2, "<qmx:KivAction13><qmx:ipAddr>1.2.3.4</qmx:ipAddr></qmx:KivAction13>"));
    ASSERT_EQ(read_message(ctx.soap(), &m), SOAP_OK);
    EXPECT_STREQ(static_cast<const qmx__KivAction13 *>(m.record)->qmx__ipAddr, "1.2.3.4");

    /* a proxied request carries the guid inside innerStruct only */
    ctx.feed(envelope(2, "<qmx:PxKivGetNumUsers><qmx:guid>outside</qmx:guid><qmx:innerStruct>"
                         "<qmx:guid>inside</qmx:guid></qmx:innerStruct></qmx:PxKivGetNumUsers>"));
    ASSERT_EQ(read_message(ctx.soap(), &m), SOAP_OK);
    // Had the outer guid been taken for a member, "outside" would appear here. The embedded record
    // is part of the request itself, so it is reached without a pointer.
    EXPECT_STREQ(static_cast<const qmx__PxKivGetNumUsers *>(m.record)->qmx__innerStruct.qmx__guid,
                 "inside");

    /* the users answer's result has no Ver14 in its name */
    ctx.feed(envelope(2, "<qmx:KivGetUsersVer14Response><qmx:KivGetUsersVer14Result>4</"
                         "qmx:KivGetUsersVer14Result></qmx:KivGetUsersVer14Response>"));
    ASSERT_EQ(read_message(ctx.soap(), &m), SOAP_OK);
    // The value 4 was sent under a name the record does not have, so it is skipped and the result
    // keeps its default. The next message sends it under the right name and reads 4.
    EXPECT_EQ(static_cast<const qmx__KivGetUsersVer14Response *>(m.record)->qmx__KivGetUsersResult,
              0);
    ctx.feed(envelope(2, "<qmx:KivGetUsersVer14Response><qmx:flags>1;0</qmx:flags>"
                         "<qmx:KivGetUsersResult>4</qmx:KivGetUsersResult>"
                         "</qmx:KivGetUsersVer14Response>"));
    ASSERT_EQ(read_message(ctx.soap(), &m), SOAP_OK);
    auto *users = static_cast<const qmx__KivGetUsersVer14Response *>(m.record);
    EXPECT_EQ(users->qmx__KivGetUsersResult, 4);
    EXPECT_STREQ(users->qmx__flags, "1;0");
}

TEST(Records, ResponseWithoutItsResultReadsZero)
{
    MemContext ctx;
    // The 9 stands in an element the record does not know, so it must not end up in the result,
    // and a missing result is no error.
    ctx.feed(envelope(2, "<qmx:KivStopResponse><qmx:other>9</qmx:other></qmx:KivStopResponse>"));
    MessageRead m;
    ASSERT_EQ(read_message(ctx.soap(), &m), SOAP_OK);
    EXPECT_EQ(static_cast<const qmx__KivStopResponse *>(m.record)->qmx__KivStopResult, 0);
}

struct StartResultCase {
    const char *result; /* the KivStartVer11Result element, or "" */
    int error;
    // Whether the pointer to the result record is set; looked at only for rows that read without
    // error.
    bool present;
};

TEST(Records, StartVer11ResultIsReadOnlyAsItsOwnType)
{
    // A type given for the result must match in namespace and local name, while the prefix is
    // free: t bound to the protocol's namespace is accepted, t bound to urn:other is refused. This
    // is stricter than for strings and integers, which ignore a foreign type. A nil mark also
    // counts here, leaving the pointer null even when the element has content, whereas a string
    // marked nil keeps its text.
    const StartResultCase cases[] = {
        {"<qmx:KivStartVer11Result><qmx:proxyIp>10.0.0.1</qmx:proxyIp></qmx:KivStartVer11Result>",
         SOAP_OK, true},
        {"<qmx:KivStartVer11Result xsi:type=\"qmx:KivStartResponseVer11\"><qmx:proxyIp>10.0.0.1"
         "</qmx:proxyIp></qmx:KivStartVer11Result>",
         SOAP_OK, true},
        {"<qmx:KivStartVer11Result xmlns:t=\"" KIVSOAP_DEFAULT_NS "\" "
         "xsi:type=\"t:KivStartResponseVer11\"><qmx:proxyIp>10.0.0.1</qmx:proxyIp>"
         "</qmx:KivStartVer11Result>",
         SOAP_OK, true},
        {"<qmx:KivStartVer11Result xsi:type=\"qmx:KivStartResponse\"><qmx:proxyIp>10.0.0.1"
         "</qmx:proxyIp></qmx:KivStartVer11Result>",
         SOAP_TYPE, false},
        {"<qmx:KivStartVer11Result xmlns:t=\"urn:other\" xsi:type=\"t:KivStartResponseVer11\">"
         "</qmx:KivStartVer11Result>",
         SOAP_TYPE, false},
        {"<qmx:KivStartVer11Result xsi:nil=\"true\"/>", SOAP_OK, false},
        {"<qmx:KivStartVer11Result xsi:nil=\"1\"><qmx:proxyIp>1</qmx:proxyIp>"
         "</qmx:KivStartVer11Result>",
         SOAP_OK, false},
        {"", SOAP_OK, false},
    };
    for (const StartResultCase &c : cases) {
        MemContext ctx;
        ctx.feed(envelope(2, std::string("<qmx:KivStartVer11Response>") + c.result +
                                 "</qmx:KivStartVer11Response>"));
        MessageRead m;
        EXPECT_EQ(read_message(ctx.soap(), &m), c.error) << c.result;
        // After a refused message there is no record to look at.
        if (c.error != SOAP_OK)
            continue;
        auto *resp = static_cast<const qmx__KivStartVer11Response *>(m.record);
        ASSERT_NE(resp, nullptr);
        EXPECT_EQ(resp->qmx__KivStartVer11Result != nullptr, c.present) << c.result;
        if (c.present) {
            EXPECT_STREQ(resp->qmx__KivStartVer11Result->qmx__proxyIp, "10.0.0.1");
        }
    }
}

TEST(Records, AbsentStartVer11ResultIsNotWritten)
{
    // The defaults leave the pointer to the result null, so the writer gives the response with no
    // content. An integer result in the same state would be written as 0.
    struct qmx__KivStartVer11Response resp;
    soap_default_qmx__KivStartVer11Response(nullptr, &resp);
    EXPECT_EQ(write_body(SOAP_TYPE_qmx__KivStartVer11Response, &resp, "qmx:KivStartVer11Response"),
              "<qmx:KivStartVer11Response></qmx:KivStartVer11Response>");
}

} // namespace
