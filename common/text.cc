/*
 * text.cc - control characters in texts from elsewhere (contract in
 * text.h).
 */
#include "common/text.h"

#include <cstdio>

size_t ControlCharAt(const char *text, bool withTab)
{
    unsigned char c = (unsigned char)text[0];
    if (c == '\t')
        return withTab ? 1 : 0;
    if ((c < 0x20 && c != 0) || c == 0x7f)
        return 1;
    unsigned char d = (unsigned char)text[1];
    if (c == 0xc2 && d >= 0x80 && d <= 0x9f)
        return 2;
    return 0;
}

bool TextHasControl(const char *text)
{
    for (const char *p = text; p && *p; p++)
        if (ControlCharAt(p, true))
            return true;
    return false;
}

namespace
{

/* The escape of the control character at text of length k into out (room
 * for 6 bytes); its length. */
size_t EscapeOne(const char *text, size_t k, char *out)
{
    unsigned char c = (unsigned char)text[0];
    if (k == 2)
        return (size_t)snprintf(out, 7, "\\u%04x", (unsigned char)text[1]);
    if (c == '\n' || c == '\r') {
        out[0] = '\\';
        out[1] = c == '\n' ? 'n' : 'r';
        return 2;
    }
    return (size_t)snprintf(out, 7, "\\x%02x", c);
}

} // namespace

size_t EscapeControls(char *out, const char *text, size_t n)
{
    size_t len = 0;
    for (size_t i = 0; i < n;) {
        size_t k = ControlCharAt(text + i, false);
        if (k > n - i)
            k = 0; /* a two-byte control cut at n is no control within n */
        if (k == 0) {
            if (out)
                out[len] = text[i];
            len++;
            i++;
            continue;
        }
        char escape[8];
        size_t e = EscapeOne(text + i, k, escape);
        for (size_t j = 0; out && j < e; j++)
            out[len + j] = escape[j];
        len += e;
        i += k;
    }
    return len;
}

size_t EscapedLength(const char *text, size_t n)
{
    return EscapeControls(nullptr, text, n);
}

int ReplaceListBreakers(char *name)
{
    int replaced = 0;
    for (char *p = name; p && *p;) {
        size_t k = *p == ';' ? 1 : ControlCharAt(p, true);
        if (k == 0) {
            p++;
            continue;
        }
        for (size_t j = 0; j < k; j++)
            p[j] = '_';
        p += k;
        replaced += (int)k;
    }
    return replaced;
}
