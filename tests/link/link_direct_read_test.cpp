// A caller awaiting a reply on a TCP link reads the stream itself while it
// waits (the reader stays off the stream meanwhile). Whatever arrives during
// such a wait must be handled exactly as the reader handles it, and everything
// the reader alone can do (repair a lost connection, run a user filter, stop)
// must still happen: these tests hold callers in long waits and make the
// module do those things meanwhile.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "aLink.h"
#include "common/link/link_internal.h"
#include "sim/sim.h"
#include "tests/support/link_exchange.h"
#include "tests/support/packets.h"
#include "tests/support/sockets.h"
#include "tests/support/timing.h"

using orvex::test::Bytes;
using orvex::test::PacketPtr;
using orvexsim::Counters;

namespace {

constexpr int kWait = 3000;
constexpr uint32_t kSerial = 0x5E000001;

uint8_t sNothing(const aPacket*, const void*) {
    return 0;
}

// Accepts packets to address 4 (no module there answers: only what the test sends arrives so).
uint8_t sToAddress4(const aPacket* p, const void*) {
    return p->address == 4;
}

class DirectRead : public ::testing::Test {
  protected:
    void start(orvexsim::Config c = {}) {
        std::string error;
        ASSERT_TRUE(sim.start(c, &error)) << error;
        id = aLink_CreateTCPIP(kSerial, orvex::test::loopbackAddress(), sim.tcpPort());
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(sim.waitFor([&] { return sim.counters().lastRoute == 1; }, kWait));
    }
    // A caller on its own thread waiting for a packet that never comes.
    void holdWaiting(uint32_t ms) {
        waiters.emplace_back([this, ms] {
            aPacket* p = aLink_AwaitFirst(id, sNothing, nullptr, ms);
            if (p) aPacket_Destroy(&p);
        });
    }
    void TearDown() override {
        if (id) aLink_Destroy(&id);
        for (auto& t : waiters) t.join();
        sim.stop();
    }
    orvexsim::Simulator sim;
    uint32_t id = 0;
    std::vector<std::thread> waiters;
};

// Heartbeats are answered, other packets queued for whoever waits for them,
// and a second caller's request answered, all while one caller waits long.
TEST_F(DirectRead, WhatArrivesDuringALongWaitIsHandledAsTheReaderWould) {
    orvexsim::Config c;
    c.heartbeatMs = 10;
    start(c);
    holdWaiting(1500);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t matched = sim.counters().heartbeatMatched;
    ASSERT_TRUE(sim.waitFor(&Counters::heartbeatMatched, matched + 5, 1000));
    ASSERT_TRUE(sim.sendPacket({4, {7, 8, 9}}));
    aPacket* p = aLink_AwaitFirst(id, sToAddress4, nullptr, 1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->dataSize, 3);
    EXPECT_EQ(p->data[2], 9);
    aPacket_Destroy(&p);
    EXPECT_EQ(orvex::test::roundTrip(id, 1000), orvex::test::readReply());
    // Heartbeats never reach the queue, whoever read them.
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

// A connection reset while callers wait is repaired, and requests work again
// before the waits are over.
TEST_F(DirectRead, AConnectionLostDuringAWaitIsMadeAgain) {
    start();
    holdWaiting(2500);
    holdWaiting(2500);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim.resetConnection();
    ASSERT_TRUE(sim.waitFor(&Counters::connectionsAccepted, 2, kWait));
    EXPECT_EQ(orvex::test::roundTrip(id, 1500), orvex::test::readReply());
}

uint8_t sCountAddress4(const aPacket* p, const void* ref) {
    if (p->address != 4) return 0;
    static_cast<std::atomic<int>*>(const_cast<void*>(ref))->fetch_add(1);
    return 1;
}

// A user filter installed while a caller waits sees what arrives from then on.
TEST_F(DirectRead, AFilterInstalledDuringAWaitSeesWhatArrives) {
    start();
    holdWaiting(1500);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<int> seen{0};
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, sCountAddress4, &seen), aErrNone);
    ASSERT_TRUE(sim.sendPacket({4, {1}}));
    ASSERT_TRUE(orvex::test::waitUntil([&] { return seen.load() == 1; }, kWait));
    EXPECT_EQ(aLink_GetPacket(id), nullptr); // consumed by the filter
    EXPECT_EQ(orvex::test::roundTrip(id, 1000), orvex::test::readReply());
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
}

// Destroying the link ends long waits at once and leaves nothing behind (the
// sanitizer builds see a stream used after it went).
TEST_F(DirectRead, DestroyEndsWaitsOfCallersThatRead) {
    start();
    const orvex::test::Stopwatch watch;
    for (int i = 0; i < 4; ++i) holdWaiting(20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    aLink_Destroy(&id);
    for (auto& t : waiters) t.join();
    waiters.clear();
    EXPECT_LT(watch.ms(), 10000);
}

// Callers in many threads asking at once: each request gets one reply, none
// waits out its time (a caller left waiting while nobody reads would), and
// nothing is left queued.
TEST_F(DirectRead, ManyCallersAtOnceEachGetAReply) {
    start();
    constexpr int kThreads = 6;
    constexpr int kRequests = 300;
    std::atomic<int> missing{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            PacketPtr req = orvex::test::readRequest();
            for (int i = 0; i < kRequests; ++i) {
                if (aLink_PutPacket(id, req.p) != aErrNone) {
                    ++missing;
                    continue;
                }
                aPacket* reply = aLink_AwaitFirst(id, orvex::test::isReadReply, nullptr, 2000);
                if (!reply) {
                    ++missing;
                    continue;
                }
                aPacket_Destroy(&reply);
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

// The reader queues the answer after the caller last looked and before it
// takes the stream: the caller must still find it, not wait out its time.
TEST_F(DirectRead, AnAnswerQueuedJustBeforeTheCallerReadsIsFound) {
    start();
    static std::atomic<int> pauses{0};
    pauses = 0;
    orvex::link::setBeforeReadingHookForTest([] {
        if (pauses++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    // Sent while the reader waits on the stream: the answer comes after the caller
    // first looked, and the reader takes it during the pause.
    sim.setReplyDelayMs(40);
    const orvex::test::Stopwatch watch;
    const Bytes reply = orvex::test::roundTrip(id, 2000);
    orvex::link::setBeforeReadingHookForTest(nullptr);
    EXPECT_EQ(reply, orvex::test::readReply());
    EXPECT_GE(pauses.load(), 1);
    EXPECT_LT(watch.ms(), 1500);
}

// Everything on one core, where a thread is set aside at any step. Threads
// made from here on keep the one core.
TEST_F(DirectRead, OnOneCoreEveryRequestIsAnswered) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    start();
    PacketPtr req = orvex::test::readRequest();
    int missing = 0;
    for (int i = 0; i < 20000 && missing == 0; ++i) {
        if (aLink_PutPacket(id, req.p) != aErrNone) {
            ++missing;
            break;
        }
        aPacket* reply = aLink_AwaitFirst(id, orvex::test::isReadReply, nullptr, 1000);
        if (!reply) ++missing;
        if (reply) aPacket_Destroy(&reply);
    }
    EXPECT_EQ(missing, 0);
    aLink_Destroy(&id);
    sim.stop();
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

// Fault: while a caller read the stream itself waiting for its reply, the reader thread woke every
// millisecond to look whether it could have the stream back (about 920 wake-ups a second). It now
// sleeps until the caller leaves; counted over a caller's one-second wait.
TEST_F(DirectRead, TheReaderSleepsWhileACallerWaitsForItsReply) {
    start();
    // The caller reads for itself once the reader has seen it waiting (at its next wake-up at most).
    ASSERT_FALSE(orvex::test::roundTrip(id).empty());
    const uint64_t before = orvex::link::readerWakesForTest(id);
    orvex::test::Stopwatch waited;
    aPacket* p = aLink_AwaitFirst(id, sNothing, nullptr, 1000);
    EXPECT_EQ(p, nullptr);
    const uint64_t wakes = orvex::link::readerWakesForTest(id) - before;
    RecordProperty("reader_wakes", static_cast<int>(wakes));
    RecordProperty("waited_ms", static_cast<int>(waited.ms()));
    // A few at the start and end of the wait, and one each long fallback pause: far below one a millisecond.
    EXPECT_LE(static_cast<double>(wakes), 10 + 10 * waited.seconds()) << wakes << " in " << waited.ms() << " ms";
    // The reader still takes over once the caller left: a request is answered.
    EXPECT_FALSE(orvex::test::roundTrip(id).empty());
}

} // namespace
