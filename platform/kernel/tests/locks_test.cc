/*
 * locks_test.cc - the lock-order check: declared nestings pass, every other
 * nesting, a second take and a release without a take abort.
 *
 * Lock orders last for the life of the process, so every test uses lock
 * names of its own; orders declared by one test never make another pass.
 */
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <thread>

namespace
{

/* The order table keeps names by pointer for the life of the process, so
 * every name handed to it lives as long. */
const char *lasting(const std::string &text)
{
    static std::deque<std::string> kept;
    kept.push_back(text);
    return kept.back().c_str();
}

/* The checks exist only in builds with KN_LOCK_CHECK; the library tells by
 * counting the locks held. */
bool lock_check_built()
{
    kn_spin_lock probe;
    kn_lock_init(&probe, "LocksTest.probe");
    kn_lock_acquire(&probe);
    bool counted = kn_lock_held_count() == 1;
    kn_lock_release(&probe);
    return counted;
}

class LockOrder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (!lock_check_built())
            GTEST_SKIP() << "built without KN_LOCK_CHECK";
    }

    /* A lock of its own class name for this test. */
    void make(kn_spin_lock *lock, const char *suffix, uint32_t flags = 0)
    {
        const char *test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        kn_lock_init(lock, lasting(std::string(test) + "." + suffix), flags);
    }
};

TEST_F(LockOrder, DeclaredNestingIsAllowed)
{
    kn_spin_lock a, b;
    make(&a, "a");
    make(&b, "b");
    ASSERT_EQ(kn_lock_order(a.name, b.name), 0);
    kn_lock_acquire(&a);
    kn_lock_acquire(&b);
    EXPECT_EQ(kn_lock_held_count(), 2);
    kn_lock_release(&b);
    kn_lock_release(&a);
    EXPECT_EQ(kn_lock_held_count(), 0);
}

TEST_F(LockOrder, UndeclaredNestingAborts)
{
    kn_spin_lock a, b;
    make(&a, "a");
    make(&b, "b");
    EXPECT_DEATH(
        {
            kn_lock_acquire(&a);
            kn_lock_acquire(&b);
        },
        "undeclared lock order");
}

TEST_F(LockOrder, DeclaredPairDoesNotAllowTheReverse)
{
    kn_spin_lock a, b;
    make(&a, "a");
    make(&b, "b");
    ASSERT_EQ(kn_lock_order(a.name, b.name), 0);
    EXPECT_DEATH(
        {
            kn_lock_acquire(&b);
            kn_lock_acquire(&a);
        },
        "undeclared lock order");
}

/* a->b and b->c say nothing of c under a: all three held needs a->c too. */
TEST_F(LockOrder, OrdersAreNotTransitive)
{
    kn_spin_lock a, b, c;
    make(&a, "a");
    make(&b, "b");
    make(&c, "c");
    ASSERT_EQ(kn_lock_order(a.name, b.name), 0);
    ASSERT_EQ(kn_lock_order(b.name, c.name), 0);
    EXPECT_DEATH(
        {
            kn_lock_acquire(&a);
            kn_lock_acquire(&b);
            kn_lock_acquire(&c);
        },
        "undeclared lock order");
}

/* The class is the name's text, not its address. */
TEST_F(LockOrder, LocksOfOneNameShareTheirOrders)
{
    kn_spin_lock a, b;
    make(&a, "a");
    make(&b, "b");
    ASSERT_EQ(kn_lock_order(lasting(a.name), lasting(b.name)), 0);
    kn_lock_acquire(&a);
    kn_lock_acquire(&b);
    kn_lock_release(&b);
    kn_lock_release(&a);
}

TEST_F(LockOrder, TakingALockTwiceAborts)
{
    kn_spin_lock a;
    make(&a, "a");
    EXPECT_DEATH(
        {
            kn_lock_acquire(&a);
            kn_lock_acquire(&a);
        },
        "taken twice");
}

/* Even a leaf, which may be taken under anything, cannot be taken twice. */
TEST_F(LockOrder, TakingALeafTwiceAborts)
{
    kn_spin_lock leaf;
    make(&leaf, "leaf", KN_LOCK_LEAF);
    EXPECT_DEATH(
        {
            kn_lock_acquire(&leaf);
            kn_lock_acquire(&leaf);
        },
        "taken twice");
}

TEST_F(LockOrder, ReleasingALockNotHeldAborts)
{
    kn_spin_lock a;
    make(&a, "a");
    EXPECT_DEATH(kn_lock_release(&a), "does not hold it");
}

TEST_F(LockOrder, ReleasingALockHeldByAnotherThreadAborts)
{
    kn_spin_lock a;
    make(&a, "a");
    EXPECT_DEATH(
        {
            kn_lock_acquire(&a);
            std::thread other([&] { kn_lock_release(&a); });
            other.join();
        },
        "does not hold it");
}

TEST_F(LockOrder, TakingAnUninitialisedLockAborts)
{
    kn_spin_lock a;
    make(&a, "a");
    kn_lock_free(&a);
    EXPECT_DEATH(kn_lock_acquire(&a), "not initialised");
}

/* Releasing out of order must drop the right entry of the held list. */
TEST_F(LockOrder, ReleaseOutOfOrderKeepsTheHeldListRight)
{
    kn_spin_lock a, b;
    make(&a, "a");
    make(&b, "b");
    ASSERT_EQ(kn_lock_order(a.name, b.name), 0);
    kn_lock_acquire(&a);
    kn_lock_acquire(&b);
    kn_lock_release(&a);
    EXPECT_EQ(kn_lock_held_count(), 1);
    kn_lock_release(&b);
    EXPECT_EQ(kn_lock_held_count(), 0);
    /* a was really dropped: taking it again is no second take. */
    kn_lock_acquire(&a);
    kn_lock_release(&a);
}

TEST_F(LockOrder, HeldLocksAreCountedPerThread)
{
    kn_spin_lock a;
    make(&a, "a");
    kn_lock_acquire(&a);
    int other_count = -1;
    std::thread other([&] { other_count = kn_lock_held_count(); });
    other.join();
    EXPECT_EQ(other_count, 0);
    EXPECT_EQ(kn_lock_held_count(), 1);
    kn_lock_release(&a);
}

TEST_F(LockOrder, LeafMayBeTakenUnderAnyLock)
{
    kn_spin_lock a, b, leaf;
    make(&a, "a");
    make(&b, "b");
    make(&leaf, "leaf", KN_LOCK_LEAF);
    ASSERT_EQ(kn_lock_order(a.name, b.name), 0);
    kn_lock_acquire(&a);
    kn_lock_acquire(&leaf);
    kn_lock_release(&leaf);
    kn_lock_acquire(&b);
    kn_lock_acquire(&leaf);
    EXPECT_EQ(kn_lock_held_count(), 3);
    kn_lock_release(&leaf);
    kn_lock_release(&b);
    kn_lock_release(&a);
}

TEST_F(LockOrder, LockUnderALeafAborts)
{
    kn_spin_lock leaf, a;
    make(&leaf, "leaf", KN_LOCK_LEAF);
    make(&a, "a");
    EXPECT_DEATH(
        {
            kn_lock_acquire(&leaf);
            kn_lock_acquire(&a);
        },
        "undeclared lock order");
}

TEST_F(LockOrder, LeafUnderALeafAborts)
{
    kn_spin_lock leaf1, leaf2;
    make(&leaf1, "leaf1", KN_LOCK_LEAF);
    make(&leaf2, "leaf2", KN_LOCK_LEAF);
    EXPECT_DEATH(
        {
            kn_lock_acquire(&leaf1);
            kn_lock_acquire(&leaf2);
        },
        "undeclared lock order");
}

TEST_F(LockOrder, DeclaredPairUnderALeafIsAllowed)
{
    kn_spin_lock leaf1, leaf2, a;
    make(&leaf1, "leaf1", KN_LOCK_LEAF);
    make(&leaf2, "leaf2", KN_LOCK_LEAF);
    make(&a, "a");
    ASSERT_EQ(kn_lock_order(leaf1.name, leaf2.name), 0);
    ASSERT_EQ(kn_lock_order(leaf1.name, a.name), 0);
    kn_lock_acquire(&leaf1);
    kn_lock_acquire(&leaf2);
    kn_lock_release(&leaf2);
    kn_lock_acquire(&a);
    kn_lock_release(&a);
    kn_lock_release(&leaf1);
}

/* Filling the table changes process-wide state, so it runs in a child. */
TEST_F(LockOrder, FullOrderTableRefusesNewPairsOnly)
{
    EXPECT_EXIT(
        {
            static std::string names[65];
            int rc = 0;
            for (int i = 0; i < 65 && rc == 0; i++) {
                names[i] = "LocksTest.full." + std::to_string(i);
                rc = kn_lock_order("LocksTest.full", names[i].c_str());
            }
            /* The table also holds the pairs of the tests before; either
             * way it filled, and a pair already in it is still accepted. */
            bool ok = rc == -1 && kn_lock_order("LocksTest.full", names[0].c_str()) == 0;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
