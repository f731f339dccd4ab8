/*
 * The sparse hash table: keys copied, replaced and removed values handed
 * back, iteration over every item.
 */
#include "platform/chash/chash.h"

#include <gtest/gtest.h>
#include <string.h>

#include <set>

namespace
{

// Checks the table through its public calls, each test on a table of its own with 6-byte keys.
// Values are addresses of local or static ints, so the expectations compare pointers, never the
// numbers behind them. Insert reports a displaced value through its last argument, while delete
// returns the removed one.
TEST(Chash, KeysAreCopiedAndCompareOverTheirWholeLength)
{
    chash_table *t = chash_create(6);
    ASSERT_NE(t, nullptr);
    unsigned char k[6] = {10, 0, 0, 5, 4, 210};
    int a = 1, b = 2;
    // Starts non-null, so the check after the insert proves that a new key sets it to null.
    void *old = &b;
    ASSERT_EQ(chash_insert(t, k, &a, &old), 0);
    EXPECT_EQ(old, nullptr);
    k[5] = 211; /* the caller's buffer changes; the table's key does not */
    EXPECT_EQ(chash_find(t, k), nullptr);
    k[5] = 210;
    EXPECT_EQ(chash_find(t, k), &a);
    // Shares its first four bytes with the stored key; a comparison stopping there would wrongly
    // find it.
    unsigned char zero_tail[6] = {10, 0, 0, 5, 0, 0};
    EXPECT_EQ(chash_find(t, zero_tail), nullptr);
    chash_free(t);
}

TEST(Chash, ReplacedAndDeletedValuesAreHandedBack)
{
    chash_table *t = chash_create(6);
    unsigned char k[6] = {1, 2, 3, 4, 5, 6};
    int a = 1, b = 2;
    void *old;
    ASSERT_EQ(chash_insert(t, k, &a, &old), 0);
    ASSERT_EQ(chash_insert(t, k, &b, &old), 0);
    EXPECT_EQ(old, &a);
    EXPECT_EQ(chash_count(t), 1u);
    /* a drop meant for the replaced value leaves the newer one */
    EXPECT_EQ(chash_delete_value(t, k, &a), 0);
    EXPECT_EQ(chash_find(t, k), &b);
    EXPECT_EQ(chash_delete_value(t, k, &b), 1);
    EXPECT_EQ(chash_count(t), 0u);
    ASSERT_EQ(chash_insert(t, k, &a, &old), 0);
    EXPECT_EQ(chash_delete(t, k), &a);
    EXPECT_EQ(chash_delete(t, k), nullptr);
    chash_free(t);
}

TEST(Chash, IterationVisitsEveryItemOnce)
{
    chash_table *t = chash_create(6);
    chash_cursor c;
    const unsigned char *key;
    void *value;
    // An empty table ends the iteration at once with -1.
    EXPECT_EQ(chash_first(t, &c, &key, &value), -1);
    static int values[100];
    for (int i = 0; i < 100; i++) {
        // Byte 4 carries the index: i = 37 is stored with &values[37], which the loop below
        // recovers through key[4].
        unsigned char k[6] = {127, 0, 0, 1, (unsigned char)i, 0};
        void *old;
        ASSERT_EQ(chash_insert(t, k, &values[i], &old), 0);
    }
    std::set<void *> seen;
    for (int rc = chash_first(t, &c, &key, &value); rc == 0; rc = chash_next(t, &c, &key, &value)) {
        EXPECT_EQ(key[0], 127);
        EXPECT_EQ(value, &values[key[4]]);
        seen.insert(value);
    }
    // The addresses are distinct, so 100 members mean that no item was missed.
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(chash_count(t), 100u);
    chash_free(t);
}

} // namespace
