/*
 * kivreg.cc - reads and writes the registry store from the command line, as
 * an installer or an operator sets the values that the gateway's programs
 * read.  The store's root comes from KIV_REGISTRY_DIR, as for the programs.
 *
 *   kivreg get    KEY NAME                 print one value
 *   kivreg set    KEY NAME sz TEXT         write a text
 *   kivreg set    KEY NAME multi_sz ITEM.. write a list of texts (none: empty)
 *   kivreg set    KEY NAME dword NUMBER    write an integer (decimal, 0x hex, or
 *                                          negative down to -2147483648)
 *   kivreg delete KEY NAME                 remove a value
 *   kivreg delete KEY [-r]                 remove a key (-r: with its subkeys)
 *   kivreg create KEY                      create a key and the keys above it
 *   kivreg list   [KEY]                    subkeys ("Name\") and values
 *                                          ("Name<TAB>type<TAB>data")
 *   kivreg --help (or -h)                  the usage, on standard output
 *
 * KEY separates its keys with '\' or '/'.  get prints a text as it is, a list
 * one item per line, an integer in signed decimal.  Exit codes: 0 success, 1 key or
 * value not found, 2 wrong usage, 3 any other failure; errors go to stderr.
 */
#include "platform/registry/registry.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const int kExitNotFound = 1;
const int kExitUsage = 2;
const int kExitFailure = 3;

/* The usage, to out. */
void print_usage(FILE *out)
{
    fprintf(out,
            "usage: kivreg get    KEY NAME                 print one value\n"
            "       kivreg set    KEY NAME sz TEXT         write a text\n"
            "       kivreg set    KEY NAME multi_sz ITEM.. write a list of texts (none: empty)\n"
            "       kivreg set    KEY NAME dword NUMBER    write an integer (decimal, 0x hex,\n"
            "                                              or negative)\n"
            "       kivreg delete KEY NAME                 remove a value\n"
            "       kivreg delete KEY [-r]                 remove a key (-r: with its subkeys)\n"
            "       kivreg create KEY                      create a key and the keys above it\n"
            "       kivreg list   [KEY]                    subkeys (\"Name\\\"), then values\n"
            "                                              (\"Name<TAB>type<TAB>data\")\n"
            "       kivreg --help                          this text\n"
            "KEY separates its keys with '\\' or '/'.  get prints a list one item a line.\n"
            "Exit codes: 0 success, 1 key or value not found, 2 wrong usage, 3 any other\n"
            "failure.  The store's root is $KIV_REGISTRY_DIR (now %s).\n",
            kr_root_dir());
}

int usage()
{
    print_usage(stderr);
    return kExitUsage;
}

/* Reports a failed call and gives the exit code for it. */
int fail(const char *what, const std::string &key, const char *name, int rc)
{
    std::string where = key.empty() ? "(root)" : key;
    if (name)
        where += std::string(" value \"") + name + "\"";
    if (rc == KR_ERR_IO || rc == KR_ERR_ACCESS_DENIED)
        fprintf(stderr, "kivreg: %s %s: %s (%s)\n", what, where.c_str(), kr_strerror(rc),
                strerror(kr_os_error()));
    else
        fprintf(stderr, "kivreg: %s %s: %s\n", what, where.c_str(), kr_strerror(rc));
    return rc == KR_ERR_NOT_FOUND ? kExitNotFound : kExitFailure;
}

std::string key_path(const char *arg)
{
    std::string path = arg;
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

/* Parses a 32-bit integer, signed or unsigned; false when it is not one. */
bool parse_dword(const char *text, uint32_t *out)
{
    errno = 0;
    char *end = nullptr;
    if (text[0] == '-') {
        long long v = strtoll(text, &end, 10);
        if (errno || *end || end == text || v < INT32_MIN)
            return false;
        *out = (uint32_t)(int32_t)v;
        return true;
    }
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end || end == text || v > UINT32_MAX)
        return false;
    *out = (uint32_t)v;
    return true;
}

/* Prints data of the type: texts up to their terminator, list items one
 * per line (sep '\n') or joined by sep. */
void print_data(uint32_t type, const std::vector<char> &data, uint32_t size, char sep)
{
    if (type == KR_DWORD && size == 4) {
        int32_t v;
        memcpy(&v, data.data(), 4);
        printf("%" PRId32, v);
    } else if (type == KR_SZ) {
        printf("%s", data.data());
    } else if (type == KR_MULTI_SZ) {
        for (size_t i = 0; i < size && data[i]; i += strlen(&data[i]) + 1) {
            if (i > 0)
                putchar(sep);
            fputs(&data[i], stdout);
        }
    } else {
        printf("(type %" PRIu32 ", %" PRIu32 " bytes)", type, size);
    }
}

int read_value(kr_key *key, const char *name, uint32_t *type, std::vector<char> *data,
               uint32_t *size)
{
    *size = 0;
    int rc = kr_query_value(key, name, type, nullptr, size);
    if (rc != KR_OK)
        return rc;
    data->assign(*size + 2, '\0');
    return kr_query_value(key, name, type, data->data(), size);
}

int cmd_get(const std::string &path, const char *name)
{
    kr_key *key = nullptr;
    int rc = kr_open_key(KR_ROOT_MACHINE, path.c_str(), KR_READ, &key);
    if (rc != KR_OK)
        return fail("cannot open", path, nullptr, rc);
    uint32_t type = 0, size = 0;
    std::vector<char> data;
    rc = read_value(key, name, &type, &data, &size);
    kr_close_key(key);
    if (rc != KR_OK)
        return fail("cannot read", path, name, rc);
    print_data(type, data, size, '\n');
    printf("\n");
    return 0;
}

int cmd_set(const std::string &path, const char *name, const char *type_name, int argc, char **argv)
{
    uint32_t type;
    std::string data;
    if (strcmp(type_name, "sz") == 0 && argc == 1) {
        type = KR_SZ;
        data.assign(argv[0], strlen(argv[0]) + 1);
    } else if (strcmp(type_name, "multi_sz") == 0) {
        type = KR_MULTI_SZ;
        for (int i = 0; i < argc; i++) {
            if (!argv[i][0]) {
                fprintf(stderr, "kivreg: an item of a list cannot be empty\n");
                return kExitUsage;
            }
            data.append(argv[i], strlen(argv[i]) + 1);
        }
        data.push_back('\0');
    } else if (strcmp(type_name, "dword") == 0 && argc == 1) {
        type = KR_DWORD;
        uint32_t v;
        if (!parse_dword(argv[0], &v)) {
            fprintf(stderr, "kivreg: not a 32-bit number: %s\n", argv[0]);
            return kExitUsage;
        }
        data.assign((const char *)&v, 4);
    } else {
        return usage();
    }
    kr_key *key = nullptr;
    int rc = kr_create_key(KR_ROOT_MACHINE, path.c_str(), &key);
    if (rc != KR_OK)
        return fail("cannot create", path, nullptr, rc);
    rc = kr_set_value(key, name, type, data.data(), (uint32_t)data.size());
    kr_close_key(key);
    return rc == KR_OK ? 0 : fail("cannot write", path, name, rc);
}

int cmd_delete(const std::string &path, int argc, char **argv)
{
    if (argc == 0 || (argc == 1 && strcmp(argv[0], "-r") == 0)) {
        int rc = kr_delete_key(KR_ROOT_MACHINE, path.c_str(), argc == 1);
        return rc == KR_OK ? 0 : fail("cannot delete", path, nullptr, rc);
    }
    if (argc != 1)
        return usage();
    kr_key *key = nullptr;
    int rc = kr_open_key(KR_ROOT_MACHINE, path.c_str(), KR_WRITE, &key);
    if (rc != KR_OK)
        return fail("cannot open", path, nullptr, rc);
    rc = kr_delete_value(key, argv[0]);
    kr_close_key(key);
    return rc == KR_OK ? 0 : fail("cannot delete", path, argv[0], rc);
}

int cmd_create(const std::string &path)
{
    kr_key *key = nullptr;
    int rc = kr_create_key(KR_ROOT_MACHINE, path.c_str(), &key);
    if (rc != KR_OK)
        return fail("cannot create", path, nullptr, rc);
    kr_close_key(key);
    return 0;
}

const char *type_name(uint32_t type)
{
    return type == KR_SZ         ? "sz"
           : type == KR_MULTI_SZ ? "multi_sz"
           : type == KR_DWORD    ? "dword"
                                 : "?";
}

int cmd_list(const std::string &path)
{
    kr_key *key = nullptr;
    int rc = kr_open_key(KR_ROOT_MACHINE, path.c_str(), KR_READ, &key);
    if (rc != KR_OK)
        return fail("cannot open", path, nullptr, rc);
    int status = 0;
    char name[KR_MAX_NAME + 1];
    for (uint32_t i = 0; (rc = kr_enum_key(key, i, name, sizeof name)) == KR_OK; i++)
        printf("%s\\\n", name);
    if (rc != KR_ERR_NO_MORE_ITEMS)
        status = fail("cannot list the keys of", path, nullptr, rc);
    for (uint32_t i = 0;; i++) {
        rc = kr_enum_value(key, i, name, sizeof name, nullptr, nullptr);
        if (rc == KR_ERR_NO_MORE_ITEMS)
            break;
        uint32_t type = 0, size = 0;
        std::vector<char> data;
        if (rc == KR_OK)
            rc = read_value(key, name, &type, &data, &size);
        if (rc == KR_ERR_NOT_FOUND)
            continue; /* removed by someone else meanwhile */
        if (rc != KR_OK) {
            status = fail("cannot read", path, name, rc);
            continue;
        }
        printf("%s\t%s\t", name, type_name(type));
        print_data(type, data, size, ';');
        printf("\n");
    }
    kr_close_key(key);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *cmd = argv[1];
    if (argc == 2 && (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0)) {
        print_usage(stdout);
        return 0;
    }
    if (strcmp(cmd, "list") == 0 && argc <= 3)
        return cmd_list(key_path(argc == 3 ? argv[2] : ""));
    if (argc < 3)
        return usage();
    std::string path = key_path(argv[2]);
    if (strcmp(cmd, "get") == 0 && argc == 4)
        return cmd_get(path, argv[3]);
    if (strcmp(cmd, "set") == 0 && argc >= 5)
        return cmd_set(path, argv[3], argv[4], argc - 5, argv + 5);
    if (strcmp(cmd, "delete") == 0)
        return cmd_delete(path, argc - 3, argv + 3);
    if (strcmp(cmd, "create") == 0 && argc == 3)
        return cmd_create(path);
    return usage();
}
