// Value streaming through a Link against the simulated module: registration
// with the module, the cache answering gets without traffic, wildcard
// registrations, the order of deliveries, the ring's drops, callbacks that
// remove their own registration, and teardown while samples keep arriving.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EntityClass.h"
#include "Link.h"
#include "Module.h"
#include "sim/sim.h"
#include "tests/support/linked_sim.h"
#include "tests/support/timing.h"

using orvex::test::waitUntil;
using Vantrel::Orvex::EntityClass;
using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;

namespace {

constexpr uint8_t kAddress = 2;
constexpr uint8_t kSystem = 3; // system entity: option 7 is a read-only 32-bit value
constexpr uint8_t kPd = 36;    // power-delivery entity: option 1 is a 32-bit value with subindexes

constexpr int kWaitMs = 5000; // generous for a loaded machine

// A simulated pd-meter at address 2 and a Module connected to it over TCP, directly or (parameter true) through
// the Link's own sharing server, whose filter passes stream packets on to its client link. tickMs 1 lets streams
// run at up to one sample per value per millisecond.
class StreamLink : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        orvexsim::Config config;
        config.modules = {{"pd-meter", kAddress, 0}};
        config.tickMs = 1;
        orvex::test::LinkedSimOptions options;
        options.moduleAddress = kAddress;
        options.sharing = GetParam();
        rig.start(config, options);
        if (HasFatalFailure()) return;
        simModule = sim.module(kAddress);
        link = rig.link();
    }
    void connectModule() {
        rig.connect();
        link = rig.link();
    }
    void TearDown() override { rig.stop(); }

    uint64_t hostPackets() const { return sim.counters().moduleRequests; }

    orvex::test::LinkedSimulator rig;
    orvexsim::Simulator& sim = rig.sim;
    std::shared_ptr<orvexsim::Module> simModule;
    std::unique_ptr<Module>& module = rig.module;
    Link* link = nullptr;
};

struct Delivery {
    int who;
    uint64_t key;
    uint64_t timestamp;
};

struct DeliveryLog {
    std::mutex m;
    std::vector<Delivery> all;
    Link::streamCallback tag(int who) {
        return [this, who](const aPacket* p, void*) -> uint8_t {
            uint64_t ts = 0;
            Link::getStreamSample(p, &ts, nullptr, nullptr);
            const uint64_t key = Link::createStreamKey(p->address, p->data[0], p->data[1] & 0x3F, p->data[2] & 0x1F, 0);
            std::lock_guard<std::mutex> l(m);
            all.push_back({who, key, ts});
            return 0;
        };
    }
    std::vector<Delivery> get() {
        std::lock_guard<std::mutex> l(m);
        return all;
    }
};

} // namespace

TEST_P(StreamLink, StreamedValueIsAnsweredFromTheCacheWithoutTrafficThenStale) {
    ASSERT_TRUE(simModule->setValue(kSystem, 7, 0, 0x12345678, nullptr));
    EntityClass system;
    system.init(module.get(), kSystem, 0);
    ASSERT_EQ(system.setStreamEnabled(1), aErrNone);
    uint8_t streaming = 0;
    EXPECT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);
    uint32_t v = 0;
    ASSERT_TRUE(
        waitUntil([&] { return link->getStreamValue(kAddress, kSystem, 7, 0, 0, &v) != aErrNotFound; }, kWaitMs));

    // The module stops streaming on its own; once the last sample is in, the cache goes stale and stays so.
    ASSERT_TRUE(simModule->setStreamRate(255, 255, 255, 0, nullptr));
    ASSERT_TRUE(waitUntil([&] { return system.getUEI32(7, &v) == aErrStreamStale; }, kWaitMs));
    const uint64_t before = hostPackets();
    v = 0;
    EXPECT_EQ(system.getUEI32(7, &v), aErrStreamStale);
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(hostPackets(), before); // answered without asking the module

    // A value that is not streamed goes to the module.
    EntityClass pd;
    pd.init(module.get(), kPd, 0);
    uint32_t notStreamed = 0;
    EXPECT_EQ(pd.getUEI32(8, &notStreamed), aErrNone);
    EXPECT_EQ(notStreamed, 0x101u);
    EXPECT_EQ(hostPackets(), before + 1);

    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 7, 0, 0, nullptr), aErrParam);
}

TEST_P(StreamLink, FreshSampleIsReadOnceThenStale) {
    ASSERT_EQ(link->enableStream(kAddress, kSystem, 7, 0, true), aErrNone);
    uint32_t v = 0;
    ASSERT_TRUE(waitUntil([&] { return link->getStreamValue(kAddress, kSystem, 7, 0, 0, &v) == aErrNone; }, kWaitMs));
    ASSERT_TRUE(simModule->setStreamRate(255, 255, 255, 0, nullptr));
    // Drain whatever samples were still on their way, then one new sample makes it fresh exactly once.
    ASSERT_TRUE(
        waitUntil([&] { return link->getStreamValue(kAddress, kSystem, 7, 0, 0, &v) == aErrStreamStale; }, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)link->getStreamValue(kAddress, kSystem, 7, 0, 0, &v);
    ASSERT_TRUE(simModule->setValue(kSystem, 7, 0, 77, nullptr));
    ASSERT_TRUE(sim.sendPacket({kAddress, {kSystem, 7, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 77, 0}}));
    ASSERT_TRUE(waitUntil([&] { return link->getStreamValue(kAddress, kSystem, 7, 0, 0, &v) == aErrNone; }, kWaitMs));
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, 7, 0, 0, &v), aErrStreamStale);
    EXPECT_EQ(v, 77u);
}

TEST_P(StreamLink, WildcardRegistrationCreatesConcreteEntriesFromTheFirstSample) {
    ASSERT_EQ(link->enableStream(kAddress, kPd, 1, 255, true), aErrNone); // option 1 of every pd channel
    uint32_t v = 0;
    // Option 1 has subindexes: each streamed subindex becomes its own concrete key.
    ASSERT_TRUE(waitUntil([&] { return link->getStreamValue(kAddress, kPd, 1, 1, 5, &v) != aErrNotFound; }, kWaitMs));
    std::vector<Link::StreamStatusEntry> rows(256);
    uint64_t count = 0;
    EXPECT_EQ(link->getStreamStatus(kAddress, kPd, 1, 255, 255, rows.data(), rows.size(), &count), aErrNone);
    EXPECT_GE(count, 2u);
    for (uint64_t i = 0; i < count; ++i) {
        EXPECT_NE(Link::getStreamKeyElement(rows[i].key, Link::STREAM_KEY_SUBINDEX), 255); // never the registration
        if (i) {
            EXPECT_LT(rows[i - 1].key, rows[i].key);
        }
    }
    // A specific subindex lists only its keys; too little room fills what fits and says so.
    EXPECT_EQ(link->getStreamStatus(kAddress, kPd, 1, 255, 5, rows.data(), rows.size(), &count), aErrNone);
    ASSERT_GE(count, 1u);
    for (uint64_t i = 0; i < count; ++i)
        EXPECT_EQ(Link::getStreamKeyElement(rows[i].key, Link::STREAM_KEY_SUBINDEX), 5);
    ASSERT_TRUE(waitUntil(
        [&] {
            uint64_t n = 0;
            return link->getStreamStatus(kAddress, kPd, 1, 255, 255, rows.data(), rows.size(), &n) == aErrNone &&
                   n >= 3;
        },
        kWaitMs));
    EXPECT_EQ(link->getStreamStatus(kAddress, kPd, 1, 255, 255, rows.data(), 2, &count), aErrSize);
    EXPECT_EQ(count, 2u);

    // The entity's own status report covers every option of its instance.
    EntityClass pd;
    pd.init(module.get(), kPd, 1);
    size_t entityCount = 0;
    EXPECT_EQ(pd.getStreamStatus(rows.data(), rows.size(), &entityCount), aErrNone);
    EXPECT_GE(entityCount, 1u);
}

// Asking for the keys "without the lock" from outside reads the table while the reader thread adds concrete
// entries to it; the Link takes the lock anyway (ThreadSanitizer watches).
TEST_P(StreamLink, ActiveKeysAreReadUnderTheLockWhateverTheCallerAsks) {
    ASSERT_EQ(link->enableStream(kAddress, kPd, 1, 255, true), aErrNone);
    ASSERT_TRUE(simModule->setStreamRate(kPd, 1, 255, 1, nullptr));
    size_t most = 0;
    for (int i = 0; i < 200; ++i) {
        most = std::max(most, link->filterActiveStreamKeys(kAddress, kPd, 1, 255, 255, false).size());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_GT(most, 1u);
}

TEST_P(StreamLink, OnePacketReachesThreeCallbacksInMaskOrder) {
    DeliveryLog log;
    // Registered out of order; the filter looks the masks up as subindex, then subindex+index, then
    // subindex+option+index.
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 255, 255, true, log.tag(3), nullptr), aErrNone);
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 7, 0, true, log.tag(1), nullptr), aErrNone);
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 7, 255, true, log.tag(2), nullptr), aErrNone);
    // Group the deliveries of (system, 7, 0) by sample (each has its own timestamp); those that reached all three
    // callbacks (the ones after the last registration) must have reached them in mask order.
    const uint64_t key = Link::createStreamKey(kAddress, kSystem, 7, 0, 0);
    auto complete = [&] {
        std::map<uint64_t, std::vector<int>> bySample;
        for (const Delivery& d : log.get())
            if (d.key == key) bySample[d.timestamp].push_back(d.who);
        std::vector<std::vector<int>> full;
        for (auto& [ts, who] : bySample)
            if (who.size() == 3) full.push_back(who);
        return full;
    };
    ASSERT_TRUE(waitUntil([&] { return complete().size() >= 3; }, kWaitMs));
    ASSERT_EQ(link->enableStream(kAddress, kSystem, 255, 255, false), aErrNone); // removes all three
    for (const auto& who : complete()) EXPECT_EQ(who, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(link->filterActiveStreamKeys(kAddress, 255, 255, 255, 255, true).empty());
}

TEST_P(StreamLink, RegistrationThatTheModuleRefusesIsUndone) {
    EXPECT_EQ(link->enableStream(3, kSystem, 7, 0, true), aErrParam);            // odd module address
    EXPECT_EQ(link->enableStream(255, kSystem, 7, 0, true), aErrParam);          // wildcard module address
    EXPECT_EQ(link->enableStream(kAddress, 200, 7, 0, true), aErrInvalidEntity); // the module has no entity 200
    EXPECT_TRUE(link->filterActiveStreamKeys(kAddress, 255, 255, 255, 255, true).empty());
    EXPECT_EQ(link->enableStream(kAddress, kSystem, 63, 0, true), aErrInvalidOption);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAddress, 255, 255, 255, 255, true).empty());
    // Registering the same pattern twice keeps one entry.
    ASSERT_EQ(link->enableStream(kAddress, kSystem, 7, 0, true), aErrNone);
    ASSERT_EQ(link->enableStream(kAddress, kSystem, 7, 0, true), aErrNone);
    const auto keys = link->filterActiveStreamKeys(kAddress, kSystem, 7, 0, 255, true);
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                            [](uint64_t k) { return Link::getStreamKeyElement(k, Link::STREAM_KEY_SUBINDEX) == 255; }),
              1); // the registration; a sample may have added its concrete key beside it
}

// A callback held up by the test lets the ring fill: deliveries are dropped and counted on the Link, and the
// value cache keeps up with every sample all the same.
TEST_P(StreamLink, SlowCallbackFillsTheRingDropsAreCountedCacheStaysCurrent) {
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    std::atomic<uint64_t> calls{0};
    // Every value of the entity, each a sample every millisecond: the ring fills within a second or two.
    ASSERT_EQ(link->registerStreamCallback(
                  kAddress, kPd, 255, 255, true,
                  [&](const aPacket*, void*) -> uint8_t {
                      std::lock_guard<std::mutex> wait(gate);
                      ++calls;
                      return 0;
                  },
                  nullptr),
              aErrNone);
    ASSERT_TRUE(simModule->setStreamRate(kPd, 255, 255, 1, nullptr));
    uint64_t dropped = 0;
    ASSERT_TRUE(
        waitUntil([&] { return link->getStreamDeliveriesDropped(&dropped) == aErrNone && dropped > 0; }, kWaitMs));
    ASSERT_TRUE(simModule->setValue(kPd, 8, 0, 0xABCD0123, nullptr));
    uint32_t v = 0;
    EXPECT_TRUE(waitUntil(
        [&] { return link->getStreamValue(kAddress, kPd, 8, 0, 0, &v) == aErrNone && v == 0xABCD0123; }, kWaitMs));
    hold.unlock();
    EXPECT_TRUE(waitUntil([&] { return calls.load() >= 499; }, kWaitMs));
    EXPECT_EQ(link->getStreamDeliveriesDropped(nullptr), aErrParam);
    module.reset(); // no callback may outlive the gate and the counter it uses
}

TEST_P(StreamLink, StreamPacketsReachTheQueueAgainOnceTheLastRegistrationIsGone) {
    ASSERT_EQ(link->enableStream(kAddress, kSystem, 7, 0, true), aErrNone);
    // The module also streams a value nobody registered: while any registration exists it is consumed.
    ASSERT_TRUE(simModule->setStreamRate(kPd, 8, 0, 5, nullptr)); // a plain 32-bit value, 200 samples a second
    const uint8_t match[2] = {kPd, 8};
    uint8_t length = 2;
    uint8_t data[28] = {};
    EXPECT_EQ(link->receivePacket(kAddress, match, &length, data), aErrTimeout);
    ASSERT_EQ(link->enableStream(kAddress, kSystem, 7, 0, false), aErrNone);
    length = 2;
    EXPECT_EQ(link->receivePacket(kAddress, match, &length, data), aErrNone);
    EXPECT_EQ(data[0], kPd);
    EXPECT_NE(data[2] & 0x40, 0);
}

// The fault: a callback that removes the last registration of its own Link runs on the dispatch thread, which
// would then be joined by itself.
TEST_P(StreamLink, CallbackThatRemovesTheLastRegistrationOfItsLink) {
    std::atomic<int> calls{0};
    std::atomic<aErr> removal{aErrUnknown};
    ASSERT_EQ(link->registerStreamCallback(
                  kAddress, kSystem, 7, 0, true,
                  [&](const aPacket*, void*) -> uint8_t {
                      if (calls++ == 0)
                          removal = link->registerStreamCallback(kAddress, kSystem, 7, 0, false, nullptr, nullptr);
                      return 0;
                  },
                  nullptr),
              aErrNone);
    ASSERT_TRUE(waitUntil([&] { return removal.load() != aErrUnknown; }, kWaitMs));
    EXPECT_EQ(removal.load(), aErrNone);
    EXPECT_TRUE(link->filterActiveStreamKeys(kAddress, 255, 255, 255, 255, true).empty());
    // A pause, not a sentinel: the dispatch thread that ran the removal ends on its own, unordered with any
    // later delivery on the fresh one, so no later sample can show that it ran nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 1);
    // Streaming can start again on a fresh dispatch thread.
    std::atomic<int> again{0};
    ASSERT_EQ(link->registerStreamCallback(
                  kAddress, kSystem, 7, 0, true, [&](const aPacket*, void*) -> uint8_t { return ++again, 0; }, nullptr),
              aErrNone);
    EXPECT_TRUE(waitUntil([&] { return again.load() > 0; }, kWaitMs));
    module.reset(); // no callback may outlive the counters it uses
}

// Two threads register and remove at once; the registration left at the end must still be served (filter
// installed, dispatch thread running), not discarded by the other thread's removal of the last entry it saw.
TEST_P(StreamLink, ConcurrentRegistrationsLeaveTheSurvivorServed) {
    std::atomic<uint64_t> calls{0};
    auto counting = [&calls](const aPacket*, void*) -> uint8_t { return ++calls, 0; };
    std::thread other([&] {
        for (int i = 0; i < 40; ++i) {
            link->enableStream(kAddress, kSystem, 12, 0, true);
            link->enableStream(kAddress, kSystem, 12, 0, false);
        }
    });
    for (int i = 0; i < 40; ++i) {
        link->registerStreamCallback(kAddress, kSystem, 7, 0, false, nullptr, nullptr);
        ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, 7, 0, true, counting, nullptr), aErrNone);
    }
    other.join();
    const uint64_t before = calls.load();
    EXPECT_TRUE(waitUntil([&] { return calls.load() > before + 2; }, kWaitMs));
    module.reset(); // no callback may outlive the counter it uses
}

// A Link that shares another's engine link and releases it must take its filter along: the engine link keeps
// running for the other holder, and its reader must not reach the released Link (ASan watches).
TEST_P(StreamLink, ReleasingASharedEngineLinkTakesTheFilterAlong) {
    auto other = std::make_unique<Module>(kAddress, false, 0);
    ASSERT_EQ(other->connectThroughLinkModule(module.get()), aErrNone);
    std::atomic<uint64_t> calls{0};
    ASSERT_EQ(other->getLink()->registerStreamCallback(
                  kAddress, kSystem, 7, 0, true, [&](const aPacket*, void*) -> uint8_t { return ++calls, 0; }, nullptr),
              aErrNone);
    ASSERT_TRUE(simModule->setStreamRate(kSystem, 7, 0, 1, nullptr));
    ASSERT_TRUE(waitUntil([&] { return calls.load() > 10; }, kWaitMs));
    other.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // samples keep arriving on the engine link
    EXPECT_TRUE(link->isConnected());
    ASSERT_EQ(link->enableStream(kAddress, kSystem, 7, 0, true), aErrNone);
    uint32_t v = 0;
    EXPECT_TRUE(waitUntil([&] { return link->getStreamValue(kAddress, kSystem, 7, 0, 0, &v) == aErrNone; }, kWaitMs));
}

// Destroying the Module (and its Link) while samples keep arriving and callbacks run leaves nothing that can
// reach freed state; the sanitizers watch.
TEST_P(StreamLink, DestroyWhileSamplesKeepArriving) {
    for (int round = 0; round < 3; ++round) {
        std::atomic<uint64_t> calls{0};
        ASSERT_EQ(link->registerStreamCallback(
                      kAddress, kSystem, 255, 255, true, [&](const aPacket*, void*) -> uint8_t { return ++calls, 0; },
                      nullptr),
                  aErrNone);
        ASSERT_TRUE(simModule->setStreamRate(kSystem, 255, 255, 1, nullptr)); // every system value each millisecond
        ASSERT_TRUE(waitUntil([&] { return calls.load() > 100; }, kWaitMs));
        module.reset();
        const uint64_t after = calls.load();
        // A pause, not a sentinel: with the Link gone there is no dispatch left to deliver one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(calls.load(), after); // nothing ran once the Link was gone
        ASSERT_TRUE(simModule->setStreamRate(255, 255, 255, 0, nullptr));
        connectModule();
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Sharing, StreamLink, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Shared" : "Direct"; });
