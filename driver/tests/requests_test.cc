/*
 * requests_test.cc - query and set requests through the virtual miniport,
 * the answers it changes on the way back, device power on both edges, and
 * status indications of the lower adapter.
 */
#include "driver/binding.h"
#include "driver/requests.h"
#include "driver/tests/host_fixture.h"

#include <cstring>
#include <thread>

namespace
{

// Copies the value in host byte order, the form in which request buffers carry numbers here.
std::vector<uint8_t> word(uint32_t v)
{
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

// Reads at most four bytes, so a shorter buffer is not overrun; the bytes it lacks stay 0.
uint32_t word_of(const std::vector<uint8_t> &b)
{
    uint32_t v = 0;
    memcpy(&v, b.data(), b.size() < 4 ? b.size() : 4);
    return v;
}

class RequestTest : public HostTest
{
  protected:
    // Each test starts with one bound adapter. The records made by binding are cleared last, so
    // the counts in the tests cover only their own requests.
    void SetUp() override
    {
        HostTest::SetUp();
        a = make_adapter(1);
        ASSERT_EQ(bind(a), ND_STATUS_SUCCESS);
        ndm_clear();
    }
    void TearDown() override
    {
        // The wait belongs to the driver as a whole, not to an adapter, and would otherwise carry
        // over into the next test.
        ovdrv_set_power_wait(0);
        HostTest::TearDown();
    }

    // Returns the immediate status; the final one arrives in q->status. The request must stay
    // alive until it is done, since the answer is written into it, possibly long after this call.
    // The length is the buffer size offered to the driver.
    nd_status query(ndm_upper_request *q, uint32_t oid, size_t length)
    {
        q->oid = oid;
        q->buffer.assign(length, 0);
        return ndm_query(miniport(a), q);
    }

    // Changes the power of the upper edge, the virtual miniport, by a set request. lower_power
    // changes the other edge, and the driver keeps the two states apart.
    nd_status set_power(uint32_t state, ndm_upper_request *s)
    {
        s->oid = ND_OID_PNP_SET_POWER;
        s->buffer = word(state);
        return ndm_set(miniport(a), s);
    }

    nd_status lower_power(uint32_t state)
    {
        return ndm_pnp_event(binding(a), ND_NET_EVENT_SET_POWER, state);
    }

    size_t requests_down() { return records(NDM_REQUEST_DOWN).size(); }

    /* The lower adapter asleep, the miniport edge back at work: the state
     * in which requests are queued for the lower adapter's return. */
    void sleep_lower_only()
    {
        // The order matters. With only the lower edge asleep a query fails at once; after the
        // miniport has gone down and come back, it is queued instead.
        ASSERT_EQ(lower_power(ND_DEVICE_D3), ND_STATUS_SUCCESS);
        ndm_upper_request s;
        ASSERT_EQ(set_power(ND_DEVICE_D3, &s), ND_STATUS_SUCCESS);
        ASSERT_EQ(set_power(ND_DEVICE_D0, &s), ND_STATUS_SUCCESS);
    }

    test_adapter a;
};

// The call returns pending even when the lower adapter answers at once. The completion has then
// already run, so q.done is set by the time the status is checked.
TEST_F(RequestTest, QueryIsAnsweredByTheLowerAdapter)
{
    ndm_set_answer(ND_OID_GEN_LINK_SPEED, word(100000));
    ndm_upper_request q;
    EXPECT_EQ(query(&q, ND_OID_GEN_LINK_SPEED, 4), ND_STATUS_PENDING);
    ASSERT_TRUE(q.done);
    EXPECT_EQ(q.status, ND_STATUS_SUCCESS);
    EXPECT_EQ(word_of(q.buffer), 100000u);
    EXPECT_EQ(q.bytes_done, 4u);

    /* short buffer: the lower adapter's bytes needed reach the caller */
    EXPECT_EQ(query(&q, ND_OID_GEN_LINK_SPEED, 2), ND_STATUS_PENDING);
    // Two bytes were offered for an answer of four, so the real status comes with the completion
    // while the call itself still reports pending.
    EXPECT_EQ(q.status, ND_STATUS_INVALID_LENGTH);
    EXPECT_EQ(q.bytes_needed, 4u);
}

TEST_F(RequestTest, PendingQueryIsCompletedUpwardWhenTheLowerAdapterAnswers)
{
    ndm_set_answer(ND_OID_GEN_LINK_SPEED, word(7));
    // Makes the lower adapter hold requests until ndm_complete_requests, which returns how many it
    // completed.
    ndm_set_mode(NDM_REQUEST, NDM_PEND);
    ndm_upper_request q;
    EXPECT_EQ(query(&q, ND_OID_GEN_LINK_SPEED, 4), ND_STATUS_PENDING);
    EXPECT_FALSE(q.done);
    EXPECT_EQ(ndm_complete_requests(), 1u);
    ASSERT_TRUE(q.done);
    EXPECT_EQ(q.status, ND_STATUS_SUCCESS);
    EXPECT_EQ(word_of(q.buffer), 7u);
}

// The driver changes this answer on its way up: of the two bits the lower adapter sets, only the
// lookahead bit may arrive.
TEST_F(RequestTest, MacOptionsReachTheProtocolsWithoutNoLoopback)
{
    ndm_set_answer(ND_OID_GEN_MAC_OPTIONS,
                   word(ND_MAC_OPTION_NO_LOOPBACK | ND_MAC_OPTION_COPY_LOOKAHEAD));
    ndm_upper_request q;
    query(&q, ND_OID_GEN_MAC_OPTIONS, 4);
    ASSERT_TRUE(q.done);
    EXPECT_EQ(word_of(q.buffer), ND_MAC_OPTION_COPY_LOOKAHEAD);
}

TEST_F(RequestTest, PnpCapabilitiesAreRewrittenOrRefusedForAShortBuffer)
{
    std::vector<uint8_t> caps(16, 0);
    uint32_t state = ND_DEVICE_D3;
    // Fills the second to fourth of four words, the wake-up states, with D3. All three must come
    // back as unspecified, so the lower adapter's own values can't be mistaken for the rewritten
    // ones.
    for (int i = 1; i < 4; i++)
        memcpy(caps.data() + 4 * i, &state, 4);
    ndm_set_answer(ND_OID_PNP_CAPABILITIES, caps);
    ndm_upper_request q;
    query(&q, ND_OID_PNP_CAPABILITIES, 16);
    ASSERT_TRUE(q.done);
    EXPECT_EQ(q.status, ND_STATUS_SUCCESS);
    EXPECT_EQ(q.bytes_done, 16u);
    nd_pnp_capabilities got;
    memcpy(&got, q.buffer.data(), sizeof got);
    EXPECT_EQ(got.min_magic_packet_wake_up, ND_DEVICE_UNSPECIFIED);
    EXPECT_EQ(got.min_pattern_wake_up, ND_DEVICE_UNSPECIFIED);
    EXPECT_EQ(got.min_link_change_wake_up, ND_DEVICE_UNSPECIFIED);

    // The lower adapter's answer fits the 12 bytes offered, so the refusal comes from the driver,
    // which needs all 16 bytes to rewrite the structure.
    ndm_set_answer(ND_OID_PNP_CAPABILITIES, std::vector<uint8_t>(12, 0));
    query(&q, ND_OID_PNP_CAPABILITIES, 12);
    ASSERT_TRUE(q.done);
    EXPECT_EQ(q.status, ND_STATUS_RESOURCES);
    EXPECT_EQ(q.bytes_needed, 16u);
}

struct local_case {
    uint32_t oid;
    nd_status status;
};

// These return their final status directly instead of pending, and the count at the end proves
// that none of them reached the lower adapter.
TEST_F(RequestTest, SomeQueriesAreAnsweredWithoutTheLowerAdapter)
{
    const local_case cases[] = {
        {ND_OID_PNP_QUERY_POWER, ND_STATUS_SUCCESS},
        {ND_OID_GEN_SUPPORTED_GUIDS, ND_STATUS_NOT_SUPPORTED},
        {ND_OID_TCP_TASK_OFFLOAD, ND_STATUS_NOT_SUPPORTED},
    };
    for (const local_case &c : cases) {
        SCOPED_TRACE(c.oid);
        ndm_upper_request q;
        EXPECT_EQ(query(&q, c.oid, 16), c.status);
    }
    EXPECT_EQ(requests_down(), 0u);
}

TEST_F(RequestTest, SetIsPassedDownWithItsData)
{
    // An empty answer makes the OID known to the lower adapter. Without it the set would end as
    // not supported, as the last case here shows.
    ndm_set_answer(ND_OID_GEN_CURRENT_PACKET_FILTER, {});
    ndm_upper_request s;
    s.oid = ND_OID_GEN_CURRENT_PACKET_FILTER;
    s.buffer = word(0x0B);
    // Unlike a query, a set that the lower adapter finishes at once returns its final status from
    // the call. It is pending only when the lower adapter holds it.
    EXPECT_EQ(ndm_set(miniport(a), &s), ND_STATUS_SUCCESS);
    EXPECT_EQ(s.bytes_done, 4u);
    std::vector<ndm_record> down = records(NDM_REQUEST_DOWN);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].flags, ND_REQUEST_SET);
    EXPECT_EQ(down[0].frame, word(0x0B));

    ndm_set_mode(NDM_REQUEST, NDM_PEND);
    EXPECT_EQ(ndm_set(miniport(a), &s), ND_STATUS_PENDING);
    EXPECT_FALSE(s.done);
    ndm_complete_requests();
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.status, ND_STATUS_SUCCESS);

    /* an OID the lower adapter does not know */
    ndm_set_mode(NDM_REQUEST, NDM_NOW);
    s.oid = 0x00ABCDEF;
    EXPECT_EQ(ndm_set(miniport(a), &s), ND_STATUS_NOT_SUPPORTED);
}

struct power_case {
    uint32_t from, to;
    nd_status status;
};

// The rows run in sequence on one miniport, each starting from the state the previous one left.
// The refused change from D3 to D2 must leave it in D3, where the third row begins. The loop reads
// only the target state and the status; from is there for the reader.
TEST_F(RequestTest, MiniportPowerChangesBetweenLowStatesFail)
{
    const power_case cases[] = {
        {ND_DEVICE_D0, ND_DEVICE_D3, ND_STATUS_SUCCESS},
        {ND_DEVICE_D3, ND_DEVICE_D2, ND_STATUS_FAILURE},
        {ND_DEVICE_D3, ND_DEVICE_D0, ND_STATUS_SUCCESS},
        {ND_DEVICE_D0, ND_DEVICE_D0, ND_STATUS_SUCCESS},
    };
    for (const power_case &c : cases) {
        SCOPED_TRACE(c.to);
        ndm_upper_request s;
        EXPECT_EQ(set_power(c.to, &s), c.status);
        EXPECT_EQ(s.bytes_done, c.status == ND_STATUS_SUCCESS ? 4u : 0u);
        EXPECT_EQ(s.bytes_needed, c.status == ND_STATUS_SUCCESS ? 0u : 4u);
    }
    ndm_upper_request s;
    s.oid = ND_OID_PNP_SET_POWER;
    // One byte short of a power state, so the length must be checked before the value is read.
    s.buffer.assign(3, 0);
    EXPECT_EQ(ndm_set(miniport(a), &s), ND_STATUS_INVALID_LENGTH);
    EXPECT_EQ(s.bytes_needed, 4u);
}

// With the miniport down, requests fail at once and are neither queued nor passed on. After the
// return to D0 the same query works, so the failure leaves nothing behind.
TEST_F(RequestTest, RequestsFailWhileTheMiniportIsPoweredDown)
{
    ndm_set_answer(ND_OID_GEN_LINK_SPEED, word(1));
    ndm_upper_request s;
    ASSERT_EQ(set_power(ND_DEVICE_D3, &s), ND_STATUS_SUCCESS);
    ndm_upper_request q;
    EXPECT_EQ(query(&q, ND_OID_GEN_LINK_SPEED, 4), ND_STATUS_FAILURE);
    ndm_upper_request t;
    t.oid = ND_OID_GEN_CURRENT_PACKET_FILTER;
    t.buffer = word(1);
    EXPECT_EQ(ndm_set(miniport(a), &t), ND_STATUS_FAILURE);
    EXPECT_EQ(requests_down(), 0u);
    ASSERT_EQ(set_power(ND_DEVICE_D0, &s), ND_STATUS_SUCCESS);
    EXPECT_EQ(query(&q, ND_OID_GEN_LINK_SPEED, 4), ND_STATUS_PENDING);
    EXPECT_EQ(q.status, ND_STATUS_SUCCESS);
}

TEST_F(RequestTest, MediaStatusThatArrivedWhilePoweredDownIsIndicatedOnReturn)
{
    ndm_upper_request s;
    ASSERT_EQ(set_power(ND_DEVICE_D3, &s), ND_STATUS_SUCCESS);
    // Arrives while the miniport is down, so it must be remembered and not passed up yet; both
    // record lists stay empty.
    ndm_indicate_status(binding(a), ND_STATUS_MEDIA_DISCONNECT);
    ndm_indicate_status_complete(binding(a));
    EXPECT_TRUE(records(NDM_STATUS_UP).empty());
    EXPECT_TRUE(records(NDM_STATUS_DONE).empty());

    ASSERT_EQ(set_power(ND_DEVICE_D0, &s), ND_STATUS_SUCCESS);
    std::vector<ndm_record> up = records(NDM_STATUS_UP);
    // One indication and one completion, although the return to D0 is the only event since the
    // records were checked.
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].status, ND_STATUS_MEDIA_DISCONNECT);
    EXPECT_EQ(records(NDM_STATUS_DONE).size(), 1u);

    /* the same status again while down changes nothing on return */
    ndm_clear();
    // Disconnect was already reported above, so a second round trip with the same status has no
    // change to tell.
    ASSERT_EQ(set_power(ND_DEVICE_D3, &s), ND_STATUS_SUCCESS);
    ndm_indicate_status(binding(a), ND_STATUS_MEDIA_DISCONNECT);
    ASSERT_EQ(set_power(ND_DEVICE_D0, &s), ND_STATUS_SUCCESS);
    EXPECT_TRUE(records(NDM_STATUS_UP).empty());
}

// The buffer must arrive unchanged together with the status. With the lower edge asleep the same
// indication is not passed up, even though the miniport is still at work.
TEST_F(RequestTest, StatusPassesUpWithItsBufferWhileBothEdgesWork)
{
    const std::vector<uint8_t> info = {1, 2, 3};
    ndm_indicate_status(binding(a), 0x40010099u, info);
    ndm_indicate_status_complete(binding(a));
    std::vector<ndm_record> up = records(NDM_STATUS_UP);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].status, 0x40010099u);
    EXPECT_EQ(up[0].frame, info);
    EXPECT_EQ(records(NDM_STATUS_DONE).size(), 1u);

    ndm_clear();
    ASSERT_EQ(lower_power(ND_DEVICE_D3), ND_STATUS_SUCCESS);
    ndm_indicate_status(binding(a), 0x40010099u, info);
    ndm_indicate_status_complete(binding(a));
    EXPECT_TRUE(records(NDM_STATUS_UP).empty()) << "indicated while the lower edge sleeps";
    ASSERT_EQ(lower_power(ND_DEVICE_D0), ND_STATUS_SUCCESS);
}

// Shows both answers to a sleeping lower adapter: failure while the miniport has not yet been
// cycled, then queueing once it is back in D0. Waking the adapter sends the queued query down, and
// it is complete when the power event returns.
TEST_F(RequestTest, QueryWhileTheLowerAdapterSleepsGoesDownWhenItWakes)
{
    ndm_set_answer(ND_OID_GEN_LINK_SPEED, word(42));
    ndm_upper_request early;
    ASSERT_EQ(lower_power(ND_DEVICE_D3), ND_STATUS_SUCCESS);
    EXPECT_EQ(query(&early, ND_OID_GEN_LINK_SPEED, 4), ND_STATUS_FAILURE) << "standing by";
    ndm_upper_request s;
    ASSERT_EQ(set_power(ND_DEVICE_D3, &s), ND_STATUS_SUCCESS);
    ASSERT_EQ(set_power(ND_DEVICE_D0, &s), ND_STATUS_SUCCESS);
    ndm_upper_request q;
    EXPECT_EQ(query(&q, ND_OID_GEN_LINK_SPEED, 4), ND_STATUS_PENDING);
    EXPECT_FALSE(q.done);
    EXPECT_EQ(requests_down(), 0u);
    ASSERT_EQ(lower_power(ND_DEVICE_D0), ND_STATUS_SUCCESS);
    ASSERT_TRUE(q.done);
    EXPECT_EQ(q.status, ND_STATUS_SUCCESS);
    EXPECT_EQ(word_of(q.buffer), 42u);
}

TEST_F(RequestTest, PowerDownDoesNotWaitForARequestThatIsOnlyQueued)
{
    /* the request arrives after the new state was stored: it is queued,
     * and counts as pending; a further power-down must not wait for it */
    ovdrv_set_power_wait(60u * 1000u * 1000u);
    // Set after the long wait, so a power-down that did wait for the queued request would visibly
    // stall the test.
    sleep_lower_only();
    ndm_upper_request q;
    EXPECT_EQ(query(&q, ND_OID_GEN_LINK_SPEED, 4), ND_STATUS_PENDING);
    EXPECT_EQ(lower_power(ND_DEVICE_D2), ND_STATUS_SUCCESS);
    EXPECT_FALSE(q.done);
    ASSERT_EQ(lower_power(ND_DEVICE_D0), ND_STATUS_SUCCESS);
    EXPECT_TRUE(q.done);
}

// Here the lower adapter really holds the request, so power-down does wait, but only up to the
// limit set. The late completion must still reach the caller, although the adapter sleeps by then.
TEST_F(RequestTest, PowerDownWaitForARequestThatNeverEndsIsBounded)
{
    ovdrv_set_power_wait(20000);
    ndm_set_mode(NDM_REQUEST, NDM_PEND);
    ndm_upper_request q;
    EXPECT_EQ(query(&q, ND_OID_GEN_LINK_SPEED, 4), ND_STATUS_PENDING);
    EXPECT_EQ(lower_power(ND_DEVICE_D3), ND_STATUS_SUCCESS);
    EXPECT_EQ(ndm_complete_requests(), 1u);
    EXPECT_TRUE(q.done);
    ASSERT_EQ(lower_power(ND_DEVICE_D0), ND_STATUS_SUCCESS);
}

TEST_F(RequestTest, PowerDownWaitsForPassThroughSends)
{
    ndm_set_mode(NDM_SEND_ONE, NDM_PEND);
    const std::vector<uint8_t> ipv6(60, 0x86);
    std::vector<uint8_t> frame = ipv6;
    // Bytes 12 and 13 are the Ethernet type; 0x86DD is IPv6, which the driver passes through
    // without filtering.
    frame[12] = 0x86;
    frame[13] = 0xDD;
    ndm_send_from_above(miniport(a), {frame});
    ASSERT_EQ(ndm_outstanding(), 1u);
    nd_status st = ND_STATUS_PENDING;
    // Runs in a thread of its own because the power-down may block until the send completes, and
    // the completion has to come from this thread. Either order gives the same result, and st is
    // read only after the join.
    std::thread sleeper([&] { st = lower_power(ND_DEVICE_D3); });
    ndm_complete_all(ND_STATUS_SUCCESS);
    sleeper.join();
    EXPECT_EQ(st, ND_STATUS_SUCCESS);
    EXPECT_EQ(records(NDM_SEND_DONE).size(), 1u);
    ASSERT_EQ(lower_power(ND_DEVICE_D0), ND_STATUS_SUCCESS);
}

// A queued request has nowhere to go once the binding ends. It must be completed with a failure,
// or its sender would wait for ever.
TEST_F(RequestTest, RequestQueuedAtUnbindIsFailed)
{
    sleep_lower_only();
    ndm_upper_request q;
    EXPECT_EQ(query(&q, ND_OID_GEN_LINK_SPEED, 4), ND_STATUS_PENDING);
    ASSERT_EQ(unbind(a), ND_STATUS_SUCCESS);
    ASSERT_TRUE(q.done);
    EXPECT_EQ(q.status, ND_STATUS_FAILURE);
}

TEST_F(RequestTest, PnpEventsOtherThanPowerAndReconfigureAreAccepted)
{
    // Binding 0 addresses the driver as a whole. The same event for a single binding is accepted
    // too, but must leave the count at 1.
    EXPECT_EQ(ndm_pnp_event(0, ND_NET_EVENT_RECONFIGURE), ND_STATUS_SUCCESS);
    EXPECT_EQ(ndm_reenumerations(), 1u);
    EXPECT_EQ(ndm_pnp_event(binding(a), ND_NET_EVENT_RECONFIGURE), ND_STATUS_SUCCESS);
    EXPECT_EQ(ndm_reenumerations(), 1u) << "only a global reconfiguration re-enumerates";
    EXPECT_EQ(ndm_pnp_event(binding(a), ND_NET_EVENT_QUERY_REMOVE), ND_STATUS_SUCCESS);
    EXPECT_EQ(ndm_pnp_event(0, ND_NET_EVENT_BINDS_COMPLETE), ND_STATUS_SUCCESS);
}

} // namespace
