/*
 * registry_test.cc - the registry store in one process: value types and
 * sizes, terminators, names that fold case or are refused, missing and
 * damaged entries, access, enumeration, deletion and the modes of what it
 * creates.
 */
#include "platform/registry/tests/registry_fixture.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <sys/file.h>
#include <functional>
#include <fstream>
#include <sys/stat.h>
#include <vector>

namespace
{

// The expectations on directories below spell this same path in lower case for key_dir, because
// names are folded on disk; a change here has to be made there too.
const char kKey[] = "SOFTWARE\\Tellurix\\1.4";

// Takes the length explicitly because a string built from a bare pointer ends at the first NUL.
// The counts include every terminator: "a-1\0bc-0\0\0" is 3 + 1 + 4 + 2 = 10 bytes.
std::string bytes(const char *p, size_t n)
{
    return std::string(p, n);
}

struct TypeCase {
    const char *what;
    const char *name;
    uint32_t type;
    std::string data;
};

// Each row goes through a write, a full read and a size query. All rows share one key and differ
// in value name, so a row must also not disturb its neighbours' names. The empty name is a value
// of its own, and a backslash, which separates keys in a path, is an ordinary character in a value
// name.
TEST_F(RegistryStore, ValuesComeBackWithTheirTypeAndBytes)
{
    uint32_t dword = 0xfffffffe;
    const TypeCase cases[] = {
        {"text", "ServerCert", KR_SZ, bytes("/etc/c.pem\0", 11)},
        {"empty text", "Network", KR_SZ, bytes("\0", 1)},
        {"multi-string", "Adapters", KR_MULTI_SZ, bytes("a-1\0bc-0\0\0", 10)},
        {"integer", "Flags", KR_DWORD, bytes((const char *)&dword, 4)},
        {"default value", "", KR_SZ, bytes("d\0", 2)},
        {"name with a backslash", "a\\b", KR_SZ, bytes("x\0", 2)},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.what);
        put(kKey, c.name, c.type, c.data.data(), (uint32_t)c.data.size());
        uint32_t type = 0;
        std::string got;
        ASSERT_EQ(get(kKey, c.name, &type, &got), KR_OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(got, c.data);

        kr_key *key = nullptr;
        ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
        // A null buffer turns the query into a question for the size: it succeeds with size 0
        // going in, where a real buffer that is too small gets KR_ERR_MORE_DATA. The answer is in
        // bytes and counts the terminators.
        uint32_t size = 0;
        EXPECT_EQ(kr_query_value(key, c.name, nullptr, nullptr, &size), KR_OK);
        EXPECT_EQ(size, c.data.size());
        kr_close_key(key);
    }
}

TEST_F(RegistryStore, SmallBufferGetsSizeAndTypeAndStaysUntouched)
{
    put_sz(kKey, "SoapServer", "https://cfg.example/ZEB1");
    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
    // 24 characters and the terminator.
    const uint32_t need = 25;
    char buf[64];
    // The filler makes even a partial copy visible, since the whole array is compared after the
    // refused call.
    memset(buf, 'Z', sizeof buf);
    // 24 bytes would hold every character but not the terminator, so this is the largest size that
    // must still be refused.
    uint32_t size = need - 1, type = 0;
    EXPECT_EQ(kr_query_value(key, "SoapServer", &type, buf, &size), KR_ERR_MORE_DATA);
    EXPECT_EQ(size, need);
    EXPECT_EQ(type, (uint32_t)KR_SZ);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'Z'));

    // The exact size is enough; no spare byte is asked for.
    size = need;
    EXPECT_EQ(kr_query_value(key, "SoapServer", &type, buf, &size), KR_OK);
    EXPECT_STREQ(buf, "https://cfg.example/ZEB1");
    kr_close_key(key);
}

/* A text stored without its terminators (by another writer, or by hand) must
 * never reach a caller unterminated, even when its bytes fill the buffer. */
TEST_F(RegistryStore, TextsLackingTerminatorsComeBackTerminated)
{
    // A plain text is completed to one terminator, a multi-string to two: one for its last item
    // and one for the list. So "a\0b" grows from 3 bytes to 5, "a\0" from 2 to 3, and an empty
    // multi-string from 0 to 2.
    struct Case {
        const char *what;
        uint32_t type;
        std::string stored;
        std::string read;
    } cases[] = {
        {"text", KR_SZ, "abc", bytes("abc\0", 4)},
        {"empty text", KR_SZ, "", bytes("\0", 1)},
        {"multi without end", KR_MULTI_SZ, bytes("a\0b", 3), bytes("a\0b\0\0", 5)},
        {"multi without list end", KR_MULTI_SZ, bytes("a\0", 2), bytes("a\0\0", 3)},
        {"empty multi", KR_MULTI_SZ, "", bytes("\0\0", 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put(kKey, "V", c.type, c.stored.data(), (uint32_t)c.stored.size());
        kr_key *key = nullptr;
        ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
        char buf[16];
        memset(buf, 'Z', sizeof buf);
        // The first query offers room for the bytes as stored, which is less than the completed
        // text needs. Rows that store nothing skip it, as their size would be 0.
        uint32_t size = (uint32_t)c.stored.size();
        if (size > 0) {
            /* Exactly the stored bytes: too small, not a torn text. */
            EXPECT_EQ(kr_query_value(key, "V", nullptr, buf, &size), KR_ERR_MORE_DATA);
            EXPECT_EQ(size, c.read.size());
        }
        // The size reported by the refused call must be enough for the next one, so the completed
        // length is offered exactly. The result is then cut at the returned size, which keeps the
        // filler behind it out of the comparison.
        size = (uint32_t)c.read.size();
        EXPECT_EQ(kr_query_value(key, "V", nullptr, buf, &size), KR_OK);
        EXPECT_EQ(std::string(buf, size), c.read);
        kr_close_key(key);
    }
}

// Looks for what is missing at three depths: no store at all, a parent without the key, and a key
// without the value. All give the same result, so callers need no special case for a store that
// was never written.
TEST_F(RegistryStore, MissingKeysAndValuesAreNotFound)
{
    kr_key *key = nullptr;
    /* No root directory at all yet. */
    EXPECT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_ERR_NOT_FOUND);
    EXPECT_EQ(kr_delete_key(KR_ROOT_MACHINE, kKey, true), KR_ERR_NOT_FOUND);

    put_sz("SOFTWARE\\Tellurix", "x", "1");
    EXPECT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_ERR_NOT_FOUND);
    // Opened for writing so that the deletion below gets as far as looking for the value; a
    // read-only handle would be refused with KR_ERR_ACCESS_DENIED first.
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, "SOFTWARE\\Tellurix", KR_WRITE, &key), KR_OK);
    uint32_t size = 8;
    char buf[8];
    EXPECT_EQ(kr_query_value(key, "y", nullptr, buf, &size), KR_ERR_NOT_FOUND);
    EXPECT_EQ(kr_delete_value(key, "y"), KR_ERR_NOT_FOUND);
    kr_close_key(key);
}

// The two writes differ only in case and must land in one value of one key. Enumeration then shows
// which spelling was kept: a key keeps the one it was created with, a value takes that of its
// latest write.
TEST_F(RegistryStore, NamesFoldCaseAndKeepTheirSpelling)
{
    put_sz(kKey, "ServerCert", "a.pem");
    put_sz("software\\TELLURIX\\1.4", "SERVERCERT", "b.pem");
    std::string got;
    // A third spelling, with a trailing backslash that must not count as an empty last component.
    ASSERT_EQ(get("Software\\Tellurix\\1.4\\", "servercert", nullptr, &got), KR_OK);
    EXPECT_EQ(got, bytes("b.pem\0", 6));

    kr_key *key = nullptr;
    // Leading backslashes are skipped in the same way.
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, "\\\\software", KR_READ, &key), KR_OK);
    char name[64];
    EXPECT_EQ(kr_enum_key(key, 0, name, sizeof name), KR_OK);
    // Still the spelling of the first write, although the second one said TELLURIX.
    EXPECT_STREQ(name, "Tellurix");
    EXPECT_EQ(kr_enum_key(key, 1, name, sizeof name), KR_ERR_NO_MORE_ITEMS);
    kr_close_key(key);

    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
    EXPECT_EQ(kr_enum_value(key, 0, name, sizeof name, nullptr, nullptr), KR_OK);
    // The second write replaced the value together with its spelling; index 1 below shows that no
    // second entry was made.
    EXPECT_STREQ(name, "SERVERCERT");
    EXPECT_EQ(kr_enum_value(key, 1, name, sizeof name, nullptr, nullptr), KR_ERR_NO_MORE_ITEMS);
    kr_close_key(key);
}

TEST_F(RegistryStore, RefusedNamesCreateNothing)
{
    // One character over the limit; the limit itself is accepted at the end of this test.
    const std::string long_name(KR_MAX_NAME + 1, 'n');
    const std::string key_paths[] = {
        "SOFTWARE\\..\\x",        "..", "SOFTWARE\\.", "a/b", "..\\..\\etc", "a\tb",
        "SOFTWARE\\" + long_name,
    };
    for (const std::string &path : key_paths) {
        SCOPED_TRACE(path);
        kr_key *key = nullptr;
        EXPECT_EQ(kr_create_key(KR_ROOT_MACHINE, path.c_str(), &key), KR_ERR_INVALID_NAME);
        EXPECT_EQ(kr_open_key(KR_ROOT_MACHINE, path.c_str(), KR_READ, &key), KR_ERR_INVALID_NAME);
        EXPECT_EQ(kr_delete_key(KR_ROOT_MACHINE, path.c_str(), true), KR_ERR_INVALID_NAME);
        // Several of these paths begin with a good component. The path must be checked as a whole
        // before anything is made, or SOFTWARE would be left behind by a call that failed.
        EXPECT_FALSE(std::filesystem::exists(root_ + "/k.software"));
    }

    kr_key *key = nullptr;
    ASSERT_EQ(kr_create_key(KR_ROOT_MACHINE, kKey, &key), KR_OK);
    // Value names have their own list: a slash or a control character is refused here as in a
    // path, but a backslash is missing from the list because it is allowed in a value name.
    const std::string value_names[] = {"..", ".", "../../x", "a/b", "x\ny", long_name};
    for (const std::string &name : value_names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kr_set_value(key, name.c_str(), KR_SZ, "1", 2), KR_ERR_INVALID_NAME);
        uint32_t size = 0;
        EXPECT_EQ(kr_query_value(key, name.c_str(), nullptr, nullptr, &size), KR_ERR_INVALID_NAME);
        EXPECT_EQ(kr_delete_value(key, name.c_str()), KR_ERR_INVALID_NAME);
    }
    // The key's own name file is not part of this count, so a key without values gives 0.
    EXPECT_EQ(stored_entries(key_dir("software\\tellurix\\1.4")), 0u);
    char name[64];
    EXPECT_EQ(kr_enum_value(key, 0, name, sizeof name, nullptr, nullptr), KR_ERR_NO_MORE_ITEMS);
    // Exactly KR_MAX_NAME characters still fit.
    EXPECT_EQ(kr_set_value(key, std::string(KR_MAX_NAME, 'm').c_str(), KR_SZ, "1", 2), KR_OK);
    kr_close_key(key);
}

// Each call has one thing wrong with it, so the result can be tied to that argument.
TEST_F(RegistryStore, BadArgumentsAreRefused)
{
    kr_key *key = nullptr;
    EXPECT_EQ(kr_create_key(7, kKey, &key), KR_ERR_INVALID_HANDLE);
    ASSERT_EQ(kr_create_key(KR_ROOT_MACHINE, kKey, &key), KR_OK);
    // An integer must be exactly 4 bytes long.
    EXPECT_EQ(kr_set_value(key, "Flags", KR_DWORD, "abc", 3), KR_ERR_INVALID_PARAM);
    // The length is right for an integer here, which leaves the unknown type 3 as the reason for
    // the refusal.
    EXPECT_EQ(kr_set_value(key, "Flags", 3, "abcd", 4), KR_ERR_INVALID_PARAM);
    std::vector<char> big(KR_MAX_DATA + 1, 'x');
    EXPECT_EQ(kr_set_value(key, "Big", KR_SZ, big.data(), (uint32_t)big.size()),
              KR_ERR_INVALID_PARAM);
    EXPECT_EQ(kr_set_value(nullptr, "Flags", KR_SZ, "a", 2), KR_ERR_INVALID_HANDLE);
    // A path of separators alone names no key, so the root cannot be deleted this way, not even
    // with the recursive flag.
    EXPECT_EQ(kr_delete_key(KR_ROOT_MACHINE, "\\", true), KR_ERR_INVALID_PARAM);
    kr_close_key(key);
}

// The handle's access decides, whatever the process itself may do to the files. The value is read
// back afterwards because a refused write must also leave the old data in place.
TEST_F(RegistryStore, ReadOnlyHandleRefusesWrites)
{
    put_sz(kKey, "x", "1");
    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
    EXPECT_EQ(kr_set_value(key, "x", KR_SZ, "2", 2), KR_ERR_ACCESS_DENIED);
    EXPECT_EQ(kr_delete_value(key, "x"), KR_ERR_ACCESS_DENIED);
    kr_close_key(key);
    std::string got;
    ASSERT_EQ(get(kKey, "x", nullptr, &got), KR_OK);
    EXPECT_EQ(got, bytes("1\0", 2));
}

/* A key the system will not let us read is not a missing key: callers give
 * defaults only for missing ones. */
TEST_F(RegistryStore, SystemRefusalIsAccessDeniedNotMissing)
{
    put_sz(kKey, "x", "1");
    // A tree written by root is already closed to other users by its modes. Without root the test
    // owns the tree, so it has to take its own access away to be refused.
    if (geteuid() != 0)
        chmod(key_dir("software").c_str(), 0);
    int rc = run_unprivileged([] {
        kr_key *key = nullptr;
        return kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key);
    });
    EXPECT_EQ(rc, KR_ERR_ACCESS_DENIED);
    // Gives the owner access again, so that the directory can be entered once the test is over.
    if (geteuid() != 0)
        chmod(key_dir("software").c_str(), 0700);
}

// Entries come back sorted without regard to case, not in the order of writing: Adapters before
// Logs although written later, and alpha before Beta, which plain byte order would reverse.
TEST_F(RegistryStore, EnumerationListsKeysAndValuesOnly)
{
    put_sz(kKey, "Beta", "b");
    put(kKey, "alpha", KR_DWORD, "\1\0\0\0", 4);
    put_sz("SOFTWARE\\Tellurix\\1.4\\Logs", "File3", "ON");
    put_sz("SOFTWARE\\Tellurix\\1.4\\Adapters", "x", "1");
    /* A writer's temporary file and the key's own name file are not values. */
    std::ofstream(key_dir("software\\tellurix\\1.4") + "/t.1.1") << "partial";

    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
    std::vector<std::string> keys, values;
    char name[64];
    for (uint32_t i = 0; kr_enum_key(key, i, name, sizeof name) == KR_OK; i++)
        keys.push_back(name);
    uint32_t type = 0, size = 0;
    // Name, type and size go into one string so that a single comparison checks them together;
    // "Beta:1:2" is a text of one character and its terminator.
    for (uint32_t i = 0; kr_enum_value(key, i, name, sizeof name, &type, &size) == KR_OK; i++)
        values.push_back(std::string(name) + ":" + std::to_string(type) + ":" +
                         std::to_string(size));
    EXPECT_EQ(keys, (std::vector<std::string>{"Adapters", "Logs"}));
    EXPECT_EQ(values, (std::vector<std::string>{"alpha:4:4", "Beta:1:2"}));

    // The name buffer must also hold the terminator: "Adapters" needs 9 bytes and fails with 8,
    // "alpha" fails with 5 and fits in 6.
    char small[8];
    EXPECT_EQ(kr_enum_key(key, 0, small, 8), KR_ERR_MORE_DATA); /* "Adapters" */
    EXPECT_EQ(kr_enum_value(key, 0, small, 5, nullptr, nullptr), KR_ERR_MORE_DATA);
    EXPECT_EQ(kr_enum_value(key, 0, small, 6, nullptr, nullptr), KR_OK);
    kr_close_key(key);
}

/* Value files are outside input: whatever stands in one must be refused
 * whole, and enumeration must go past it. */
TEST_F(RegistryStore, DamagedValueFilesAreRefused)
{
    // Builds the 16 bytes in front of a value file's contents: the magic, then type, name length
    // and data length, each 4 bytes in the machine's own byte order. The name and the data follow
    // without terminators or padding of their own.
    auto header = [](const char *magic, uint32_t type, uint32_t nlen, uint32_t dlen) {
        std::string h(magic, 4);
        h.append((const char *)&type, 4);
        h.append((const char *)&nlen, 4);
        h.append((const char *)&dlen, 4);
        return h;
    };
    // The lengths are what most needs checking. A claim of 200 data bytes with 2 present must not
    // lead to reading past the end, and 0xffffffff + 1 wraps to 0 in 32 bits, a sum that would
    // look small enough. The short integer has consistent lengths and fails only for its type.
    struct Case {
        const char *what;
        std::string file;
    } cases[] = {
        {"shorter than a header", "KRV1abcd"},
        {"wrong magic", header("KRV9", KR_SZ, 1, 2) + "vx"},
        {"data past the end", header("KRV1", KR_SZ, 1, 200) + "vab"},
        {"bytes after the data", header("KRV1", KR_SZ, 1, 1) + "va" + "junk"},
        {"huge name length", header("KRV1", KR_SZ, 0xffffffff, 1) + "va"},
        {"short integer", header("KRV1", KR_DWORD, 1, 3) + "vabc"},
        {"name of another value", header("KRV1", KR_SZ, 1, 2) + std::string("wa\0", 3)},
    };
    // A sound value that sorts after the damaged one, to show that enumeration gets past it.
    put_sz(kKey, "z", "ok");
    const std::string dir = key_dir("software\\tellurix\\1.4");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Written straight to the file that belongs to the value "v", past the store's own checks.
        std::ofstream(dir + "/v.v", std::ios::binary | std::ios::trunc) << c.file;
        kr_key *key = nullptr;
        ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
        char buf[300];
        uint32_t size = sizeof buf;
        int rc = kr_query_value(key, "v", nullptr, buf, &size);
        // A query finds the file by the name asked for and does not compare it with the name
        // stored inside, so this row alone can be read.
        if (std::string(c.what) == "name of another value")
            EXPECT_EQ(rc, KR_OK); /* the data is fine; only enumeration trusts names */
        else
            EXPECT_EQ(rc, KR_ERR_BAD_DATA);
        char name[64];
        // The damaged entry keeps its index and is still named, even when its header is unusable,
        // so a caller can report it and go on with the next index. A loop that runs only while the
        // result is KR_OK stops here instead.
        EXPECT_EQ(kr_enum_value(key, 0, name, sizeof name, nullptr, nullptr), KR_ERR_BAD_DATA);
        EXPECT_STREQ(name, "v");
        EXPECT_EQ(kr_enum_value(key, 1, name, sizeof name, nullptr, nullptr), KR_OK);
        EXPECT_STREQ(name, "z");
        kr_close_key(key);
    }

    /* A symbolic link or a directory where a value should be. */
    std::filesystem::remove(dir + "/v.v");
    // The link leads to a sound value file, so the refusal is due to the link itself and not to
    // what is read through it.
    std::filesystem::create_symlink(dir + "/v.z", dir + "/v.v");
    std::filesystem::create_directory(dir + "/v.w");
    kr_key *key = nullptr;
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, &key), KR_OK);
    uint32_t size = 0;
    EXPECT_EQ(kr_query_value(key, "v", nullptr, nullptr, &size), KR_ERR_BAD_DATA);
    EXPECT_EQ(kr_query_value(key, "w", nullptr, nullptr, &size), KR_ERR_BAD_DATA);
    kr_close_key(key);

    /* A file where a key should be. */
    std::ofstream(dir + "/k.logs") << "x";
    // Not KR_ERR_NOT_FOUND, which callers would take for a key that was never made.
    EXPECT_EQ(kr_open_key(KR_ROOT_MACHINE, "SOFTWARE\\Tellurix\\1.4\\Logs", KR_READ, &key),
              KR_ERR_BAD_DATA);
}

TEST_F(RegistryStore, CreatedEntriesArePrivate)
{
    // With the mask cleared, the modes seen below are those the store asks for itself and not the
    // work of the caller's umask. The mask belongs to the whole process, so it is put back at
    // once.
    mode_t old = umask(0);
    put_sz(kKey, "ServerCertPass", "secret");
    umask(old);
    auto mode = [](const std::string &p) {
        struct stat st;
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(dir_ + "/root"), 0700u);
    EXPECT_EQ(mode(key_dir("software")), 0700u);
    EXPECT_EQ(mode(key_dir("software\\tellurix\\1.4")), 0700u);
    EXPECT_EQ(mode(key_dir("software\\tellurix\\1.4") + "/v.servercertpass"), 0600u);
}

// Values do not stand in the way of a plain deletion, only subkeys do: 1.4 is refused while it
// holds Logs, and Logs goes although it holds File1. The refused call must have removed nothing,
// which the read after it checks.
TEST_F(RegistryStore, DeleteKeyRefusesSubkeysUnlessRecursive)
{
    put_sz(kKey, "x", "1");
    put_sz("SOFTWARE\\Tellurix\\1.4\\Logs", "File1", "ON");
    EXPECT_EQ(kr_delete_key(KR_ROOT_MACHINE, kKey, false), KR_ERR_HAS_SUBKEYS);
    std::string got;
    EXPECT_EQ(get("SOFTWARE\\Tellurix\\1.4\\Logs", "File1", nullptr, &got), KR_OK);

    EXPECT_EQ(kr_delete_key(KR_ROOT_MACHINE, "software\\tellurix\\1.4\\LOGS", false), KR_OK);
    EXPECT_EQ(kr_delete_key(KR_ROOT_MACHINE, "SOFTWARE\\Tellurix", true), KR_OK);
    kr_key *key = nullptr;
    EXPECT_EQ(kr_open_key(KR_ROOT_MACHINE, "SOFTWARE\\Tellurix", KR_READ, &key), KR_ERR_NOT_FOUND);
    // The parent of the deleted key survives, and is empty.
    ASSERT_EQ(kr_open_key(KR_ROOT_MACHINE, "SOFTWARE", KR_READ, &key), KR_OK);
    char name[64];
    EXPECT_EQ(kr_enum_key(key, 0, name, sizeof name), KR_ERR_NO_MORE_ITEMS);
    kr_close_key(key);
    /* Nothing of the deleted tree stays behind. */
    EXPECT_EQ(stored_entries(key_dir("software")), 0u);
}

/* Leftovers of a dead writer and of a dead deleter go at the next open of
 * the key, however young they are; the file of a live writer (its lock
 * held, here by a child process) stays however old it is. */
TEST_F(RegistryStore, TemporariesGoOnceTheirOwnerIsGoneAndOnlyThen)
{
    const std::string dir = key_dir("software\\tellurix\\1.4");
    // The same cleaning is expected of each way to get a handle, so the scenario runs once for
    // each.
    struct Open {
        const char *what;
        std::function<int(kr_key **)> open;
    } const opens[] = {
        {"read open", [](kr_key **k) { return kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ, k); }},
        {"write open",
         [](kr_key **k) { return kr_open_key(KR_ROOT_MACHINE, kKey, KR_READ | KR_WRITE, k); }},
        {"create", [](kr_key **k) { return kr_create_key(KR_ROOT_MACHINE, kKey, k); }},
    };
    for (const Open &o : opens) {
        SCOPED_TRACE(o.what);
        put_sz(kKey, "x", "1");
        kr_key *key = nullptr;
        // The leftovers are planted after this open, so a store that cleaned a key just once in a
        // process would fail here.
        ASSERT_EQ(o.open(&key), KR_OK); /* a first look at the key */
        kr_close_key(key);
        std::ofstream(dir + "/t.999999.1") << "left by a dead writer";
        // A deleter's leftover is a directory with contents, so removing it takes more than
        // unlinking one file.
        std::filesystem::create_directory(dir + "/t.999999.2");
        std::ofstream(dir + "/t.999999.2/v.x") << "half-deleted key";
        std::ofstream(dir + "/t.999999.3") << "a writer still at work";
        // One day back. The locked file is the oldest of the three and must stay while the fresh
        // ones go, so age cannot be what decides.
        struct timespec old[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/t.999999.3").c_str(), old, 0), 0);
        // The ready pipe tells the parent that the lock is held, the done pipe tells the child to
        // leave. Without the first, the open could run before the lock exists and the file would
        // rightly go.
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        pid_t holder = fork();
        if (holder == 0) {
            // The child opens the file itself because flock belongs to the open file description;
            // the kernel drops the lock when the child exits.
            int fd = open((dir + "/t.999999.3").c_str(), O_RDONLY);
            char c = 0;
            if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], "r", 1) != 1 ||
                read(done[0], &c, 1) < 0)
                _exit(1);
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);

        ASSERT_EQ(o.open(&key), KR_OK);
        kr_close_key(key);
        EXPECT_FALSE(std::filesystem::exists(dir + "/t.999999.1"));
        EXPECT_FALSE(std::filesystem::exists(dir + "/t.999999.2"));
        EXPECT_TRUE(std::filesystem::exists(dir + "/t.999999.3"));

        ASSERT_EQ(write(done[1], "d", 1), 1);
        int status = 0;
        // Waiting for the child's end makes sure that its lock is released before the next open.
        ASSERT_EQ(waitpid(holder, &status, 0), holder);
        EXPECT_EQ(status, 0);
        for (int fd : {ready[0], ready[1], done[0], done[1]})
            close(fd);
        // Only the lock has changed since the last open, so its release is what lets the file go.
        ASSERT_EQ(o.open(&key), KR_OK);
        kr_close_key(key);
        EXPECT_FALSE(std::filesystem::exists(dir + "/t.999999.3")) << "its writer is gone now";
    }
}

} // namespace
