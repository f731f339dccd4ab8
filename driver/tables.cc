/*
 * tables.cc - the table engine and the catalogue of the driver's 17 tables.
 *
 * A table is an array of chain heads; an entry goes to the bucket given by
 * the exclusive or of its key words modulo the bucket count.  Chains are
 * singly linked and keep their order: a replaced entry stays at its node, a
 * new one is appended, so an iteration in pieces sees a stable sequence.
 *
 * Called by every stage of the driver and by the control requests.  The
 * engine takes no lock: the caller holds ovdrv_tab_lock(id) around each call
 * (and across a whole read-modify-write).  The registry is written only by
 * create and destroy, which the driver calls at start and unload
 * (ovdrv_tab_init / ovdrv_tab_fini); every other call only reads it.
 */
#include "driver/tables.h"

#include "driver/log.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace
{

/* Far above the largest catalogue entry (156 words); keeps every byte count
 * of an entry, and of max_count entries in the callers, well inside 32 bits. */
const uint32_t kMaxEntryWords = 16384;

struct tab_node {
    uint32_t *entry;
    tab_node *next;
};

struct ovdrv_table {
    char name[OVDRV_TAB_NAME_LEN]; /* NUL-terminated */
    tab_node **buckets;            /* bucket_count chain heads */
    uint32_t bucket_count;
    uint32_t key_words;
    uint32_t key_offset; /* first word hashed and compared */
    uint32_t key_length; /* words hashed and compared */
    uint32_t data_words;
    uint32_t entry_words; /* key_words + data_words */
    uint32_t entry_bytes;
    bool mixed;              /* the xor of the key words is mixed before the modulo */
    uint64_t changes;        /* see ovdrv_tab_changes */
    uint64_t *block_changes; /* per block of buckets: changes at its last change */
    uint64_t whole_changed;  /* changes at the last change of every block */
    uint32_t entries;        /* entries held */
    uint32_t low_word;       /* the word whose least value is kept, or kNoWord */
    uint32_t low_value;      /* see ovdrv_tab_low */
};

const uint32_t kNoWord = UINT32_MAX;

/* Tables made so far: each starts its change count in a range of its own,
 * so that the counts of a table made again never repeat those of the one
 * before it. */
uint32_t tables_made;

ovdrv_table *registry[OVDRV_MAX_TABLES];

struct catalogue_item {
    const char *name; /* also the class of the table's lock */
    uint32_t buckets;
    uint32_t key_words;
    uint32_t data_words;
    bool mixed;
};

/* In id order: ids 0 to 16 are the OVDRV_TAB_* constants. */
const catalogue_item catalogue[OVDRV_CATALOGUE_TABLES] = {
    {"Sessions", 1000, 3, 13, false},
    {"IpMac", 1000, 1, 3, false},
    {"WhiteMacs", 10, 2, 0, false},
    {"WhiteIPs", 30, 1, 0, false},
    {"BlackMacs", 30, 2, 0, false},
    {"DNS", 20, 64, 1, false},
    {"WhiteSites", 30, 64, 0, false},
    {"Redirect", 1000, 2, 4, false},
    {"Bandwidth", 1000, 3, 6, false},
    {"Accounting", 1000, 3, 15, false},
    {"Iftab", 32, 1, 25, false},
    {"Ifotab", 32, 8, 4, false},
    {"Arproxy", 256, 1, 4, false},
    {"Dhcp", 255, 3, 1, false},
    {"DhcpPack", 255, 3, 153, false},
    /* The translation keys differ mostly in the high halves of their words
     * (client addresses) and the modulo 98304 = 3 x 2^15 folds multiples
     * of 2^16 onto three buckets: a plain xor puts 90000 mappings into a
     * few hundred chains.  These two tables mix the xor first. */
    {"Nat", 98304, 3, 3, true},
    {"NatMap", 98304, 4, 1, true},
};

/* The lock class of the address-translation port pools. */
const char kNatPoolLock[] = "NatPool";

/* Every nesting the driver takes.  The checker does not close the orders
 * transitively, so a three-deep nesting needs its outer pairs too. */
const char *const lock_orders[][2] = {
    {"WhiteMacs", "Sessions"},  {"WhiteMacs", "Accounting"}, {"WhiteMacs", "Bandwidth"},
    {"Sessions", "Accounting"}, {"Sessions", "Bandwidth"},   {"Nat", "NatMap"},
    {"Nat", kNatPoolLock},      {"NatMap", kNatPoolLock},
};

kn_spin_lock catalogue_locks[OVDRV_CATALOGUE_TABLES];
bool catalogue_ready;

ovdrv_table *table_of(uint32_t id)
{
    return id < OVDRV_MAX_TABLES ? registry[id] : nullptr;
}

uint32_t hash_key(const ovdrv_table *t, const void *key)
{
    const unsigned char *p = static_cast<const unsigned char *>(key) + 4 * t->key_offset;
    uint32_t h = 0;
    for (uint32_t i = 0; i < t->key_length; i++) {
        uint32_t w;
        memcpy(&w, p + 4 * i, 4);
        h ^= w;
    }
    if (t->mixed) {
        h = (h ^ (h >> 16)) * 0x45d9f3bu;
        h = (h ^ (h >> 16)) * 0x45d9f3bu;
        h ^= h >> 16;
    }
    return h % t->bucket_count;
}

bool key_equal(const ovdrv_table *t, const uint32_t *entry, const void *key)
{
    size_t at = 4 * (size_t)t->key_offset;
    return memcmp(reinterpret_cast<const unsigned char *>(entry) + at,
                  static_cast<const unsigned char *>(key) + at, 4 * (size_t)t->key_length) == 0;
}

/* The link that points at the node holding key, or at the null that ends
 * the key's chain when there is none: put appends there, delete unlinks. */
tab_node **find_link(ovdrv_table *t, const void *key, uint32_t *bucket = nullptr)
{
    const uint32_t b = hash_key(t, key);
    if (bucket)
        *bucket = b;
    tab_node **link = &t->buckets[b];
    while (*link && !key_equal(t, (*link)->entry, key))
        link = &(*link)->next;
    return link;
}

/* A change of the whole table: every block changes with it. */
void changed(ovdrv_table *t)
{
    __atomic_store_n(&t->changes, t->changes + 1, __ATOMIC_RELAXED);
    t->whole_changed = t->changes;
}

/* A change of what one bucket holds. */
void changed_in(ovdrv_table *t, uint32_t bucket)
{
    __atomic_store_n(&t->changes, t->changes + 1, __ATOMIC_RELAXED);
    t->block_changes[bucket / OVDRV_TAB_BLOCK_BUCKETS] = t->changes;
}

uint32_t blocks_of(const ovdrv_table *t)
{
    return (t->bucket_count + OVDRV_TAB_BLOCK_BUCKETS - 1) / OVDRV_TAB_BLOCK_BUCKETS;
}

void note_low(ovdrv_table *t, const uint32_t *entry)
{
    if (t->low_word != kNoWord && entry[t->low_word] < t->low_value)
        t->low_value = entry[t->low_word];
}

void free_chains(ovdrv_table *t)
{
    if (t->entries > 0)
        changed(t);
    t->entries = 0;
    for (uint32_t b = 0; b < t->bucket_count; b++) {
        tab_node *n = t->buckets[b];
        while (n) {
            tab_node *next = n->next;
            ovdrv_free(n->entry, t->entry_bytes);
            ovdrv_free(n, sizeof *n);
            n = next;
        }
        t->buckets[b] = nullptr;
    }
}

bool key_fits(const ovdrv_table *t, uint32_t key_offset, uint32_t key_length)
{
    return key_length > 0 && key_offset < t->entry_words &&
           key_length <= t->entry_words - key_offset;
}

int find_by_name(const char *name)
{
    for (uint32_t i = 0; i < OVDRV_MAX_TABLES; i++)
        if (registry[i] && strncmp(registry[i]->name, name, OVDRV_TAB_NAME_LEN) == 0)
            return (int)i;
    return -1;
}

/* A zeroed entry of table t, or nullptr. */
uint32_t *new_entry(const ovdrv_table *t)
{
    uint32_t *e = static_cast<uint32_t *>(ovdrv_alloc(t->entry_bytes));
    if (e)
        memset(e, 0, t->entry_bytes);
    return e;
}

/* Puts a fresh entry of the engine's own making, freeing it when the put
 * fails, so that the caller has nothing to clean up. */
int put_or_free(uint32_t id, const ovdrv_table *t, uint32_t *entry)
{
    if (ovdrv_tab_put(id, entry) != 0) {
        ovdrv_free(entry, t->entry_bytes);
        return -1;
    }
    return 0;
}

} // namespace

/* --------------------------------------------------------------- engine -- */

int ovdrv_tab_create(const char *name, uint32_t bucket_count, uint32_t key_words,
                     uint32_t data_words)
{
    if (!name || strnlen(name, OVDRV_TAB_NAME_LEN) == OVDRV_TAB_NAME_LEN)
        return -1;
    int existing = find_by_name(name);
    if (existing >= 0)
        return existing;
    if (bucket_count == 0 || key_words == 0 || key_words > kMaxEntryWords ||
        data_words > kMaxEntryWords - key_words)
        return -1;

    uint32_t id = 0;
    while (id < OVDRV_MAX_TABLES && registry[id])
        id++;
    if (id == OVDRV_MAX_TABLES)
        return -1;

    ovdrv_table *t = static_cast<ovdrv_table *>(ovdrv_alloc(sizeof(ovdrv_table)));
    if (!t)
        return -1;
    size_t heads = (size_t)bucket_count * sizeof(tab_node *);
    t->buckets = static_cast<tab_node **>(ovdrv_alloc(heads));
    if (!t->buckets) {
        ovdrv_free(t, sizeof(ovdrv_table));
        return -1;
    }
    for (uint32_t b = 0; b < bucket_count; b++)
        t->buckets[b] = nullptr;
    const uint32_t blocks = (bucket_count + OVDRV_TAB_BLOCK_BUCKETS - 1) / OVDRV_TAB_BLOCK_BUCKETS;
    t->block_changes = static_cast<uint64_t *>(ovdrv_alloc((size_t)blocks * sizeof(uint64_t)));
    if (!t->block_changes) {
        ovdrv_free(t->buckets, heads);
        ovdrv_free(t, sizeof(ovdrv_table));
        return -1;
    }
    memset(t->name, 0, sizeof t->name);
    t->mixed = false;
    memcpy(t->name, name, strlen(name));
    t->bucket_count = bucket_count;
    t->key_words = key_words;
    t->key_offset = 0;
    t->key_length = key_words;
    t->data_words = data_words;
    t->entry_words = key_words + data_words;
    t->entry_bytes = 4 * t->entry_words;
    t->changes = (uint64_t)++tables_made << 32;
    t->whole_changed = t->changes;
    for (uint32_t b = 0; b < blocks; b++)
        t->block_changes[b] = t->changes;
    t->entries = 0;
    t->low_word = kNoWord;
    t->low_value = UINT32_MAX;
    registry[id] = t;
    return (int)id;
}

int ovdrv_tab_destroy(uint32_t id)
{
    ovdrv_table *t = table_of(id);
    if (!t)
        return -1;
    free_chains(t);
    ovdrv_free(t->block_changes, (size_t)blocks_of(t) * sizeof(uint64_t));
    ovdrv_free(t->buckets, (size_t)t->bucket_count * sizeof(tab_node *));
    registry[id] = nullptr;
    ovdrv_free(t, sizeof(ovdrv_table));
    return 0;
}

int ovdrv_tab_clear(uint32_t id)
{
    ovdrv_table *t = table_of(id);
    if (!t)
        return -1;
    free_chains(t);
    return 0;
}

int ovdrv_tab_put(uint32_t id, uint32_t *entry)
{
    ovdrv_table *t = table_of(id);
    if (!t || !entry)
        return -1;
    uint32_t bucket;
    tab_node **link = find_link(t, entry, &bucket);
    if (*link) {
        /* the same words again change nothing a reader could see */
        if (memcmp((*link)->entry, entry, t->entry_bytes) != 0)
            changed_in(t, bucket);
        ovdrv_free((*link)->entry, t->entry_bytes);
        (*link)->entry = entry;
        note_low(t, entry);
        return 0;
    }
    tab_node *n = static_cast<tab_node *>(ovdrv_alloc(sizeof(tab_node)));
    if (!n)
        return -1;
    n->entry = entry;
    n->next = nullptr;
    *link = n;
    t->entries++;
    changed_in(t, bucket);
    note_low(t, entry);
    return 0;
}

int ovdrv_tab_add(uint32_t id, ...)
{
    ovdrv_table *t = table_of(id);
    if (!t)
        return -1;
    uint32_t *e = new_entry(t);
    if (!e)
        return -1;
    va_list args;
    va_start(args, id);
    for (uint32_t i = 0; i < t->entry_words; i++)
        e[i] = va_arg(args, uint32_t);
    va_end(args);
    return put_or_free(id, t, e);
}

int ovdrv_tab_add_words(uint32_t id, const uint32_t *values, uint32_t count)
{
    ovdrv_table *t = table_of(id);
    if (!t || (!values && count > 0))
        return -1;
    uint32_t *e = new_entry(t);
    if (!e)
        return -1;
    if (count > t->entry_words)
        count = t->entry_words;
    if (count > 0)
        memcpy(e, values, 4 * (size_t)count);
    return put_or_free(id, t, e);
}

int ovdrv_tab_put_copy(uint32_t id, const void *entry)
{
    return ovdrv_put_fresh(id, entry, ovdrv_tab_entry_size(id)) == OVDRV_PUT_OK ? 0 : -1;
}

int ovdrv_put_fresh(uint32_t id, const void *entry, size_t size)
{
    ovdrv_table *t = table_of(id);
    if (!t || !entry || size != t->entry_bytes)
        return OVDRV_PUT_FAILED;
    uint32_t *e = static_cast<uint32_t *>(ovdrv_alloc(t->entry_bytes));
    if (!e)
        return OVDRV_PUT_NO_MEMORY;
    memcpy(e, entry, t->entry_bytes);
    return put_or_free(id, t, e) == 0 ? OVDRV_PUT_OK : OVDRV_PUT_FAILED;
}

int ovdrv_tab_update(uint32_t id, const void *entry)
{
    ovdrv_table *t = table_of(id);
    if (!t || !entry)
        return -1;
    uint32_t bucket;
    tab_node *n = *find_link(t, entry, &bucket);
    if (!n)
        return -1;
    /* as a put: the same words again change nothing a reader could see */
    if (memcmp(n->entry, entry, t->entry_bytes) != 0) {
        memcpy(n->entry, entry, t->entry_bytes);
        changed_in(t, bucket);
    }
    note_low(t, n->entry);
    return 0;
}

int ovdrv_tab_delete(uint32_t id, const void *key)
{
    ovdrv_table *t = table_of(id);
    if (!t || !key)
        return -1;
    uint32_t bucket;
    tab_node **link = find_link(t, key, &bucket);
    tab_node *n = *link;
    if (!n)
        return -1;
    *link = n->next;
    ovdrv_free(n->entry, t->entry_bytes);
    ovdrv_free(n, sizeof *n);
    t->entries--;
    changed_in(t, bucket);
    return 0;
}

void ovdrv_tab_prefetch(uint32_t id, const void *keys, uint32_t count, size_t stride)
{
    ovdrv_table *t = table_of(id);
    if (!t || !keys)
        return;
    const unsigned char *k = static_cast<const unsigned char *>(keys);
    const uint32_t kBatch = 128;
    uint32_t bucket[kBatch];
    for (uint32_t from = 0; from < count; from += kBatch) {
        const uint32_t n = count - from < kBatch ? count - from : kBatch;
        for (uint32_t i = 0; i < n; i++) {
            bucket[i] = hash_key(t, k + (size_t)(from + i) * stride);
            __builtin_prefetch(&t->buckets[bucket[i]]);
        }
        for (uint32_t i = 0; i < n; i++)
            if (const tab_node *node = t->buckets[bucket[i]])
                __builtin_prefetch(node);
        for (uint32_t i = 0; i < n; i++)
            if (const tab_node *node = t->buckets[bucket[i]])
                __builtin_prefetch(node->entry);
    }
}

int ovdrv_tab_search(uint32_t id, const void *key, void *out)
{
    ovdrv_table *t = table_of(id);
    if (!t || !key || !out)
        return -1;
    const tab_node *n = *find_link(t, key);
    if (!n)
        return -1;
    /* the stored entry is the table's own block, never the caller's key */
    memcpy(out, n->entry, t->entry_bytes);
    return 0;
}

void ovdrv_tab_iter_init(ovdrv_tab_cursor *cursor)
{
    cursor->bucket = 0;
    cursor->position = 0;
}

int ovdrv_tab_iterate(uint32_t id, ovdrv_tab_cursor *cursor, void *out, uint32_t max_count,
                      uint32_t *entry_count, uint32_t *word_count)
{
    return ovdrv_tab_iterate_span(id, cursor, out, max_count, UINT32_MAX, entry_count, word_count);
}

int ovdrv_tab_iterate_span(uint32_t id, ovdrv_tab_cursor *cursor, void *out, uint32_t max_count,
                           uint32_t max_buckets, uint32_t *entry_count, uint32_t *word_count)
{
    ovdrv_table *t = table_of(id);
    if (!t || !cursor || (!out && max_count > 0))
        return -1;
    if (cursor->bucket >= t->bucket_count)
        return -1;

    uint32_t bucket = cursor->bucket;
    uint32_t position = cursor->position;
    const tab_node *n = t->buckets[bucket];
    for (uint32_t i = 0; i < position && n; i++)
        n = n->next;

    unsigned char *to = static_cast<unsigned char *>(out);
    uint32_t copied = 0, left = 0;
    while (copied < max_count && bucket < t->bucket_count) {
        if (n) {
            memcpy(to + (size_t)copied * t->entry_bytes, n->entry, t->entry_bytes);
            copied++;
            position++;
            n = n->next;
            continue;
        }
        bucket++;
        position = 0;
        if (++left >= max_buckets)
            break;
        if (bucket < t->bucket_count)
            n = t->buckets[bucket];
    }
    cursor->bucket = bucket;
    cursor->position = position;
    if (entry_count)
        *entry_count = copied;
    if (word_count)
        *word_count = copied * t->entry_words;
    return 0;
}

int ovdrv_walk_piece(uint32_t id, ovdrv_tab_cursor *cursor, void *buffer, uint32_t capacity,
                     uint32_t *count)
{
    *count = 0;
    const uint32_t buckets = ovdrv_tab_bucket_count(id);
    const size_t size = ovdrv_tab_entry_size(id);
    if (buckets == 0 || capacity == 0)
        return -1;
    if (cursor->bucket >= buckets)
        return 0;
    uint32_t n = 0, words = 0;
    if (ovdrv_tab_iterate(id, cursor, buffer, capacity, &n, &words) != 0)
        return -1;
    *count = n;
    if (n < capacity || cursor->bucket >= buckets)
        return 0; /* the iteration ran to the table's end */

    const uint8_t *entries = static_cast<const uint8_t *>(buffer);
    uint32_t keep = n;
    while (keep > 0 && ovdrv_tab_bucket_of(id, entries + (keep - 1) * size) == cursor->bucket)
        keep--;
    if (keep > 0) {
        *count = keep;
        cursor->position = 0;
    }
    return 1;
}

int ovdrv_tab_set_key(uint32_t id, uint32_t key_offset, uint32_t key_length)
{
    ovdrv_table *t = table_of(id);
    if (!t || !key_fits(t, key_offset, key_length))
        return -1;
    if (t->key_offset != key_offset || t->key_length != key_length)
        changed(t);
    t->key_offset = key_offset;
    t->key_length = key_length;
    return 0;
}

int ovdrv_tab_rekey(uint32_t id, uint32_t key_offset, uint32_t key_length)
{
    ovdrv_table *t = table_of(id);
    if (!t || !key_fits(t, key_offset, key_length))
        return -1;
    if (t->key_offset == key_offset && t->key_length == key_length)
        return 0;
    /* no entry may stay in a bucket chosen by a key it is no longer looked
     * up by */
    free_chains(t);
    changed(t);
    t->key_offset = key_offset;
    t->key_length = key_length;
    return 0;
}

uint64_t ovdrv_tab_changes(uint32_t id)
{
    const ovdrv_table *t = table_of(id);
    return t ? __atomic_load_n(&t->changes, __ATOMIC_RELAXED) : 0;
}

uint32_t ovdrv_tab_block_count(uint32_t id)
{
    const ovdrv_table *t = table_of(id);
    return t ? blocks_of(t) : 0;
}

uint64_t ovdrv_tab_block_changes(uint32_t id, uint32_t block)
{
    const ovdrv_table *t = table_of(id);
    if (!t || block >= blocks_of(t))
        return 0;
    const uint64_t own = t->block_changes[block];
    return own > t->whole_changed ? own : t->whole_changed;
}

uint32_t ovdrv_tab_count(uint32_t id)
{
    const ovdrv_table *t = table_of(id);
    return t ? t->entries : 0;
}

int ovdrv_tab_keep_low(uint32_t id, uint32_t word)
{
    ovdrv_table *t = table_of(id);
    if (!t || word >= t->entry_words)
        return -1;
    t->low_word = word;
    t->low_value = 0; /* unknown until a walk has noted every entry */
    return 0;
}

uint32_t ovdrv_tab_low(uint32_t id)
{
    const ovdrv_table *t = table_of(id);
    return t && t->low_word != kNoWord ? t->low_value : 0;
}

void ovdrv_tab_low_restart(uint32_t id)
{
    ovdrv_table *t = table_of(id);
    if (t && t->low_word != kNoWord)
        t->low_value = UINT32_MAX;
}

void ovdrv_tab_low_note(uint32_t id, uint32_t value)
{
    ovdrv_table *t = table_of(id);
    if (t && t->low_word != kNoWord && value < t->low_value)
        t->low_value = value;
}

uint32_t ovdrv_tab_bucket_count(uint32_t id)
{
    const ovdrv_table *t = table_of(id);
    return t ? t->bucket_count : 0;
}

uint32_t ovdrv_tab_entry_size(uint32_t id)
{
    const ovdrv_table *t = table_of(id);
    return t ? t->entry_bytes : 0;
}

uint32_t ovdrv_tab_key_offset(uint32_t id)
{
    const ovdrv_table *t = table_of(id);
    return t ? t->key_offset : 0;
}

uint32_t ovdrv_tab_key_length(uint32_t id)
{
    const ovdrv_table *t = table_of(id);
    return t ? t->key_length : 0;
}

uint32_t ovdrv_tab_bucket_of(uint32_t id, const void *key)
{
    const ovdrv_table *t = table_of(id);
    return t && key ? hash_key(t, key) : 0;
}

/* ------------------------------------------------------------ catalogue -- */

int ovdrv_tab_init()
{
    if (catalogue_ready)
        return -1;
    for (const auto &order : lock_orders)
        if (kn_lock_order(order[0], order[1]) != 0)
            return -1;

    uint32_t made = 0;
    for (; made < OVDRV_CATALOGUE_TABLES; made++) {
        const catalogue_item &c = catalogue[made];
        /* ids are the catalogue's positions: a slot already taken, or a
         * table of the same name elsewhere, would shift them */
        if (registry[made])
            break;
        int id = ovdrv_tab_create(c.name, c.buckets, c.key_words, c.data_words);
        if (id != (int)made)
            break;
        registry[made]->mixed = c.mixed;
        kn_lock_init(&catalogue_locks[made], c.name);
    }
    if (made < OVDRV_CATALOGUE_TABLES) {
        while (made-- > 0) {
            ovdrv_tab_destroy(made);
            kn_lock_free(&catalogue_locks[made]);
        }
        return -1;
    }
    catalogue_ready = true;
    return 0;
}

int ovdrv_tab_fini()
{
    if (!catalogue_ready)
        return -1;
    for (uint32_t id = 0; id < OVDRV_CATALOGUE_TABLES; id++) {
        kn_lock_acquire(&catalogue_locks[id]);
        ovdrv_tab_destroy(id);
        kn_lock_release(&catalogue_locks[id]);
        kn_lock_free(&catalogue_locks[id]);
    }
    catalogue_ready = false;
    return 0;
}

kn_spin_lock *ovdrv_tab_lock(uint32_t id)
{
    return id < OVDRV_CATALOGUE_TABLES ? &catalogue_locks[id] : nullptr;
}

int ovdrv_iface_of(uint32_t binding, ovdrv_iftab_entry *iface)
{
    memset(iface, 0, sizeof *iface);
    iface->binding = binding;
    kn_spin_lock *lock = ovdrv_tab_lock(OVDRV_TAB_IFTAB);
    if (!lock)
        return -1;
    kn_lock_guard guard(lock);
    return ovdrv_tab_search(OVDRV_TAB_IFTAB, iface, iface);
}
