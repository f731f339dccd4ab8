/*
 * tables_test.cc - tests of the table engine and of the table catalogue.
 *
 * Engine cases use tables of their own, made by the fixture and destroyed in
 * its teardown, which also checks that no block of memory was left behind.
 * Catalogue cases need the registry's first 17 slots free.
 */
#include "driver/tables.h"

#include "driver/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace
{

// Exercises a registry of hash tables whose entries are runs of 32-bit words, then the catalogue
// of driver tables built on that registry. Engine tests create tables through the fixture, act on
// them through the driver's calls, and read the result back as vectors of words in iteration
// order, so order is checked along with content. The allocator's live-block count and its forced
// failures are global state: the fixture takes a baseline before a test and compares it
// afterwards. Catalogue tests add an init and fini pair around each test, inside that same
// baseline. Two tests without a fixture drive init themselves and must restore the registry by
// hand.
typedef std::vector<uint32_t> words;

// Base fixture for the engine suites, which are typedefs of it. It holds the block count from
// before the test and the ids it must destroy, so a test may return early from a failed ASSERT and
// still leave the registry as it found it.
class TabTest : public ::testing::Test
{
  protected:
    void SetUp() override { live_ = kn_alloc_live_blocks(); }

    void TearDown() override
    {
        // Forced failures are switched off first, because a test that stopped early may have left
        // them on and they would carry over into the next test.
        kn_alloc_fail_after(-1);
        kn_alloc_fail_all(false);
        for (uint32_t id : made_)
            ovdrv_tab_destroy(id);
        // This comparison has to follow the destroy loop, since live tables own blocks of their
        // own. A table created directly and not entered in made_ would show up here as a leak.
        EXPECT_EQ(kn_alloc_live_blocks(), live_) << "blocks leaked";
    }

    // Creates a table and registers it for teardown. A failure is recorded but does not stop the
    // test: the caller then gets (uint32_t)-1, an id outside the registry, which the engine
    // refuses. Reusing a live name returns that existing table with its old shape, so a loop that
    // makes the same name again has to destroy it first.
    uint32_t Make(const char *name, uint32_t buckets, uint32_t key_words, uint32_t data_words)
    {
        int id = ovdrv_tab_create(name, buckets, key_words, data_words);
        EXPECT_GE(id, 0) << name;
        if (id >= 0)
            made_.insert((uint32_t)id);
        return (uint32_t)id;
    }

    // Destroys a table in mid-test and forgets its id. Without the erase, teardown would destroy
    // that slot a second time, and by then the slot may belong to another table.
    void Destroy(uint32_t id)
    {
        EXPECT_EQ(ovdrv_tab_destroy(id), 0);
        made_.erase(id);
    }

    /* Every entry, in iteration order, read in pieces of `piece` entries. */
    static std::vector<words> Snapshot(uint32_t id, uint32_t piece = 7)
    {
        // The engine reports the entry size in bytes; dividing by 4 gives words. An entry of one
        // key word and one data word is 8 bytes, so n is 2 and a piece of 7 needs a buffer of 14
        // words.
        uint32_t n = ovdrv_tab_entry_size(id) / 4;
        std::vector<words> all;
        words buffer((size_t)piece * n);
        ovdrv_tab_cursor cursor;
        ovdrv_tab_iter_init(&cursor);
        uint32_t count = 0, word_count = 0;
        // The loop ends on the -1 returned once the cursor is past the last bucket, not on a count
        // of 0, because an empty table first gives a successful call with no entries. A piece of 0
        // would never end, as such a call succeeds and leaves the cursor where it is.
        while (ovdrv_tab_iterate(id, &cursor, buffer.data(), piece, &count, &word_count) == 0) {
            EXPECT_LE(count, piece);
            EXPECT_EQ(word_count, count * n);
            for (uint32_t i = 0; i < count; i++)
                all.emplace_back(buffer.begin() + i * n, buffer.begin() + (i + 1) * n);
        }
        return all;
    }

    // Allocator blocks alive before the test made anything; teardown expects the same number
    // again.
    size_t live_ = 0;
    // Ids still owned by the test. Being a set, it tolerates an id entered twice, so each table is
    // destroyed once.
    std::set<uint32_t> made_;
};

/* ------------------------------------------------------- put and order -- */

typedef TabTest TabPut;

TEST_F(TabPut, ReplacedEntryKeepsItsPlaceInTheChain)
{
    // One bucket puts all keys on a single chain, which makes the position of the replaced entry
    // visible in the snapshot.
    uint32_t id = Make("chain", 1, 1, 1);
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 10u), 0);
    ASSERT_EQ(ovdrv_tab_add(id, 2u, 20u), 0);
    ASSERT_EQ(ovdrv_tab_add(id, 3u, 30u), 0);
    size_t blocks = kn_alloc_live_blocks();

    ASSERT_EQ(ovdrv_tab_add(id, 2u, 99u), 0);

    EXPECT_EQ(Snapshot(id), (std::vector<words>{{1, 10}, {2, 99}, {3, 30}}));
    EXPECT_EQ(kn_alloc_live_blocks(), blocks) << "the old entry must be freed, no node added";
}

// A put hands over a block the caller allocated, so replacing a key needs neither a new entry nor
// a new node. The entry is therefore allocated before failures are switched on, and after the
// successful put it belongs to the table, which is why the test does not free it.
TEST_F(TabPut, ReplacingAnEntryAllocatesNothing)
{
    uint32_t id = Make("replace", 5, 1, 1);
    ASSERT_EQ(ovdrv_tab_add(id, 4u, 1u), 0);
    uint32_t *e = static_cast<uint32_t *>(ovdrv_alloc(8));
    ASSERT_NE(e, nullptr);
    e[0] = 4;
    e[1] = 2;

    kn_alloc_fail_all(true);
    int r = ovdrv_tab_put(id, e);
    // Failures go off before the result is examined, so that the ASSERT cannot leave the test with
    // them still on.
    kn_alloc_fail_all(false);

    ASSERT_EQ(r, 0);
    EXPECT_EQ(Snapshot(id), (std::vector<words>{{4, 2}}));
}

/* An update rewrites the stored entry in place: nothing is allocated even
 * when every allocation fails, the chain keeps its order, the change count
 * and the low bound follow as for a put, and a key the table does not hold
 * is refused and left out. */
TEST_F(TabPut, UpdateRewritesInPlaceAndNeverAdds)
{
    uint32_t id = Make("update", 1, 1, 1);
    ASSERT_EQ(ovdrv_tab_keep_low(id, 1), 0);
    // The low bound reads 0 until it is restarted. Restarting it while the table is empty lets the
    // three puts bring it to 10, so the later update to 5 has a real bound to lower.
    ovdrv_tab_low_restart(id);
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 10u), 0);
    ASSERT_EQ(ovdrv_tab_add(id, 2u, 20u), 0);
    ASSERT_EQ(ovdrv_tab_add(id, 3u, 30u), 0);
    const size_t blocks = kn_alloc_live_blocks();

    uint64_t before = ovdrv_tab_changes(id);
    const uint32_t same[2] = {2, 20};
    // Writing the words already stored succeeds but is no change. The count must stay put, since
    // equal counts are read as equal contents.
    EXPECT_EQ(ovdrv_tab_update(id, same), 0);
    EXPECT_EQ(ovdrv_tab_changes(id), before) << "the same words again";

    const uint32_t renewed[2] = {2, 5};
    kn_alloc_fail_all(true);
    int r = ovdrv_tab_update(id, renewed);
    kn_alloc_fail_all(false);
    EXPECT_EQ(r, 0);
    EXPECT_NE(ovdrv_tab_changes(id), before);
    EXPECT_EQ(ovdrv_tab_low(id), 5u);

    before = ovdrv_tab_changes(id);
    const uint32_t absent[2] = {4, 40};
    EXPECT_EQ(ovdrv_tab_update(id, absent), -1);
    EXPECT_EQ(ovdrv_tab_changes(id), before);
    EXPECT_EQ(ovdrv_tab_update(99, renewed), -1) << "no such table";
    EXPECT_EQ(ovdrv_tab_update(id, nullptr), -1);

    EXPECT_EQ(Snapshot(id), (std::vector<words>{{1, 10}, {2, 5}, {3, 30}}));
    EXPECT_EQ(kn_alloc_live_blocks(), blocks);
}

// Iteration order is bucket number first, then put order within the chain, with no sorting: key 4
// comes before key 0 because it was put first. With no data words the entry is all key.
TEST_F(TabPut, EntriesComeOutBucketByBucketEachChainInPutOrder)
{
    uint32_t id = Make("order", 4, 1, 0);
    for (uint32_t k : {5u, 1u, 4u, 0u, 9u, 2u})
        ASSERT_EQ(ovdrv_tab_add(id, k), 0);

    /* buckets: 0 holds 4, 0; 1 holds 5, 1, 9; 2 holds 2 */
    EXPECT_EQ(Snapshot(id), (std::vector<words>{{4}, {0}, {5}, {1}, {9}, {2}}));
}

// Covers the three ways to add an entry without allocating it oneself. A word list shorter than
// the entry is filled up with zeros, so {2, 7} is stored as {2, 7, 0, 0}; a longer one is cut at
// the entry size, so the last two words of the six are dropped.
TEST_F(TabPut, HelpersBuildTheEntryWordByWord)
{
    uint32_t id = Make("helpers", 3, 1, 3);
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 0x80000000u, 3u, 0xffffffffu), 0);
    const uint32_t two[] = {2, 7};
    ASSERT_EQ(ovdrv_tab_add_words(id, two, 2), 0);
    const uint32_t many[] = {3, 4, 5, 6, 0xdead, 0xbeef};
    ASSERT_EQ(ovdrv_tab_add_words(id, many, 6), 0);
    uint32_t copy[4] = {6, 9, 8, 7};
    ASSERT_EQ(ovdrv_tab_put_copy(id, copy), 0);
    copy[1] = 0; /* the table must hold its own copy */

    /* buckets: 0 holds 3, 6; 1 holds 1; 2 holds 2 */
    std::vector<words> want = {
        {3, 4, 5, 6}, {6, 9, 8, 7}, {1, 0x80000000u, 3, 0xffffffffu}, {2, 7, 0, 0}};
    EXPECT_EQ(Snapshot(id), want);
}

// Pins the hash exactly, because bucket numbers decide iteration order. For the wide table the
// three key words XOR to 0xb9f94686, which is 3120121478, so the bucket is 478; changing the data
// words from 1, 2 to 9, 9 leaves it there.
TEST_F(TabPut, BucketIsTheXorOfTheKeyWordsModuloTheBucketCount)
{
    uint32_t wide = Make("wide", 1000, 3, 2);
    uint32_t one = Make("one", 98304, 1, 1);
    struct {
        uint32_t id;
        words key; /* whole entry */
        uint32_t bucket;
    } cases[] = {
        {one, {77777, 5}, 77777},
        {one, {98304 + 3, 0}, 3},
        {one, {0xfffffff0u, 0}, 0xfffffff0u % 98304}, /* unsigned, never negative */
        {wide,
         {0x12345678u, 0x0000ffffu, 0xabcdef01u, 1, 2},
         (0x12345678u ^ 0x0000ffffu ^ 0xabcdef01u) % 1000},
        {wide,
         {0x12345678u, 0x0000ffffu, 0xabcdef01u, 9, 9},
         (0x12345678u ^ 0x0000ffffu ^ 0xabcdef01u) % 1000}, /* data words not hashed */
        {wide, {0x80000000u, 0, 1, 0, 0}, 0x80000001u % 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key[0]);
        EXPECT_EQ(ovdrv_tab_bucket_of(c.id, c.key.data()), c.bucket);
    }

    // The hash follows the current key range, not the one given at creation. With words 2 and 3 as
    // the key, 0x1234 ^ 0x00ff is 4811, giving bucket 811; words 0, 1 and 4 have no part in it.
    ASSERT_EQ(ovdrv_tab_set_key(wide, 2, 2), 0);
    const uint32_t e[5] = {0xffff, 0xeeee, 0x1234, 0x00ff, 0xaaaa};
    EXPECT_EQ(ovdrv_tab_bucket_of(wide, e), (0x1234u ^ 0x00ffu) % 1000);
}

/* With one bucket both entries share a chain, so only the comparison can
 * tell them apart. */
TEST_F(TabPut, MacEntriesDifferingOnlyInThePadAreDifferentKeys)
{
    for (uint32_t buckets : {1u, 10u}) {
        SCOPED_TRACE(buckets);
        uint32_t id = Make("macs", buckets, 2, 0);
        ovdrv_mac_entry a = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0};
        ovdrv_mac_entry b = a;
        b.pad = 1;
        ASSERT_EQ(ovdrv_tab_put_copy(id, &a), 0);
        ASSERT_EQ(ovdrv_tab_put_copy(id, &b), 0);
        EXPECT_EQ(Snapshot(id).size(), 2u);

        ASSERT_EQ(ovdrv_tab_delete(id, &b), 0);
        ovdrv_mac_entry out;
        // Filling the output with a pattern first means that a search which reports success
        // without copying the entry cannot pass the comparison below.
        memset(&out, 0xee, sizeof out);
        ASSERT_EQ(ovdrv_tab_search(id, &a, &out), 0);
        EXPECT_EQ(memcmp(&out, &a, sizeof a), 0);
        EXPECT_EQ(ovdrv_tab_search(id, &b, &out), -1);
        // The next round uses the same name. If this table were still there, Make would return it
        // with its old bucket count and the ten-bucket case would not be tested.
        Destroy(id);
    }
}

/* ------------------------------------------------- search and delete -- */

typedef TabTest TabLookup;

// Key and output may be the same buffer, so the engine must finish comparing before it copies. The
// buffer has to hold a full entry, here 5 words, although the search reads just the first 2.
TEST_F(TabLookup, SearchIntoTheKeyBufferOverwritesItWithTheWholeEntry)
{
    uint32_t id = Make("search", 16, 2, 3);
    ASSERT_EQ(ovdrv_tab_add(id, 7u, 8u, 100u, 200u, 300u), 0);
    /* only the key words of the buffer matter */
    uint32_t buffer[5] = {7, 8, 0xaaaa, 0xbbbb, 0xcccc};

    ASSERT_EQ(ovdrv_tab_search(id, buffer, buffer), 0);

    EXPECT_EQ(words(buffer, buffer + 5), (words{7, 8, 100, 200, 300}));
}

// The keys are near misses: {1, 1} agrees with one stored entry in its first word and with the
// other in its second, and {3, 0} has the same XOR as both. A comparison that stopped early, or
// trusted the hash, would find one of them. A miss must write nothing, even when the key buffer is
// also the output.
TEST_F(TabLookup, MissedSearchLeavesTheBufferUntouched)
{
    uint32_t id = Make("miss", 1, 2, 1);
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 2u, 3u), 0);
    ASSERT_EQ(ovdrv_tab_add(id, 2u, 1u, 3u), 0); /* same xor, same chain */
    const words keys[] = {{1, 1, 5}, {2, 2, 5}, {3, 0, 5}};
    for (const words &key : keys) {
        words buffer = key;
        EXPECT_EQ(ovdrv_tab_search(id, buffer.data(), buffer.data()), -1);
        EXPECT_EQ(buffer, key);
        uint32_t out[3] = {9, 9, 9};
        EXPECT_EQ(ovdrv_tab_search(id, key.data(), out), -1);
        EXPECT_EQ(words(out, out + 3), (words{9, 9, 9}));
    }
}

// Removes the first, a middle and the last node of a four-entry chain, each from a fresh table.
// The tail case matters most for the put that follows: new entries go to the end of the chain, so
// the end must have moved back to key 3 when key 4 was unlinked.
TEST_F(TabLookup, DeleteUnlinksAnyNodeAndKeepsTheRestOfTheChain)
{
    struct {
        uint32_t key;
        std::vector<words> left;
    } cases[] = {
        {1, {{2}, {3}, {4}}}, /* head */
        {3, {{1}, {2}, {4}}}, /* middle */
        {4, {{1}, {2}, {3}}}, /* tail */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        uint32_t id = Make("delete", 1, 1, 0);
        for (uint32_t k = 1; k <= 4; k++)
            ASSERT_EQ(ovdrv_tab_add(id, k), 0);
        size_t blocks = kn_alloc_live_blocks();

        ASSERT_EQ(ovdrv_tab_delete(id, &c.key), 0);

        EXPECT_EQ(Snapshot(id), c.left);
        EXPECT_EQ(kn_alloc_live_blocks(), blocks - 2) << "node and entry freed";
        // A second deletion of the same key finds nothing and returns -1, which shows that the
        // node is really off the chain.
        EXPECT_EQ(ovdrv_tab_delete(id, &c.key), -1);
        uint32_t fifth = 5;
        ASSERT_EQ(ovdrv_tab_add(id, fifth), 0) << "the tail link must be valid after unlinking";
        EXPECT_EQ(Snapshot(id).back(), words{5});
        Destroy(id);
    }
}

TEST_F(TabLookup, ClearFreesEveryEntryAndLeavesTheTableUsable)
{
    uint32_t id = Make("clear", 3, 1, 1);
    // Baseline of the table itself, without entries. Clear must come back to this number: it frees
    // the nodes and entries but keeps the table's own blocks, so the table can take puts at once.
    size_t empty = kn_alloc_live_blocks();
    for (uint32_t k = 0; k < 50; k++)
        ASSERT_EQ(ovdrv_tab_add(id, k, k), 0);

    ASSERT_EQ(ovdrv_tab_clear(id), 0);

    EXPECT_EQ(kn_alloc_live_blocks(), empty);
    EXPECT_TRUE(Snapshot(id).empty());
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 1u), 0);
    EXPECT_EQ(Snapshot(id), (std::vector<words>{{1, 1}}));
}

/* --------------------------------------------- changes and the low bound -- */

typedef TabTest TabChanges;

/* What the state file and the tick rely on: equal counts, equal contents. */
TEST_F(TabChanges, EveryChangeOfTheContentsMovesTheCountOnAndNothingElseDoes)
{
    // The steps run in order on one table and build on each other. Keys 1 and 6 share bucket 1 of
    // 5, so the deletion works on a chain of two; the rekey empties the table, which is what makes
    // the next clear a clear of nothing.
    uint32_t id = Make("changes", 5, 1, 1);
    const struct {
        const char *what;
        bool changes;
        int (*act)(uint32_t id);
    } steps[] = {
        {"a new entry", true, [](uint32_t t) { return ovdrv_tab_add(t, 1u, 10u); }},
        {"another", true, [](uint32_t t) { return ovdrv_tab_add(t, 6u, 60u); }},
        {"the same words again", false, [](uint32_t t) { return ovdrv_tab_add(t, 1u, 10u); }},
        {"new words for a key", true, [](uint32_t t) { return ovdrv_tab_add(t, 1u, 11u); }},
        {"a search", false,
         [](uint32_t t) {
             uint32_t e[2] = {6, 0};
             return ovdrv_tab_search(t, e, e);
         }},
        {"a deletion", true,
         [](uint32_t t) {
             uint32_t k = 6;
             return ovdrv_tab_delete(t, &k);
         }},
        {"a missed deletion", false,
         [](uint32_t t) {
             uint32_t k = 6;
             // Each step has to return 0 for the loop's ASSERT, so the -1 expected of a missed
             // deletion is turned into success, and an unexpected hit into failure.
             return ovdrv_tab_delete(t, &k) == -1 ? 0 : -1;
         }},
        {"another key", true, [](uint32_t t) { return ovdrv_tab_set_key(t, 1, 1); }},
        {"the same key", false, [](uint32_t t) { return ovdrv_tab_rekey(t, 1, 1); }},
        {"a rekey", true, [](uint32_t t) { return ovdrv_tab_rekey(t, 0, 1); }},
        {"a clear of an empty table", false, [](uint32_t t) { return ovdrv_tab_clear(t); }},
        {"a put after it", true, [](uint32_t t) { return ovdrv_tab_add(t, 2u, 20u); }},
        {"a clear", true, [](uint32_t t) { return ovdrv_tab_clear(t); }},
    };
    for (const auto &step : steps) {
        const uint64_t before = ovdrv_tab_changes(id);
        ASSERT_EQ(step.act(id), 0) << step.what;
        EXPECT_EQ(ovdrv_tab_changes(id) != before, step.changes) << step.what;
    }
    EXPECT_EQ(ovdrv_tab_count(id), 0u);
    /* a table made again does not start where the one before stood */
    const uint64_t last = ovdrv_tab_changes(id);
    Destroy(id);
    id = Make("changes", 5, 1, 1);
    // The new table has the same name and shape and is empty too. If its count could equal the old
    // one, a reader that remembered the number would take the new table for the old one,
    // unchanged.
    EXPECT_NE(ovdrv_tab_changes(id), last);
}

/* What the state file takes again of a table that changed: the blocks of
 * buckets whose count moved, and no others. */
TEST_F(TabChanges, EachBlockOfBucketsCountsTheChangesOfItsOwnBuckets)
{
    /* 200 buckets: three blocks of 64 and a last one of 8; key % 200 */
    uint32_t id = Make("blocks", 200, 1, 1);
    ASSERT_EQ(ovdrv_tab_block_count(id), 4u);
    EXPECT_EQ(ovdrv_tab_block_changes(id, 4), 0u) << "no such block";
    const uint32_t all = 0xF;
    const struct {
        const char *what;
        uint32_t blocks; /* the blocks whose count moves, a bit each */
        int (*act)(uint32_t id);
    } steps[] = {
        {"a new entry in block 0", 1, [](uint32_t t) { return ovdrv_tab_add(t, 5u, 50u); }},
        {"one in block 1", 2, [](uint32_t t) { return ovdrv_tab_add(t, 70u, 700u); }},
        {"one in the short last block", 8,
         [](uint32_t t) { return ovdrv_tab_add(t, 199u, 1990u); }},
        {"a chained one in block 0 (bucket 5)", 1,
         [](uint32_t t) { return ovdrv_tab_add(t, 205u, 2050u); }},
        {"the same words again", 0, [](uint32_t t) { return ovdrv_tab_add(t, 70u, 700u); }},
        {"new words in block 1", 2, [](uint32_t t) { return ovdrv_tab_add(t, 70u, 701u); }},
        {"an update in block 0", 1,
         [](uint32_t t) {
             uint32_t e[2] = {205, 2051};
             return ovdrv_tab_update(t, e);
         }},
        {"the same update again", 0,
         [](uint32_t t) {
             uint32_t e[2] = {205, 2051};
             return ovdrv_tab_update(t, e);
         }},
        {"a search", 0,
         [](uint32_t t) {
             uint32_t e[2] = {199, 0};
             return ovdrv_tab_search(t, e, e);
         }},
        {"a deletion in block 3", 8,
         [](uint32_t t) {
             uint32_t k = 199;
             return ovdrv_tab_delete(t, &k);
         }},
        {"a missed deletion", 0,
         [](uint32_t t) {
             uint32_t k = 130;
             return ovdrv_tab_delete(t, &k) == -1 ? 0 : -1;
         }},
        {"another key", all, [](uint32_t t) { return ovdrv_tab_set_key(t, 1, 1); }},
        {"a put after it in block 2 (by its word 1)", 4,
         [](uint32_t t) { return ovdrv_tab_add(t, 1u, 150u); }},
        {"a rekey", all, [](uint32_t t) { return ovdrv_tab_rekey(t, 0, 1); }},
        {"a put in block 1", 2, [](uint32_t t) { return ovdrv_tab_add(t, 64u, 1u); }},
        {"a clear", all, [](uint32_t t) { return ovdrv_tab_clear(t); }},
    };
    for (const auto &step : steps) {
        uint64_t before[4];
        // The counts of all blocks are taken before the step, so the check covers the blocks that
        // must stand still as well as those that must move.
        for (uint32_t b = 0; b < 4; b++)
            before[b] = ovdrv_tab_block_changes(id, b);
        const uint64_t table = ovdrv_tab_changes(id);
        ASSERT_EQ(step.act(id), 0) << step.what;
        for (uint32_t b = 0; b < 4; b++) {
            const bool moved = ovdrv_tab_block_changes(id, b) != before[b];
            EXPECT_EQ(moved, (step.blocks >> b & 1) != 0) << step.what << ", block " << b;
        }
        // The table's own count must agree with its blocks: it moves exactly when the step is
        // expected to move at least one of them.
        EXPECT_EQ(ovdrv_tab_changes(id) != table, step.blocks != 0) << step.what;
    }
    /* a table made again shares no count with the one before */
    const uint64_t last = ovdrv_tab_block_changes(id, 0);
    Destroy(id);
    id = Make("blocks", 200, 1, 1);
    EXPECT_NE(ovdrv_tab_block_changes(id, 0), last);
}

// The bound is a lower limit kept by one chosen word of the entry, not a stored minimum that the
// table works out when asked. A put can lower it; raising it again takes a restart followed by a
// walk that notes the values it sees.
TEST_F(TabChanges, LowBoundFollowsEveryPutAndIsRemadeByAWalk)
{
    uint32_t id = Make("low", 5, 1, 1);
    EXPECT_EQ(ovdrv_tab_low(id), 0u) << "a table that keeps none";
    ASSERT_EQ(ovdrv_tab_keep_low(id, 1), 0);
    EXPECT_EQ(ovdrv_tab_low(id), 0u) << "unknown before a walk";
    ovdrv_tab_low_restart(id);
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 50u), 0);
    ASSERT_EQ(ovdrv_tab_add(id, 2u, 30u), 0);
    EXPECT_EQ(ovdrv_tab_low(id), 30u);
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 20u), 0); /* renewed to an earlier value */
    EXPECT_EQ(ovdrv_tab_low(id), 20u);
    // After the restart the caller supplies the values. The bound becomes the noted 30 although
    // entry 1 holds 20, which shows that the engine does not look through the entries itself, so a
    // walk that skips an entry leaves the bound too high.
    ovdrv_tab_low_restart(id);
    ovdrv_tab_low_note(id, 30u);
    EXPECT_EQ(ovdrv_tab_low(id), 30u);
    // An entry of 2 words has words 0 and 1, so word 2 is the first index refused.
    EXPECT_EQ(ovdrv_tab_keep_low(id, 2), -1) << "beyond the entry";
    EXPECT_EQ(ovdrv_tab_count(id), 2u);
}

/* --------------------------------------------------------- iteration -- */

typedef TabTest TabIterate;

// An empty table is not an error: the first call walks all the buckets and succeeds with a count
// of 0, and just the next one reports the end. The counters start at 99 to show that they are
// written, the output at known words to show that it is not.
TEST_F(TabIterate, EmptyTableGivesNoEntriesThenTheEnd)
{
    uint32_t id = Make("empty", 10, 1, 0);
    uint32_t out[4] = {0xa, 0xb, 0xc, 0xd};
    uint32_t count = 99, word_count = 99;
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);

    ASSERT_EQ(ovdrv_tab_iterate(id, &cursor, out, 4, &count, &word_count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(word_count, 0u);
    EXPECT_EQ(words(out, out + 4), (words{0xa, 0xb, 0xc, 0xd}));
    EXPECT_EQ(ovdrv_tab_iterate(id, &cursor, out, 4, &count, &word_count), -1);
}

// Valid buckets run from 0 to 9. The refusal at 10 is what ends a caller's loop, because a
// finished walk leaves the cursor at the bucket count.
TEST_F(TabIterate, CursorAtOrBeyondTheLastBucketIsRefused)
{
    uint32_t id = Make("beyond", 10, 1, 0);
    ASSERT_EQ(ovdrv_tab_add(id, 9u), 0);
    uint32_t out[2];
    uint32_t count, word_count;
    for (uint32_t bucket : {10u, 11u, 0xffffffffu}) {
        ovdrv_tab_cursor cursor = {bucket, 0};
        EXPECT_EQ(ovdrv_tab_iterate(id, &cursor, out, 2, &count, &word_count), -1) << bucket;
    }
    ovdrv_tab_cursor last = {9, 0};
    ASSERT_EQ(ovdrv_tab_iterate(id, &last, out, 2, &count, &word_count), 0);
    EXPECT_EQ(count, 1u);
}

// A cursor can point past the end of a chain, for instance when entries were deleted between two
// calls. Here bucket 1 holds two entries and the position is 7, so the walk goes on at the start
// of bucket 2 and finds key 2. With room left in the buffer it runs on to bucket 4, the end.
TEST_F(TabIterate, PositionPastTheChainEndMovesOnToTheNextBucket)
{
    uint32_t id = Make("past", 4, 1, 0);
    for (uint32_t k : {1u, 5u, 2u})
        ASSERT_EQ(ovdrv_tab_add(id, k), 0);
    uint32_t out[4];
    uint32_t count = 0, word_count = 0;
    ovdrv_tab_cursor cursor = {1, 7};

    ASSERT_EQ(ovdrv_tab_iterate(id, &cursor, out, 4, &count, &word_count), 0);

    ASSERT_EQ(count, 1u);
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(cursor.bucket, 4u);
}

// With no room for entries the call succeeds, sets both counters to 0 and must not skip anything,
// so the cursor stays. No output buffer is needed in that case.
TEST_F(TabIterate, ZeroCountCopiesNothingAndKeepsTheCursor)
{
    uint32_t id = Make("zero", 4, 1, 0);
    ASSERT_EQ(ovdrv_tab_add(id, 2u), 0);
    ovdrv_tab_cursor cursor = {1, 0};
    uint32_t count = 9, word_count = 9;

    ASSERT_EQ(ovdrv_tab_iterate(id, &cursor, nullptr, 0, &count, &word_count), 0);

    EXPECT_EQ(count, 0u);
    EXPECT_EQ(word_count, 0u);
    EXPECT_EQ(cursor.bucket, 1u);
    EXPECT_EQ(cursor.position, 0u);
}

/* Long chains (7 buckets), full chains ending exactly at a piece's end, and
 * pieces both smaller and larger than the table. */
TEST_F(TabIterate, PiecesReturnEveryEntryOnceInOrder)
{
    // The 500 keys spread over 7 buckets as chains of 72 entries in buckets 0, 3 and 6 and 71 in
    // the others. A piece of 72 therefore ends exactly with the chain of bucket 0, and a piece of
    // 71 stops one entry short of it.
    uint32_t id = Make("pieces", 7, 1, 1);
    const uint32_t total = 500;
    for (uint32_t k = 0; k < total; k++)
        ASSERT_EQ(ovdrv_tab_add(id, k * 3, ~k), 0);
    std::vector<words> whole = Snapshot(id, total);
    ASSERT_EQ(whole.size(), total);
    // The whole walk serves as the reference below, so it is first shown to hold 500 distinct
    // keys; a repeated entry hiding a lost one would not be noticed by the size alone.
    std::set<uint32_t> keys;
    for (const words &e : whole)
        keys.insert(e[0]);
    ASSERT_EQ(keys.size(), total);

    for (uint32_t piece : {1u, 2u, 3u, 71u, 72u, 499u, 1000u}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(Snapshot(id, piece), whole);
    }
}

// Keys 0, 3, 6 and 9 make up the whole chain of bucket 0, so the first call of 4 ends just where
// the chain does. The second must start with bucket 1, neither repeating key 9 nor skipping key 1;
// ten distinct keys in the set prove both.
TEST_F(TabIterate, SecondCallReturnsExactlyTheRest)
{
    uint32_t id = Make("rest", 3, 1, 0);
    for (uint32_t k = 0; k < 10; k++)
        ASSERT_EQ(ovdrv_tab_add(id, k), 0);
    uint32_t first[4], rest[10];
    uint32_t count = 0, word_count = 0;
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);

    ASSERT_EQ(ovdrv_tab_iterate(id, &cursor, first, 4, &count, &word_count), 0);
    ASSERT_EQ(count, 4u);
    ASSERT_EQ(ovdrv_tab_iterate(id, &cursor, rest, 10, &count, &word_count), 0);
    ASSERT_EQ(count, 6u);

    std::set<uint32_t> seen(first, first + 4);
    seen.insert(rest, rest + 6);
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(cursor.bucket, 3u);
}

/* A span stops at the start of a bucket once it has left its bound of
 * buckets behind, empty ones too, and spans taken one after the other still
 * give every entry once and in order. */
TEST_F(TabIterate, SpansStopAtABucketBoundAndTogetherGiveEveryEntryOnce)
{
    uint32_t id = Make("spans", 10, 1, 0);
    for (uint32_t k : {1u, 11u, 21u, 4u, 9u, 19u})
        ASSERT_EQ(ovdrv_tab_add(id, k), 0);
    std::vector<words> whole = Snapshot(id, 6);
    ASSERT_EQ(whole.size(), 6u);

    uint32_t out[8];
    uint32_t count = 0, word_count = 0;
    ovdrv_tab_cursor cursor;
    ovdrv_tab_iter_init(&cursor);
    /* buckets 0 and 1 walked: the chain of bucket 1, stopped at bucket 2 */
    ASSERT_EQ(ovdrv_tab_iterate_span(id, &cursor, out, 8, 2, &count, &word_count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(cursor.bucket, 2u);
    EXPECT_EQ(cursor.position, 0u);
    /* buckets 2 and 3 are empty */
    ASSERT_EQ(ovdrv_tab_iterate_span(id, &cursor, out, 8, 2, &count, &word_count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(cursor.bucket, 4u);

    // Small pieces stop inside a chain because the buffer is full, small spans stop at a bucket
    // bound, and a span of 1000 never stops this 10-bucket table early. The loop must go on after
    // a count of 0, which merely means that the span held empty buckets.
    for (uint32_t span : {1u, 2u, 3u, 1000u})
        for (uint32_t piece : {1u, 2u, 8u}) {
            SCOPED_TRACE(testing::Message() << span << " " << piece);
            std::vector<words> got;
            ovdrv_tab_iter_init(&cursor);
            while (ovdrv_tab_iterate_span(id, &cursor, out, piece, span, &count, &word_count) == 0)
                for (uint32_t i = 0; i < count; i++)
                    got.push_back({out[i]});
            EXPECT_EQ(got, whole);
        }
}

/* -------------------------------------------------------------- keys -- */

typedef TabTest TabKey;

// Changing the key leaves the entries stored. The single bucket keeps the entry within reach
// whatever the new words hash to, so the test is about the comparison alone: word 0 of the search
// key is wrong, is not compared, and is overwritten with the stored 1.
TEST_F(TabKey, SetKeyKeepsEntriesAndComparesTheNewWords)
{
    uint32_t id = Make("setkey", 1, 2, 1);
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 2u, 3u), 0);
    ASSERT_EQ(ovdrv_tab_set_key(id, 1, 2), 0);
    EXPECT_EQ(ovdrv_tab_key_offset(id), 1u);
    EXPECT_EQ(ovdrv_tab_key_length(id), 2u);
    EXPECT_EQ(Snapshot(id).size(), 1u);

    uint32_t key[3] = {0x55, 2, 3};
    ASSERT_EQ(ovdrv_tab_search(id, key, key), 0);
    EXPECT_EQ(key[0], 1u);
}

// Unlike a plain change of key, a rekey to another range empties the table, while one to the range
// in force keeps it. Each pair in the list differs from the one before, in its length alone, its
// offset alone or both.
TEST_F(TabKey, RekeyClearsOnlyWhenTheKeyChanges)
{
    uint32_t id = Make("rekey", 8, 3, 1);
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 2u, 3u, 4u), 0);

    ASSERT_EQ(ovdrv_tab_rekey(id, 0, 3), 0);
    EXPECT_EQ(Snapshot(id).size(), 1u);

    struct {
        uint32_t offset, length;
    } changes[] = {{0, 2}, {2, 1}, {1, 1}, {1, 2}};
    for (const auto &c : changes) {
        SCOPED_TRACE(c.offset * 10 + c.length);
        ASSERT_EQ(ovdrv_tab_add(id, 1u, 2u, 3u, 4u), 0);
        ASSERT_EQ(ovdrv_tab_rekey(id, c.offset, c.length), 0);
        EXPECT_TRUE(Snapshot(id).empty());
        EXPECT_EQ(ovdrv_tab_key_offset(id), c.offset);
        EXPECT_EQ(ovdrv_tab_key_length(id), c.length);
    }
}

TEST_F(TabKey, KeyOutsideTheEntryIsRefusedAndChangesNothing)
{
    uint32_t id = Make("badkey", 8, 2, 2);
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 2u, 3u, 4u), 0);
    struct {
        uint32_t offset, length;
    } bad[] = {{0, 0}, {4, 1}, {3, 2}, {0, 5}, {0xffffffffu, 2}, {2, 0xffffffffu}};
    for (const auto &b : bad) {
        SCOPED_TRACE(b.offset);
        EXPECT_EQ(ovdrv_tab_set_key(id, b.offset, b.length), -1);
        EXPECT_EQ(ovdrv_tab_rekey(id, b.offset, b.length), -1);
        EXPECT_EQ(ovdrv_tab_key_offset(id), 0u);
        EXPECT_EQ(ovdrv_tab_key_length(id), 2u);
        EXPECT_EQ(Snapshot(id).size(), 1u);
    }
    EXPECT_EQ(ovdrv_tab_set_key(id, 3, 1), 0) << "the last word alone is a valid key";
}

/* ---------------------------------------------------------- registry -- */

typedef TabTest TabRegistry;

// Creating under a name in use is a lookup: the arguments for the shape are ignored, nothing is
// allocated and the entries stay. The catalogue tests use this to find a table by its name.
TEST_F(TabRegistry, SameNameReturnsTheExistingTableUnchanged)
{
    uint32_t id = Make("twin", 7, 2, 1);
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 2u, 3u), 0);
    size_t blocks = kn_alloc_live_blocks();

    EXPECT_EQ(ovdrv_tab_create("twin", 99, 5, 5), (int)id);

    EXPECT_EQ(kn_alloc_live_blocks(), blocks);
    EXPECT_EQ(ovdrv_tab_bucket_count(id), 7u);
    EXPECT_EQ(ovdrv_tab_entry_size(id), 12u);
    EXPECT_EQ(Snapshot(id), (std::vector<words>{{1, 2, 3}}));
}

TEST_F(TabRegistry, TwentyFirstCreationFailsAndAFreedSlotIsReused)
{
    char name[16];
    uint32_t last = 0;
    for (int i = 0; i < OVDRV_MAX_TABLES; i++) {
        snprintf(name, sizeof name, "fill%d", i);
        // A bucket count of 0 marks a free slot. Filling just those slots lets the test work
        // whatever tables are already there.
        if (ovdrv_tab_bucket_count((uint32_t)i) == 0)
            last = Make(name, 3, 1, 0);
    }
    size_t blocks = kn_alloc_live_blocks();

    EXPECT_EQ(ovdrv_tab_create("one_too_many", 3, 1, 0), -1);
    EXPECT_EQ(kn_alloc_live_blocks(), blocks);

    Destroy(last);
    // The one freed slot is the sole place left, so the id must be the same. This table was
    // created without Make and has to be entered in made_ by hand, or teardown would miss it.
    EXPECT_EQ(ovdrv_tab_create("one_too_many", 3, 1, 0), (int)last);
    made_.insert(last);
}

TEST_F(TabRegistry, BadCreationArgumentsAreRefused)
{
    const char long_name[] = "abcdefghijklmnopqrstuvwxyz012345"; /* 32 characters */
    struct {
        const char *name;
        uint32_t buckets, key_words, data_words;
    } bad[] = {
        {nullptr, 3, 1, 0}, {long_name, 3, 1, 0},        {"nobuckets", 0, 1, 0},
        {"nokey", 3, 0, 1}, {"huge", 3, 1, 0xffffffffu},
    };
    size_t blocks = kn_alloc_live_blocks();
    for (const auto &b : bad)
        EXPECT_EQ(ovdrv_tab_create(b.name, b.buckets, b.key_words, b.data_words), -1)
            << (b.name ? b.name : "null");
    EXPECT_EQ(kn_alloc_live_blocks(), blocks);

    /* 31 characters fit, and the terminator keeps them apart from a 30 */
    uint32_t a = Make("abcdefghijklmnopqrstuvwxyz01234", 3, 1, 0);
    uint32_t b = Make("abcdefghijklmnopqrstuvwxyz0123", 3, 1, 0);
    EXPECT_NE(a, b);
}

// Covers three kinds of bad id: one whose table is gone, the first past the registry, and the
// largest. Calls with a status return -1 and the queries return 0. For the bucket query 0 is also
// a real bucket, so a caller cannot tell a bad id from it.
TEST_F(TabRegistry, IdsOutsideTheRegistryOrUnusedAreRefused)
{
    uint32_t id = Make("gone", 3, 1, 0);
    Destroy(id);
    uint32_t entry[1] = {1};
    uint32_t out[1];
    uint32_t count, word_count;
    for (uint32_t bad : {id, (uint32_t)OVDRV_MAX_TABLES, 0xffffffffu}) {
        SCOPED_TRACE(bad);
        ovdrv_tab_cursor cursor = {0, 0};
        EXPECT_EQ(ovdrv_tab_destroy(bad), -1);
        EXPECT_EQ(ovdrv_tab_clear(bad), -1);
        // A successful put would take ownership of the block and free it later, so a stack word
        // may be passed here just because the call is refused.
        EXPECT_EQ(ovdrv_tab_put(bad, entry), -1);
        EXPECT_EQ(ovdrv_tab_add(bad, 1u), -1);
        EXPECT_EQ(ovdrv_tab_add_words(bad, entry, 1), -1);
        EXPECT_EQ(ovdrv_tab_put_copy(bad, entry), -1);
        EXPECT_EQ(ovdrv_tab_delete(bad, entry), -1);
        EXPECT_EQ(ovdrv_tab_search(bad, entry, out), -1);
        EXPECT_EQ(ovdrv_tab_iterate(bad, &cursor, out, 1, &count, &word_count), -1);
        EXPECT_EQ(ovdrv_tab_set_key(bad, 0, 1), -1);
        EXPECT_EQ(ovdrv_tab_rekey(bad, 0, 1), -1);
        EXPECT_EQ(ovdrv_tab_bucket_count(bad), 0u);
        EXPECT_EQ(ovdrv_tab_entry_size(bad), 0u);
        EXPECT_EQ(ovdrv_tab_bucket_of(bad, entry), 0u);
    }
}

/* ------------------------------------------------ allocation failure -- */

typedef TabTest TabAllocFailure;

// A new key needs a node, and that allocation is made to fail. The rule tested is ownership: on
// failure the entry still belongs to the caller, who must free it, while on success it belongs to
// the table.
TEST_F(TabAllocFailure, FailedPutOfANewKeyLeavesTheEntryToTheCaller)
{
    uint32_t id = Make("putfail", 1, 1, 1);
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 1u), 0);
    std::vector<words> before = Snapshot(id);
    uint32_t *e = static_cast<uint32_t *>(ovdrv_alloc(8));
    ASSERT_NE(e, nullptr);
    e[0] = 2;
    e[1] = 2;

    // The argument is the number of allocations that still succeed: 0 fails the next one, and -1
    // switches the failures off.
    kn_alloc_fail_after(0);
    int r = ovdrv_tab_put(id, e);
    kn_alloc_fail_after(-1);

    EXPECT_EQ(r, -1);
    EXPECT_EQ(Snapshot(id), before);
    ovdrv_free(e, 8); /* aborts if the table freed or kept it */
    uint32_t key = 2;
    EXPECT_EQ(ovdrv_tab_search(id, &key, &key), -1);
}

// Each helper allocates the entry and then, as key 2 is new, a node. When the node fails, the put
// leaves the entry to its caller, which is the helper, so the helper has to free it; the block
// count shows whether it did.
TEST_F(TabAllocFailure, EveryFailedAllocationOfTheHelpersLeavesNoTrace)
{
    uint32_t id = Make("helperfail", 2, 1, 2);
    ASSERT_EQ(ovdrv_tab_add(id, 1u, 1u, 1u), 0);
    const uint32_t values[3] = {2, 2, 2};
    struct {
        const char *what;
        int (*call)(uint32_t id, const uint32_t *values);
    } helpers[] = {
        {"add", [](uint32_t t, const uint32_t *v) { return ovdrv_tab_add(t, v[0], v[1], v[2]); }},
        {"add_words", [](uint32_t t, const uint32_t *v) { return ovdrv_tab_add_words(t, v, 3); }},
        {"put_copy", [](uint32_t t, const uint32_t *v) { return ovdrv_tab_put_copy(t, v); }},
    };
    std::vector<words> before = Snapshot(id);
    for (const auto &h : helpers) {
        for (long n : {0L, 1L}) { /* the entry, then the node */
            SCOPED_TRACE(std::string(h.what) + " failing allocation " + std::to_string(n));
            size_t blocks = kn_alloc_live_blocks();
            kn_alloc_fail_after(n);
            int r = h.call(id, values);
            kn_alloc_fail_after(-1);
            EXPECT_EQ(r, -1);
            EXPECT_EQ(kn_alloc_live_blocks(), blocks);
            EXPECT_EQ(Snapshot(id), before);
        }
    }
}

TEST_F(TabAllocFailure, EveryFailedAllocationOfCreateLeavesTheSlotFree)
{
    for (long n : {0L, 1L, 2L}) { /* the descriptor, the bucket array, the blocks' counts */
        SCOPED_TRACE(n);
        size_t blocks = kn_alloc_live_blocks();
        kn_alloc_fail_after(n);
        int r = ovdrv_tab_create("createfail", 64, 1, 0);
        kn_alloc_fail_after(-1);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(kn_alloc_live_blocks(), blocks);
    }
    // Uses the name of the failed attempts again. Had one of them left a half-made table
    // registered, this call would find that table instead of making a new one.
    uint32_t id = Make("createfail", 64, 1, 0);
    EXPECT_EQ(ovdrv_tab_bucket_count(id), 64u) << "a failed creation must not leave the name";
}

/* --------------------------------------------------------- catalogue -- */

bool CatalogueSlotsFree()
{
    // Relies on the bucket count being 0 for an unused slot, and looks at just the slots the
    // catalogue takes, not at the rest of the registry.
    for (uint32_t i = 0; i < OVDRV_CATALOGUE_TABLES; i++)
        if (ovdrv_tab_bucket_count(i) != 0)
            return false;
    return true;
}

// Fixture that brings the whole catalogue up around each test. The base SetUp runs first, so the
// block baseline excludes the catalogue, and fini must run before the base TearDown compares
// against it.
class TabCatalogue : public TabTest
{
  protected:
    void SetUp() override
    {
        TabTest::SetUp();
        ASSERT_TRUE(CatalogueSlotsFree()) << "another test left tables behind";
        ASSERT_EQ(ovdrv_tab_init(), 0);
        up_ = true;
    }

    void TearDown() override
    {
        if (up_) {
            EXPECT_EQ(ovdrv_tab_fini(), 0);
        }
        EXPECT_TRUE(CatalogueSlotsFree());
        TabTest::TearDown();
    }

    // True while this fixture has a catalogue to finish. It stays false when a check in SetUp
    // fails, as TearDown runs even then, and a test that calls fini itself must reset it.
    bool up_ = false;
};

TEST_F(TabCatalogue, IdsSizesAndKeysMatchTheRecords)
{
    struct {
        uint32_t id;
        const char *name;
        uint32_t buckets, entry_size, key_length;
    } want[] = {
        {OVDRV_TAB_SESSIONS, "Sessions", 1000, sizeof(ovdrv_session_entry), 3},
        {OVDRV_TAB_IPMAC, "IpMac", 1000, sizeof(ovdrv_ipmac_entry), 1},
        {OVDRV_TAB_WHITE_MACS, "WhiteMacs", 10, sizeof(ovdrv_mac_entry), 2},
        {OVDRV_TAB_WHITE_IPS, "WhiteIPs", 30, sizeof(ovdrv_ip_entry), 1},
        {OVDRV_TAB_BLACK_MACS, "BlackMacs", 30, sizeof(ovdrv_mac_entry), 2},
        {OVDRV_TAB_DNS, "DNS", 20, sizeof(ovdrv_user_command), 64},
        {OVDRV_TAB_WHITE_SITES, "WhiteSites", 30, sizeof(ovdrv_site_entry), 64},
        {OVDRV_TAB_REDIRECT, "Redirect", 1000, sizeof(ovdrv_redirect_entry), 2},
        {OVDRV_TAB_BANDWIDTH, "Bandwidth", 1000, sizeof(ovdrv_bandwidth_entry), 3},
        {OVDRV_TAB_ACCOUNTING, "Accounting", 1000, sizeof(ovdrv_accounting_entry), 3},
        {OVDRV_TAB_IFTAB, "Iftab", 32, sizeof(ovdrv_iftab_entry), 1},
        {OVDRV_TAB_IFOTAB, "Ifotab", 32, sizeof(ovdrv_ifotab_entry), 8},
        {OVDRV_TAB_ARPROXY, "Arproxy", 256, sizeof(ovdrv_arproxy_entry), 1},
        {OVDRV_TAB_DHCP, "Dhcp", 255, sizeof(ovdrv_dhcp_entry), 3},
        {OVDRV_TAB_DHCP_PACK, "DhcpPack", 255, sizeof(ovdrv_dhcp_pack_entry), 3},
        {OVDRV_TAB_NAT, "Nat", 98304, sizeof(ovdrv_nat_entry), 3},
        {OVDRV_TAB_NATMAP, "NatMap", 98304, sizeof(ovdrv_natmap_entry), 4},
    };
    // Ties the list to the number of catalogue tables, so a table added there without a row here
    // stops the build. The loop can then use the row index as the table id.
    static_assert(sizeof want / sizeof want[0] == OVDRV_CATALOGUE_TABLES, "every table");
    for (uint32_t i = 0; i < OVDRV_CATALOGUE_TABLES; i++) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(want[i].id, i);
        // Looks the table up by name; the odd shape passed is ignored for a name in use. If the
        // name were missing, this would create a table in a slot past the catalogue, which the
        // check after the loop would also catch.
        EXPECT_EQ(ovdrv_tab_create(want[i].name, 1, 1, 0), (int)i);
        EXPECT_EQ(ovdrv_tab_bucket_count(i), want[i].buckets);
        EXPECT_EQ(ovdrv_tab_entry_size(i), want[i].entry_size);
        EXPECT_EQ(ovdrv_tab_key_offset(i), 0u);
        EXPECT_EQ(ovdrv_tab_key_length(i), want[i].key_length);
        ASSERT_NE(ovdrv_tab_lock(i), nullptr);
        EXPECT_STREQ(ovdrv_tab_lock(i)->name, want[i].name);
    }
    EXPECT_EQ(ovdrv_tab_lock(OVDRV_CATALOGUE_TABLES), nullptr);
    EXPECT_EQ(ovdrv_tab_bucket_count(OVDRV_CATALOGUE_TABLES), 0u);
}

TEST_F(TabCatalogue, FiniFreesTheEntriesOfEveryTable)
{
    ovdrv_nat_entry nat = {};
    nat.remote_ip = 0x0a000001;
    ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_NAT, &nat), 0);
    ovdrv_dhcp_pack_entry pack = {};
    pack.length = 300;
    ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_DHCP_PACK, &pack), 0);
    ASSERT_EQ(ovdrv_tab_add(OVDRV_TAB_WHITE_IPS, 0x01020304u), 0);

    ASSERT_EQ(ovdrv_tab_fini(), 0);
    // The catalogue is already down, and another fini in TearDown would return -1 and fail the
    // test.
    up_ = false;

    EXPECT_EQ(kn_alloc_live_blocks(), live_);
    EXPECT_EQ(ovdrv_tab_fini(), -1) << "nothing left to finish";
}

// A failed second init must not undo the tables that the first one made, so the test checks that
// the entry is still there and that no blocks were gained or lost.
TEST_F(TabCatalogue, SecondInitFailsAndKeepsTheCatalogue)
{
    ASSERT_EQ(ovdrv_tab_add(OVDRV_TAB_WHITE_IPS, 0x01020304u), 0);
    size_t blocks = kn_alloc_live_blocks();

    EXPECT_EQ(ovdrv_tab_init(), -1);

    EXPECT_EQ(kn_alloc_live_blocks(), blocks);
    EXPECT_EQ(Snapshot(OVDRV_TAB_WHITE_IPS).size(), 1u);
}

/* Sessions, Bandwidth and Accounting switch together between MAC keying
 * (words 0-1) and IP keying (word 2). */
TEST_F(TabCatalogue, SwitchingBetweenMacAndIpKeyingEmptiesTheClientTables)
{
    const uint32_t client_tables[] = {OVDRV_TAB_SESSIONS, OVDRV_TAB_BANDWIDTH,
                                      OVDRV_TAB_ACCOUNTING};
    struct {
        uint32_t offset, length;
        bool empties;
    } steps[] = {{0, 3, false}, {0, 2, true},  {0, 2, false},
                 {2, 1, true},  {2, 1, false}, {0, 2, true}};
    for (uint32_t id : client_tables) {
        for (const auto &s : steps) {
            SCOPED_TRACE(std::to_string(id) + ": key " + std::to_string(s.offset) + "," +
                         std::to_string(s.length));
            words entry(ovdrv_tab_entry_size(id) / 4, 0);
            entry[0] = 0x33221100;
            entry[1] = 0x5544;
            entry[2] = 0x0101a8c0;
            // Put afresh in each step because the step before may have emptied the table. When it
            // did not, the same words replace themselves and the count stays 1.
            ASSERT_EQ(ovdrv_tab_put_copy(id, entry.data()), 0);
            ASSERT_EQ(ovdrv_tab_rekey(id, s.offset, s.length), 0);
            EXPECT_EQ(Snapshot(id, 1000).size(), s.empties ? 0u : 1u);
        }
    }
}

// Three sessions, two sharing a MAC and two an address. Keyed by MAC, the second put replaces the
// first, so a search with a finds session 2. Keyed by address, the third replaces the first and
// the same search finds session 3. Both ways leave 2 entries.
TEST_F(TabCatalogue, MacKeyedSessionsMatchOnTheMacAndIpKeyedOnTheAddress)
{
    ovdrv_session_entry a = {};
    memcpy(a.mac, "\x02\x00\x00\x00\x00\x01", 6);
    a.ip = 0x0a0a0a0a;
    a.session_id = 1;
    ovdrv_session_entry same_mac = a;
    same_mac.ip = 0x0b0b0b0b;
    same_mac.session_id = 2;
    ovdrv_session_entry same_ip = a;
    same_ip.mac[5] = 0x02;
    same_ip.session_id = 3;

    ASSERT_EQ(ovdrv_tab_rekey(OVDRV_TAB_SESSIONS, 0, 2), 0);
    ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &a), 0);
    ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &same_mac), 0);
    ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &same_ip), 0);
    EXPECT_EQ(Snapshot(OVDRV_TAB_SESSIONS, 1000).size(), 2u);
    ovdrv_session_entry out = a;
    ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_SESSIONS, &a, &out), 0);
    EXPECT_EQ(out.session_id, 2u);

    // The rekey empties the table, so the three puts below start from nothing and the count of 2
    // owes nothing to the MAC-keyed round.
    ASSERT_EQ(ovdrv_tab_rekey(OVDRV_TAB_SESSIONS, 2, 1), 0);
    ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &a), 0);
    ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &same_mac), 0);
    ASSERT_EQ(ovdrv_tab_put_copy(OVDRV_TAB_SESSIONS, &same_ip), 0);
    EXPECT_EQ(Snapshot(OVDRV_TAB_SESSIONS, 1000).size(), 2u);
    ASSERT_EQ(ovdrv_tab_search(OVDRV_TAB_SESSIONS, &a, &out), 0);
    EXPECT_EQ(out.session_id, 3u);
}

/* Every nesting the driver takes is declared: taken in a child process,
 * an undeclared one aborts it there, and the expectation names the chain. */
TEST_F(TabCatalogue, EveryNestingTheDriverTakesIsDeclared)
{
#ifndef KN_LOCK_CHECK
    GTEST_SKIP() << "lock orders are checked only with KN_LOCK_CHECK";
#endif
    // The threadsafe style starts the test binary again for each child, so SetUp runs there as
    // well and the child has a catalogue with locks of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t kPool = ~0u; /* the port pools' lock, not a table's */
    struct {
        const char *name;
        std::vector<uint32_t> chain;
    } nestings[] = {
        {"white MAC session: accounting",
         {OVDRV_TAB_WHITE_MACS, OVDRV_TAB_SESSIONS, OVDRV_TAB_ACCOUNTING}},
        {"white MAC session: bandwidth",
         {OVDRV_TAB_WHITE_MACS, OVDRV_TAB_SESSIONS, OVDRV_TAB_BANDWIDTH}},
        {"session end: accounting", {OVDRV_TAB_SESSIONS, OVDRV_TAB_ACCOUNTING}},
        {"session end: bandwidth", {OVDRV_TAB_SESSIONS, OVDRV_TAB_BANDWIDTH}},
        {"translation: reverse entry and port", {OVDRV_TAB_NAT, OVDRV_TAB_NATMAP, kPool}},
        {"translation expiry: port", {OVDRV_TAB_NAT, kPool}},
    };
    for (const auto &n : nestings) {
        SCOPED_TRACE(n.name);
        // Locks are taken in the listed order and released in reverse. The child exits with 0 when
        // no lock is still held, so a nesting that aborts and a release that does not register
        // both fail the expectation.
        EXPECT_EXIT(
            {
                kn_spin_lock pool;
                kn_lock_init(&pool, "NatPool");
                for (uint32_t id : n.chain)
                    kn_lock_acquire(id == kPool ? &pool : ovdrv_tab_lock(id));
                for (auto it = n.chain.rbegin(); it != n.chain.rend(); ++it)
                    kn_lock_release(*it == kPool ? &pool : ovdrv_tab_lock(*it));
                exit(kn_lock_held_count() == 0 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(TabCatalogue, UndeclaredNestingAborts)
{
#ifndef KN_LOCK_CHECK
    GTEST_SKIP() << "lock orders are checked only with KN_LOCK_CHECK";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        uint32_t first, second;
        const char *message;
    } wrong[] = {
        {OVDRV_TAB_ACCOUNTING, OVDRV_TAB_SESSIONS, "Accounting then Sessions"},
        {OVDRV_TAB_BANDWIDTH, OVDRV_TAB_SESSIONS, "Bandwidth then Sessions"},
        {OVDRV_TAB_SESSIONS, OVDRV_TAB_WHITE_MACS, "Sessions then WhiteMacs"},
        {OVDRV_TAB_ACCOUNTING, OVDRV_TAB_BANDWIDTH, "Accounting then Bandwidth"},
        {OVDRV_TAB_NATMAP, OVDRV_TAB_NAT, "NatMap then Nat"},
        {OVDRV_TAB_IPMAC, OVDRV_TAB_REDIRECT, "IpMac then Redirect"},
    };
    for (const auto &w : wrong) {
        EXPECT_DEATH(
            {
                kn_lock_acquire(ovdrv_tab_lock(w.first));
                kn_lock_acquire(ovdrv_tab_lock(w.second));
            },
            w.message);
    }
}

// Lets init fail at its first allocation, then its second and so on until it succeeds, so that
// each step's undo is tried. After a failure the blocks and the slots must be as before, which is
// also what lets the next round start.
TEST(TabCatalogueInit, EveryFailedAllocationUndoesWhatWasMade)
{
    ASSERT_TRUE(CatalogueSlotsFree());
    size_t live = kn_alloc_live_blocks();
    long n = 0;
    for (;; n++) {
        kn_alloc_fail_after(n);
        int r = ovdrv_tab_init();
        // No fixture resets the allocator here, so failures must be off before any check can leave
        // the test.
        kn_alloc_fail_after(-1);
        if (r == 0)
            break;
        SCOPED_TRACE(n);
        ASSERT_EQ(kn_alloc_live_blocks(), live);
        ASSERT_TRUE(CatalogueSlotsFree());
        // Bounds the loop in case init fails for a reason other than the forced one.
        ASSERT_LT(n, 1000) << "init never succeeds";
    }
    EXPECT_GE(n, (long)OVDRV_CATALOGUE_TABLES) << "every table allocates";
    EXPECT_EQ(ovdrv_tab_fini(), 0);
    EXPECT_EQ(kn_alloc_live_blocks(), live);
}

// Init needs its fixed ids, so a foreign table in slot 0 makes it fail. It must then remove just
// what it made itself: the other table keeps its 5 buckets and its entry, and slots 1 to 16 are
// free.
TEST(TabCatalogueInit, TakenSlotMakesInitFailWithoutTouchingIt)
{
    ASSERT_TRUE(CatalogueSlotsFree());
    size_t live = kn_alloc_live_blocks();
    int other = ovdrv_tab_create("NotOurs", 5, 1, 0);
    ASSERT_EQ(other, 0);
    ASSERT_EQ(ovdrv_tab_add(0, 7u), 0);
    size_t with_other = kn_alloc_live_blocks();

    EXPECT_EQ(ovdrv_tab_init(), -1);

    EXPECT_EQ(kn_alloc_live_blocks(), with_other);
    EXPECT_EQ(ovdrv_tab_bucket_count(0), 5u);
    for (uint32_t i = 1; i < OVDRV_CATALOGUE_TABLES; i++)
        EXPECT_EQ(ovdrv_tab_bucket_count(i), 0u) << i;
    // There is no fixture to destroy this table, and leaving it in slot 0 would make the later
    // catalogue tests fail in their SetUp.
    EXPECT_EQ(ovdrv_tab_destroy(0), 0);
    EXPECT_EQ(kn_alloc_live_blocks(), live);
}

} // namespace
