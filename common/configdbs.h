/*
 * configdbs.h - the configuration stores: named options in named sections,
 * read and written in a text and an integer form, whatever the medium.
 *
 *   ConfigDbsReg  a key of the registry store (platform/registry); each
 *                 section is a subkey, the empty section the key itself.
 *                 Both programs keep all their settings here.  A process
 *                 that is not root writes a store that is not its own
 *                 (the tray of an operator) through the service manager's
 *                 request socket (scm_request_set_value), which writes
 *                 only the tray's own values and refuses every other.
 *   ConfigDbsIni  an INI file (platform/profile).
 *   ConfigDbsTxt  a text file of its own grammar (see ConfigDbsTxt below).
 *
 * Every operation returns true for success.  A missing key, file, section or
 * option reads as the caller's default and counts as success; a key the
 * system refuses to open, a value of the wrong type or one too long for the
 * caller's buffer is a failure.  After a failed text read the buffer holds
 * nothing usable; a failed integer read leaves *value unchanged.  A
 * successful text read always leaves a terminated text in the buffer.
 * Failures are logged with LogPrintf: channel 0 for the registry store,
 * channel 1 for the text store.  No message ever holds an option's value, so
 * the certificate passwords never reach a log.
 *
 * GlobalConfigDbs is the process's store: the first store constructed takes
 * it, its destructor clears it, and each program then sets it to its own
 * ConfigDbsReg.  It is set before any other thread starts and released only
 * at exit.  The stores hold no lock; the registry store opens its key within
 * each call, so its calls from several threads are independent.
 */
#ifndef COMMON_CONFIGDBS_H
#define COMMON_CONFIGDBS_H

#include <cstdint>

struct kr_key;

class ConfigDbs
{
  public:
    ConfigDbs();
    virtual ~ConfigDbs();
    ConfigDbs(const ConfigDbs &) = delete;
    ConfigDbs &operator=(const ConfigDbs &) = delete;

    /* Integer form: reads the text form with the default formatted in
     * decimal and converts the leading digits (after blanks and a sign; no
     * digits give 0). */
    virtual bool ReadOption(const char *section, const char *name, int defaultValue, int *value);
    /* Text form: at most size bytes, terminator included; a null default is
     * the empty text. */
    virtual bool ReadOption(const char *section, const char *name, const char *defaultValue,
                            char *buffer, int size) = 0;
    /* Integer form: writes the value formatted in decimal with the text form. */
    virtual bool WriteOption(const char *section, const char *name, int value);
    /* Text form: a null value writes the empty text. */
    virtual bool WriteOption(const char *section, const char *name, const char *value) = 0;
};

extern ConfigDbs *GlobalConfigDbs;

class ConfigDbsReg : public ConfigDbs
{
  public:
    /* root is KR_ROOT_MACHINE; keyPath is kept up to 511 characters. */
    ConfigDbsReg(uint32_t root, const char *keyPath);

    /* Reads a value of type KR_SZ or KR_MULTI_SZ. */
    bool ReadOption(const char *section, const char *name, const char *defaultValue, char *buffer,
                    int size) override;
    /* Reads a value of type KR_DWORD (not through the text form). */
    bool ReadOption(const char *section, const char *name, int defaultValue, int *value) override;
    /* Writes a KR_SZ value, creating the key when needed. */
    bool WriteOption(const char *section, const char *name, const char *value) override;
    /* Writes a KR_DWORD value. */
    bool WriteOption(const char *section, const char *name, int value) override;

    /* Writes length + 1 bytes of data (null: the empty text) as a
     * KR_MULTI_SZ value: the caller's items, each terminated, counted up to
     * but not including the terminator that ends the list. */
    bool WriteMultiOption(const char *section, const char *name, const char *data, int length);
    /* Opens the section's key, for writes creating it when missing.  On
     * failure logs on channel 0, stores the registry result in *error (when
     * error is not null) and returns false. */
    bool OpenKey(const char *section, bool forWrite, kr_key **key, int *error = nullptr);
    /* Closes a key of OpenKey; logs a failure on channel 0. */
    bool CloseKey(kr_key *key);

  private:
    bool QueryValue(const char *section, const char *name, uint32_t wantType, void *data,
                    uint32_t *size, bool *missing);

    uint32_t root;
    char keyPath[512];
};

class ConfigDbsIni : public ConfigDbs
{
  public:
    /* path: the INI file, kept up to 259 characters. */
    explicit ConfigDbsIni(const char *path);
    using ConfigDbs::ReadOption;
    using ConfigDbs::WriteOption;
    /* Never fails: a missing file or entry gives the default. */
    bool ReadOption(const char *section, const char *name, const char *defaultValue, char *buffer,
                    int size) override;
    /* A null value removes the entry (the profile functions' rule). */
    bool WriteOption(const char *section, const char *name, const char *value) override;

  private:
    char path[260];
};

/*
 * The text file grammar: lines (line ends removed); "#" or ";" first makes a
 * comment; "[name]" (first and last characters) a section header, its name
 * untrimmed; any other line with "=" an option, its name everything before
 * the first "=" and its value everything after it, neither trimmed.  Lines
 * before the first header belong to the empty section.  Names compare
 * without regard to case; only the first occurrence of a section is read.
 * The effective section of a call is the base section, "/" (unless the base
 * is empty or ends in "/"), and the section argument, at most 255
 * characters; a longer one is refused.
 *
 * A write rewrites the whole file through the temporary file path + "_",
 * synced and renamed over the old file, whose mode it keeps: the old file
 * stays whole and in place until the new one replaces it, whatever fails.
 * Two writers of one file at once may lose one update.
 */
class ConfigDbsTxt : public ConfigDbs
{
  public:
    /* path kept up to 259 characters; a null baseSection is empty. */
    ConfigDbsTxt(const char *path, const char *baseSection);
    using ConfigDbs::ReadOption;
    using ConfigDbs::WriteOption;
    /* Fails only for a section name too long; a missing file, section or
     * option gives the default. */
    bool ReadOption(const char *section, const char *name, const char *defaultValue, char *buffer,
                    int size) override;
    /* Fails when the file cannot be rewritten (logged), or when the name or
     * value would break the file's lines. */
    bool WriteOption(const char *section, const char *name, const char *value) override;

  private:
    bool EffectiveSection(const char *section, char *out);

    char path[260];
    char baseSection[256];
};

#endif
