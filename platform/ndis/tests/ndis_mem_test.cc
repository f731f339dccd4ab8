/*
 * ndis_mem_test.cc - the in-memory backend: handles, what sends and
 * indications record, completion order, handlers that call back in.
 */
#include "platform/ndis/ndis_mem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace
{

// One handler call as it was seen. The OOB status is copied during the call, because the packet
// may be sent again and its status overwritten before the test looks.
struct event {
    int who;   /* the context's tag */
    bool sent; /* send_complete, else return_packet */
    nd_packet *packet;
    nd_status status;
    uint32_t oob_status; /* the packet's OOB status as the handler saw it */
};

/* One handle's context: a tag, and what to do on completion. */
struct owner {
    int tag;
    std::vector<event> *log;
    std::mutex *log_lock;
    nd_handle resend_on; /* send_complete sends the packet again here */
    size_t seen_outstanding;
    size_t seen_records;
};

// Logs the completion, then calls back into the backend, then resends if asked to. The log lock is
// released first, because a resend may run this handler again before it returns.
void on_send_complete(void *context, nd_packet *packet, nd_status status)
{
    owner *o = static_cast<owner *>(context);
    {
        std::lock_guard<std::mutex> g(*o->log_lock);
        o->log->push_back({o->tag, true, packet, status, nd_packet_oob(packet)->status});
    }
    /* Calls that take the backend's lock: they would deadlock if the
     * handler were called with it held. */
    o->seen_outstanding = ndm_outstanding();
    o->seen_records = ndm_records().size();
    if (o->resend_on) {
        nd_handle h = o->resend_on;
        // Cleared before the send: with auto-completion the send runs the handler inside itself,
        // and a handle that resends to itself would otherwise never stop.
        o->resend_on = 0;
        nd_send_packets(h, &packet, 1);
    }
}

void on_return_packet(void *context, nd_packet *packet)
{
    owner *o = static_cast<owner *>(context);
    std::lock_guard<std::mutex> g(*o->log_lock);
    // A returned packet comes without a status argument, so 0 is logged in its place.
    o->log->push_back({o->tag, false, packet, 0, nd_packet_oob(packet)->status});
}

const nd_handle_ops kOps = {on_send_complete, on_return_packet};

class MemBackendTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The backend's state belongs to the process and not to the fixture, so handles, records
        // and settings from an earlier test have to go first.
        ndm_reset();
        ASSERT_EQ(nd_packet_pool_create(&packets, 8, 0, 4), ND_STATUS_SUCCESS);
        ASSERT_EQ(nd_buffer_pool_create(&buffers, 32), ND_STATUS_SUCCESS);
        // The tags 1 and 2 tell the handles' callbacks apart in the shared log. Neither owner
        // resends unless a test sets resend_on.
        a = {1, &log, &log_lock, 0, 0, 0};
        b = {2, &log, &log_lock, 0, 0, 0};
    }
    void TearDown() override
    {
        // Must come before the packets are freed: a test may end with some still outstanding, and
        // the reset makes the backend drop them without calling a handler.
        ndm_reset();
        for (nd_packet *p : made) {
            while (nd_buffer *buf = nd_packet_unchain_front(p))
                nd_buffer_free(buf);
            nd_packet_free(p);
        }
        // Catches a packet allocated outside packet() and never freed, before the pool itself
        // goes.
        EXPECT_EQ(nd_packet_pool_in_use(packets), 0u);
        nd_packet_pool_free(packets);
        nd_buffer_pool_free(buffers);
    }

    /* A packet whose chain holds the given pieces of `bytes`. */
    nd_packet *packet(std::initializer_list<uint32_t> pieces)
    {
        nd_status st;
        nd_packet *p = nd_packet_alloc(packets, &st);
        EXPECT_NE(p, nullptr);
        // The pieces are taken one after another from the start of `bytes`, so {3, 0, 5, 1} is
        // four buffers that together hold its first 9 bytes.
        uint32_t at = 0;
        for (uint32_t len : pieces) {
            nd_packet_chain_back(p, nd_buffer_alloc(buffers, &st, bytes + at, len));
            at += len;
        }
        // TearDown frees what is listed here, so tests must not free these packets themselves.
        made.push_back(p);
        return p;
    }

    uint8_t bytes[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    nd_packet_pool *packets = nullptr;
    nd_buffer_pool *buffers = nullptr;
    std::vector<nd_packet *> made;
    std::vector<event> log;
    std::mutex log_lock;
    owner a{}, b{};
};

/* -------------------------------------------------------------- handles -- */

TEST_F(MemBackendTest, HandlesAreNonzeroAndDistinct)
{
    nd_handle h1 = ndm_open(&kOps, &a);
    nd_handle h2 = ndm_open(&kOps, &b);
    EXPECT_NE(h1, 0u);
    EXPECT_NE(h2, 0u);
    EXPECT_NE(h1, h2);
    EXPECT_TRUE(ndm_is_open(h1));
    EXPECT_TRUE(ndm_is_open(h2));
    EXPECT_FALSE(ndm_is_open(0));
    // Both handles are nonzero, so their XOR equals neither of them: a number that was not handed
    // out here.
    EXPECT_FALSE(ndm_is_open(h1 ^ h2));
    EXPECT_FALSE(ndm_is_open(0xFFFFFFFFu));
}

TEST_F(MemBackendTest, StaleHandleAfterCloseAndReopenIsNotOpen)
{
    std::set<nd_handle> seen;
    nd_handle stale = ndm_open(&kOps, &a);
    seen.insert(stale);
    ndm_close(stale);
    // Opening and closing in turn invites reuse of the same slot. The set refuses a number it
    // already holds, so a repeat in any round is caught, not just one that matches the previous
    // handle.
    for (int i = 0; i < 50; i++) {
        nd_handle h = ndm_open(&kOps, &a);
        EXPECT_TRUE(seen.insert(h).second) << "number handed out again: " << h;
        ndm_close(h);
    }
    nd_handle fresh = ndm_open(&kOps, &b);
    EXPECT_FALSE(ndm_is_open(stale));
    ndm_close(stale); /* must not close the one now in its slot */
    EXPECT_TRUE(ndm_is_open(fresh));

    nd_packet *p = packet({4});
    // A stale handle takes nothing: the count is 0, the packet is marked and no record is made,
    // although another handle is open.
    EXPECT_EQ(nd_send_packets(stale, &p, 1), 0u);
    EXPECT_EQ(nd_packet_oob(p)->status, ND_STATUS_INVALID_HANDLE);
    EXPECT_TRUE(ndm_records().empty());
}

TEST_F(MemBackendTest, HandleKeptAcrossResetIsNotOpenAfterIt)
{
    nd_handle old = ndm_open(&kOps, &a);
    ndm_reset();
    // The reset frees the slots but must not restart the numbering, or a handle kept from before
    // would name the new one.
    nd_handle fresh = ndm_open(&kOps, &b);
    EXPECT_NE(fresh, old);
    EXPECT_FALSE(ndm_is_open(old));
}

TEST_F(MemBackendTest, TableHolds4096HandlesAndGivesBackAClosedSlot)
{
    std::vector<nd_handle> all;
    for (int i = 0; i < 4096; i++) {
        nd_handle h = ndm_open(&kOps, &a);
        ASSERT_NE(h, 0u) << "open " << i;
        all.push_back(h);
    }
    // A full table answers with 0, the value that is never an open handle.
    EXPECT_EQ(ndm_open(&kOps, &a), 0u);
    ndm_close(all[100]);
    nd_handle again = ndm_open(&kOps, &a);
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, all[100]);
    // One close made room for exactly one open, so the table is full again.
    EXPECT_EQ(ndm_open(&kOps, &a), 0u);
}

TEST_F(MemBackendTest, HandleNotOpenTakesNothing)
{
    nd_handle h = ndm_open(&kOps, &a);
    ndm_close(h);
    nd_packet *ps[2] = {packet({4}), packet({2, 2})};
    for (nd_handle target : {h, nd_handle(0)}) {
        // Set to success before each call, so that the invalid-handle status can only come from
        // the call being checked.
        nd_packet_oob(ps[0])->status = ND_STATUS_SUCCESS;
        nd_packet_oob(ps[1])->status = ND_STATUS_SUCCESS;
        EXPECT_EQ(nd_send_packets(target, ps, 2), 0u);
        EXPECT_EQ(nd_packet_oob(ps[0])->status, ND_STATUS_INVALID_HANDLE);
        EXPECT_EQ(nd_packet_oob(ps[1])->status, ND_STATUS_INVALID_HANDLE);
        nd_packet_oob(ps[0])->status = ND_STATUS_SUCCESS;
        EXPECT_EQ(nd_indicate_receive(target, ps, 2), 0u);
        EXPECT_EQ(nd_packet_oob(ps[0])->status, ND_STATUS_INVALID_HANDLE);
    }
    ndm_set_auto_complete(true); /* not even auto-completion calls back */
    EXPECT_EQ(nd_send_packets(h, ps, 2), 0u);
    EXPECT_TRUE(ndm_records().empty());
    EXPECT_EQ(ndm_outstanding(), 0u);
    EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 0u);
    EXPECT_TRUE(log.empty());
}

TEST_F(MemBackendTest, NullPacketInTheArrayTakesNone)
{
    nd_handle h = ndm_open(&kOps, &a);
    nd_packet *ps[2] = {packet({4}), nullptr};
    ::testing::internal::CaptureStderr();
    // One null refuses the whole array: the good packet ahead of it is not taken either, as the
    // outstanding count below shows.
    EXPECT_EQ(nd_send_packets(h, ps, 2), 0u);
    EXPECT_EQ(nd_send_packets(h, nullptr, 1), 0u);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ndm_outstanding(), 0u);
    EXPECT_EQ(nd_send_packets(h, ps, 0), 0u);
    EXPECT_TRUE(ndm_records().empty());
}

/* -------------------------------------------------------------- records -- */

TEST_F(MemBackendTest, RecordHoldsFlattenedChainFlagsAndPacketUntilCompleted)
{
    nd_handle down = ndm_open(&kOps, &a);
    nd_handle up = ndm_open(&kOps, &b);
    // The empty buffer in the middle must neither end the walk along the chain nor add bytes: 3 +
    // 0 + 5 + 1 = 9.
    nd_packet *s = packet({3, 0, 5, 1});
    nd_packet_set_flags(s, ND_FLAG_DONT_LOOPBACK);
    nd_packet *r = packet({2});
    EXPECT_EQ(nd_send_packets(down, &s, 1), 1u);
    EXPECT_EQ(nd_packet_oob(s)->status, ND_STATUS_PENDING);
    nd_packet_set_flags(s, 0); /* the record keeps the flags at send time */
    EXPECT_EQ(nd_indicate_receive(up, &r, 1), 1u);

    std::vector<ndm_record> rec = ndm_records();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].kind, NDM_SENT);
    EXPECT_EQ(rec[0].handle, down);
    EXPECT_EQ(rec[0].flags, uint32_t(ND_FLAG_DONT_LOOPBACK));
    EXPECT_EQ(rec[0].frame, std::vector<uint8_t>(bytes, bytes + 9));
    EXPECT_EQ(rec[0].packet, s);
    EXPECT_EQ(rec[1].kind, NDM_INDICATED);
    EXPECT_EQ(rec[1].handle, up);
    EXPECT_EQ(rec[1].frame, std::vector<uint8_t>(bytes, bytes + 2));
    EXPECT_EQ(rec[1].packet, r);
    EXPECT_EQ(ndm_outstanding(), 2u);

    EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 2u);
    // Read again because the earlier vector is a copy. The records outlive completion, but their
    // packet pointers are cleared, since the packets are no longer the backend's.
    rec = ndm_records();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].packet, nullptr);
    EXPECT_EQ(rec[1].packet, nullptr);
    EXPECT_EQ(ndm_outstanding(), 0u);
}

TEST_F(MemBackendTest, ClearForgetsRecordsButNotOutstandingPackets)
{
    nd_handle h = ndm_open(&kOps, &a);
    nd_packet *p = packet({4});
    nd_send_packets(h, &p, 1);
    // Only the history goes. p is still owed a completion, so the later round completes two
    // packets while a single record, q's, is left.
    ndm_clear();
    EXPECT_TRUE(ndm_records().empty());
    EXPECT_EQ(ndm_outstanding(), 1u);
    nd_packet *q = packet({1});
    nd_send_packets(h, &q, 1);

    /* Completing p must not mark q's record, which now sits where p's was. */
    ASSERT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 2u);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].packet, p);
    std::vector<ndm_record> rec = ndm_records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].frame.size(), 1u);
}

/* ----------------------------------------------------------- completion -- */

TEST_F(MemBackendTest, CompletionFollowsArrivalOrderWithEachHandlesHandlers)
{
    nd_handle ha = ndm_open(&kOps, &a);
    nd_handle hb = ndm_open(&kOps, &b);
    nd_packet *p[5] = {packet({1}), packet({1}), packet({1}), packet({1}), packet({1})};
    // Sends and indications are mixed over both handles on purpose. A queue for each handle would
    // complete packets 0, 1, 4, 2, 3, and one for each kind 0, 1, 3, 2, 4; only a common queue
    // keeps 0 to 4.
    nd_send_packets(ha, &p[0], 2);
    nd_indicate_receive(hb, &p[2], 1);
    nd_send_packets(hb, &p[3], 1);
    nd_indicate_receive(ha, &p[4], 1);

    EXPECT_EQ(ndm_complete_all(ND_STATUS_FAILURE), 5u);
    // For a send the status given to ndm_complete_all arrives both as the argument and in the
    // packet's OOB data. The zeros in the indication rows are fillers and are not compared.
    const event want[] = {{1, true, p[0], ND_STATUS_FAILURE, ND_STATUS_FAILURE},
                          {1, true, p[1], ND_STATUS_FAILURE, ND_STATUS_FAILURE},
                          {2, false, p[2], 0, 0},
                          {2, true, p[3], ND_STATUS_FAILURE, ND_STATUS_FAILURE},
                          {1, false, p[4], 0, 0}};
    ASSERT_EQ(log.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(log[i].who, want[i].who) << i;
        EXPECT_EQ(log[i].sent, want[i].sent) << i;
        EXPECT_EQ(log[i].packet, want[i].packet) << i;
        if (want[i].sent) {
            EXPECT_EQ(log[i].status, want[i].status) << i;
            EXPECT_EQ(log[i].oob_status, want[i].oob_status) << i;
        }
    }
    EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 0u);
    EXPECT_EQ(log.size(), 5u);
}

TEST_F(MemBackendTest, IndicationKeepsItsOobStatus)
{
    nd_handle h = ndm_open(&kOps, &a);
    nd_packet *p = packet({1});
    // Set by the indicating side. Unlike a send's status, it must survive both the indication and
    // a completion with a different status.
    nd_packet_oob(p)->status = ND_STATUS_RESOURCES;
    nd_indicate_receive(h, &p, 1);
    ndm_complete_all(ND_STATUS_FAILURE);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].oob_status, ND_STATUS_RESOURCES);
}

TEST_F(MemBackendTest, HandlerMaySendAgainAndItWaitsForTheNextRound)
{
    nd_handle ha = ndm_open(&kOps, &a);
    nd_handle hb = ndm_open(&kOps, &b);
    a.resend_on = hb;
    nd_packet *p = packet({3});
    nd_packet *q = packet({1});
    nd_send_packets(ha, &p, 1);
    nd_send_packets(ha, &q, 1);

    // Returns 2 and not 3: a round covers what was outstanding when it began. Otherwise a handler
    // that always resends would keep the call from ending.
    EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 2u);
    ASSERT_EQ(log.size(), 2u);
    // The handler stores this on every call. p's completion saw 2 records and then resent; q's
    // came after it and saw 3.
    EXPECT_EQ(a.seen_records, 3u); /* the resend was recorded by then */
    EXPECT_EQ(ndm_outstanding(), 1u);
    std::vector<ndm_record> rec = ndm_records();
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[2].handle, hb);
    EXPECT_EQ(rec[2].packet, p);

    EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 1u);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].who, 2);
    EXPECT_EQ(log[2].packet, p);
}

TEST_F(MemBackendTest, AutoCompleteFinishesBeforeSendReturns)
{
    nd_handle ha = ndm_open(&kOps, &a);
    nd_handle hb = ndm_open(&kOps, &b);
    a.resend_on = hb;
    ndm_set_auto_complete(true);
    nd_packet *p = packet({2, 2});
    // Counts the packets taken by this call, so the resend from inside the handler does not add to
    // it.
    EXPECT_EQ(nd_send_packets(ha, &p, 1), 1u);
    /* Completed on ha, resent from its handler on hb, completed there. */
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].who, 1);
    EXPECT_EQ(log[0].status, ND_STATUS_SUCCESS);
    EXPECT_EQ(log[1].who, 2);
    // The packet leaves the outstanding list before its handler runs, which is what lets the
    // handler send the same packet again.
    EXPECT_EQ(a.seen_outstanding, 0u);
    EXPECT_EQ(nd_indicate_receive(hb, &p, 1), 1u);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[2].sent);
    EXPECT_EQ(ndm_outstanding(), 0u);
    for (const ndm_record &r : ndm_records())
        EXPECT_EQ(r.packet, nullptr);

    ndm_set_auto_complete(false);
    nd_send_packets(hb, &p, 1);
    EXPECT_EQ(ndm_outstanding(), 1u);
    ndm_complete_all(ND_STATUS_SUCCESS);
}

TEST_F(MemBackendTest, PacketsOfAClosedHandleStillComeBack)
{
    nd_handle h = ndm_open(&kOps, &a);
    nd_packet *p = packet({1});
    nd_send_packets(h, &p, 1);
    ndm_close(h);
    EXPECT_EQ(ndm_outstanding(), 1u);
    // The packet keeps its way back to the handler and context it was sent with. A context must
    // therefore outlive the last completion, not just the close.
    EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 1u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].who, 1);
}

TEST_F(MemBackendTest, ResetDropsOutstandingWithoutCompletion)
{
    nd_handle h = ndm_open(&kOps, &a);
    nd_packet *p = packet({1});
    nd_send_packets(h, &p, 1);
    // Switched on only after the send, so that p is still outstanding and the reset has both the
    // packet and the setting to undo.
    ndm_set_auto_complete(true);
    ndm_reset();
    EXPECT_EQ(ndm_outstanding(), 0u);
    EXPECT_TRUE(ndm_records().empty());
    EXPECT_FALSE(ndm_is_open(h));
    EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 0u);
    EXPECT_TRUE(log.empty());
    /* Auto-completion went back to off. */
    h = ndm_open(&kOps, &a);
    nd_send_packets(h, &p, 1);
    EXPECT_EQ(ndm_outstanding(), 1u);
}

TEST_F(MemBackendTest, HandleWithoutHandlersCompletesQuietly)
{
    // Null handlers are allowed: the packets are still taken and counted, and completion just
    // calls nobody.
    nd_handle h = ndm_open(nullptr, nullptr);
    ASSERT_NE(h, 0u);
    nd_packet *p = packet({1});
    EXPECT_EQ(nd_send_packets(h, &p, 1), 1u);
    EXPECT_EQ(nd_indicate_receive(h, &p, 1), 1u);
    EXPECT_EQ(ndm_complete_all(ND_STATUS_SUCCESS), 2u);
}

// The context here is a bare counter. It is atomic because the completer's thread adds to it while
// a sender's thread reads it.
void count_send(void *context, nd_packet *, nd_status)
{
    static_cast<std::atomic<int> *>(context)->fetch_add(1);
}

void count_return(void *context, nd_packet *)
{
    static_cast<std::atomic<int> *>(context)->fetch_add(1);
}

TEST_F(MemBackendTest, ConcurrentSendersAndCompleterBalance)
{
    const int kThreads = 4, kRounds = 500;
    const nd_handle_ops ops = {count_send, count_return};
    std::atomic<int> back[kThreads];
    nd_packet *mine[kThreads];
    for (int t = 0; t < kThreads; t++) {
        back[t] = 0;
        // Allocated before any thread starts, because packet() appends to `made` without a lock.
        mine[t] = packet({2});
    }
    std::atomic<bool> done{false};
    std::thread completer([&] {
        while (!done.load())
            ndm_complete_all(ND_STATUS_SUCCESS);
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([&, t] {
            nd_handle h = ndm_open(&ops, &back[t]);
            for (int r = 0; r < kRounds; r++) {
                // Odd rounds send and even rounds indicate, so each thread makes 250 calls of each
                // kind and both handlers feed the same counter.
                uint32_t taken =
                    r % 2 ? nd_send_packets(h, &mine[t], 1) : nd_indicate_receive(h, &mine[t], 1);
                // Waiting for a packet that was not taken would never end. The thread leaves
                // instead, and the totals below come out short.
                if (taken != 1)
                    return;
                /* The packet is the backend's until it comes back. */
                while (back[t].load() != r + 1)
                    std::this_thread::yield();
            }
            ndm_close(h);
        });
    }
    for (std::thread &s : senders)
        s.join();
    // Only after the senders have been joined: each of them waits for the completer to return its
    // packet, so stopping it sooner could leave them spinning.
    done = true;
    completer.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(back[t].load(), kRounds) << "thread " << t;
    // Completion does not remove records, so all 4 * 500 = 2000 are still there while nothing is
    // outstanding.
    EXPECT_EQ(ndm_records().size(), size_t(kThreads * kRounds));
    EXPECT_EQ(ndm_outstanding(), 0u);
}

} // namespace
