// The power-delivery logger's reassembly and ring, fed chunks directly as the
// dispatch thread would hand them over.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cpp/pd_logger_internal.h"

using namespace orvex::cpp;
using Record = PdLogState::Record;

namespace {

// One logged entry as the module lays it out: format, timestamp, attributes, message, trailer word, trailer byte.
std::vector<uint8_t> sEntry(const std::vector<uint8_t>& message, uint32_t word = 0xC0DE1234, uint8_t last = 0x7E,
                            uint8_t format = 4) {
    std::vector<uint8_t> e{format, 0x00, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0xA1, 0xA2};
    for (uint8_t b : message) e.push_back(b);
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(word >> (8 * i)));
    e.push_back(last);
    return e;
}

aPacket sChunk(uint8_t index, const uint8_t* bytes, size_t n, uint8_t sequence) {
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = 2;
    p.data[p.dataSize++] = kPdCommand;
    p.data[p.dataSize++] = kPdOptionMessages;
    p.data[p.dataSize++] = static_cast<uint8_t>(index | 0x40);
    for (size_t i = 0; i < n; ++i) p.data[p.dataSize++] = bytes[i];
    p.data[p.dataSize++] = sequence;
    p.byteCount = static_cast<uint8_t>(p.dataSize + 2);
    return p;
}

// The entry cut into chunks of 24 entry bytes, as a byte sequence travels.
std::vector<aPacket> sChunks(uint8_t index, const std::vector<uint8_t>& entry) {
    std::vector<aPacket> out;
    size_t off = 0;
    uint8_t seq = 0;
    do {
        const size_t n = entry.size() - off < 24 ? entry.size() - off : 24;
        const bool more = off + n < entry.size();
        out.push_back(sChunk(index, entry.data() + off, n, static_cast<uint8_t>((more ? 0x80 : 0) | seq)));
        off += n;
        seq = static_cast<uint8_t>((seq + 1) & 0x7F);
    } while (off < entry.size());
    return out;
}

void sFeed(PdLogState& st, const std::vector<aPacket>& chunks) {
    for (const aPacket& c : chunks) EXPECT_EQ(PdLogState::messageHandler(&c, &st), aErrNone);
}

aPacket sSample47(uint8_t index, uint32_t value, uint64_t ts) {
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = 2;
    const uint8_t head[] = {kPdCommand, kPdOptionSamples, static_cast<uint8_t>(index | 0x40), 3};
    for (uint8_t b : head) p.data[p.dataSize++] = b;
    for (int i = 7; i >= 0; --i) p.data[p.dataSize++] = static_cast<uint8_t>(ts >> (8 * i));
    for (int i = 3; i >= 0; --i) p.data[p.dataSize++] = static_cast<uint8_t>(value >> (8 * i));
    p.data[p.dataSize++] = 0;
    p.byteCount = static_cast<uint8_t>(p.dataSize + 2);
    return p;
}

} // namespace

TEST(PdLogState, EntryInOneChunkOfTwentyOneBytes) {
    PdLogState st(8);
    const std::vector<uint8_t> entry = sEntry({0x5A}); // 11 + 1 + 5 = 17 entry bytes: chunk data size 21
    const auto chunks = sChunks(3, entry);
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].dataSize, 21);
    sFeed(st, chunks);
    Record r;
    ASSERT_TRUE(st.take(r));
    EXPECT_EQ(r.channel, 3);
    EXPECT_EQ(r.timestampHigh, 1u);
    EXPECT_EQ(r.timestampLow, 0x11223344u);
    EXPECT_EQ(r.attribute1, 0xA1u);
    EXPECT_EQ(r.attribute2, 0xA2u);
    EXPECT_EQ(r.payload, std::vector<uint8_t>{0x5A});
    EXPECT_EQ(r.value, 1u);
    EXPECT_EQ(r.trailerWord, 0xC0DE1234u);
    EXPECT_EQ(r.trailerByte, 0x7Eu);
    EXPECT_FALSE(st.take(r));
}

TEST(PdLogState, EntryInThreeChunks) {
    PdLogState st(8);
    std::vector<uint8_t> message;
    for (int i = 0; i < 40; ++i) message.push_back(static_cast<uint8_t>(i));
    const auto chunks = sChunks(5, sEntry(message)); // 56 entry bytes: 24 + 24 + 8
    ASSERT_EQ(chunks.size(), 3u);
    sFeed(st, {chunks[0], chunks[1]});
    Record r;
    EXPECT_FALSE(st.take(r)); // nothing before the last chunk
    sFeed(st, {chunks[2]});
    ASSERT_TRUE(st.take(r));
    EXPECT_EQ(r.payload, message);
    EXPECT_EQ(r.channel, 5);
    EXPECT_EQ(r.trailerWord, 0xC0DE1234u);
}

// Malformed entries leave no record; each is counted as discarded.
TEST(PdLogState, MalformedEntriesAreDiscarded) {
    struct Case {
        const char* what;
        std::vector<aPacket> chunks;
    };
    std::vector<uint8_t> long40(40, 0x33);
    auto firstBadFormat = sChunks(1, sEntry(long40, 1, 2, /*format*/ 9));
    auto shortLast = sChunks(1, sEntry(long40));
    shortLast.back().dataSize = 4; // the last chunk keeps only its sequence byte
    shortLast.back().data[3] = 0x02;
    auto missingFirst = sChunks(1, sEntry(long40));
    missingFirst.erase(missingFirst.begin());
    const uint8_t tiny[16] = {4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    const Case cases[] = {
        {"single chunk with format 9", sChunks(1, sEntry({1, 2}, 1, 2, 9))},
        {"single chunk of 20 bytes", {sChunk(1, tiny, 16, 0x00)}},
        // The fault: the first chunk failed its check, and the rest used to be finished into a record with
        // default header fields.
        {"first chunk with format 9, then the rest", firstBadFormat},
        {"first chunk too short, then the rest", {sChunk(1, tiny, 13, 0x80), sChunk(1, tiny, 13, 0x01)}},
        {"last chunk too short", shortLast},
        {"chunks without their first", missingFirst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PdLogState st(8);
        sFeed(st, c.chunks);
        Record r;
        EXPECT_FALSE(st.take(r));
        EXPECT_EQ(st.discarded.load(), 1u);
        // The next good entry comes through whole.
        sFeed(st, sChunks(2, sEntry({9, 8, 7})));
        ASSERT_TRUE(st.take(r));
        EXPECT_EQ(r.channel, 2);
        EXPECT_EQ(r.payload, (std::vector<uint8_t>{9, 8, 7}));
    }
}

// An entry whose last chunk was lost is given up when the next entry's first chunk arrives, instead of
// swallowing that chunk's header bytes as payload.
TEST(PdLogState, UnfinishedEntryIsGivenUpAtTheNextFirstChunk) {
    PdLogState st(8);
    std::vector<uint8_t> long40(40, 0x33);
    auto cut = sChunks(1, sEntry(long40));
    cut.pop_back();
    sFeed(st, cut);
    sFeed(st, sChunks(2, sEntry({1, 2, 3})));
    Record r;
    ASSERT_TRUE(st.take(r));
    EXPECT_EQ(r.channel, 2);
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(st.take(r));
    EXPECT_EQ(st.discarded.load(), 1u);
}

TEST(PdLogState, SampleOnOption47) {
    PdLogState st(8);
    const aPacket p = sSample47(4, 0xCAFE, 0x0000000A0000000Bull);
    EXPECT_EQ(PdLogState::sampleHandler(&p, &st), aErrNone);
    Record r;
    ASSERT_TRUE(st.take(r));
    EXPECT_EQ(r.channel, 4);
    EXPECT_EQ(r.timestampHigh, 0xAu);
    EXPECT_EQ(r.timestampLow, 0xBu);
    EXPECT_EQ(r.value, 0xCAFEu);
    EXPECT_EQ(r.attribute1, 4u);
    EXPECT_EQ(r.attribute2, 5u);
    EXPECT_TRUE(r.payload.empty());
    EXPECT_EQ(r.trailerByte, 3u);
    EXPECT_EQ(r.trailerWord, 0u);

    aPacket bad = p;
    bad.dataSize = 16;
    bad.data[15] = 0; // a sample one byte short, trailer 0
    EXPECT_EQ(PdLogState::sampleHandler(&bad, &st), aErrPacket);
}

TEST(PdLogState, RingKeepsOneLessThanItsLength) {
    struct Case {
        uint16_t length;
        uint32_t kept;
    };
    for (const Case c : {Case{8, 7}, Case{2, 1}, Case{1, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.length);
        PdLogState st(c.length);
        for (uint32_t i = 0; i < 10; ++i) {
            const aPacket p = sSample47(0, i, i);
            const uint8_t want = i < c.kept ? aErrNone : aErrMemory;
            EXPECT_EQ(PdLogState::sampleHandler(&p, &st), want) << i;
        }
        EXPECT_EQ(st.dropped.load(), 10u - c.kept);
        Record r;
        for (uint32_t i = 0; i < c.kept; ++i) {
            ASSERT_TRUE(st.take(r));
            EXPECT_EQ(r.value, i); // oldest first
        }
        EXPECT_FALSE(st.take(r));
        // After collecting, the ring takes entries again, wrapping around.
        if (c.kept) {
            for (uint32_t i = 0; i < 3 * c.length; ++i) {
                const aPacket p = sSample47(0, 100 + i, i);
                EXPECT_EQ(PdLogState::sampleHandler(&p, &st), aErrNone);
                ASSERT_TRUE(st.take(r));
                EXPECT_EQ(r.value, 100 + i);
            }
        }
    }
}
