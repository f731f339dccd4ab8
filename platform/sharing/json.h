/*
 * json.h - a small JSON reader for nft's listing, for platform/sharing
 * only: the whole text into a tree of values.  Nesting deeper than
 * SHJSON_MAX_DEPTH, text after the value, a bad escape or a truncated
 * text is refused; numbers are kept as their text.  No shared state.
 */
#ifndef PLATFORM_SHARING_JSON_H
#define PLATFORM_SHARING_JSON_H

#include <string>
#include <utility>
#include <vector>

#define SHJSON_MAX_DEPTH 64

namespace shjson
{

struct value {
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    std::string text;                                   /* string: its characters (UTF-8); number:
                                                           its text; boolean: "true" or "false" */
    std::vector<value> items;                           /* array */
    std::vector<std::pair<std::string, value>> members; /* object, in order */

    /* The member called name of an object; nullptr when there is none or
     * this is no object. */
    const value *get(const char *name) const;
    bool is_string() const { return kind == string; }
};

/* Parses text[0..length) into *out: true, or false with *out unspecified. */
bool parse(const char *text, size_t length, value *out);

} // namespace shjson

#endif
