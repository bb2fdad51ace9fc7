// The stream table without a link: keys, packet classification, the cache,
// the order of deliveries, the ring's drops and a callback that stops its own
// dispatch thread. The filter is called directly, as the reader thread would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "cpp/stream_table.h"
#include "tests/support/timing.h"

using namespace orvex::cpp;
using orvex::test::waitUntil;

namespace {

aPacket sRaw(uint8_t address, std::initializer_list<uint8_t> bytes) {
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = address;
    for (uint8_t b : bytes) p.data[p.dataSize++] = b;
    p.byteCount = static_cast<uint8_t>(p.dataSize + 2);
    return p;
}

// A well-formed sample of any kind 1-3 or 5-7, laid out as the module sends it.
aPacket sSample(uint8_t address, uint8_t cmd, uint8_t option, uint8_t index, uint8_t kind, uint32_t value,
                uint8_t subindex = 0, uint64_t timestamp = 0x0102030405060708ull) {
    aPacket p = sRaw(address, {cmd, option, static_cast<uint8_t>(index | 0x40), kind});
    if (isSubindexKind(kind)) p.data[p.dataSize++] = subindex;
    for (int i = 7; i >= 0; --i) p.data[p.dataSize++] = static_cast<uint8_t>(timestamp >> (8 * i));
    const int width = (kind == 1 || kind == 5) ? 1 : (kind == 2 || kind == 6) ? 2 : 4;
    for (int i = width - 1; i >= 0; --i) p.data[p.dataSize++] = static_cast<uint8_t>(value >> (8 * i));
    p.data[p.dataSize++] = 0; // trailer of a single sample
    p.byteCount = static_cast<uint8_t>(p.dataSize + 2);
    return p;
}

// How long a test waits for a delivery: generous for a loaded machine.
constexpr int kWaitMs = 5000;

// Records which callback saw which packet, in order.
struct Log {
    std::mutex m;
    std::vector<int> who;
    void add(int id) {
        std::lock_guard<std::mutex> l(m);
        who.push_back(id);
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> l(m);
        return who;
    }
};

StreamCallback sTag(Log& log, int id) {
    return [&log, id](const aPacket*, void*) -> uint8_t {
        log.add(id);
        return 0;
    };
}

} // namespace

TEST(StreamKey, LayoutAndElements) {
    const uint64_t key = makeStreamKey(2, 3, 4, 5, 6);
    EXPECT_EQ(key, 6ull * (1ull << 32) + 2ull * (1u << 24) + 3ull * (1u << 16) + 4ull * (1u << 8) + 5ull);
    EXPECT_EQ(streamKeyElement(key, kKeyModule), 2);
    EXPECT_EQ(streamKeyElement(key, kKeyCommand), 3);
    EXPECT_EQ(streamKeyElement(key, kKeyOption), 4);
    EXPECT_EQ(streamKeyElement(key, kKeyIndex), 5);
    EXPECT_EQ(streamKeyElement(key, kKeySubindex), 6);
    EXPECT_EQ(streamKeyElement(key, 5), 0);
    EXPECT_EQ(streamKeyElement(key, -1), 0);
    EXPECT_EQ(key >> 40, 0u);
    EXPECT_FALSE(isWildcardKey(key));
    EXPECT_TRUE(isWildcardKey(makeStreamKey(2, 3, 4, 5, 255)));
    EXPECT_TRUE(keyMatches(key, 2, 255, 4, 255, 255));
    EXPECT_FALSE(keyMatches(key, 2, 255, 9, 255, 255));
}

TEST(StreamPacket, ClassificationTable) {
    struct Case {
        const char* what;
        aPacket packet;
        bool stream;
        uint8_t kind;
        aErr decode;
    };
    aPacket shortKind1 = sSample(2, 10, 3, 1, 1, 7);
    shortKind1.dataSize = 13;
    shortKind1.data[12] = 0; // its last byte is the trailer 0
    aPacket longKind1 = sSample(2, 10, 3, 1, 1, 7);
    longKind1.data[longKind1.dataSize++] = 0; // 15 bytes, trailer still 0
    aPacket chunk = sSample(2, 10, 3, 1, 1, 7);
    chunk.data[chunk.dataSize - 1] = 1; // trailer: chunk number 1
    aPacket chunkMore = sSample(2, 10, 3, 1, 3, 7);
    chunkMore.data[chunkMore.dataSize - 1] = 0x80; // continue bit
    const Case cases[] = {
        {"kind 1", sSample(2, 10, 3, 1, 1, 0xAB), true, 1, aErrNone},
        {"kind 2", sSample(2, 10, 3, 1, 2, 0xABCD), true, 2, aErrNone},
        {"kind 3", sSample(2, 10, 3, 1, 3, 0xABCDEF01), true, 3, aErrNone},
        {"kind 5", sSample(2, 10, 3, 1, 5, 0xAB, 4), true, 5, aErrNone},
        {"kind 6", sSample(2, 10, 3, 1, 6, 0xABCD, 4), true, 6, aErrNone},
        {"kind 7", sSample(2, 10, 3, 1, 7, 0xABCDEF01, 4), true, 7, aErrNone},
        {"kind 1, 13 bytes", shortKind1, true, 1, aErrPacket},
        {"kind 1, 15 bytes", longKind1, true, 1, aErrPacket},
        {"trailer 1", chunk, true, 4, aErrSize},
        {"continue bit", chunkMore, true, 4, aErrSize},
        {"kind 4 in byte 3", sRaw(2, {10, 3, 0x41, 4, 1, 0}), true, 4, aErrSize},
        {"kind 0", sRaw(2, {10, 3, 0x41, 0, 0, 0}), true, 0, aErrPacket},
        {"kind 9", sRaw(2, {10, 3, 0x41, 9, 0, 0}), true, 0, aErrPacket},
        {"read reply", sRaw(2, {10, 3, 0x01, 1, 2, 3, 4}), false, 0, aErrPacket},
        {"four bytes", sRaw(2, {10, 3, 0x41, 1}), false, 0, aErrPacket},
        {"command 73", sRaw(2, {73, 3, 0x41, 1, 0, 0}), false, 0, aErrPacket},
        {"option flags", sRaw(2, {10, 0x43, 0x41, 1, 0, 0}), false, 0, aErrPacket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isStreamPacket(&c.packet), c.stream);
        EXPECT_EQ(streamPacketKind(&c.packet), c.kind);
        EXPECT_EQ(decodeStreamSample(&c.packet, nullptr, nullptr, nullptr), c.decode);
    }
    EXPECT_EQ(decodeStreamSample(nullptr, nullptr, nullptr, nullptr), aErrPacket);
}

TEST(StreamPacket, DecodeAndKey) {
    uint64_t ts = 0;
    uint32_t value = 0;
    uint8_t sub = 99;
    const aPacket p3 = sSample(6, 10, 0x43 & 0x3F, 0x1F, 3, 0xDEADBEEF, 0, 0x00000001FFFFFFFEull);
    ASSERT_EQ(decodeStreamSample(&p3, &ts, &value, &sub), aErrNone);
    EXPECT_EQ(ts, 0x00000001FFFFFFFEull);
    EXPECT_EQ(value, 0xDEADBEEFu);
    EXPECT_EQ(sub, 0);
    EXPECT_EQ(streamPacketKey(&p3), makeStreamKey(6, 10, 3, 31, 0));

    const aPacket p6 = sSample(6, 10, 3, 2, 6, 0xBEEF, 7, 42);
    ASSERT_EQ(decodeStreamSample(&p6, &ts, &value, &sub), aErrNone);
    EXPECT_EQ(ts, 42u);
    EXPECT_EQ(value, 0xBEEFu);
    EXPECT_EQ(sub, 7);
    EXPECT_EQ(streamPacketKey(&p6), makeStreamKey(6, 10, 3, 2, 7));

    // A byte-sequence chunk is filed under subindex 0 whatever byte 4 holds.
    aPacket chunk = sSample(6, 10, 3, 2, 6, 0xBEEF, 7);
    chunk.data[chunk.dataSize - 1] = 0x81;
    EXPECT_EQ(streamPacketKey(&chunk), makeStreamKey(6, 10, 3, 2, 0));
}

TEST(StreamTable, CacheFreshThenStaleAndMissing) {
    StreamState st;
    uint32_t v = 0;
    EXPECT_EQ(st.value(makeStreamKey(2, 10, 3, 1, 0), &v), aErrNotFound);
    st.insert(makeStreamKey(2, 10, 3, 1, 0), nullptr, nullptr);
    EXPECT_EQ(st.value(makeStreamKey(2, 10, 3, 1, 0), nullptr), aErrParam);
    const aPacket p = sSample(2, 10, 3, 1, 3, 1234);
    EXPECT_EQ(StreamState::filter(&p, &st), 1);
    EXPECT_EQ(st.value(makeStreamKey(2, 10, 3, 1, 0), &v), aErrNone);
    EXPECT_EQ(v, 1234u);
    v = 0;
    EXPECT_EQ(st.value(makeStreamKey(2, 10, 3, 1, 0), &v), aErrStreamStale);
    EXPECT_EQ(v, 1234u);
}

TEST(StreamTable, NonStreamPacketsPassAndUnmatchedStreamPacketsAreTaken) {
    StreamState st;
    const aPacket reply = sRaw(2, {10, 3, 0x01, 7});
    EXPECT_EQ(StreamState::filter(&reply, &st), 0);
    const aPacket unmatched = sSample(4, 11, 1, 0, 1, 5);
    EXPECT_EQ(StreamState::filter(&unmatched, &st), 1);
    const aPacket noKind = sRaw(2, {10, 3, 0x41, 0, 0, 0});
    EXPECT_EQ(StreamState::filter(&noKind, &st), 0);
    EXPECT_TRUE(st.empty());
}

TEST(StreamTable, WildcardRegistrationCreatesConcreteEntriesFromFirstSample) {
    StreamState st;
    st.insert(makeStreamKey(2, 10, 255, 1, 255), nullptr, nullptr);
    const aPacket a = sSample(2, 10, 3, 1, 7, 11, 0);
    const aPacket b = sSample(2, 10, 4, 1, 7, 22, 5);
    const aPacket other = sSample(2, 10, 4, 2, 7, 33, 5); // index 2: not covered
    for (const aPacket* p : {&a, &b, &other}) StreamState::filter(p, &st);
    uint32_t v = 0;
    EXPECT_EQ(st.value(makeStreamKey(2, 10, 3, 1, 0), &v), aErrNone);
    EXPECT_EQ(v, 11u);
    EXPECT_EQ(st.value(makeStreamKey(2, 10, 4, 1, 5), &v), aErrNone);
    EXPECT_EQ(v, 22u);
    EXPECT_EQ(st.value(makeStreamKey(2, 10, 4, 2, 5), &v), aErrNotFound);

    // The status lists the concrete entries only, never the registration itself.
    std::vector<std::pair<uint64_t, uint32_t>> rows;
    EXPECT_EQ(st.status(2, 10, 255, 255, 255, 10, &rows), aErrNone);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, makeStreamKey(2, 10, 3, 1, 0));
    EXPECT_EQ(rows[1].first, makeStreamKey(2, 10, 4, 1, 5));
    EXPECT_EQ(st.status(2, 10, 255, 255, 5, 10, &rows), aErrNone);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].second, 22u);

    // A byte-sequence chunk under the wildcard is taken but caches nothing.
    aPacket chunk = sSample(2, 10, 9, 1, 1, 44);
    chunk.data[chunk.dataSize - 1] = 1;
    EXPECT_EQ(StreamState::filter(&chunk, &st), 1);
    EXPECT_EQ(st.value(makeStreamKey(2, 10, 9, 1, 0), &v), aErrNotFound);
}

TEST(StreamTable, StatusTooSmallFillsWhatFits) {
    StreamState st;
    st.insert(makeStreamKey(2, 10, 255, 255, 255), nullptr, nullptr);
    for (uint8_t i = 0; i < 3; ++i) {
        const aPacket p = sSample(2, 10, 3, i, 1, i);
        StreamState::filter(&p, &st);
    }
    std::vector<std::pair<uint64_t, uint32_t>> rows;
    EXPECT_EQ(st.status(2, 255, 255, 255, 255, 2, &rows), aErrSize);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(st.status(2, 255, 255, 255, 255, 0, &rows), aErrParam);
    EXPECT_EQ(st.status(2, 255, 255, 255, 255, 3, nullptr), aErrParam);
}

TEST(StreamTable, OnePacketDeliversExactFirstThenWildcardsInMaskOrder) {
    StreamState st;
    ASSERT_EQ(st.startDispatch(), aErrNone);
    Log log;
    // Registered out of order; delivery order must follow the masks: exact, then I, ..., S+C+O+I.
    st.insert(makeStreamKey(2, 255, 255, 255, 255), sTag(log, 15), nullptr); // S+C+O+I
    st.insert(makeStreamKey(2, 10, 3, 255, 0), sTag(log, 1), nullptr);       // I
    st.insert(makeStreamKey(2, 10, 3, 1, 0), sTag(log, 0), nullptr);         // exact
    st.insert(makeStreamKey(255 - 1, 10, 3, 1, 0), sTag(log, 99), nullptr);  // another module
    st.insert(makeStreamKey(2, 255, 3, 255, 0), sTag(log, 5), nullptr);      // C+I
    const aPacket p = sSample(2, 10, 3, 1, 3, 9);
    EXPECT_EQ(StreamState::filter(&p, &st), 1);
    ASSERT_TRUE(waitUntil([&] { return log.get().size() >= 4; }, kWaitMs));
    EXPECT_EQ(log.get(), (std::vector<int>{0, 1, 5, 15}));
    st.stopDispatch();
}

// A packet whose command is itself 255 masks to its own key under the command mask: the entry there is still
// delivered to once, not once per mask that lands on it.
TEST(StreamTable, KeyWithAWildcardValueIsDeliveredOnce) {
    StreamState st;
    ASSERT_EQ(st.startDispatch(), aErrNone);
    Log log;
    st.insert(makeStreamKey(2, 255, 3, 1, 0), sTag(log, 1), nullptr);
    const aPacket p = sSample(2, 255, 3, 1, 1, 9);
    StreamState::filter(&p, &st);
    ASSERT_TRUE(waitUntil([&] { return !log.get().empty(); }, kWaitMs));
    st.stopDispatch();
    EXPECT_EQ(log.get(), std::vector<int>{1});
}

TEST(StreamTable, RegisteringTwiceKeepsOneEntryAndTheSecondCallback) {
    StreamState st;
    ASSERT_EQ(st.startDispatch(), aErrNone);
    Log log;
    const uint64_t key = makeStreamKey(2, 10, 3, 1, 255);
    st.insert(key, sTag(log, 1), nullptr);
    st.insert(key, sTag(log, 2), nullptr);
    EXPECT_EQ(st.matchingKeys(2, 10, 3, 1, 255, false).size(), 1u);
    const aPacket p = sSample(2, 10, 3, 1, 1, 9);
    StreamState::filter(&p, &st);
    ASSERT_TRUE(waitUntil([&] { return !log.get().empty(); }, kWaitMs));
    st.stopDispatch();
    EXPECT_EQ(log.get(), std::vector<int>{2});
}

// A callback held up by the test fills the ring: deliveries past kDeliveryRingSlots - 1 are dropped and counted,
// while the cache keeps the newest value.
TEST(StreamTable, FullRingDropsDeliveriesAndCountsThemWhileCacheStaysCurrent) {
    StreamState st;
    ASSERT_EQ(st.startDispatch(), aErrNone);
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    st.insert(
        makeStreamKey(2, 10, 3, 1, 0),
        [&](const aPacket*, void*) -> uint8_t {
            entered = true;
            std::lock_guard<std::mutex> wait(gate);
            ++calls;
            return 0;
        },
        nullptr);
    const aPacket first = sSample(2, 10, 3, 1, 2, 0);
    StreamState::filter(&first, &st);
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }, kWaitMs)); // the first delivery is out of the ring, blocked
    constexpr uint32_t kQueued = kDeliveryRingSlots + 100u;          // the sample's value is 16-bit: it must fit
    static_assert(kQueued <= 0xFFFF);
    for (uint32_t i = 1; i <= kQueued; ++i) {
        const aPacket p = sSample(2, 10, 3, 1, 2, i);
        StreamState::filter(&p, &st);
    }
    EXPECT_EQ(st.dropped(), kQueued - (kDeliveryRingSlots - 1u));
    uint32_t v = 0;
    EXPECT_EQ(st.value(makeStreamKey(2, 10, 3, 1, 0), &v), aErrNone);
    EXPECT_EQ(v, kQueued);
    hold.unlock();
    ASSERT_TRUE(waitUntil([&] { return calls.load() == int{kDeliveryRingSlots}; }, kWaitMs));
    st.stopDispatch();
    EXPECT_EQ(calls.load(), int{kDeliveryRingSlots});
}

// The fault: a callback that removes the last registration stops the thread it runs on. It must neither join
// itself nor touch freed state, also when it destroys the whole streaming state.
TEST(StreamTable, CallbackThatRemovesLastRegistrationStopsItsOwnThread) {
    StreamState st;
    ASSERT_EQ(st.startDispatch(), aErrNone);
    std::atomic<int> calls{0};
    st.insert(
        makeStreamKey(2, 10, 3, 1, 0),
        [&](const aPacket*, void*) -> uint8_t {
            ++calls;
            st.removeMatching(2, 10, 3, 1, 255);
            if (st.empty()) st.stopDispatch();
            return 0;
        },
        nullptr);
    const aPacket p = sSample(2, 10, 3, 1, 1, 1);
    for (int i = 0; i < 5; ++i) StreamState::filter(&p, &st);
    ASSERT_TRUE(waitUntil([&] { return !st.dispatching(); }, kWaitMs));
    EXPECT_EQ(calls.load(), 1); // the queued deliveries of the removed registration never ran
    // Registering again starts a fresh thread.
    std::atomic<int> again{0};
    st.insert(
        makeStreamKey(2, 10, 3, 1, 0), [&](const aPacket*, void*) -> uint8_t { return ++again, 0; }, nullptr);
    ASSERT_EQ(st.startDispatch(), aErrNone);
    StreamState::filter(&p, &st);
    EXPECT_TRUE(waitUntil([&] { return again.load() == 1; }, kWaitMs));
}

TEST(StreamTable, CallbackThatDestroysTheStateLeavesNothingBehind) {
    auto* st = new StreamState;
    ASSERT_EQ(st->startDispatch(), aErrNone);
    std::atomic<bool> fed{false}, done{false};
    st->insert(
        makeStreamKey(2, 10, 3, 1, 0),
        [&](const aPacket*, void*) -> uint8_t {
            while (!fed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            delete st;
            done = true;
            return 0;
        },
        nullptr);
    const aPacket p = sSample(2, 10, 3, 1, 1, 1);
    for (int i = 0; i < 3; ++i) StreamState::filter(&p, st); // two deliveries stay queued in the ring
    fed = true;
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, kWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // lets the detached thread end under the sanitizers
}

// Removing a registration from another thread returns only once its running callback has returned, so the
// callback's reference may be freed right after.
TEST(StreamTable, RemovalWaitsForARunningCallbackOfItsRegistration) {
    StreamState st;
    ASSERT_EQ(st.startDispatch(), aErrNone);
    std::atomic<bool> entered{false}, release{false}, finished{false};
    st.insert(
        makeStreamKey(2, 10, 3, 1, 0),
        [&](const aPacket*, void*) -> uint8_t {
            entered = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            finished = true;
            return 0;
        },
        nullptr);
    const aPacket p = sSample(2, 10, 3, 1, 1, 1);
    StreamState::filter(&p, &st);
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }, kWaitMs));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    EXPECT_EQ(st.removeMatching(2, 10, 3, 1, 255), 1u);
    EXPECT_TRUE(finished.load());
    releaser.join();
    st.stopDispatch();
}

// The reader thread keeps filtering while registrations come and go and the dispatch thread starts and stops:
// a race test for the sanitizers.
TEST(StreamTable, FilterRacesRegistrationAndDispatchRestarts) {
    StreamState st;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> delivered{0};
    std::thread reader([&] {
        uint32_t i = 0;
        while (!stop) {
            const aPacket p = sSample(2, 10, 3, static_cast<uint8_t>(i % 4), 3, i);
            StreamState::filter(&p, &st);
            ++i;
        }
    });
    for (int round = 0; round < 200; ++round) {
        st.insert(
            makeStreamKey(2, 10, 3, 255, 255), [&](const aPacket*, void*) -> uint8_t { return ++delivered, 0; },
            nullptr);
        ASSERT_EQ(st.startDispatch(), aErrNone);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        uint32_t v = 0;
        (void)st.value(makeStreamKey(2, 10, 3, 1, 0), &v);
        st.removeMatching(2, 10, 3, 255, 255);
        if (round % 2) st.stopDispatch();
    }
    stop = true;
    reader.join();
    st.stopDispatch();
    EXPECT_GT(delivered.load(), 0u);
}
