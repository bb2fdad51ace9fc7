// The delivery ring against the longest time its dispatch thread is kept off a
// CPU on a busy machine while the module streams every value at its highest
// rate: a burst of that size is held without a drop and delivered in order,
// and a burst beyond the ring is still dropped and counted. The filter is
// called directly, as the reader thread would; a callback held at a gate plays
// the descheduled dispatch thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <vector>

#include "cpp/stream_table.h"
#include "tests/support/timing.h"

using namespace orvex::cpp;

namespace {

constexpr uint8_t kModule = 2, kCmd = 37, kOption = 3, kIndex = 1;

// A 32-bit sample whose value is seq, as the module sends it.
aPacket sSample(uint32_t seq) {
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = kModule;
    const uint8_t head[] = {kCmd, kOption, static_cast<uint8_t>(kIndex | 0x40), kKindU32, 0, 0, 0, 0, 0, 0, 0, 0};
    for (uint8_t b : head) p.data[p.dataSize++] = b;
    for (int i = 3; i >= 0; --i) p.data[p.dataSize++] = static_cast<uint8_t>(seq >> (8 * i));
    p.data[p.dataSize++] = 0;
    p.byteCount = static_cast<uint8_t>(p.dataSize + 2);
    return p;
}

// A callback whose first call waits at a gate until opened: its dispatch thread is away meanwhile.
struct HeldCallback {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;                // guarded by m
    std::atomic<bool> entered{false}; // the first call has begun
    std::vector<uint32_t> seen;       // the dispatch thread's (read after the thread is stopped)
    std::atomic<uint32_t> calls{0};   // raised by the dispatch thread after each call's record
    uint8_t operator()(const aPacket* p) {
        entered = true;
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return open; });
        }
        uint32_t v = 0;
        decodeStreamSample(p, nullptr, &v, nullptr);
        seen.push_back(v);
        calls.fetch_add(1);
        return 0;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

struct Burst {
    const char* what;
    uint32_t queued;  // deliveries queued while the dispatch thread is away (after the one it holds)
    uint32_t dropped; // of those, dropped at the full ring
};

void PrintTo(const Burst& burst, std::ostream* os) {
    *os << burst.what;
}

class StreamRing : public ::testing::TestWithParam<Burst> {};

// The fault: at the module's full rate a dispatch thread kept off a CPU for as long as a busy machine keeps it
// (measured, see kWorstDispatchWaitMs) let a 500-slot ring overflow, and callbacks lost about one delivery in
// five. The ring now holds that burst; one beyond it is still dropped and counted, the cache kept current.
TEST_P(StreamRing, BurstWhileTheDispatchThreadIsAway) {
    const Burst burst = GetParam();
    HeldCallback held; // outlives the dispatch thread, which st's end joins
    StreamState st;
    // Opens the gate on every way out, before st's end joins the thread waiting at it.
    struct Opener {
        HeldCallback& h;
        ~Opener() { h.release(); }
    } opener{held};
    ASSERT_EQ(st.startDispatch(), aErrNone);
    st.insert(
        makeStreamKey(kModule, kCmd, kOption, kIndex, 0), [&held](const aPacket* p, void*) { return held(p); },
        nullptr);
    const aPacket first = sSample(0);
    StreamState::filter(&first, &st);
    ASSERT_TRUE(orvex::test::waitUntil([&] { return held.entered.load(); }, 10000));
    for (uint32_t seq = 1; seq <= burst.queued; ++seq) {
        const aPacket p = sSample(seq);
        StreamState::filter(&p, &st);
    }
    EXPECT_EQ(st.dropped(), burst.dropped) << burst.what;
    uint32_t newest = 0;
    EXPECT_EQ(st.value(makeStreamKey(kModule, kCmd, kOption, kIndex, 0), &newest), aErrNone);
    EXPECT_EQ(newest, burst.queued);

    held.release();
    const uint32_t expected = 1 + burst.queued - burst.dropped;
    ASSERT_TRUE(orvex::test::waitUntil([&] { return held.calls.load() >= expected; }, 30000)) << burst.what;
    st.stopDispatch();
    ASSERT_EQ(held.seen.size(), expected) << burst.what;
    for (uint32_t i = 0; i < expected; ++i) ASSERT_EQ(held.seen[i], i) << burst.what << ": out of order at " << i;
}

INSTANTIATE_TEST_SUITE_P(Bursts, StreamRing,
                         ::testing::Values(Burst{"the worst measured wait at the full rate",
                                                 kFullRateDeliveriesPerSecond / 1000 * kWorstDispatchWaitMs, 0},
                                           Burst{"a burst 25 past the ring", kDeliveryRingSlots - 1 + 25, 25}));

} // namespace
