/*
 * profile.cc - private-profile (INI) files over plain files (contract in
 * profile.h).  Called by the INI configuration store; holds no lock, the
 * atomic rename being what keeps concurrent readers safe.
 */
#include "platform/profile/profile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Keeps the file as a list of raw lines and interprets them on demand: a read loads the lines,
// locates the section's range and parses lines in it until the key matches. A write finds its
// place the same way, edits the list and puts the whole file back through a temporary file. Lines
// that are not edited keep their text, comments and unparsable ones included, but each is written
// back ending in a plain newline.
enum line_kind { LINE_OTHER, LINE_SECTION, LINE_ENTRY };

struct parsed_line {
    line_kind kind;
    std::string name;  /* section or key, trimmed */
    std::string value; /* entries: trimmed, quotes removed */
};

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

parsed_line parse(const std::string &line)
{
    parsed_line p = {LINE_OTHER, "", ""};
    std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#')
        return p;
    if (t[0] == '[') {
        size_t close = t.find(']');
        // Text after the bracket is ignored, and a header without one counts as LINE_OTHER, even
        // if it holds an equals sign.
        if (close != std::string::npos) {
            p.kind = LINE_SECTION;
            p.name = trim(t.substr(1, close - 1));
        }
        return p;
    }
    // The first equals sign splits, so a value may hold more of them: k = "a=b" gives key k and
    // value a=b.
    size_t eq = t.find('=');
    if (eq == std::string::npos)
        return p;
    p.kind = LINE_ENTRY;
    p.name = trim(t.substr(0, eq));
    p.value = trim(t.substr(eq + 1));
    size_t n = p.value.size();
    // Only one matching outer pair goes, which lets quotes preserve outer blanks; the length test
    // keeps a lone quote from counting as both ends.
    if (n >= 2 && (p.value[0] == '"' || p.value[0] == '\'') && p.value[n - 1] == p.value[0])
        p.value = p.value.substr(1, n - 2);
    return p;
}

bool same(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

/* Reads the file's lines (line ends removed); a missing file is empty.
 * Returns 0, or -1 with errno. */
int load(const char *path, std::vector<std::string> *lines, bool *exists)
{
    lines->clear();
    *exists = false;
    FILE *f = fopen(path, "r");
    if (!f)
        return errno == ENOENT ? 0 : -1;
    *exists = true;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, f)) >= 0) {
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r'))
            n--;
        lines->push_back(std::string(buf, (size_t)n));
    }
    // getline returns -1 at the end of the file and on a read error alike; ferror tells them
    // apart.
    int rc = ferror(f) ? -1 : 0;
    free(buf);
    fclose(f);
    return rc;
}

/* The lines [*begin, *end) of section: the header (none for the empty
 * section) and the entries after it.  Returns false when it is missing. */
bool find_section(const std::vector<std::string> &lines, const char *section, size_t *begin,
                  size_t *end)
{
    // The empty section is the run of lines before the first header, so it is found even in an
    // empty file. For a=1, [x], b=2 it spans [0, 1) and x spans [1, 3). Of several sections with
    // the same name the first is taken.
    bool inside = section[0] == '\0';
    bool found = inside;
    *begin = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        parsed_line p = parse(lines[i]);
        if (p.kind != LINE_SECTION)
            continue;
        if (inside) {
            *end = i;
            return true;
        }
        if (same(p.name, section)) {
            inside = found = true;
            *begin = i;
        }
    }
    *end = lines.size();
    return found;
}

int store(const char *path, const std::vector<std::string> &lines, bool exists)
{
    struct stat st;
    mode_t mode = 0600;
    if (exists && stat(path, &st) == 0)
        mode = st.st_mode & 07777;
    // The temporary file sits beside the target because rename cannot cross filesystems.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0)
        return -1;
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    int rc = fchmod(fd, mode);
    size_t off = 0;
    while (rc == 0 && off < text.size()) {
        ssize_t w = write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            rc = -1;
        else
            off += (size_t)w;
    }
    // The data must reach the disk before the rename, or a crash could leave the name on an
    // incomplete file.
    if (rc == 0)
        rc = fsync(fd);
    // Saved here because close and unlink may overwrite errno.
    int err = errno;
    if (close(fd) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    if (rc == 0 && rename(tmp.c_str(), path) != 0) {
        rc = -1;
        err = errno;
    }
    if (rc != 0) {
        unlink(tmp.c_str());
        errno = err;
    }
    return rc;
}

/* A name or value that would change the file's structure is refused. */
bool acceptable(const char *section, const char *key, const char *value)
{
    // A closing bracket would end the header early when it is read back.
    if (strpbrk(section, "\r\n]"))
        return false;
    if (key && (key[0] == '\0' || strpbrk(key, "\r\n=") || key[0] == '[' || key[0] == ';' ||
                key[0] == '#'))
        return false;
    return !value || !strpbrk(value, "\r\n");
}

} // namespace

// Returns the length copied without the terminator: abcdef with size 4 gives abc and 3. The
// default is cut the same way, and an entry with an empty value yields the empty string, not the
// default.
int pf_get_string(const char *section, const char *key, const char *defaultValue, char *buffer,
                  int size, const char *path)
{
    if (!buffer || size <= 0)
        return 0;
    std::string result = defaultValue ? defaultValue : "";
    std::vector<std::string> lines;
    bool exists;
    size_t begin, end;
    if (section && key && path && load(path, &lines, &exists) == 0 &&
        find_section(lines, section, &begin, &end)) {
        for (size_t i = begin; i < end; i++) {
            parsed_line p = parse(lines[i]);
            if (p.kind == LINE_ENTRY && same(p.name, key)) {
                result = p.value;
                break;
            }
        }
    }
    size_t n = result.size() < (size_t)size - 1 ? result.size() : (size_t)size - 1;
    memcpy(buffer, result.data(), n);
    buffer[n] = '\0';
    return (int)n;
}

int pf_write_string(const char *section, const char *key, const char *value, const char *path)
{
    if (!section || !path || !acceptable(section, key, value)) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> lines;
    bool exists;
    if (load(path, &lines, &exists) != 0)
        return -1;
    size_t begin, end;
    bool found = find_section(lines, section, &begin, &end);
    // A null key removes the whole section, header included; a missing section leaves the file
    // untouched.
    if (!key) {
        if (!found)
            return 0;
        lines.erase(lines.begin() + (long)begin, lines.begin() + (long)end);
        return store(path, lines, exists);
    }
    // match == end means no such key. last ends up just past the last non-blank line, so a new
    // entry goes before trailing blanks: with [x], a=1, a blank and [y], it is inserted at index
    // 2.
    size_t match = end, last = begin;
    for (size_t i = begin; found && i < end; i++) {
        parsed_line p = parse(lines[i]);
        if (p.kind == LINE_ENTRY && same(p.name, key)) {
            match = i;
            break;
        }
        if (!trim(lines[i]).empty())
            last = i + 1;
    }
    std::string entry = value ? std::string(key) + "=" + value : "";
    if (match < end && value)
        lines[match] = entry;
    else if (match < end)
        lines.erase(lines.begin() + (long)match);
    else if (!value)
        return 0;
    else if (found)
        lines.insert(lines.begin() + (long)last, entry);
    else if (section[0] == '\0')
        lines.insert(lines.begin(), entry);
    else {
        if (!lines.empty() && !trim(lines.back()).empty())
            lines.push_back("");
        lines.push_back(std::string("[") + section + "]");
        lines.push_back(entry);
    }
    return store(path, lines, exists);
}
