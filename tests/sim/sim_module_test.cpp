// The simulated module's answers, driven packet by packet through
// Module::handle and Module::tick with byte vectors written from the wire
// layouts (no library code builds or reads them).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/sim.h"
#include "sim/model.h"
#include "sim/module.h"
#include "tests/support/bytes.h"
#include "tests/support/sockets.h"

using namespace orvexsim;

namespace {

using orvex::test::be16;
using orvex::test::be32;
using orvex::test::Bytes;
using orvex::test::text;

// The braces at the call sites need a function that takes an initializer list of Bytes, so that
// header bytes, be32 words and text can be joined in wire order in one expression. An empty part
// adds nothing.
Bytes sCat(std::initializer_list<Bytes> parts) {
    return orvex::test::concat(parts);
}
// Tests call this twice with the same length, once for what they send and once for what they
// expect back, so the result must depend on the arguments alone.
Bytes sPattern(size_t n, uint8_t start = 1) {
    return orvex::test::sequence(n, start, 7);
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
// compile in a function that returns one. After a failed load the null pointer goes on into
// Module, which accepts it (see NullModelMakesAModuleWithNothing), so the test fails on its checks
// and does not crash.
std::shared_ptr<const Model> sModel(const std::string& name) {
    std::string err;
    auto m = loadModel(name, &err);
    EXPECT_TRUE(m) << err;
    return m;
}

// For tests that need options the built-in models may lack, such as a 4096-byte sequence or a
// value of each stream kind. The second argument of parseModel is just a label for the text.
std::shared_ptr<const Model> sModelText(const std::string& t) {
    std::string err;
    auto m = parseModel(t, "test.model", &err);
    EXPECT_TRUE(m) << err;
    return m;
}

// The address requests are sent to, the one replies must come from, and the first byte of stream
// patterns. The pattern test uses 8 as "another module", so this must stay different from 8 and
// from the wildcard 255.
constexpr uint8_t kAddr = 6;

// One module and helpers that check every packet it sends could go on a wire.
struct Sim {
    // With serial 0 the module reports the serial of its model, as ControlStartsAndStopsStreams
    // shows; a nonzero one replaces it, as the ReadSerial row shows.
    explicit Sim(std::shared_ptr<const Model> m, uint32_t serial = 0) : mod(std::move(m), kAddr, serial) {}

    // Passes one request to the module and returns what it answered at once. The vector is new for
    // each call, so packets of an earlier call cannot show up in a later comparison. Unasked
    // packets such as stream samples come out of tick instead.
    std::vector<Bytes> ask(const Bytes& req) {
        std::vector<Packet> out;
        mod.handle(Packet{kAddr, req}, out);
        return unwrap(out);
    }
    // The module has no clock of its own here: time is whatever the test passes in, in
    // milliseconds. That makes periods and delays exact and lets a test jump over long pauses.
    std::vector<Bytes> tick(uint64_t now) {
        std::vector<Packet> out;
        mod.tick(now, out);
        return unwrap(out);
    }
    // Both ask and tick go through here, so the address and the 28-byte packet limit are checked
    // even in tests that ignore the returned packets. The robustness test relies on that and
    // compares nothing itself.
    static std::vector<Bytes> unwrap(const std::vector<Packet>& out) {
        std::vector<Bytes> r;
        for (const auto& p : out) {
            EXPECT_EQ(p.address, kAddr);
            EXPECT_LE(p.data.size(), 28u);
            r.push_back(p.data);
        }
        return r;
    }
    // Sends a byte sequence as the host does: 24 bytes per chunk, chunk number
    // in the last byte with bit 7 while more follow.
    std::vector<Bytes> writeSequence(uint8_t cmd, uint8_t option, uint8_t index, const Bytes& data) {
        // Replies are collected from all chunks, not just the last. A module that answers in the
        // middle of a sequence therefore adds an entry, and the comparison in the test fails.
        std::vector<Bytes> all;
        size_t off = 0;
        uint8_t seq = 0;
        // The body runs once even for empty data, which sends the three header bytes and a
        // sequence byte of 0. That single packet is how an empty value is written.
        do {
            size_t n = std::min<size_t>(24, data.size() - off);
            // 0x80 marks a write and 0x20 a request; both are ORed in, so option must be below
            // 0x40 and index below 0x20. Three header bytes, 24 of data and the sequence byte fill
            // a packet of 28.
            Bytes c{cmd, uint8_t(option | 0x80), uint8_t(index | 0x20)};
            c.insert(c.end(), data.begin() + off, data.begin() + off + n);
            off += n;
            // off has already moved past this chunk, so the flag says whether anything follows it.
            // For 33 bytes the two chunks end in 0x80 (number 0, more to come) and 0x01 (number 1,
            // last).
            c.push_back(uint8_t((off < data.size() ? 0x80 : 0) | seq));
            seq = uint8_t((seq + 1) & 0x7F);
            auto r = ask(c);
            all.insert(all.end(), r.begin(), r.end());
        } while (off < data.size());
        return all;
    }
    Module mod;
};

// Joins the chunks of a byte-sequence reply, checking their numbering and
// continue flags.
Bytes sJoinChunks(const std::vector<Bytes>& chunks, uint8_t cmd, uint8_t option, uint8_t spec) {
    // Takes the three header bytes off the front and the sequence byte off the end of each chunk
    // and joins what is left. spec is the third byte as it stands on the wire: the bare index for
    // a read reply, the index with 0x40 for a stream.
    Bytes all;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const Bytes& c = chunks[i];
        EXPECT_GE(c.size(), 4u);
        // EXPECT does not stop the function, so this return keeps the indexing and the iterator
        // range below within the chunk.
        if (c.size() < 4) return all;
        EXPECT_EQ(c[0], cmd);
        EXPECT_EQ(c[1], option);
        EXPECT_EQ(c[2], spec);
        // The number has seven bits, so chunk 128 carries 0 again. The next check wants the
        // continue flag on all chunks but the last one.
        EXPECT_EQ(c.back() & 0x7F, i % 128) << "chunk " << i;
        EXPECT_EQ((c.back() & 0x80) != 0, i + 1 < chunks.size()) << "chunk " << i;
        all.insert(all.end(), c.begin() + 3, c.end() - 1);
    }
    return all;
}

// ---- request -> reply tables --------------------------------------------------

struct Exchange {
    const char* name;
    Bytes request;
    // A list, because one request may be answered by several packets; comparing the whole list
    // also catches surplus replies.
    std::vector<Bytes> replies; // empty: the module stays silent
};

// gtest finds this overload by argument lookup and prints the row's name where it would otherwise
// dump the struct's bytes.
void PrintTo(const Exchange& e, std::ostream* os) {
    *os << e.name;
}

// Error codes as the rows use them: 12 for access the option does not allow, 13 for a value out of
// range, 14 for too many bytes, 26 for an index or subindex out of range, 27 for too few bytes, 28
// for an unknown entity, 29 for an unknown option and 24 for a specifier byte without the plain
// request form.
class Hub8Exchange : public ::testing::TestWithParam<Exchange> {};

// The module is built anew for each row, so a row that writes a value cannot change what another
// row reads, and rows can be added or moved freely. The serial is the one ReadSerial expects.
TEST_P(Hub8Exchange, AnswersAsAModule) {
    Sim s(sModel("hub8"), 0x11223344);
    EXPECT_EQ(s.ask(GetParam().request), GetParam().replies);
}

// Entity requests are command, option, specifier, then an optional subindex and value. A read sets
// 0x40 in the option byte and its reply clears it: {3, 0x49, 0x20} asks for option 9 and gets {3,
// 9, 0, ...}. A write sets 0x80 and its reply sets both bits: 0x84 comes back as 0xC4. The reply
// drops the request bit 0x20 from the specifier. An error sets bit 7 there and keeps the index, so
// index 8 of the timers gives 0x88 followed by 26.
const Exchange kHub8Exchanges[] = {
    // module information
    {"InfoClassQuantity", {73, 4, 18}, {{73, 4, 18, 1}}},
    {"InfoClassQuantityOfAbsentClass", {73, 4, 99}, {{73, 4, 99, 0}}},
    {"InfoClassQuantityTimers", {73, 4, 79}, {{73, 4, 79, 8}}},
    {"InfoSubClassQuantity", {73, 5, 18, 0}, {{73, 5, 18, 0, 8}}},
    {"InfoSubClassQuantityBadIndex", {73, 5, 18, 1}, {{73, 5, 18, 1, 0}}},
    {"InfoEntityGroup", {73, 6, 3, 0}, {{73, 6, 3, 0, 0}}},
    {"InfoBuild", {73, 255}, {sCat({{73, 255}, be32(1187)})}},
    {"HasUEIReadable", {73, 1, 3, 9, 0, 0x40}, {{73, 1, 3, 9, 0, 0}}},
    {"HasUEIWritable", {73, 1, 3, 4, 0, 0x80}, {{73, 1, 3, 4, 0, 0}}},
    {"HasUEIActionIsWritable", {73, 1, 18, 1, 0, 0x80}, {{73, 1, 18, 1, 0, 0}}},
    {"HasUEIReadOnlyNotWritable", {73, 1, 3, 9, 0, 0x80}, {{73, 1, 3, 9, 0, 12}}},
    {"HasUEIUnknownEntity", {73, 1, 99, 1, 0, 0x40}, {{73, 1, 99, 1, 0, 28}}},
    {"HasUEIUnknownOption", {73, 1, 3, 5, 0, 0x40}, {{73, 1, 3, 5, 0, 29}}},
    {"HasUEIIndexRange", {73, 1, 79, 1, 8, 0x40}, {{73, 1, 79, 1, 8, 26}}},
    {"HasUEIBadFlags", {73, 1, 3, 9, 0, 0xC0}, {{73, 1, 3, 9, 0, 2}}},
    {"HasUEIStreamCommand", {73, 1, 93, 1, 0, 0x80}, {{73, 1, 93, 1, 0, 0}}},
    {"HasUEIEntityStore", {73, 1, 92, 2, 0, 0x80}, {{73, 1, 92, 2, 0, 0}}},
    {"HasUEIEntityStoreIsNotReadable", {73, 1, 92, 0, 0, 0x40}, {{73, 1, 92, 0, 0, 12}}},
    {"HasUEIEntityStoreOption", {73, 1, 92, 3, 0, 0x80}, {{73, 1, 92, 3, 0, 29}}},
    {"InfoWrongLengthIsSilent", {73, 4}, {}},
    {"InfoUnknownQuestionIsSilent", {73, 9, 1}, {}},
    // echo
    {"Echo", {23, 1, 2, 3}, {{23, 1, 2, 3}}},
    {"EchoAlone", {23}, {{23}}},
    {"EchoFull", sCat({{23}, sPattern(27)}), {sCat({{23}, sPattern(27)})}},
    // plain reads; the reply carries the value alone, big-endian
    {"ReadSerial", {3, 0x49, 0x20}, {sCat({{3, 9, 0}, be32(0x11223344)})}},
    {"ReadModel", {3, 0x48, 0x20}, {{3, 8, 0, 17}}},
    {"ReadOwnAddress", {3, 0x41, 0x20}, {{3, 1, 0, kAddr}}},
    {"ReadFirmware", {3, 0x47, 0x20}, {sCat({{3, 7, 0}, be32(0x23000001)})}},
    {"ReadSignedValue", {3, 0x5B, 0x20}, {sCat({{3, 27, 0}, be32(34500000)})}},
    {"ReadSubindexedValue", {18, 0x47, 0x20, 3}, {sCat({{18, 7, 0}, be32(152000)})}},
    {"ReadOfTimerIndex7", {79, 0x42, 0x27}, {{79, 2, 7, 0}}},
    {"ReadPortVbusOfIndex2", {37, 0x41, 0x22}, {sCat({{37, 1, 2}, be32(5012000)})}},
    {"ReadPortNameOfIndex5", {37, 0x5B, 0x25}, {sCat({{37, 27, 5}, text("port5"), {0}})}},
    // writes are acknowledged with the request's bytes and the reply flags
    {"WriteU8", {3, 0x84, 0x20, 0}, {{3, 0xC4, 0, 0}}},
    {"WriteU32", sCat({{79, 0x81, 0x23}, be32(0xDEADBEEF)}), {sCat({{79, 0xC1, 3}, be32(0xDEADBEEF)})}},
    {"WriteSubindexed", sCat({{18, 0x91, 0x20, 7}, be32(900000)}), {sCat({{18, 0xD1, 0, 7}, be32(900000)})}},
    {"ActionWithArgument", {18, 0x81, 0x20, 4}, {{18, 0xC1, 0, 4}}},
    {"ActionWithoutValue", {3, 0x8A, 0x20}, {{3, 0xCA, 0}}},
    // error replies: bit 7 of the specifier and the code; the option byte is
    // the one the reply to that request would carry
    {"UnknownEntity", {99, 0x41, 0x20}, {{99, 1, 0x80, 28}}},
    {"UnknownEntityWrite", {99, 0x81, 0x20, 1}, {{99, 0xC1, 0x80, 28}}},
    {"UnknownOption", {3, 0x45, 0x20}, {{3, 5, 0x80, 29}}},
    {"IndexRange", {3, 0x49, 0x21}, {{3, 9, 0x81, 26}}},
    {"IndexRangeOfTimers", {79, 0x41, 0x28}, {{79, 1, 0x88, 26}}},
    {"WriteReadOnly", sCat({{3, 0x89, 0x20}, be32(1)}), {{3, 0xC9, 0x80, 12}}},
    {"ReadAction", {3, 0x4A, 0x20}, {{3, 10, 0x80, 12}}},
    {"ReadWriteOnly", {5, 0x41, 0x20}, {{5, 1, 0x80, 12}}},
    {"ReadStreamOnly", {5, 0x42, 0x20}, {{5, 2, 0x80, 12}}},
    {"WriteTooShort", {3, 0x84, 0x20}, {{3, 0xC4, 0x80, 27}}},
    {"WriteTooLong", {3, 0x84, 0x20, 1, 0}, {{3, 0xC4, 0x80, 14}}},
    {"ReadWithStrayByte", {3, 0x49, 0x20, 1}, {{3, 9, 0x80, 14}}},
    {"ReadMissingSubindex", {18, 0x47, 0x20}, {{18, 7, 0x80, 27}}},
    {"ReadSubindexRange", {18, 0x47, 0x20, 8}, {{18, 7, 0x80, 26}}},
    {"WriteOutOfRange", {3, 0x84, 0x20, 2}, {{3, 0xC4, 0x80, 13}}},
    {"ActionArgumentBeyondPorts", {18, 0x82, 0x20, 8}, {{18, 0xC2, 0x80, 26}}},
    {"RequestWithoutRequestBit", {3, 0x49, 0x00}, {{3, 9, 0x80, 24}}},
    {"RequestWithStreamBit", {3, 0x49, 0x60}, {{3, 9, 0x80, 24}}},
    // packets that are not requests get no answer
    {"ReadReplyFormIsSilent", {3, 0x09, 0x20}, {}},
    {"WriteReplyFormIsSilent", {3, 0xC9, 0x20, 0}, {}},
    {"CommandAloneIsSilent", {3}, {}},
    {"TwoBytesAreSilent", {3, 0x49}, {}},
    {"EmptyIsSilent", {}, {}},
    {"HeartbeatCommandIsSilent", {2, 0, 1}, {}},
    {"OverlongPacketIsSilent", sCat({{23}, sPattern(28)}), {}},
};

// The row name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, Hub8Exchange, ::testing::ValuesIn(kHub8Exchanges),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- values, effects, the entity store --------------------------------------

TEST(SimModule, WriteThenReadBackAndControlSeeTheSameValue) {
    // The wire and the control calls of Module must work on one set of values: this test writes
    // through one side and reads through the other, in both directions.
    Sim s(sModel("hub8"));
    ASSERT_EQ(s.ask(sCat({{79, 0x81, 0x22}, be32(1234567)})).size(), 1u);
    EXPECT_EQ(s.ask({79, 0x41, 0x22}), (std::vector<Bytes>{sCat({{79, 1, 2}, be32(1234567)})}));
    uint32_t v = 0;
    std::string err;
    ASSERT_TRUE(s.mod.getValue(79, 1, 2, &v, &err)) << err;
    EXPECT_EQ(v, 1234567u);
    // The arguments are command, option, index, subindex and value. The read that follows names
    // subindex 5 in its request, while the reply carries the value without it.
    ASSERT_TRUE(s.mod.setSubValue(18, 7, 0, 5, 77, &err)) << err;
    EXPECT_EQ(s.ask({18, 0x47, 0x20, 5}), (std::vector<Bytes>{sCat({{18, 7, 0}, be32(77)})}));
    EXPECT_FALSE(s.mod.setValue(99, 1, 0, 1, &err));
    // The message must name the entity that was not found, since the text is all a caller gets
    // besides false.
    EXPECT_NE(err.find("99"), std::string::npos);
    EXPECT_FALSE(s.mod.setValue(79, 9, 0, 1, &err));
    EXPECT_FALSE(s.mod.setValue(79, 1, 8, 1, &err));
    EXPECT_FALSE(s.mod.setValue(3, 32, 0, 1, &err)); // a byte sequence
    EXPECT_FALSE(s.mod.getSubValue(18, 7, 0, 8, &v, &err));
    // Byte sequences and slots refuse what would not fit.
    EXPECT_FALSE(s.mod.setBytes(3, 32, 0, Bytes(33, 'x'), &err));
    // The option holds 32 bytes and 33 were offered; the message has to state the limit.
    EXPECT_NE(err.find("32 bytes"), std::string::npos) << err;
    // Six bytes are refused here and eight accepted two lines further down: eight makes whole
    // 32-bit words, six does not.
    EXPECT_FALSE(s.mod.setBytes(38, 6, 0, Bytes(6), &err));
    EXPECT_FALSE(s.mod.setBytes(3, 9, 0, Bytes(1), &err)); // not a byte sequence
    EXPECT_TRUE(s.mod.setBytes(38, 6, 0, Bytes(8), &err)) << err;
    // Store 1 has a single slot, so slot 1 does not exist. The next line is one byte over a
    // capacity of 1024.
    EXPECT_FALSE(s.mod.setSlot(1, 1, {}, &err));
    EXPECT_FALSE(s.mod.setSlot(0, 0, Bytes(1025), &err));
    EXPECT_FALSE(s.mod.getSlot(2, 0, nullptr, &err));
    EXPECT_EQ(s.mod.model()->name, "hub8");
}

TEST(SimModule, PortActionsChangeThePortState) {
    Sim s(sModel("hub8"));
    // Reads the 32-bit state of one port over the wire. A reply of the wrong size gives
    // 0xFFFFFFFF, a value no check below expects, so the test fails without indexing past the end.
    auto state = [&](uint8_t port) {
        auto r = s.ask({18, 0x62, 0x20, port}); // 0x40 | 34
        EXPECT_EQ(r.size(), 1u);
        // Seven bytes are the three header bytes and a 32-bit value. The first value byte is cast
        // before its shift by 24, because a uint8_t promotes to int and 0x80 or more would not
        // fit; the smaller shifts do fit.
        return r.empty() || r[0].size() != 7 ? 0xFFFFFFFFu
                                             : (uint32_t(r[0][3]) << 24 | r[0][4] << 16 | r[0][5] << 8 | r[0][6]);
    };
    // The checks tie the bits to the actions: a fresh port reads 7, disabling it gives 0, power
    // enable sets bit 0 (1), and super-speed enable adds bit 2 (1 + 4 = 5).
    EXPECT_EQ(state(3), 7u);
    s.ask({18, 0x82, 0x20, 3}); // port disable
    EXPECT_EQ(state(3), 0u);
    // Port 2 keeps its 7, so the action reached just the port named in its argument.
    EXPECT_EQ(state(2), 7u);
    s.ask({18, 0x85, 0x20, 3}); // power enable
    EXPECT_EQ(state(3), 1u);
    s.ask({18, 0x97, 0x20, 3}); // super-speed enable
    EXPECT_EQ(state(3), 5u);
    // A refused action changes nothing.
    EXPECT_EQ(s.ask({18, 0x82, 0x20, 9}), (std::vector<Bytes>{{18, 0xC2, 0x80, 26}}));
    EXPECT_EQ(state(3), 5u);
}

TEST(SimModule, EntityStoreSavesLoadsAndResets) {
    Sim s(sModel("hub8"));
    auto timer = [&]() { return s.ask({79, 0x41, 0x21}); };
    auto timerIs = [](uint32_t v) { return std::vector<Bytes>{sCat({{79, 1, 1}, be32(v)})}; };
    // Builds an action on entity 92: two zero bytes, then the command and index of the instance to
    // act on. As the checks below show, op 0 saves, op 2 loads the saved value and op 1 resets to
    // the model's value. The acknowledgement repeats the four argument bytes.
    auto store = [&](uint8_t op, uint8_t cmd, uint8_t index) {
        return s.ask({92, uint8_t(0x80 | op), 0x20, 0, 0, cmd, index});
    };
    s.ask(sCat({{79, 0x81, 0x21}, be32(500)}));
    EXPECT_EQ(store(0, 79, 1), (std::vector<Bytes>{{92, 0xC0, 0, 0, 0, 79, 1}}));
    // A value different from the saved 500 is needed here; otherwise the load below would pass
    // without doing anything.
    s.ask(sCat({{79, 0x81, 0x21}, be32(900)}));
    EXPECT_EQ(timer(), timerIs(900));
    EXPECT_EQ(store(2, 79, 1), (std::vector<Bytes>{{92, 0xC2, 0, 0, 0, 79, 1}}));
    EXPECT_EQ(timer(), timerIs(500));
    EXPECT_EQ(store(1, 79, 1), (std::vector<Bytes>{{92, 0xC1, 0, 0, 0, 79, 1}}));
    // 500 is still the value saved last, yet the reset gives 0: op 1 goes back to the model's
    // value and not to the saved one.
    EXPECT_EQ(timer(), timerIs(0));
    // Only the named instance is touched.
    s.ask(sCat({{79, 0x81, 0x22}, be32(42)}));
    // Resets timer 1 again while timer 2 holds 42; the 42 must survive.
    store(1, 79, 1);
    EXPECT_EQ(s.ask({79, 0x41, 0x22}), (std::vector<Bytes>{sCat({{79, 1, 2}, be32(42)})}));
    // Byte sequences are stored too.
    s.writeSequence(3, 32, 0, text("renamed"));
    // The name was changed by a chunked write just before. After the reset it reads as the model's
    // text again, in one chunk with sequence byte 0.
    store(1, 3, 0);
    EXPECT_EQ(s.ask({3, 0x60, 0x20}), (std::vector<Bytes>{sCat({{3, 32, 0}, text("hub8"), {0}})}));

    // Errors of the named target are reported on the store's own reply: an unknown command gives
    // 28, an index past the eight timers 26. The lines below cover an option the store lacks (29),
    // an argument that is too short (27) and a read of an action (12).
    EXPECT_EQ(store(0, 99, 0), (std::vector<Bytes>{{92, 0xC0, 0x80, 28}}));
    EXPECT_EQ(store(0, 79, 8), (std::vector<Bytes>{{92, 0xC0, 0x80, 26}}));
    EXPECT_EQ(s.ask({92, 0x83, 0x20, 0, 0, 79, 0}), (std::vector<Bytes>{{92, 0xC3, 0x80, 29}}));
    EXPECT_EQ(s.ask({92, 0x80, 0x20, 79, 0}), (std::vector<Bytes>{{92, 0xC0, 0x80, 27}}));
    EXPECT_EQ(s.ask({92, 0x40, 0x20}), (std::vector<Bytes>{{92, 0, 0x80, 12}}));
}

TEST(SimModule, SystemSaveAndResetCoverTheWholeModule) {
    Sim s(sModel("hub8"));
    // The saved state is chosen to differ from what follows. LED 0 and timer 7 are saved, then
    // become 1 and 8. The reset must bring back 0 and 7, and since the LED's default is 1, a reset
    // to defaults would be noticed.
    s.ask({3, 0x84, 0x20, 0}); // LED off
    s.ask(sCat({{79, 0x81, 0x20}, be32(7)}));
    EXPECT_EQ(s.ask({3, 0x8A, 0x20}), (std::vector<Bytes>{{3, 0xCA, 0}})); // save
    s.ask({3, 0x84, 0x20, 1});
    s.ask(sCat({{79, 0x81, 0x20}, be32(8)}));
    EXPECT_EQ(s.ask({3, 0x8B, 0x20}), (std::vector<Bytes>{{3, 0xCB, 0}})); // reset: back to the saved
    EXPECT_EQ(s.ask({3, 0x44, 0x20}), (std::vector<Bytes>{{3, 4, 0, 0}}));
    EXPECT_EQ(s.ask({79, 0x41, 0x20}), (std::vector<Bytes>{sCat({{79, 1, 0}, be32(7)})}));
    // 0xA5 is the write bit with option 37. The LED reads 1 afterwards although 0 was saved, so
    // the saved state is passed over here.
    EXPECT_EQ(s.ask({3, 0xA5, 0x20}), (std::vector<Bytes>{{3, 0xE5, 0}})); // factory defaults
    EXPECT_EQ(s.ask({3, 0x44, 0x20}), (std::vector<Bytes>{{3, 4, 0, 1}}));
    // The identity survives either.
    EXPECT_EQ(s.ask({3, 0x41, 0x20}), (std::vector<Bytes>{{3, 1, 0, kAddr}}));
}

TEST(SimModule, UptimeFollowsTheTickClock) {
    Sim s(sModel("hub8"));
    // The first tick sets the start of the uptime. 6500 - 1000 is 5500 ms, reported as 5 whole
    // seconds; counting from zero would give 6.
    s.tick(1000);
    s.tick(6500);
    EXPECT_EQ(s.ask({3, 0x56, 0x20}), (std::vector<Bytes>{sCat({{3, 22, 0}, be32(5)})}));
}

// ---- byte sequences ---------------------------------------------------------

TEST(SimModule, ByteSequenceReadsComeInNumberedChunks) {
    Sim s(sModel("hub8"));
    // A short value: one chunk, number 0, no continue flag.
    EXPECT_EQ(s.ask({3, 0x60, 0x20}), (std::vector<Bytes>{sCat({{3, 32, 0}, text("hub8"), {0x00}})}));
    // 30 bytes: 24 + 6.
    Bytes name = sPattern(30);
    // A chunked write is acknowledged once with the bare header: 0xE0 is the reply flags 0xC0 with
    // option 32, and no data is repeated.
    ASSERT_EQ(s.writeSequence(3, 32, 0, name), (std::vector<Bytes>{{3, 0xE0, 0}}));
    auto r = s.ask({3, 0x60, 0x20});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].size(), 28u);
    // The first chunk is number 0 with the continue flag, the second number 1 without it.
    EXPECT_EQ(r[0].back(), 0x80);
    EXPECT_EQ(r[1].back(), 0x01);
    EXPECT_EQ(sJoinChunks(r, 3, 32, 0), name);
    // Exactly 24 bytes: one full chunk without a continue flag.
    s.writeSequence(3, 32, 0, sPattern(24));
    r = s.ask({3, 0x60, 0x20});
    // A module that looked just at whether the chunk is full would set the flag here and leave the
    // host waiting for a second chunk.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), 28u);
    EXPECT_EQ(r[0].back(), 0x00);
    // Empty: one packet of 4 bytes.
    ASSERT_EQ(s.writeSequence(3, 32, 0, {}), (std::vector<Bytes>{{3, 0xE0, 0}}));
    EXPECT_EQ(s.ask({3, 0x60, 0x20}), (std::vector<Bytes>{{3, 32, 0, 0x00}}));
    std::vector<uint8_t> got;
    std::string err;
    // The control side must report success with no bytes, so an empty value stays distinct from a
    // failed read.
    ASSERT_TRUE(s.mod.getBytes(3, 32, 0, &got, &err)) << err;
    EXPECT_TRUE(got.empty());
}

TEST(SimModule, ByteSequenceWriteErrorsAnswerOnceAtTheEnd) {
    Sim s(sModel("hub8"));
    // Chunk 1 arrives twice: the sequence is refused once, after its last chunk.
    EXPECT_TRUE(s.ask(sCat({{3, 0xA0, 0x20}, sPattern(4), {0x80}})).empty());
    // Chunk 1 with the continue flag, in order after chunk 0. The same packet again on the next
    // line is what spoils the sequence, and it too gets no answer because more is announced.
    EXPECT_TRUE(s.ask(sCat({{3, 0xA0, 0x20}, sPattern(4), {0x81}})).empty());
    EXPECT_TRUE(s.ask(sCat({{3, 0xA0, 0x20}, sPattern(4), {0x81}})).empty());
    // The last chunk has no continue flag, and this is where the refusal comes out. Its number 3
    // would have been right had the second 0x81 been 0x82, so the repeat is what the module
    // objects to.
    EXPECT_EQ(s.ask(sCat({{3, 0xA0, 0x20}, sPattern(3), {0x03}})), (std::vector<Bytes>{{3, 0xE0, 0x80, 24}}));
    // A sequence that does not begin with chunk 0.
    EXPECT_EQ(s.ask(sCat({{3, 0xA0, 0x20}, sPattern(3), {0x02}})), (std::vector<Bytes>{{3, 0xE0, 0x80, 24}}));
    // Longer than the option holds (32 bytes).
    EXPECT_EQ(s.writeSequence(3, 32, 0, sPattern(33)), (std::vector<Bytes>{{3, 0xE0, 0x80, 14}}));
    // The value is untouched by all of these.
    EXPECT_EQ(s.ask({3, 0x60, 0x20}), (std::vector<Bytes>{sCat({{3, 32, 0}, text("hub8"), {0x00}})}));
    // A chunk without even a sequence byte.
    EXPECT_EQ(s.ask({3, 0xA0, 0x20}), (std::vector<Bytes>{{3, 0xE0, 0x80, 27}}));
    // A new chunk 0 starts over.
    EXPECT_TRUE(s.ask(sCat({{3, 0xA0, 0x20}, sPattern(24), {0x80}})).empty());
    // The chunk sent just before left 24 bytes pending with more announced. They must be dropped
    // when this sequence begins with chunk 0; if they were kept, the name read back would not be
    // "again" alone.
    EXPECT_EQ(s.writeSequence(3, 32, 0, text("again")), (std::vector<Bytes>{{3, 0xE0, 0}}));
    EXPECT_EQ(s.ask({3, 0x60, 0x20}), (std::vector<Bytes>{sCat({{3, 32, 0}, text("again"), {0x00}})}));
}

TEST(SimModule, LongByteSequencesWrapTheChunkNumber) {
    // The model needs an option that holds more than 128 chunks of 24 bytes, which is 3072; the
    // limit of 4096 leaves room for the 3125 bytes used here.
    Sim s(sModelText("model big 1\nentity 40 1\noption 40 1 bytes rw bytes=4096\noption 40 2 u32list rw\n"));
    Bytes big = sPattern(24 * 130 + 5); // 131 chunks: numbers 0..127, 0, 1, 2
    ASSERT_EQ(s.writeSequence(40, 1, 0, big), (std::vector<Bytes>{{40, 0xC1, 0}}));
    auto r = s.ask({40, 0x41, 0x20});
    ASSERT_EQ(r.size(), 131u);
    // Chunk 128 is number 0 again but in the middle of the value. The module must not take the
    // number 0 as a new start, neither on the write above nor on this read.
    EXPECT_EQ(r[128].back(), 0x80);
    EXPECT_EQ(r[130].back(), 0x02);
    EXPECT_EQ(sJoinChunks(r, 40, 1, 0), big);
    // A list of 32-bit values must be whole.
    EXPECT_EQ(s.writeSequence(40, 2, 0, sPattern(6)), (std::vector<Bytes>{{40, 0xC2, 0x80, 14}}));
    EXPECT_EQ(s.writeSequence(40, 2, 0, sPattern(8)), (std::vector<Bytes>{{40, 0xC2, 0}}));
}

// ---- store slots ------------------------------------------------------------

TEST(SimModule, SlotLoadAndUnloadWithChecksums) {
    Sim s(sModel("hub8"));
    // Slot requests are 4, operation, store, slot. Operation 1 gives the capacity and 2 the bytes
    // stored, both as 16-bit values. Operation 4 opens for writing and 3 for reading; both return
    // a handle in byte 4, which operations 6 (read), 7 (write) and 8 (close) take in place of
    // store and slot.
    EXPECT_EQ(s.ask({4, 1, 0, 2}), (std::vector<Bytes>{sCat({{4, 1, 0, 2}, be16(1024)})}));
    EXPECT_EQ(s.ask({4, 2, 0, 2}), (std::vector<Bytes>{sCat({{4, 2, 0, 2}, be16(0)})}));
    auto open = s.ask({4, 4, 0, 2});
    ASSERT_EQ(open.size(), 1u);
    ASSERT_EQ(open[0].size(), 5u);
    uint8_t h = open[0][4];
    EXPECT_NE(h, 255);
    Bytes data = sPattern(60);
    // Header and handle take three bytes, which leaves 25 for data in a packet of 28. The 60 bytes
    // go out as 25, 25 and 10.
    for (size_t off = 0; off < data.size(); off += 25) {
        size_t n = std::min<size_t>(25, data.size() - off);
        Bytes c{4, 7, h};
        c.insert(c.end(), data.begin() + off, data.begin() + off + n);
        // The module answers each chunk with the sum of its data bytes modulo 256. The sum covers
        // this chunk alone, so it starts at zero each time round.
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + data[off + i]);
        EXPECT_EQ(s.ask(c), (std::vector<Bytes>{{4, 7, h, sum}}));
    }
    // Nothing is committed before the close.
    EXPECT_EQ(s.ask({4, 2, 0, 2}), (std::vector<Bytes>{sCat({{4, 2, 0, 2}, be16(0)})}));
    EXPECT_EQ(s.ask({4, 8, h}), (std::vector<Bytes>{{4, 8, h, 0}}));
    EXPECT_EQ(s.ask({4, 2, 0, 2}), (std::vector<Bytes>{sCat({{4, 2, 0, 2}, be16(60)})}));

    open = s.ask({4, 3, 0, 2});
    ASSERT_EQ(open.size(), 1u);
    h = open[0][4];
    Bytes back;
    // The data needs three reads at 25 bytes each, and a fourth returns the bare header that marks
    // the end. The fixed count keeps a module that sends no end from hanging the test.
    for (int i = 0; i < 4; ++i) {
        auto r = s.ask({4, 6, h});
        ASSERT_EQ(r.size(), 1u);
        ASSERT_GE(r[0].size(), 3u);
        EXPECT_EQ(r[0][2], h);
        back.insert(back.end(), r[0].begin() + 3, r[0].end());
        if (r[0].size() == 3) break; // the end of the slot
    }
    EXPECT_EQ(back, data);
    EXPECT_EQ(s.ask({4, 8, h}), (std::vector<Bytes>{{4, 8, h, 0}}));
    std::vector<uint8_t> direct;
    // Looks at the slot through the control side as well, so that matching mistakes in the wire's
    // write and read paths would not cancel out.
    ASSERT_TRUE(s.mod.getSlot(0, 2, &direct, nullptr));
    EXPECT_EQ(direct, data);
}

TEST(SimModule, SlotErrors) {
    Sim s(sModel("hub8"));
    // Slot errors set bit 7 in the operation byte, repeat the store and slot or the handle, and
    // end with the code. This differs from entity errors, where the flag is in the third byte.
    EXPECT_EQ(s.ask({4, 1, 9, 0}), (std::vector<Bytes>{{4, 0x81, 9, 0, 26}})); // no such store
    EXPECT_EQ(s.ask({4, 2, 1, 1}), (std::vector<Bytes>{{4, 0x82, 1, 1, 26}})); // store 1 has one slot
    EXPECT_EQ(s.ask({4, 1, 0, 0, 0}), (std::vector<Bytes>{{4, 0x81, 0, 0, 14}}));
    EXPECT_EQ(s.ask({4, 6, 7}), (std::vector<Bytes>{{4, 0x86, 7, 3}})); // no such handle
    EXPECT_EQ(s.ask({4, 8, 200}), (std::vector<Bytes>{{4, 0x88, 200, 3}}));
    EXPECT_EQ(s.ask({4, 7, 0}), (std::vector<Bytes>{{4, 0x87, 0, 27}})); // a chunk without bytes
    EXPECT_TRUE(s.ask({4, 5, 0, 0}).empty());                            // no operation 5
    EXPECT_TRUE(s.ask({4, 1, 0}).empty());                               // too short to answer

    // A locked slot cannot be opened for writing; its lock is an entity value.
    EXPECT_EQ(s.ask({77, 0x87, 0x20, 2, 1}), (std::vector<Bytes>{{77, 0xC7, 0, 2, 1}}));
    EXPECT_EQ(s.ask({4, 4, 0, 2}), (std::vector<Bytes>{{4, 0x84, 0, 2, 12}}));
    // The handle opened here is not closed and counts towards the limit tested at the end.
    EXPECT_EQ(s.ask({4, 3, 0, 2}).at(0).size(), 5u); // reading is still allowed

    // Writing past the capacity, and the wrong direction on a handle.
    ASSERT_TRUE(s.mod.setSlot(1, 0, {}, nullptr));
    // at() throws if the open failed and gave a shorter reply, so the test fails here and does not
    // go on with a made-up handle.
    uint8_t w = s.ask({4, 4, 1, 0}).at(0).at(4);
    uint8_t r = s.ask({4, 3, 0, 3}).at(0).at(4);
    // w is open for writing and r for reading, so using either the other way round gives 7. This
    // is a different answer from the 3 for a handle that does not exist.
    EXPECT_EQ(s.ask({4, 6, w}), (std::vector<Bytes>{{4, 0x86, w, 7}}));
    EXPECT_EQ(s.ask(sCat({{4, 7, r}, sPattern(3)})), (std::vector<Bytes>{{4, 0x87, r, 7}}));
    // Forty chunks of 25 bytes make 1000. One more would make 1025, one byte over 1024, and is
    // refused with 15.
    for (int i = 0; i < 40; ++i) s.ask(sCat({{4, 7, w}, sPattern(25)})); // 1000 bytes
    EXPECT_EQ(s.ask(sCat({{4, 7, w}, sPattern(25)})), (std::vector<Bytes>{{4, 0x87, w, 15}}));
    // A slot open for writing cannot be opened again.
    EXPECT_EQ(s.ask({4, 3, 1, 0}), (std::vector<Bytes>{{4, 0x83, 1, 0, 5}}));
    // Handles run out.
    std::vector<Bytes> last;
    // Up to three handles are still open from above and none of these are closed. Just the last
    // answer is compared, so the test asks that the module run out by the eighth open and leaves
    // its exact limit free.
    for (int i = 0; i < 8; ++i) last = s.ask({4, 3, 0, 5});
    EXPECT_EQ(last, (std::vector<Bytes>{{4, 0x83, 0, 5, 30}}));
}

// ---- factory data -------------------------------------------------------------

TEST(SimModule, FactoryDataReadAndWrite) {
    Sim s(sModel("hub8"));
    // In the second byte 0x40 marks the first packet of a transfer, 0x10 a write, 0x20 the end,
    // and the low bits name the block. The end carries the byte count in 16 bits, here 10 for the
    // ten characters of the text.
    EXPECT_EQ(s.ask({94, 0x40}), (std::vector<Bytes>{sCat({{94, 0}, text("HUB8 REV C")})}));
    EXPECT_EQ(s.ask({94, 0x20, 0, 10}), (std::vector<Bytes>{{94, 0}}));
    // 52 bytes: two writes of 26 (first with 0x40), then the end with the count.
    Bytes blk = sPattern(52);
    // 0x52 is first packet (0x40), write (0x10) and block 2; the next packet drops the first flag
    // and is 0x12. With two header bytes, 26 data bytes fill a packet.
    EXPECT_EQ(s.ask(sCat({{94, 0x52}, Bytes(blk.begin(), blk.begin() + 26)})), (std::vector<Bytes>{{94, 2}}));
    EXPECT_EQ(s.ask(sCat({{94, 0x12}, Bytes(blk.begin() + 26, blk.end())})), (std::vector<Bytes>{{94, 2}}));
    // The end packet has no block number in its low bits and is answered with {94, 0} even for
    // block 2; the module has to remember which transfer is running.
    EXPECT_EQ(s.ask({94, 0x20, 0, 52}), (std::vector<Bytes>{{94, 0}}));
    // Read back: full replies while more may follow, then a short one.
    EXPECT_EQ(s.ask({94, 0x42}), (std::vector<Bytes>{sCat({{94, 2}, Bytes(blk.begin(), blk.begin() + 26)})}));
    EXPECT_EQ(s.ask({94, 0x02}), (std::vector<Bytes>{sCat({{94, 2}, Bytes(blk.begin() + 26, blk.end())})}));
    // The 52 bytes fill two replies exactly, so the end shows in a third one that has no data.
    EXPECT_EQ(s.ask({94, 0x02}), (std::vector<Bytes>{{94, 2}}));
    EXPECT_EQ(s.ask({94, 0x20, 0, 52}), (std::vector<Bytes>{{94, 0}}));
    // The first-packet flag starts over.
    EXPECT_EQ(s.ask({94, 0x42}).at(0).size(), 28u);
}

TEST(SimModule, FactoryDataErrors) {
    Sim s(sModel("hub8"));
    EXPECT_EQ(s.ask({94, 0x45}), (std::vector<Bytes>{{94, 0x85, 3}}));        // no block 5
    // 0x13 is a write to block 3 without the first flag. No write is in progress, so there is
    // nothing to continue.
    EXPECT_EQ(s.ask({94, 0x13, 1, 2}), (std::vector<Bytes>{{94, 0x83, 24}})); // continues nothing
    // A count that does not match what was written keeps the old block.
    EXPECT_EQ(s.ask({94, 0x50, 9, 9, 9}), (std::vector<Bytes>{{94, 0}}));
    // Three bytes were written but the end claims four. The module answers 14, and the read below
    // still gets the text the model came with.
    EXPECT_EQ(s.ask({94, 0x20, 0, 4}), (std::vector<Bytes>{{94, 0x80, 14}}));
    EXPECT_EQ(s.ask({94, 0x40}), (std::vector<Bytes>{sCat({{94, 0}, text("HUB8 REV C")})}));
    EXPECT_EQ(s.ask({94, 0x20, 0}), (std::vector<Bytes>{{94, 0x80, 27}}));
    EXPECT_TRUE(s.ask({94}).empty());
    EXPECT_TRUE(s.ask({94, 0x80, 1}).empty()); // a reply, not a request
}

// ---- I2C ------------------------------------------------------------------------

TEST(SimModule, I2CMemoryOnTheBus) {
    // Requests are 8, bus, device address, length, speed, data; bit 0 of the address tells a read
    // (0xA1) from a write (0xA0). The first byte written sets the memory address, so this test
    // must write it before a read that starts at a known place.
    Sim s(sModel("hub8"));
    // Reading from address 0 of the memory: the model's initial text.
    EXPECT_EQ(s.ask({8, 0, 0xA0, 1, 0, 0x00}), (std::vector<Bytes>{{8, 0, 0xA0, 0, 0}}));
    // Replies have the length in byte 3 and a status in byte 4, where 0 means success. A write
    // reply gives length 0.
    EXPECT_EQ(s.ask({8, 0, 0xA1, 4, 1}), (std::vector<Bytes>{sCat({{8, 0, 0xA1, 4, 0}, text("hub8")})}));
    // Write two bytes at 0xFF: the memory address wraps.
    EXPECT_EQ(s.ask({8, 0, 0xA0, 3, 2, 0xFF, 0xAA, 0xBB}), (std::vector<Bytes>{{8, 0, 0xA0, 0, 0}}));
    // The length of 3 in the write above covers the address byte 0xFF and two data bytes. 0xAA
    // went to 0xFF and 0xBB to 0x00, over the "h" of the model's text. This line sets the pointer
    // back to 0xFF for the read.
    s.ask({8, 0, 0xA0, 1, 2, 0xFF});
    EXPECT_EQ(s.ask({8, 0, 0xA1, 2, 0}), (std::vector<Bytes>{{8, 0, 0xA1, 2, 0, 0xAA, 0xBB}}));
    // The pointer moved on: the next read starts at 1.
    EXPECT_EQ(s.ask({8, 0, 0xA1, 3, 0}), (std::vector<Bytes>{sCat({{8, 0, 0xA1, 3, 0}, text("ub8")})}));
    // 23 bytes is the most one read can carry.
    EXPECT_EQ(s.ask({8, 0, 0xA1, 23, 0}).at(0).size(), 28u);
    EXPECT_EQ(s.ask({8, 0, 1, 1}), (std::vector<Bytes>{{8, 0, 1, 1, 0}})); // pull-ups
}

TEST(SimModule, I2CErrorsComeAsStatus) {
    Sim s(sModel("hub8"));
    // The request is well formed, so it gets an ordinary reply with length 0 and a status of 0x80
    // plus a code: 0x9A below is 0x80 + 26, the index error, and 0x8E is 0x80 + 14, the length
    // error.
    EXPECT_EQ(s.ask({8, 0, 0x51, 2, 0}), (std::vector<Bytes>{{8, 0, 0x51, 0, 0x86}})); // nobody there
    EXPECT_EQ(s.ask({8, 0, 0x50, 1, 0, 0}), (std::vector<Bytes>{{8, 0, 0x50, 0, 0x86}}));
    EXPECT_EQ(s.ask({8, 1, 0xA1, 2, 0}), (std::vector<Bytes>{{8, 1, 0xA1, 0, 0x9A}}));    // no bus 1
    EXPECT_EQ(s.ask({8, 0, 0xA1, 24, 0}), (std::vector<Bytes>{{8, 0, 0xA1, 0, 0x8E}}));   // too long
    EXPECT_EQ(s.ask({8, 0, 0xA1, 2, 4}), (std::vector<Bytes>{{8, 0, 0xA1, 0, 0x82}}));    // speed 4
    // The length says 3 but a single byte follows. The module must compare the two before it uses
    // the length.
    EXPECT_EQ(s.ask({8, 0, 0xA0, 3, 0, 1}), (std::vector<Bytes>{{8, 0, 0xA0, 0, 0x8E}})); // length lies
    EXPECT_TRUE(s.ask({8, 0, 0xA1}).empty());
}

// ---- streaming ------------------------------------------------------------------

// A model with one streamable value of each kind.
const char* kKinds =
    "model kinds 1\n"
    "streamrate 100\n"
    "entity 40 2\n"
    "option 40 1 u8 rw 0x12\n"
    "option 40 2 u16 rw 0x1234\n"
    "option 40 3 u32 rw 0x12345678\n"
    "option 40 4 u8 rw 0x21 sub=2\n"
    "option 40 5 u16 rw 0x4321 sub=2\n"
    "option 40 6 u32 rw 0x87654321 sub=2\n"
    "option 40 7 bytes rw \"abc\"\n"
    "option 40 8 none a\n"
    "option 40 9 u32 w 5\n";

// Timestamps are eight bytes, big-endian, in microseconds, while ticks are in milliseconds: tick
// 1010 becomes 1010000. The value is sent as two 32-bit halves, and the upper one stays 0 until
// about 4295 seconds.
Bytes sTs(uint64_t ms) {
    uint64_t us = ms * 1000;
    return sCat({be32(uint32_t(us >> 32)), be32(uint32_t(us))});
}

TEST(SimModule, StreamSamplesOfEveryKind) {
    Sim s(sModelText(kKinds));
    s.tick(1000);
    // A pattern is module, command, option, index. 255 stands for any option here, and index 1
    // limits it to the second instance of entity 40.
    EXPECT_EQ(s.ask({93, 0x81, 0x20, kAddr, 40, 255, 1}), (std::vector<Bytes>{{93, 0xC1, 0, kAddr, 40, 255, 1}}));
    auto r = s.tick(1010);
    // A sample is command, option, 0x40 with the index, a kind byte, the subindex if the option
    // has one, the timestamp, the value and a sequence byte. Kinds 1, 2 and 3 are 8, 16 and 32
    // bits; 5, 6 and 7 are the same with a subindex. The order of the list matters, as the whole
    // vector is compared.
    std::vector<Bytes> want = {
        sCat({{40, 1, 0x41, 1}, sTs(1010), {0x12}, {0}}),
        sCat({{40, 2, 0x41, 2}, sTs(1010), be16(0x1234), {0}}),
        sCat({{40, 3, 0x41, 3}, sTs(1010), be32(0x12345678), {0}}),
        sCat({{40, 4, 0x41, 5, 0}, sTs(1010), {0x21}, {0}}),
        sCat({{40, 4, 0x41, 5, 1}, sTs(1010), {0x21}, {0}}),
        sCat({{40, 5, 0x41, 6, 0}, sTs(1010), be16(0x4321), {0}}),
        sCat({{40, 5, 0x41, 6, 1}, sTs(1010), be16(0x4321), {0}}),
        sCat({{40, 6, 0x41, 7, 0}, sTs(1010), be32(0x87654321), {0}}),
        sCat({{40, 6, 0x41, 7, 1}, sTs(1010), be32(0x87654321), {0}}),
        // a byte sequence: kind 4, timestamp, the bytes, then the sequence byte
        sCat({{40, 7, 0x41, 4}, sTs(1010), text("abc"), {0}}),
    };
    EXPECT_EQ(r, want);
    // The lengths that each kind fixes.
    const size_t lengths[] = {14, 15, 17, 15, 15, 16, 16, 18, 18};
    for (size_t i = 0; i < 9 && i < r.size(); ++i) EXPECT_EQ(r[i].size(), lengths[i]) << i;
    // The period runs from the moment the host asked: nothing before it is
    // over, then the next round.
    EXPECT_TRUE(s.tick(1099).empty());
    // The pattern was enabled at 1000 and the first samples went out at 1010. The second round is
    // due at 1100, not 1110, so a late tick does not shift the schedule.
    EXPECT_EQ(s.tick(1100).size(), want.size());
    EXPECT_EQ(s.ask({93, 0x41, 0x20}), (std::vector<Bytes>{{93, 1, 0, 1}}));
    // Disable with a wildcard pattern that covers the enabled one.
    EXPECT_EQ(s.ask({93, 0x82, 0x20, kAddr, 255, 255, 255}), (std::vector<Bytes>{{93, 0xC2, 0, kAddr, 255, 255, 255}}));
    // 1300 is well past the next due time, so silence here comes from the disable and not from the
    // period.
    EXPECT_TRUE(s.tick(1300).empty());
    EXPECT_EQ(s.ask({93, 0x41, 0x20}), (std::vector<Bytes>{{93, 1, 0, 0}}));
}

TEST(SimModule, StreamByteSequenceLongerThanAChunk) {
    Sim s(sModelText(kKinds));
    std::string err;
    ASSERT_TRUE(s.mod.setBytes(40, 7, 0, sPattern(40), &err)) << err;
    s.tick(0);
    s.ask({93, 0x81, 0x20, kAddr, 40, 7, 0});
    // The clock has not moved since the pattern was enabled: the first sample goes out on the next
    // tick without waiting for a period.
    auto r = s.tick(0);
    ASSERT_EQ(r.size(), 3u); // 1 + 8 + 40 bytes in chunks of 24
    // Kind byte and timestamp are part of the chunked data and appear once, at the front of the
    // joined bytes, not in each chunk. The 49 bytes split into 24, 24 and 1.
    EXPECT_EQ(sJoinChunks(r, 40, 7, 0x40), sCat({{4}, sTs(0), sPattern(40)}));
}

TEST(SimModule, StreamPatternsAreCheckedAndOverlapsSentOnce) {
    Sim s(sModelText(kKinds));
    EXPECT_EQ(s.ask({93, 0x81, 0x20, 8, 40, 1, 0}), (std::vector<Bytes>{{93, 0xC1, 0x80, 2}})); // another module
    EXPECT_EQ(s.ask({93, 0x81, 0x20, kAddr, 41, 1, 0}), (std::vector<Bytes>{{93, 0xC1, 0x80, 28}}));
    EXPECT_EQ(s.ask({93, 0x81, 0x20, kAddr, 40, 10, 0}), (std::vector<Bytes>{{93, 0xC1, 0x80, 29}}));
    // The entity has two instances, so index 2 in the pattern is one too high. In the line below
    // it is the stream entity's own index that is wrong, which shows in the specifier 0x81.
    EXPECT_EQ(s.ask({93, 0x81, 0x20, kAddr, 40, 1, 2}), (std::vector<Bytes>{{93, 0xC1, 0x80, 26}}));
    EXPECT_EQ(s.ask({93, 0x81, 0x21, kAddr, 40, 1, 0}), (std::vector<Bytes>{{93, 0xC1, 0x81, 26}}));
    EXPECT_EQ(s.ask({93, 0x81, 0x20, kAddr, 40}), (std::vector<Bytes>{{93, 0xC1, 0x80, 27}}));
    EXPECT_EQ(s.ask({93, 0x83, 0x20, kAddr, 40, 1, 0}), (std::vector<Bytes>{{93, 0xC3, 0x80, 29}}));
    // None of the refused requests may leave a pattern behind.
    EXPECT_FALSE(s.mod.streaming());
    s.tick(0);
    // These two patterns both cover option 1 at index 0; the first uses the wildcard for the
    // module address, the second for everything else.
    s.ask({93, 0x81, 0x20, 255, 40, 1, 0});
    s.ask({93, 0x81, 0x20, kAddr, 255, 255, 255});
    auto r = s.tick(0);
    // Both instances of every readable value once; the action and the write-only value never.
    EXPECT_EQ(r.size(), 2u * 10u);
    for (const auto& p : r) EXPECT_TRUE(p[1] != 8 && p[1] != 9);
}

TEST(SimModule, ControlStartsAndStopsStreams) {
    Sim s(sModel("hub8"));
    std::string err;
    s.tick(0);
    // The fourth argument is the period in milliseconds: a sample at 0, none at 19, one at 20. A
    // period of 0 stops the stream, as further down.
    ASSERT_TRUE(s.mod.setStreamRate(3, 9, 0, 20, &err)) << err;
    EXPECT_TRUE(s.mod.streaming());
    EXPECT_EQ(s.tick(0), (std::vector<Bytes>{sCat({{3, 9, 0x40, 3}, sTs(0), be32(0x2C1A0017), {0}})}));
    EXPECT_TRUE(s.tick(19).empty());
    EXPECT_EQ(s.tick(20).size(), 1u);
    // After a long pause the stream picks up without a burst.
    EXPECT_EQ(s.tick(500).size(), 1u);
    EXPECT_TRUE(s.tick(510).empty());
    ASSERT_TRUE(s.mod.setStreamRate(3, 9, 0, 0, &err));
    EXPECT_TRUE(s.tick(1000).empty());
    // An unknown entity, an unknown option and an index out of range are refused here just as they
    // are on the wire.
    EXPECT_FALSE(s.mod.setStreamRate(99, 1, 0, 10, &err));
    EXPECT_FALSE(s.mod.setStreamRate(3, 5, 0, 10, &err));
    EXPECT_FALSE(s.mod.setStreamRate(3, 9, 1, 10, &err));
}

// ---- power-delivery log ---------------------------------------------------------

// Reassembles logged messages the way the host does: chunks with the continue
// flag set accumulate, the chunk without it finishes the entry.
struct PdEntry {
    uint8_t channel;
    uint64_t timestamp;
    uint8_t attribute1, attribute2;
    Bytes payload;
    // Sent with the low byte first, unlike the timestamp and the other numbers in these tests.
    uint32_t trailerWord;
    uint8_t trailerByte;
    size_t chunks;
};

// Joins the log chunks found in a mixed list of packets. Other packets, such as the samples on
// option 47, are skipped, so a test can pass all that tick returned. An entry whose last chunk is
// missing is left out of the result, and the count checked by the test then shows it.
std::vector<PdEntry> sPdEntries(const std::vector<Bytes>& packets) {
    std::vector<PdEntry> out;
    Bytes acc;
    size_t chunks = 0;
    uint8_t channel = 0;
    for (const auto& p : packets) {
        if (p.size() < 5 || p[0] != 36 || p[1] != 46) continue;
        EXPECT_EQ(p[2] & 0x40, 0x40);
        // Number 0 begins an entry: whatever was collected before is dropped and the channel is
        // taken from the low five bits of the specifier.
        if ((p.back() & 0x7F) == 0) {
            acc.clear();
            chunks = 0;
            channel = p[2] & 0x1F;
            EXPECT_GE(p.size(), 21u);
        }
        EXPECT_EQ(p.back() & 0x7F, chunks);
        acc.insert(acc.end(), p.begin() + 3, p.end() - 1);
        ++chunks;
        if (p.back() & 0x80) continue;
        EXPECT_GE(acc.size(), 16u);
        // One kind byte, eight of timestamp, two attributes and five of trailer make 16. With
        // fewer, the payload range below would end before it begins.
        if (acc.size() < 16) continue;
        EXPECT_EQ(acc[0], 4);
        PdEntry e;
        e.channel = channel;
        e.timestamp = 0;
        for (int i = 1; i <= 8; ++i) e.timestamp = (e.timestamp << 8) | acc[i];
        e.attribute1 = acc[9];
        e.attribute2 = acc[10];
        e.payload.assign(acc.begin() + 11, acc.end() - 5);
        e.trailerWord = uint32_t(acc[acc.size() - 5]) | uint32_t(acc[acc.size() - 4]) << 8 |
                        uint32_t(acc[acc.size() - 3]) << 16 | uint32_t(acc[acc.size() - 2]) << 24;
        e.trailerByte = acc.back();
        e.chunks = chunks;
        out.push_back(e);
    }
    return out;
}

TEST(SimModule, PowerDeliveryLogPushesEntriesOfOneTwoAndThreeChunks) {
    Sim s(sModel("pd-meter"));
    s.tick(1000);
    // 0xAD is the write bit with option 45 and 0x21 is channel 1, so this switches on the log of
    // that channel. The entries then arrive on option 46.
    EXPECT_EQ(s.ask({36, 0xAD, 0x21, 1}), (std::vector<Bytes>{{36, 0xED, 1, 1}}));
    EXPECT_TRUE(s.tick(1100).empty());
    std::vector<Bytes> all;
    for (uint64_t t = 1200; t <= 1800; t += 200) {
        auto r = s.tick(t);
        all.insert(all.end(), r.begin(), r.end());
        // Every entry comes with a 32-bit sample on option 47.
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back(), sCat({{36, 47, 0x41, 3}, sTs(t), be32(20010000), {0}}));
    }
    auto entries = sPdEntries(all);
    ASSERT_EQ(entries.size(), 4u);
    // Each entry adds 16 bytes to its payload: 2 + 16 = 18 fits one chunk, 14 + 16 = 30 needs two,
    // and 40 + 16 = 56 needs three. The fourth entry is one chunk again.
    EXPECT_EQ(entries[0].chunks, 1u);
    EXPECT_EQ(entries[1].chunks, 2u);
    EXPECT_EQ(entries[2].chunks, 3u);
    EXPECT_EQ(entries[3].chunks, 1u);
    EXPECT_EQ(entries[0].payload.size(), 2u);
    EXPECT_EQ(entries[1].payload.size(), 14u);
    EXPECT_EQ(entries[2].payload.size(), 40u);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].channel, 1);
        EXPECT_EQ(entries[i].timestamp, (1200 + 200 * i) * 1000);
        // The trailer word counts up by one per entry, so a lost or repeated entry would be
        // noticed.
        EXPECT_EQ(entries[i].trailerWord, 0xC0DE0000u + i);
        EXPECT_EQ(entries[i].trailerByte, 0);
    }
    // Channel 0 was never switched on; switching channel 1 off stops it.
    s.ask({36, 0xAD, 0x21, 0});
    EXPECT_TRUE(s.tick(2000).empty());
    EXPECT_TRUE(s.tick(3000).empty());
}

// ---- applications -----------------------------------------------------------------

TEST(SimModule, ApplicationAnswersUnaskedWithOption2) {
    Sim s(sModel("hub8"));
    s.tick(1000);
    // The write of 41 is acknowledged at once. The application's result of 42 follows on option 2
    // of the same index when the delay of 5 ms since the tick at 1000 is over, and it comes once.
    EXPECT_EQ(s.ask(sCat({{5, 0x81, 0x22}, be32(41)})), (std::vector<Bytes>{sCat({{5, 0xC1, 2}, be32(41)})}));
    EXPECT_TRUE(s.tick(1004).empty()); // the model's application takes 5 ms
    EXPECT_EQ(s.tick(1005), (std::vector<Bytes>{sCat({{5, 2, 2}, be32(42)})}));
    EXPECT_TRUE(s.tick(1100).empty());
    uint32_t v = 0;
    // Over the wire, option 2 of this entity refuses a read with 12 (see ReadStreamOnly); the
    // control side can still look at the value.
    ASSERT_TRUE(s.mod.getValue(5, 2, 2, &v, nullptr));
    EXPECT_EQ(v, 42u);
}

// ---- robustness -------------------------------------------------------------------

TEST(SimModule, EveryShortPacketIsAnsweredFramablyOrNotAtAll) {
    // Each command byte with every length and two fillers, on every model.
    for (const auto& name : builtinModels()) {
        // One module takes all the packets for a model, so open handles, half-written sequences
        // and streams pile up from earlier ones. That state is part of the test.
        Sim s(sModel(name));
        for (int cmd = 0; cmd < 256; ++cmd) {
            // 29 is one more than a packet may have. The length starts at 1 because the command is
            // stored in byte 0.
            for (size_t len = 1; len <= 29; ++len) {
                for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x41), uint8_t(0xA1)}) {
                    Bytes p(len, fill);
                    p[0] = uint8_t(cmd);
                    s.ask(p); // checks address and size of every reply
                }
            }
            // Moves the clock on, so that whatever the packets switched on gets to send, and those
            // packets pass through the checks in unwrap too.
            s.tick(uint64_t(cmd) * 50);
        }
    }
}

TEST(SimModule, NullModelMakesAModuleWithNothing) {
    // Built directly and not through Sim, so that the same vector can be used for several calls:
    // handle and tick append to it, and the counts below are running totals.
    Module m(nullptr, 4, 0);
    std::vector<Packet> out;
    m.handle(Packet{4, {3, 0x49, 0x20}}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, (Bytes{3, 9, 0x80, 28}));
    // The echo needs no entity and still answers without a model, while the read above gets 28 as
    // for any unknown entity.
    m.handle(Packet{4, {23, 5}}, out);
    EXPECT_EQ(out.size(), 2u);
    m.tick(10, out);
    EXPECT_EQ(out.size(), 2u);
}

TEST(SimModule, HandleTickAndControlFromSeveralThreads) {
    auto m = std::make_shared<Module>(sModel("pd-meter"), kAddr, 0);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> replies{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because the loop changes it while the thread runs; the rest is
        // shared by reference. Each thread has its own output vector, so Module and the two
        // atomics are what the threads share.
        ts.emplace_back([&, t] {
            std::vector<Packet> out;
            for (int i = 0; i < 2000; ++i) {
                out.clear();
                // Switches the log of channel 0 or 1 on and off in turn, while the next request
                // enables streams, so tick has changing work to do during the calls.
                m->handle(Packet{kAddr, {36, 0xAD, uint8_t(0x20 | t), uint8_t(i & 1)}}, out);
                m->handle(Packet{kAddr, {93, 0x81, 0x20, kAddr, 37, 255, 255}}, out);
                m->handle(Packet{kAddr, {37, 0x41, 0x20}}, out);
                replies += out.size();
            }
        });
    }
    ts.emplace_back([&] {
        std::vector<Packet> out;
        for (uint64_t now = 0; !stop; now += 10) {
            out.clear();
            m->tick(now, out);
            std::this_thread::yield();
        }
    });
    ts.emplace_back([&] {
        for (uint32_t i = 0; !stop; ++i) {
            m->setValue(37, 1, 1, i, nullptr);
            uint32_t v;
            m->getValue(37, 1, 0, &v, nullptr);
            // The period goes through 0, 1 and 2, so the stream is stopped and started again and
            // again while the tick thread sends from it.
            m->setStreamRate(37, 2, 0, i % 3, nullptr);
        }
    });
    ts[0].join();
    ts[1].join();
    // Set after the two requesting threads have ended and before the others are joined: those loop
    // until they see it, and joining them first would wait forever.
    stop = true;
    for (size_t i = 2; i < ts.size(); ++i) ts[i].join();
    // Two threads, 2000 rounds, three requests each, one reply per request. The exact count also
    // shows that packets meant for tick do not end up in the output of handle.
    EXPECT_EQ(replies.load(), 2u * 2000u * 3u);
}

// ---- through the simulator's TCP listener ----------------------------------------

// A raw TCP peer on 127.0.0.1 that speaks the plain framing: address, size, data.
class RawPeer {
  public:
    explicit RawPeer(uint16_t port) : end_(orvex::test::connectLoopback(port)) {}
    bool ok() const { return end_.valid(); }
    bool send(uint8_t address, const Bytes& data) {
        // The size travels in one byte, so data must not be longer than 255 bytes.
        Bytes wire = sCat({{address, uint8_t(data.size())}, data});
        // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE would
        // end the test program. A partial send counts as failure.
        return ::send(end_.fd(), wire.data(), wire.size(), MSG_NOSIGNAL) == ssize_t(wire.size());
    }
    // The next packet whose data satisfies the predicate; false when none came
    // within the (generous) limit.
    template <typename Pred>
    bool next(Pred want, Packet* got) {
        // Up to 500 polls of 10 ms, so about five seconds on a quiet connection.
        for (int spins = 0; spins < 500; ++spins) {
            // TCP keeps no packet borders. A packet is taken out once its two header bytes and all
            // its data have arrived: with a size of 7 that takes 9 bytes. An incomplete one stays
            // in the buffer for the next round.
            while (buf_.size() >= 2 && buf_.size() >= size_t(2) + buf_[1]) {
                Packet p;
                p.address = buf_[0];
                p.data.assign(buf_.begin() + 2, buf_.begin() + 2 + buf_[1]);
                buf_.erase(buf_.begin(), buf_.begin() + 2 + buf_[1]);
                // Packets that do not match are dropped for good. A test must therefore wait for
                // packets in an order that does not skip one it needs later.
                if (want(p.data)) {
                    *got = p;
                    return true;
                }
            }
            pollfd pf{end_.fd(), POLLIN, 0};
            if (::poll(&pf, 1, 10) <= 0) continue;
            uint8_t tmp[512];
            ssize_t n = ::recv(end_.fd(), tmp, sizeof tmp, 0);
            // 0 means the peer closed the connection, less than 0 an error; neither can bring
            // further packets.
            if (n <= 0) return false;
            buf_.insert(buf_.end(), tmp, tmp + n);
        }
        return false;
    }

  private:
    orvex::test::HostEnd end_;
    // Kept between calls, because one recv may bring several packets and next returns at the first
    // match.
    Bytes buf_;
};

TEST(SimModuleOverTcp, RepliesAndUnaskedPacketsReachARawPeer) {
    Simulator sim;
    Config cfg;
    cfg.modules = {ModuleConfig{"pd-meter", 4, 0x0A0B0C0D}};
    std::string err;
    ASSERT_TRUE(sim.start(cfg, &err)) << err;
    // The port is asked for after start, once the listener exists.
    RawPeer peer(sim.tcpPort());
    ASSERT_TRUE(peer.ok());
    Packet p;
    ASSERT_TRUE(peer.send(4, {3, 0x49, 0x20}));
    ASSERT_TRUE(peer.next([](const Bytes& d) { return d.size() >= 2 && d[0] == 3 && d[1] == 9; }, &p));
    EXPECT_EQ(p.address, 4);
    EXPECT_EQ(p.data, sCat({{3, 9, 0}, be32(0x0A0B0C0D)}));
    // Streaming and the power-delivery log come from the simulator's ticks.
    ASSERT_TRUE(peer.send(4, {93, 0x81, 0x20, 4, 37, 1, 0}));
    // Stream samples and replies share the connection. 17 bytes with 0x40 in the specifier are a
    // 32-bit sample: 3 header, 1 kind, 8 timestamp, 4 value and 1 sequence byte.
    ASSERT_TRUE(peer.next([](const Bytes& d) { return d.size() == 17 && d[0] == 37 && d[2] == 0x40; }, &p));
    // Offset 12 skips header, kind and timestamp. The timestamp is left unchecked, as it comes
    // from the running simulator and not from the test.
    EXPECT_EQ(Bytes(p.data.begin() + 12, p.data.end()), sCat({be32(20010000), {0}}));
    ASSERT_TRUE(peer.send(4, {36, 0xAD, 0x20, 1}));
    // The acknowledgement of the write has 0xED in byte 1, so it cannot be taken for a log packet,
    // which has 46 there.
    ASSERT_TRUE(peer.next([](const Bytes& d) { return d.size() >= 21 && d[0] == 36 && d[1] == 46; }, &p));
    EXPECT_EQ(p.data[2], 0x40);
    EXPECT_EQ(p.data[3], 4);
    sim.stop();
}

} // namespace
