/*
 * json.cc - the JSON reader of json.h: recursive descent over the text,
 * every read checked against its end.
 */
#include "platform/sharing/json.h"

#include <cstring>

namespace shjson
{

// Scans members in text order, so the first of two members with the same name wins. The pointer
// leads into this value's own vector: changing or destroying the tree invalidates it.
const value *value::get(const char *name) const
{
    if (kind != object)
        return nullptr;
    for (const auto &m : members)
        if (m.first == name)
            return &m.second;
    return nullptr;
}

namespace
{

// A cursor over text that needs no terminator: p moves towards end, and each successful read
// leaves it just behind what was taken. After a failure p may stand in the middle of a token, so
// callers pass the failure up; literal alone leaves p unmoved on a mismatch.
struct reader {
    const char *p;
    const char *end;

    void blanks()
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            p++;
    }
    bool literal(const char *word)
    {
        size_t n = strlen(word);
        // The length is compared first so that memcmp stays inside the text. What follows the word
        // is left to the caller: in "truex" the x is then refused as no comma, bracket or end.
        if ((size_t)(end - p) < n || memcmp(p, word, n) != 0)
            return false;
        p += n;
        return true;
    }
    // Three bytes are enough because hex4 yields at most 0xFFFF. Code 0xE9 takes the second branch
    // and becomes C3 A9.
    static void put_utf8(unsigned code, std::string *s)
    {
        if (code < 0x80) {
            s->push_back((char)code);
        } else if (code < 0x800) {
            s->push_back((char)(0xC0 | (code >> 6)));
            s->push_back((char)(0x80 | (code & 0x3F)));
        } else {
            s->push_back((char)(0xE0 | (code >> 12)));
            s->push_back((char)(0x80 | ((code >> 6) & 0x3F)));
            s->push_back((char)(0x80 | (code & 0x3F)));
        }
    }
    bool hex4(unsigned *code)
    {
        if (end - p < 4)
            return false;
        // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 0xE, 0xE9.
        unsigned v = 0;
        for (int i = 0; i < 4; i++) {
            char c = *p++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= (unsigned)(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= (unsigned)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= (unsigned)(c - 'A' + 10);
            else
                return false;
        }
        *code = v;
        return true;
    }
    // Appends to *s without clearing it, so callers hand in an empty string.
    bool string(std::string *s)
    {
        if (p >= end || *p != '"')
            return false;
        p++;
        while (p < end && *p != '"') {
            char c = *p++;
            // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative and
            // refuse them as control characters.
            if ((unsigned char)c < 0x20)
                return false;
            if (c != '\\') {
                s->push_back(c);
                continue;
            }
            if (p >= end)
                return false;
            char e = *p++;
            unsigned code = 0;
            switch (e) {
            case '"':
            case '\\':
            case '/':
                s->push_back(e);
                break;
            case 'b':
                s->push_back('\b');
                break;
            case 'f':
                s->push_back('\f');
                break;
            case 'n':
                s->push_back('\n');
                break;
            case 'r':
                s->push_back('\r');
                break;
            case 't':
                s->push_back('\t');
                break;
            case 'u':
                if (!hex4(&code))
                    return false;
                put_utf8(code, s); /* a surrogate stays a lone code unit */
                break;
            default:
                return false;
            }
        }
        // The loop also stops when the text runs out; that is an unterminated string.
        if (p >= end)
            return false;
        p++;
        return true;
    }
    // Takes the longest run of number characters and asks for at least one digit: "-1.5e3" is kept
    // whole with digits at 3. It is also where unknown input fails, since a stray letter gives an
    // empty run.
    bool number(std::string *s)
    {
        const char *start = p;
        if (p < end && *p == '-')
            p++;
        size_t digits = 0;
        while (p < end && ((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' ||
                           *p == '+' || *p == '-')) {
            digits += *p >= '0' && *p <= '9';
            p++;
        }
        s->assign(start, (size_t)(p - start));
        return digits > 0;
    }
    bool parse_value(value *v, int depth)
    {
        // The outermost value has depth 0, so 65 nested arrays pass and a 66th is refused. This
        // bounds the recursion, and with it the stack.
        if (depth > SHJSON_MAX_DEPTH)
            return false;
        blanks();
        if (p >= end)
            return false;
        char c = *p;
        if (c == '{') {
            p++;
            v->kind = value::object;
            blanks();
            // The empty object is settled here because the loop insists on a member after '{' and
            // after each comma, which also refuses a trailing comma.
            if (p < end && *p == '}') {
                p++;
                return true;
            }
            for (;;) {
                blanks();
                std::pair<std::string, value> m;
                if (!string(&m.first))
                    return false;
                blanks();
                if (p >= end || *p++ != ':')
                    return false;
                if (!parse_value(&m.second, depth + 1))
                    return false;
                v->members.push_back(std::move(m));
                blanks();
                if (p >= end)
                    return false;
                if (*p == ',') {
                    p++;
                    continue;
                }
                if (*p++ != '}')
                    return false;
                return true;
            }
        }
        if (c == '[') {
            p++;
            v->kind = value::array;
            blanks();
            if (p < end && *p == ']') {
                p++;
                return true;
            }
            for (;;) {
                // The item is parsed in place: nested calls grow vectors of their own, so the
                // reference to back() holds until the next emplace_back.
                v->items.emplace_back();
                if (!parse_value(&v->items.back(), depth + 1))
                    return false;
                blanks();
                if (p >= end)
                    return false;
                if (*p == ',') {
                    p++;
                    continue;
                }
                if (*p++ != ']')
                    return false;
                return true;
            }
        }
        if (c == '"') {
            v->kind = value::string;
            return string(&v->text);
        }
        if (literal("true") || literal("false")) {
            v->kind = value::boolean;
            // Tells which word was taken from its last two letters, "ue" or "se".
            v->text = p[-1] == 'e' && p[-2] == 'u' ? "true" : "false";
            return true;
        }
        if (literal("null")) {
            v->kind = value::null;
            return true;
        }
        v->kind = value::number;
        return number(&v->text);
    }
};

} // namespace

bool parse(const char *text, size_t length, value *out)
{
    *out = value();
    reader r = {text, text + length};
    if (!r.parse_value(out, 0))
        return false;
    r.blanks();
    // Blanks such as a final newline may follow the value; anything else leaves p short of end and
    // fails the parse.
    return r.p == r.end;
}

} // namespace shjson
