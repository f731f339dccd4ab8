/*
 * configdbs.cc - the configuration stores (contract in configdbs.h): the
 * registry store over platform/registry, the INI store over
 * platform/profile, and the text store with its own reader and rewriter.
 *
 * Called from any thread of the service and the tray through
 * GlobalConfigDbs, and by the log facility under its own lock; no lock is
 * held here.  Failures go to the log (channel 0 registry, 1 text file); the
 * log may itself call back in here only to read its options.
 */
#include "common/configdbs.h"
#include "common/logger.h"
#include "platform/profile/profile.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

ConfigDbs *GlobalConfigDbs = nullptr;

namespace
{

/* Copies src into dst[size], always terminated (at most size - 1 characters). */
void copy_bounded(char *dst, const char *src, size_t size)
{
    if (size == 0)
        return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
}

/* Appends src to the text in dst[size]; false when it did not fit whole. */
bool append_bounded(char *dst, const char *src, size_t size)
{
    size_t have = strnlen(dst, size);
    size_t add = strlen(src);
    if (have + add >= size)
        return false;
    memcpy(dst + have, src, add + 1);
    return true;
}

const char *text_or_empty(const char *s)
{
    return s ? s : "";
}

/* Leading decimal number after optional blanks and a sign; 0 without
 * digits; out-of-range numbers are held to the int range. */
int leading_int(const char *text)
{
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

} // namespace

/* ---------------------------------------------------------------- base -- */

ConfigDbs::ConfigDbs()
{
    if (!GlobalConfigDbs)
        GlobalConfigDbs = this;
}

ConfigDbs::~ConfigDbs()
{
    if (GlobalConfigDbs == this)
        GlobalConfigDbs = nullptr;
}

bool ConfigDbs::ReadOption(const char *section, const char *name, int defaultValue, int *value)
{
    char def[24], buf[24];
    snprintf(def, sizeof def, "%d", defaultValue);
    if (!ReadOption(section, name, def, buf, (int)sizeof buf))
        return false;
    *value = leading_int(buf);
    return true;
}

bool ConfigDbs::WriteOption(const char *section, const char *name, int value)
{
    char text[24];
    snprintf(text, sizeof text, "%d", value);
    return WriteOption(section, name, text);
}

/* ------------------------------------------------------------ registry -- */

ConfigDbsReg::ConfigDbsReg(uint32_t root, const char *keyPath) : root(root)
{
    copy_bounded(this->keyPath, keyPath, sizeof this->keyPath);
}

bool ConfigDbsReg::OpenKey(const char *section, bool forWrite, kr_key **key, int *error)
{
    section = text_or_empty(section);
    char path[512];
    copy_bounded(path, keyPath, sizeof path);
    int rc = KR_OK;
    /* A cut path would name another key: refuse it instead. */
    if (!append_bounded(path, "\\", sizeof path) || !append_bounded(path, section, sizeof path))
        rc = KR_ERR_INVALID_NAME;
    if (rc == KR_OK)
        rc = kr_open_key(root, path, forWrite ? KR_WRITE : KR_READ, key);
    if (rc == KR_ERR_NOT_FOUND && forWrite) {
        rc = kr_create_key(root, path, key);
        if (rc != KR_OK) {
            LogPrintf(LOG_REGISTRY_STORE, "RegCreateKeyEx failed(%s), Error = %d", section, rc);
            if (error)
                *error = rc;
            return false;
        }
    }
    if (rc != KR_OK) {
        LogPrintf(LOG_REGISTRY_STORE, "RegOpenKeyEx failed(%s), Error = %d", section, rc);
        if (error)
            *error = rc;
        return false;
    }
    return true;
}

bool ConfigDbsReg::CloseKey(kr_key *key)
{
    int rc = kr_close_key(key);
    if (rc != KR_OK) {
        LogPrintf(LOG_REGISTRY_STORE, "RegCloseKey failed, Error = %d", rc);
        return false;
    }
    return true;
}

/* Reads the value name of the section into data[*size] when its type is
 * wantType (KR_SZ stands for both text types).  *missing tells that the key
 * or the value does not exist, which is the only failure that gives the
 * caller's default. */
bool ConfigDbsReg::QueryValue(const char *section, const char *name, uint32_t wantType, void *data,
                              uint32_t *size, bool *missing)
{
    *missing = false;
    kr_key *key = nullptr;
    int error = 0;
    if (!OpenKey(section, false, &key, &error)) {
        *missing = error == KR_ERR_NOT_FOUND;
        return false;
    }
    section = text_or_empty(section);
    const char *shown = text_or_empty(name);
    uint32_t capacity = *size, type = 0;
    int rc = kr_query_value(key, shown, &type, data, size);
    bool typeOk = wantType == KR_SZ ? (type == KR_SZ || type == KR_MULTI_SZ) : type == wantType;
    bool ok = false;
    if (rc == KR_ERR_NOT_FOUND)
        *missing = true;
    else if ((rc == KR_OK || rc == KR_ERR_MORE_DATA) && !typeOk)
        LogPrintf(LOG_REGISTRY_STORE, "RegQueryValueEx(%s/%s): Unexpected data type = %u", section,
                  shown, type);
    else if (rc == KR_ERR_MORE_DATA)
        LogPrintf(LOG_REGISTRY_STORE, "RegQueryValueEx(%s/%s): Value too long, maximal length = %u",
                  section, shown, capacity);
    else if (rc != KR_OK)
        LogPrintf(LOG_REGISTRY_STORE, "RegQueryValueEx failed(%s/%s), Error = %d", section, shown,
                  rc);
    else
        ok = true;
    CloseKey(key);
    return ok;
}

bool ConfigDbsReg::ReadOption(const char *section, const char *name, const char *defaultValue,
                              char *buffer, int size)
{
    if (!buffer || size <= 0)
        return false;
    uint32_t len = (uint32_t)size;
    bool missing = false;
    /* The registry returns every text with its terminator, adding it (and
     * counting it against size) when the stored bytes lack it. */
    if (QueryValue(section, name, KR_SZ, buffer, &len, &missing))
        return true;
    if (!missing)
        return false;
    copy_bounded(buffer, defaultValue, (size_t)size);
    return true;
}

bool ConfigDbsReg::ReadOption(const char *section, const char *name, int defaultValue, int *value)
{
    int32_t v = 0;
    uint32_t len = 4;
    bool missing = false;
    if (QueryValue(section, name, KR_DWORD, &v, &len, &missing)) {
        *value = v;
        return true;
    }
    if (!missing)
        return false;
    *value = defaultValue;
    return true;
}

namespace
{

/* True when this process must not write the store itself: it is not root
 * and the store is not its own (the operator's tray over root's store),
 * or it may not even look at the store's root. */
bool writes_through_server()
{
    if (geteuid() == 0)
        return false;
    struct stat st;
    if (stat(kr_root_dir(), &st) == 0)
        return st.st_uid != geteuid();
    return errno != ENOENT;
}

bool set_value(ConfigDbsReg *store, const char *keyPath, const char *section, const char *name,
               uint32_t type, const void *data, uint32_t size)
{
    if (writes_through_server()) {
        /* root's store: the service manager's server writes the few values
         * an operator may change and refuses the others */
        char path[512];
        copy_bounded(path, keyPath, sizeof path);
        int rc = KR_OK;
        if (text_or_empty(section)[0] != '\0' && (!append_bounded(path, "\\", sizeof path) ||
                                                  !append_bounded(path, section, sizeof path)))
            rc = KR_ERR_INVALID_NAME;
        if (rc == KR_OK)
            rc = scm_request_set_value(path, text_or_empty(name), type, data, size);
        if (rc != KR_OK)
            LogPrintf(LOG_REGISTRY_STORE, "RegSetValueEx failed(%s/%s), Error = %d",
                      text_or_empty(section), text_or_empty(name), rc);
        return rc == KR_OK;
    }
    kr_key *key = nullptr;
    if (!store->OpenKey(section, true, &key))
        return false;
    int rc = kr_set_value(key, text_or_empty(name), type, data, size);
    if (rc != KR_OK)
        LogPrintf(LOG_REGISTRY_STORE, "RegSetValueEx failed(%s/%s), Error = %d",
                  text_or_empty(section), text_or_empty(name), rc);
    store->CloseKey(key);
    return rc == KR_OK;
}

} // namespace

bool ConfigDbsReg::WriteOption(const char *section, const char *name, const char *value)
{
    value = text_or_empty(value);
    return set_value(this, keyPath, section, name, KR_SZ, value, (uint32_t)strlen(value) + 1);
}

bool ConfigDbsReg::WriteOption(const char *section, const char *name, int value)
{
    int32_t v = value;
    return set_value(this, keyPath, section, name, KR_DWORD, &v, 4);
}

bool ConfigDbsReg::WriteMultiOption(const char *section, const char *name, const char *data,
                                    int length)
{
    if (!data) {
        data = "";
        length = 0;
    }
    if (length < 0 || length >= KR_MAX_DATA) {
        LogPrintf(LOG_REGISTRY_STORE, "RegSetValueEx failed(%s/%s), Error = %d",
                  text_or_empty(section), text_or_empty(name), KR_ERR_INVALID_PARAM);
        return false;
    }
    return set_value(this, keyPath, section, name, KR_MULTI_SZ, data, (uint32_t)length + 1);
}

/* ----------------------------------------------------------------- INI -- */

ConfigDbsIni::ConfigDbsIni(const char *path)
{
    copy_bounded(this->path, path, sizeof this->path);
}

bool ConfigDbsIni::ReadOption(const char *section, const char *name, const char *defaultValue,
                              char *buffer, int size)
{
    if (!buffer || size <= 0)
        return false;
    pf_get_string(text_or_empty(section), text_or_empty(name), defaultValue, buffer, size, path);
    return true;
}

bool ConfigDbsIni::WriteOption(const char *section, const char *name, const char *value)
{
    return pf_write_string(text_or_empty(section), name, value, path) == 0;
}

/* ---------------------------------------------------------------- text -- */

namespace
{

/* Reads one line of any length into *line (line ends removed); false at
 * the end of the file. */
bool read_line(FILE *f, char **line, size_t *cap)
{
    ssize_t n = getline(line, cap, f);
    if (n < 0)
        return false;
    while (n > 0 && ((*line)[n - 1] == '\n' || (*line)[n - 1] == '\r'))
        (*line)[--n] = '\0';
    return true;
}

bool is_comment(const char *line)
{
    return line[0] == '#' || line[0] == ';';
}

/* A header "[name]": returns true and puts the name into out[256] (cut). */
bool header_name(const char *line, char *out)
{
    size_t len = strlen(line);
    if (len < 2 || line[0] != '[' || line[len - 1] != ']')
        return false;
    size_t n = len - 2 < 255 ? len - 2 : 255;
    memcpy(out, line + 1, n);
    out[n] = '\0';
    return true;
}

/* The value of an option line whose name (the text before the first "=")
 * is exactly name, case aside; null otherwise. */
const char *option_value(const char *line, const char *name)
{
    const char *eq = strchr(line, '=');
    if (!eq)
        return nullptr;
    size_t n = (size_t)(eq - line);
    if (strlen(name) != n || strncasecmp(line, name, n) != 0)
        return nullptr;
    return eq + 1;
}

} // namespace

ConfigDbsTxt::ConfigDbsTxt(const char *path, const char *baseSection)
{
    copy_bounded(this->path, path, sizeof this->path);
    copy_bounded(this->baseSection, baseSection, sizeof this->baseSection);
}

bool ConfigDbsTxt::EffectiveSection(const char *section, char *out)
{
    copy_bounded(out, baseSection, 256);
    size_t len = strlen(out);
    bool ok = true;
    if (len > 0 && out[len - 1] != '/')
        ok = append_bounded(out, "/", 256);
    ok = ok && append_bounded(out, text_or_empty(section), 256);
    if (!ok)
        LogPrintf(LOG_TEXT_STORE, "ConfigDbsTxt: Section name too long = %s%s", baseSection,
                  text_or_empty(section));
    return ok;
}

bool ConfigDbsTxt::ReadOption(const char *section, const char *name, const char *defaultValue,
                              char *buffer, int size)
{
    if (!buffer || size <= 0)
        return false;
    copy_bounded(buffer, defaultValue, (size_t)size);
    char effective[256];
    if (!EffectiveSection(section, effective))
        return false;
    FILE *in = fopen(path, "r");
    if (!in) {
        LogPrintf(LOG_TEXT_STORE, "ConfigDbsTxt::ReadOption: Could'nt open input file = %s", path);
        return true;
    }
    name = text_or_empty(name);
    bool inside = effective[0] == '\0';
    char *line = nullptr, current[256];
    size_t cap = 0;
    while (read_line(in, &line, &cap)) {
        if (is_comment(line))
            continue;
        if (header_name(line, current)) {
            if (inside)
                break; /* only the first occurrence of the section counts */
            inside = strcasecmp(current, effective) == 0;
            continue;
        }
        const char *value = inside ? option_value(line, name) : nullptr;
        if (value) {
            copy_bounded(buffer, value, (size_t)size);
            break;
        }
    }
    free(line);
    fclose(in);
    return true;
}

namespace
{

/* Copies in (null: an empty file) to out, putting "name=value" in place of
 * the option or into the effective section; false when a read or write
 * failed. */
bool rewrite(FILE *in, FILE *out, const char *effective, const char *name, const char *value)
{
    bool inside = effective[0] == '\0', written = false, ok = true;
    char *line = nullptr, current[256];
    size_t cap = 0;
    while (ok && in && read_line(in, &line, &cap)) {
        bool header = !is_comment(line) && header_name(line, current);
        bool blank = line[0] == '\0' || line[0] == ' ' || line[0] == '\t';
        if (!is_comment(line) && inside && !written && (header || blank)) {
            ok = fprintf(out, "%s=%s\n", name, value) >= 0;
            written = true;
        }
        if (header)
            inside = strcasecmp(current, effective) == 0;
        if (!is_comment(line) && !header && inside && option_value(line, name)) {
            ok = ok && fprintf(out, "%s=%s\n", name, value) >= 0;
            written = true;
            continue;
        }
        ok = ok && fprintf(out, "%s\n", line) >= 0;
    }
    free(line);
    if (ok && in && ferror(in))
        ok = false;
    if (ok && !written && !inside)
        ok = fprintf(out, "\n[%s]\n", effective) >= 0;
    if (ok && !written)
        ok = fprintf(out, "%s=%s\n", name, value) >= 0;
    return ok;
}

/* A name or value that would change the file's lines is refused. */
bool fits_a_line(const char *name, const char *value)
{
    return name[0] != '\0' && !strpbrk(name, "=\r\n") && !strpbrk(value, "\r\n") &&
           !is_comment(name) && name[0] != '[';
}

} // namespace

bool ConfigDbsTxt::WriteOption(const char *section, const char *name, const char *value)
{
    value = text_or_empty(value);
    if (!name || !fits_a_line(name, value)) {
        LogPrintf(LOG_TEXT_STORE, "ConfigDbsTxt::WriteOption: Invalid option name = %s",
                  text_or_empty(name));
        return false;
    }
    char effective[256];
    if (!EffectiveSection(section, effective))
        return false;
    char temp[sizeof path + 1];
    snprintf(temp, sizeof temp, "%s_", path);

    FILE *in = fopen(path, "r");
    if (!in) {
        int err = errno;
        LogPrintf(LOG_TEXT_STORE, "ConfigDbsTxt::WriteOption: Could'nt open input file = %s", path);
        /* Only a missing file is rewritten from nothing: one that exists but
         * cannot be read would lose its contents. */
        if (err != ENOENT)
            return false;
    }
    struct stat st;
    bool existed = in && fstat(fileno(in), &st) == 0;
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        LogPrintf(LOG_TEXT_STORE, "ConfigDbsTxt::WriteOption: Could'nt create file = %s", temp);
        if (fd >= 0)
            close(fd);
        if (in)
            fclose(in);
        return false;
    }
    /* The new file replaces the old one whole, so it takes its mode. */
    bool ok = !existed || fchmod(fd, st.st_mode & 07777) == 0;
    ok = ok && rewrite(in, out, effective, name, value);
    if (in)
        fclose(in);
    ok = ok && fflush(out) == 0 && fsync(fd) == 0;
    ok = fclose(out) == 0 && ok;
    if (!ok) {
        unlink(temp);
        return false;
    }
    /* One rename replaces the old file: there is never a moment without
     * it, and a failure leaves it untouched. */
    if (rename(temp, path) != 0) {
        LogPrintf(LOG_TEXT_STORE,
                  "ConfigDbsTxt::WriteOption: Failure modifying file = %s, Error = %d", path,
                  errno);
        unlink(temp);
        return false;
    }
    return true;
}
