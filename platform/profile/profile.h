/*
 * profile.h - private-profile (INI) files: named keys in named sections of a
 * plain text file, for the INI configuration store.
 *
 * A file is read line by line.  A line whose first non-blank character is
 * ';' or '#' is a comment; "[name]" (blanks around the name ignored) opens a
 * section; "key=value" is an entry of the current section, with blanks
 * around key and value ignored and one pair of matching quotes around the
 * value removed.  Lines before the first section belong to the section with
 * the empty name.  Sections and keys compare without regard to ASCII case;
 * the first section and the first key of a name count.
 *
 * A write rewrites the whole file through a temporary file in the same
 * directory, synced and renamed over the old one, which keeps its mode (a
 * new file gets 0600): a reader sees the old file or the new one, and a
 * failed or interrupted write leaves the old file as it was.  Two writers of
 * one file at once do not corrupt it, but one of the two updates may be lost.
 *
 * Thread safety: calls may be made from any thread.
 */
#ifndef PLATFORM_PROFILE_PROFILE_H
#define PLATFORM_PROFILE_PROFILE_H

/* Copies the value of key in section of the file at path into buffer (size
 * bytes, always terminated; a longer value is cut), or the default (null
 * gives the empty text) when the file, section or key is missing.  Returns
 * the number of characters copied. */
int pf_get_string(const char *section, const char *key, const char *defaultValue, char *buffer,
                  int size, const char *path);

/* Sets key in section to value, adding the section at the end of the file
 * and the key at the end of its section when missing, and creating the
 * file.  A null value removes the key; a null key removes the section with
 * every entry in it.  Returns 0, or -1 when the file could not be read or
 * written (errno tells why), the old file then unchanged. */
int pf_write_string(const char *section, const char *key, const char *value, const char *path);

#endif
