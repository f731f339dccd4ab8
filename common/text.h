/*
 * text.h - texts that come from elsewhere (the configuration server, the
 * library's peers, the driver): which of them may go where, and how the log
 * writes them.
 *
 * A control character here is a C0 control (0x00 to 0x1f), DEL (0x7f) or a
 * C1 control written in UTF-8 (U+0080 to U+009F, the bytes c2 80 to c2 9f):
 * what ends a line, or drives a terminal that shows the log, or breaks the
 * head of an HTTP answer.  All functions are pure and thread-safe.
 */
#ifndef COMMON_TEXT_H
#define COMMON_TEXT_H

#include <cstddef>

/* The length of the control character at text (1 or 2 bytes), or 0 when
 * text does not begin with one.  The tab counts only with withTab. */
size_t ControlCharAt(const char *text, bool withTab);

/* True when text (null: none) holds a control character, the tab too. */
bool TextHasControl(const char *text);

/* Writes the first n bytes of text with every control character but the
 * tab escaped ("\n", "\r", "\x1b", "\u0085") into out, which has room for
 * EscapedLength(text, n) bytes (no terminator is written); returns that
 * length.  A null out only counts. */
size_t EscapeControls(char *out, const char *text, size_t n);
size_t EscapedLength(const char *text, size_t n);

/* Replaces, in place, every list separator ';' and every control character
 * of a name with '_' (a two-byte control with "__"), so that the name
 * stays one item of a ';'-joined list and one line.  The number of bytes
 * replaced. */
int ReplaceListBreakers(char *name);

#endif
