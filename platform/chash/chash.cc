/*
 * The sparse hash table (chash.h) over std::unordered_map: a key is kept as
 * a std::string of the table's key length.
 */
#include "platform/chash/chash.h"

#include <new>
#include <string>
#include <unordered_map>

// Keeps the caller's pointers in an unordered_map, with key_of turning each raw key into a string
// for every lookup or change. Building that string can allocate, so those functions catch
// bad_alloc and report it through their return value. An iteration stores the map's iterator
// inside the caller's cursor, which ties the cursor to an unchanged table.
typedef std::unordered_map<std::string, void *> ChashMap;

struct chash_table {
    size_t key_len;
    ChashMap map;
};

typedef ChashMap::const_iterator ChashIter;
// The iterator is constructed directly in the cursor's bytes, so a library whose iterator does not
// fit must stop the build.
static_assert(sizeof(ChashIter) <= sizeof(chash_cursor::opaque), "cursor too small");
static_assert(alignof(ChashIter) <= alignof(chash_cursor), "cursor alignment");

static std::string key_of(const chash_table *t, const unsigned char *key)
{
    // The explicit length keeps zero bytes inside a key, and the caller must supply at least
    // key_len readable bytes.
    return std::string((const char *)key, t->key_len);
}

struct chash_table *chash_create(size_t key_len)
{
    if (key_len == 0)
        return NULL;
    chash_table *t = new (std::nothrow) chash_table();
    if (t)
        t->key_len = key_len;
    return t;
}

void chash_free(struct chash_table *t)
{
    delete t;
}

void *chash_find(const struct chash_table *t, const unsigned char *key)
{
    try {
        auto it = t->map.find(key_of(t, key));
        return it == t->map.end() ? NULL : it->second;
    } catch (const std::bad_alloc &) {
        // A failed allocation looks the same to the caller as an absent key.
        return NULL;
    }
}

int chash_insert(struct chash_table *t, const unsigned char *key, void *value, void **replaced)
{
    *replaced = NULL;
    // Null is how find and delete report absence, so it cannot be stored as a value.
    if (!value)
        return -1;
    try {
        // emplace leaves a present entry alone, so the old value can still be read and handed back
        // before it is overwritten.
        auto r = t->map.emplace(key_of(t, key), value);
        if (!r.second) {
            *replaced = r.first->second;
            r.first->second = value;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

void *chash_delete(struct chash_table *t, const unsigned char *key)
{
    try {
        auto it = t->map.find(key_of(t, key));
        if (it == t->map.end())
            return NULL;
        void *v = it->second;
        t->map.erase(it);
        return v;
    } catch (const std::bad_alloc &) {
        return NULL;
    }
}

int chash_delete_value(struct chash_table *t, const unsigned char *key, const void *value)
{
    try {
        auto it = t->map.find(key_of(t, key));
        // Compares the pointers themselves, not what they point to.
        if (it == t->map.end() || it->second != value)
            return 0;
        t->map.erase(it);
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// At the end it returns -1 without touching the cursor or the outputs. The key handed out points
// into the map's own string and lasts until that item is removed.
static int item_at(const chash_table *t, chash_cursor *c, ChashIter it, const unsigned char **key,
                   void **value)
{
    if (it == t->map.end())
        return -1;
    new (c->opaque) ChashIter(it);
    *key = (const unsigned char *)it->first.data();
    *value = it->second;
    return 0;
}

int chash_first(const struct chash_table *t, struct chash_cursor *c, const unsigned char **key,
                void **value)
{
    return item_at(t, c, t->map.begin(), key, value);
}

int chash_next(const struct chash_table *t, struct chash_cursor *c, const unsigned char **key,
               void **value)
{
    // Advances a copy. After the last item the stored position stays put, so a further call gives
    // -1 again.
    ChashIter it = *(ChashIter *)c->opaque;
    if (it == t->map.end())
        return -1;
    return item_at(t, c, ++it, key, value);
}

size_t chash_count(const struct chash_table *t)
{
    return t->map.size();
}
