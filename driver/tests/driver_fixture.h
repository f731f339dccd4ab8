/*
 * driver_fixture.h - a driver core brought up for one test.
 *
 * The core runs over the virtual clock and the in-memory network backend:
 * ticks happen only when the test calls tick(), and every frame the driver
 * sends is recorded.  Tear-down stops the core and checks that every block
 * the driver allocated was freed.
 */
#ifndef DRIVER_TESTS_DRIVER_FIXTURE_H
#define DRIVER_TESTS_DRIVER_FIXTURE_H

#include "driver/ovdrv.h"
#include "platform/ndis/ndis.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ovdrv_packet_context;

/* 2026-12-18 10:00:00 UTC in 100 ns units since 1601 */
#define FIXTURE_START_TIME 134420616000000000ull
#define FIXTURE_START_UNIX 1797588000u

/* The driver's event log pointed at a temporary file of the test's own
 * while the object lives (no debug ring open, texts go there). */
class EventLogFile
{
  public:
    EventLogFile();
    ~EventLogFile();
    EventLogFile(const EventLogFile &) = delete;
    EventLogFile &operator=(const EventLogFile &) = delete;
    bool ok() const { return path[0] != 0; }
    char path[64];
};

/* Runs a stage over an exact heap copy of the frame (so the sanitizer sees
 * any access past its end) and copies the possibly rewritten frame back.
 * Returns the stage's result, or -2 (with a failed expectation) when the
 * frame cannot be prepared for the filter or would bypass it. */
int run_stage(std::vector<uint8_t> &frame, const std::function<int(ovdrv_packet_context *)> &stage);

class DriverTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    /* Runs n ticks of the driver's timer. */
    void tick(unsigned n = 1);
    /* Opens a debug ring with the given mask; debug_text() drains it. */
    void debug_on(uint32_t mask);
    std::string debug_text();
    /* Drains the log ring into its records' texts. */
    std::vector<std::string> log_texts();
    /* A binding on the in-memory backend whose completions destroy the
     * driver's packets, and its interface-table entry. */
    nd_handle open_binding();
    void add_iface(uint32_t binding, const char *short_name, uint32_t ip, uint32_t external,
                   uint32_t gateway = 0, uint32_t gateway_mask = 0);

    size_t live_blocks_at_start = 0;
    std::vector<nd_handle> handles;
};

#endif
