// The UEI exchange of a Link: the bytes sendUEI puts on the wire (single
// values, subindexes, byte sequences in chunks with wrapping chunk numbers),
// the default reply match against scripted replies, dropping stale replies,
// and many threads exchanging on one Link with every reply reaching exactly
// one caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "cpp/cpp_internal.h"
#include "tests/cpp/class_fixture.h"
#include "tests/support/timing.h"

namespace orvex::test {
namespace {

uei sRecord(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier) {
    uei r;
    std::memset(&r, 0, sizeof r);
    r.module = module;
    r.command = command;
    r.option = option;
    r.specifier = specifier;
    r.type = ueiTypeVoid;
    return r;
}

class UEIExchange : public ClassFixture {
  protected:
    void SetUp() override {
        startSim();
        link = std::make_unique<Link>(tcpSpec(), "uei");
        ASSERT_EQ(link->setConfig(sharingOff()), aErrNone);
        ASSERT_EQ(link->connect(), aErrNone);
        // Packets injected before the simulator has taken the connection would go nowhere.
        ASSERT_TRUE(sim.waitFor([&] { return sim.tcpConnected(); }, 5000));
    }

    // Waits until the host has sent count packets to the scripted address; they, oldest first.
    std::vector<std::vector<uint8_t>> awaitSent(size_t count) {
        EXPECT_TRUE(sim.waitFor([&] { return sentTo(kScriptAddress).size() >= count; }, 5000));
        return sentTo(kScriptAddress);
    }

    // Sends packets to the host as the scripted module would.
    void inject(const std::vector<std::vector<uint8_t>>& packets) {
        for (const auto& data : packets) ASSERT_TRUE(sim.sendPacket({kScriptAddress, data}));
    }

    std::unique_ptr<Link> link;
};

struct ValueCase {
    ueiType type;
    uint32_t value;
    bool withSubindex;
    std::vector<uint8_t> wire; // after command, option, specifier
};

TEST_F(UEIExchange, SingleValuesOnTheWire) {
    const ValueCase cases[] = {
        {ueiTypeVoid, 0, false, {}},
        {ueiTypeByte, 0xAB, false, {0xAB}},
        {ueiTypeShort, 0x1234, false, {0x12, 0x34}},
        {ueiTypeInt, 0x01020304, false, {1, 2, 3, 4}},
        {ueiTypeVoid, 0, true, {7}},
        {ueiTypeByte, 0xAB, true, {7, 0xAB}},
        {ueiTypeShort, 0x1234, true, {7, 0x12, 0x34}},
        {ueiTypeInt, 0x01020304, true, {7, 1, 2, 3, 4}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        uei r = sRecord(kScriptAddress, 40, 0x83, 0x21);
        r.type = c.type;
        if (c.type == ueiTypeByte) r.value.byteVal = uint8_t(c.value);
        if (c.type == ueiTypeShort) r.value.shortVal = uint16_t(c.value);
        if (c.type == ueiTypeInt) r.value.intVal = c.value;
        ASSERT_EQ(c.withSubindex ? link->sendUEI(r, 7) : link->sendUEI(r), aErrNone);
        const auto sent = awaitSent(++n);
        std::vector<uint8_t> want = {40, 0x83, 0x21};
        want.insert(want.end(), c.wire.begin(), c.wire.end());
        EXPECT_EQ(sent.back(), want) << "type " << c.type << (c.withSubindex ? " with subindex" : "");
    }
}

TEST_F(UEIExchange, RefusalsBeforeAnythingIsSent) {
    for (uint8_t address : {uint8_t(0), uint8_t(3)}) {
        EXPECT_EQ(link->sendUEI(sRecord(address, 40, 0x41, 0x20)), aErrPacket);
        uei r = sRecord(address, 40, 1, 0);
        EXPECT_EQ(link->receiveUEI(address, 40, 1, 0, &r), aErrPacket);
        EXPECT_EQ(link->dropMatchingUEIPackets(address, 40, 1, 0), aErrPacket);
    }
    uei bytes = sRecord(kScriptAddress, 40, 0x89, 0x20);
    bytes.type = ueiTypeBytes;
    uint8_t data[4] = {};
    bytes.value.bytes = data;
    bytes.bytesLength = 4;
    EXPECT_EQ(link->sendUEI(bytes, 1), aErrParam); // byte sequences carry no subindex
    uei odd = sRecord(kScriptAddress, 40, 0x81, 0x20);
    odd.type = ueiType(3);
    EXPECT_EQ(link->sendUEI(odd), aErrParam);
    EXPECT_EQ(link->receiveUEI(kScriptAddress, 40, 1, 0, nullptr), aErrParam);
    ASSERT_EQ(link->disconnect(), aErrNone);
    EXPECT_EQ(link->sendUEI(sRecord(kScriptAddress, 40, 0x41, 0x20)), aErrConnection);
    EXPECT_EQ(sim.counters().unknownAddress, 0u);
}

// Chunks of 24 bytes, each with its number modulo 128 and the continue flag on all but the last.
class ByteSequenceSend : public UEIExchange, public ::testing::WithParamInterface<size_t> {};

TEST_P(ByteSequenceSend, Chunks) {
    const size_t length = GetParam();
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = uint8_t(i * 7 + 1);
    uei r = sRecord(kScriptAddress, 40, 0x89, 0x20);
    r.type = ueiTypeBytes;
    r.value.bytes = data.data();
    r.bytesLength = length;
    ASSERT_EQ(link->sendUEI(r), aErrNone);
    const size_t chunks = length == 0 ? 1 : (length + 23) / 24;
    const auto sent = awaitSent(chunks);
    ASSERT_EQ(sent.size(), chunks);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < chunks; ++i) {
        const auto& p = sent[i];
        const size_t n = std::min<size_t>(24, length - i * 24);
        ASSERT_EQ(p.size(), n + 4) << "chunk " << i;
        EXPECT_EQ(p[0], 40);
        EXPECT_EQ(p[1], 0x89);
        EXPECT_EQ(p[2], 0x20);
        const uint8_t more = i + 1 < chunks ? 0x80 : 0;
        EXPECT_EQ(p.back(), uint8_t(more | (i % 128))) << "chunk " << i;
        joined.insert(joined.end(), p.begin() + 3, p.end() - 1);
    }
    EXPECT_EQ(joined, data);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ByteSequenceSend, ::testing::Values(0, 24, 25, 200, 129 * 24));

TEST_F(UEIExchange, DefaultMatchDecodesByLength) {
    struct Case {
        std::vector<uint8_t> reply;
        ueiType type;
        uint32_t value;
    };
    const Case cases[] = {
        {{40, 3, 1}, ueiTypeVoid, 0x5A5A5A5A}, // no value: the record's stays
        {{40, 3, 1, 0xAB}, ueiTypeByte, 0xAB},
        {{40, 3, 1, 0x12, 0x34}, ueiTypeShort, 0x1234},
        {{40, 3, 1, 1, 2, 3, 4}, ueiTypeInt, 0x01020304},
        {{40, 3, 1, 9, 9, 9}, ueiTypeBytes, 0x5A5A5A5A}, // length 6: accepted, not decoded
    };
    for (const auto& c : cases) {
        inject({c.reply});
        uei r = sRecord(kScriptAddress, 40, 3, 1);
        r.type = ueiTypeBytes; // what the record held before
        r.value.intVal = 0x5A5A5A5A;
        ASSERT_EQ(link->receiveUEI(kScriptAddress, 40, 3, 1, &r), aErrNone) << c.reply.size();
        EXPECT_EQ(r.type, c.type) << c.reply.size();
        uint32_t got = r.value.intVal;
        if (c.type == ueiTypeByte) got = r.value.byteVal;
        if (c.type == ueiTypeShort) got = r.value.shortVal;
        EXPECT_EQ(got, c.value) << c.reply.size();
    }
}

TEST_F(UEIExchange, ErrorRepliesAreAcceptedWhateverTheirLength) {
    for (size_t extra : {0u, 3u}) {
        std::vector<uint8_t> reply = {40, 3, 0x81, uint8_t(aErrInvalidOption)};
        reply.insert(reply.end(), extra, 0xEE);
        inject({reply});
        uei r = sRecord(kScriptAddress, 40, 3, 1);
        ASSERT_EQ(link->receiveUEI(kScriptAddress, 40, 3, 1, &r), aErrNone);
        EXPECT_EQ(r.specifier, 0x81);
        EXPECT_EQ(r.value.byteVal, aErrInvalidOption);
    }
    // An error reply that lost its code byte still ends the wait, as an unknown error rather than code 0.
    inject({{40, 3, 0x81}});
    uei r = sRecord(kScriptAddress, 40, 3, 1);
    ASSERT_EQ(link->receiveUEI(kScriptAddress, 40, 3, 1, &r), aErrNone);
    EXPECT_EQ(r.value.byteVal, aErrUnknown);
}

TEST_F(UEIExchange, OtherOptionBytesAreNotTaken) {
    inject({{40, 0x43, 1, 5}}); // still carrying the read flag
    uei r = sRecord(kScriptAddress, 40, 3, 1);
    EXPECT_EQ(link->receiveUEI(kScriptAddress, 40, 3, 1, &r), aErrTimeout);
    uei flagged = sRecord(kScriptAddress, 40, 0x43, 1);
    EXPECT_EQ(link->receiveUEI(kScriptAddress, 40, 0x43, 1, &flagged), aErrNone); // it stayed queued
}

TEST(UEIWait, LongByteSequencesWaitLonger) {
    uei r;
    std::memset(&r, 0, sizeof r);
    r.type = ueiTypeBytes;
    r.bytesLength = 1000;
    EXPECT_EQ(orvex::cpp::replyWaitMs(r), 1000u);
    r.bytesLength = 1001;
    EXPECT_EQ(orvex::cpp::replyWaitMs(r), 4000u);
    r.type = ueiTypeInt;
    EXPECT_EQ(orvex::cpp::replyWaitMs(r), 1000u);
}

TEST_F(UEIExchange, DropTakesOneEntityAndOptionOnly) {
    inject({{40, 3, 1, 1}, {40, 3, 1, 2}, {40, 4, 1, 3}, {40, 3, 2, 4}});
    // All four are queued once the last one can be taken.
    uei last = sRecord(kScriptAddress, 40, 3, 2);
    ASSERT_EQ(link->receiveUEI(kScriptAddress, 40, 3, 2, &last), aErrNone);
    EXPECT_EQ(link->dropMatchingUEIPackets(kScriptAddress, 40, 3, 1), aErrNone);
    uei r = sRecord(kScriptAddress, 40, 4, 1);
    ASSERT_EQ(link->receiveUEI(kScriptAddress, 40, 4, 1, &r), aErrNone);
    EXPECT_EQ(r.value.byteVal, 3);
    uei gone = sRecord(kScriptAddress, 40, 3, 1);
    EXPECT_EQ(link->receiveUEI(kScriptAddress, 40, 3, 1, &gone), aErrTimeout);
}

// Many threads on one Link, several of them on the same entity and option with distinct values behind
// distinct subindexes. Replies to the same entity and option are alike to the matching, so a caller may get
// another's value; but every reply is taken by exactly one caller and none is lost: every call succeeds and
// the values received are exactly the values asked for.
TEST_F(UEIExchange, ConcurrentRequestsEachGetOneReply) {
    Module box(kBoxAddress, false, 0);
    connectModule(box, tcpSpec());
    constexpr int kSubs = 4;
    TestEntity values(&box, kBoxCmd, 0);
    for (uint8_t s = 0; s < kSubs; ++s) ASSERT_EQ(values.setUEI32(kOptU32Sub, s, 1000u + s), aErrNone);

    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::map<uint32_t, int>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TestEntity mine(&box, kBoxCmd, 0);
            TestEntity other(&box, 37, uint8_t(t % 3)); // traffic on other entities in between
            for (int i = 0; i < kRounds; ++i) {
                uint32_t v = 0;
                if (mine.getUEI32(kOptU32Sub, uint8_t(t % kSubs), &v) != aErrNone) ++failures;
                ++got[t][v];
                uint32_t current = 0;
                if (other.getUEI32(22, &current) != aErrNone || current != 2000000u) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    std::map<uint32_t, int> total;
    for (const auto& m : got)
        for (const auto& [v, n] : m) total[v] += n;
    std::map<uint32_t, int> asked;
    for (int t = 0; t < kThreads; ++t) asked[1000u + uint32_t(t % kSubs)] += kRounds;
    EXPECT_EQ(total, asked);
    // Nothing left over for a later caller to mistake for its reply.
    EXPECT_EQ(aLink_DrainPackets(
                  orvex::cpp::LinkAccess::state(*box.getLink())->linkId,
                  [](const aPacket*, const void*) -> uint8_t { return 1; }, nullptr),
              0u);
}

} // namespace
} // namespace orvex::test
