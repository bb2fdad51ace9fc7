// The entity base class against the simulated module: typed gets and sets of
// every width with and without subindex, error replies as results, actions,
// byte sequences both ways (also against scripted faulty replies), waiting
// for values sent unasked, draining, the entity store's bytes, copies, and
// the same over the serial line.
#include <gtest/gtest.h>

#include <type_traits>

#include "tests/cpp/class_fixture.h"
#include "tests/support/timing.h"

namespace orvex::test {
namespace {

// EntityCopies relies on both ways of copying.
static_assert(std::is_copy_constructible_v<EntityClass> && std::is_copy_assignable_v<EntityClass>);
// Classes such as TestEntity derive from this base, and deleting one through a base pointer is
// defined only with a virtual destructor.
static_assert(std::has_virtual_destructor_v<EntityClass>);

// SetUp starts a new simulator for each test, so values set in one test are back at the model's
// start values in the next.
class Entity : public ConnectedFixture {};

// The subindex is an int so that -1 can mean none while every uint8_t value, 0 included, stays
// usable.
struct GetCase {
    int width; // 8, 16 or 32
    uint8_t option;
    uint8_t index;
    int subindex; // -1: none
    uint32_t expected;
};

// Reads one value with the getter of its width; the value through *value.
aErr sGet(EntityClass& e, const GetCase& c, uint32_t* value) {
    // The value is read into a variable of the exact width and then widened. *value is assigned
    // even when the getter fails, so callers must look at the returned error first.
    aErr err = aErrUnknown;
    if (c.width == 8) {
        uint8_t v = 0;
        err = c.subindex < 0 ? e.getUEI8(c.option, &v) : e.getUEI8(c.option, uint8_t(c.subindex), &v);
        *value = v;
    } else if (c.width == 16) {
        uint16_t v = 0;
        err = c.subindex < 0 ? e.getUEI16(c.option, &v) : e.getUEI16(c.option, uint8_t(c.subindex), &v);
        *value = v;
    } else {
        uint32_t v = 0;
        err = c.subindex < 0 ? e.getUEI32(c.option, &v) : e.getUEI32(c.option, uint8_t(c.subindex), &v);
        *value = v;
    }
    return err;
}

// Writes one value with the setter of its width. The value is cut to that width, and a negative
// subindex selects the overload without one.
aErr sSet(EntityClass& e, const GetCase& c, uint32_t value) {
    if (c.width == 8) {
        return c.subindex < 0 ? e.setUEI8(c.option, uint8_t(value))
                              : e.setUEI8(c.option, uint8_t(c.subindex), uint8_t(value));
    }
    if (c.width == 16) {
        return c.subindex < 0 ? e.setUEI16(c.option, uint16_t(value))
                              : e.setUEI16(c.option, uint8_t(c.subindex), uint16_t(value));
    }
    return c.subindex < 0 ? e.setUEI32(c.option, value) : e.setUEI32(c.option, uint8_t(c.subindex), value);
}

// The expected numbers repeat the start values in kBoxModel and must change with it. Options
// without a subindex have one value per instance, such as 11 and 12 for kOptU8; those with a
// subindex start with the same value throughout.
const GetCase kValues[] = {
    {8, kOptU8, 0, -1, 11},       {8, kOptU8, 1, -1, 12},           {16, kOptU16, 0, -1, 0x1234},
    {16, kOptU16, 1, -1, 0x2345}, {32, kOptU32, 0, -1, 0x01020304}, {32, kOptU32, 1, -1, 0x05060708},
    {8, kOptU8Sub, 0, 3, 1},      {16, kOptU16Sub, 1, 2, 2},        {32, kOptU32Sub, 0, 1, 3},
};

TEST_F(Entity, GetsOfEveryKind) {
    for (const auto& c : kValues) {
        TestEntity e(&box, kBoxCmd, c.index);
        uint32_t v = 0;
        EXPECT_EQ(sGet(e, c, &v), aErrNone) << int(c.option);
        EXPECT_EQ(v, c.expected) << int(c.option);
    }
    // A read with a subindex carries it as its fourth byte.
    sim.clear();
    // Index 1 gives the third byte 0x21, which is 0x20 with the index in its low bits. The second
    // byte is 0x46, the read flag 0x40 with option 6.
    TestEntity e(&box, kBoxCmd, 1);
    uint32_t v = 0;
    ASSERT_EQ(e.getUEI32(kOptU32Sub, 2, &v), aErrNone);
    const auto sent = sentTo(kBoxAddress);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{kBoxCmd, 0x40 | kOptU32Sub, 0x21, 2}));
}

TEST_F(Entity, SetsOfEveryKindReadBack) {
    for (const auto& c : kValues) {
        TestEntity e(&box, kBoxCmd, c.index);
        const uint32_t value = c.width == 8 ? 0xA5 : c.width == 16 ? 0xBEEF : 0xCAFEF00D;
        // Cleared in every round so that the set is the only recorded packet; the read back comes
        // after the records are taken.
        sim.clear();
        ASSERT_EQ(sSet(e, c, value), aErrNone) << int(c.option);
        const auto sent = sentTo(kBoxAddress);
        ASSERT_EQ(sent.size(), 1u);
        std::vector<uint8_t> want = {kBoxCmd, uint8_t(0x80 | c.option), uint8_t(0x20 | c.index)};
        if (c.subindex >= 0) want.push_back(uint8_t(c.subindex));
        // Values travel with the most significant byte first. For kOptU16Sub at index 1, subindex
        // 2 and value 0xBEEF the shifts are 8 and 0, and the packet is 40, 0x85, 0x21, 2, 0xBE,
        // 0xEF.
        for (int shift = c.width - 8; shift >= 0; shift -= 8) want.push_back(uint8_t(value >> shift));
        EXPECT_EQ(sent[0], want) << int(c.option);
        uint32_t back = 0;
        EXPECT_EQ(sGet(e, c, &back), aErrNone);
        EXPECT_EQ(back, value) << int(c.option);
    }
}

TEST_F(Entity, ModuleErrorsBecomeTheResult) {
    struct Case {
        uint8_t cmd, index, option;
        bool set;
        aErr expected;
    };
    // Each row breaks one rule of the model: option 63 and entity 41 are not in it, entity 40 has
    // two instances so index 5 is out of range, kOptLimited stops at 9 while the set below sends
    // 10, and an action cannot be read.
    const Case cases[] = {
        {kBoxCmd, 0, 63, false, aErrInvalidOption}, {kBoxCmd, 0, 63, true, aErrInvalidOption},
        {41, 0, 1, false, aErrInvalidEntity},       {kBoxCmd, 5, kOptU8, false, aErrIndexRange},
        {kBoxCmd, 0, kOptLimited, true, aErrRange}, {kBoxCmd, 0, kOptAction, false, aErrPermission},
    };
    for (const auto& c : cases) {
        TestEntity e(&box, c.cmd, c.index);
        uint8_t v = 77;
        const aErr err = c.set ? e.setUEI8(c.option, 10) : e.getUEI8(c.option, &v);
        EXPECT_EQ(err, c.expected) << int(c.cmd) << "/" << int(c.option);
        EXPECT_EQ(v, 77); // nothing written on failure
    }
    TestEntity e(&box, kBoxCmd, 0);
    uint8_t v = 0;
    // The option has four subindexes, so 9 is out of range and is reported with the same error as
    // a bad index.
    EXPECT_EQ(e.getUEI8(kOptU8Sub, 9, &v), aErrIndexRange);
    EXPECT_EQ(e.getUEI8(kOptU8, nullptr), aErrParam);
}

TEST_F(Entity, ActionsAndEntitiesBehindTheController) {
    TestEntity e(&box, kBoxCmd, 0);
    uint32_t counter = 0;
    ASSERT_EQ(e.getUEI32(kOptCounter, &counter), aErrNone);
    EXPECT_EQ(counter, 5u);
    // An action returns no value, so its effect is observed through the counter, which the model
    // ties to it: 5 before, 0 after.
    ASSERT_EQ(e.callUEI(kOptAction), aErrNone);
    ASSERT_EQ(e.getUEI32(kOptCounter, &counter), aErrNone);
    EXPECT_EQ(counter, 0u);
    // The meter at address 4, over the box's link.
    TestEntity port(&meter, 37, 0);
    uint16_t mode = 0;
    ASSERT_EQ(port.getUEI16(45, &mode), aErrNone);
    EXPECT_EQ(mode, 0x0101);
}

// An entity whose module is null must answer every operation with aErrResource instead of reaching
// for a link.
TEST(EntityUnbound, AnswersResourceAndWritesNothing) {
    TestEntity unbound(nullptr, 0, 0);
    uint8_t v8 = 7;
    EXPECT_EQ(unbound.getUEI8(1, &v8), aErrResource);
    EXPECT_EQ(v8, 7);
    EXPECT_EQ(unbound.setUEI32(1, 1), aErrResource);
    EXPECT_EQ(unbound.callUEI(1), aErrResource);
    uint8_t buffer[4];
    // Starts at a nonzero value to show that a failed byte read still sets the count to 0, unlike
    // the scalar getters, which leave their output alone.
    size_t count = 9;
    EXPECT_EQ(unbound.getUEIBytes(1, buffer, sizeof buffer, &count), aErrResource);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(unbound.drainUEI(1), aErrResource);
    EXPECT_EQ(unbound.saveEntityToStore(), aErrResource);
    EXPECT_EQ(unbound.setStreamEnabled(1), aErrResource);
    uint32_t v32 = 0;
    EXPECT_EQ(unbound.awaitUEI32Val(2, &v32, 10), aErrResource);
    EXPECT_EQ(unbound.sendPacket(23, 0, nullptr), aErrResource);
    // A module that is not connected: the link is there but not running.
    Module idle(2, false, 0);
    // This entity has a module, so the error is aErrConnection and not aErrResource; callers can
    // tell the two states apart.
    TestEntity e(&idle, kBoxCmd, 0);
    EXPECT_EQ(e.getUEI8(1, &v8), aErrConnection);
}

TEST(EntityCopies, AreBoundAnewAndIndependent) {
    Module a(2, false, 0), b(4, false, 0);
    TestEntity original(&a, 40, 3);
    EntityClass copy(original);
    EXPECT_EQ(copy.getIndex(), 3);
    EntityClass other;
    other = original;
    EXPECT_EQ(other.getIndex(), 3);
    // Binding the copy to another module and index must not reach back into the original, which
    // keeps index 3.
    copy.init(&b, 41, 5);
    EXPECT_EQ(original.getIndex(), 3);
    EXPECT_EQ(copy.getIndex(), 5);
}

// ---- byte sequences ------------------------------------------------------------------

class EntityBytes : public Entity, public ::testing::WithParamInterface<size_t> {};

TEST_P(EntityBytes, RoundTrip) {
    const size_t length = GetParam();
    std::vector<uint8_t> data(length);
    // The pattern repeats only after 256 bytes, so a lost, doubled or swapped chunk of 24 bytes
    // changes the result.
    for (size_t i = 0; i < length; ++i) data[i] = uint8_t(i * 13 + 5);
    TestEntity e(&box, kBoxCmd, 1);
    // For length 0 the vector's data pointer may be null, so a null pointer with no bytes has to
    // be accepted here; with a nonzero length it is refused.
    ASSERT_EQ(e.setUEIBytes(kOptBytes, data.data(), data.size()), aErrNone);
    std::vector<uint8_t> back(4000, 0xEE);
    size_t count = 0;
    // Drops the packets of the set, so that only the replies to the read are counted below.
    sim.clear();
    ASSERT_EQ(e.getUEIBytes(kOptBytes, back.data(), back.size(), &count), aErrNone);
    ASSERT_EQ(count, length);
    back.resize(count);
    EXPECT_EQ(back, data);
    // What came back arrived in chunks numbered 0, 1, ... modulo 128.
    size_t chunks = 0;
    for (const auto& r : sim.records()) {
        // Four bytes is the smallest chunk: command, option, index and the sequence byte, with no
        // data between. That is also what an empty sequence looks like.
        if (r.direction != orvexsim::Direction::kOut || r.packet.data.size() < 4 || r.packet.data[0] != kBoxCmd)
            continue;
        // The last byte carries the chunk number in its low seven bits; the top bit says that more
        // follows and is masked off.
        EXPECT_EQ(r.packet.data.back() & 0x7F, chunks % 128);
        ++chunks;
    }
    // Rounds up to whole chunks of 24 bytes: 25 gives 48 / 24 = 2. An empty sequence still takes
    // one chunk, which the formula alone would count as 0.
    EXPECT_EQ(chunks, length == 0 ? 1 : (length + 23) / 24);
}

// 24 fills exactly one chunk, 25 spills into a second and 200 takes nine. 3096 is 129 chunks, one
// more than the numbering holds, so the last one is numbered 0 again.
INSTANTIATE_TEST_SUITE_P(Lengths, EntityBytes, ::testing::Values(0, 24, 25, 200, 3096));

TEST_F(Entity, BytesIntoTooSmallABuffer) {
    TestEntity e(&box, kBoxCmd, 0);
    // The first chunk already holds 20 bytes: nothing of it is copied.
    uint8_t buffer[10];
    size_t count = 99;
    EXPECT_EQ(e.getUEIBytes(kOptSmall, buffer, sizeof buffer, &count), aErrMemory);
    EXPECT_EQ(count, 0u);
    // A size of 0 or a null buffer is a bad argument, reported differently from a real buffer that
    // turns out too small.
    EXPECT_EQ(e.getUEIBytes(kOptSmall, buffer, 0, &count), aErrParam);
    EXPECT_EQ(e.getUEIBytes(kOptSmall, nullptr, 10, &count), aErrParam);
    EXPECT_EQ(e.setUEIBytes(kOptSmall, nullptr, 3), aErrParam);
    // The module refuses a sequence longer than the value's capacity.
    const std::vector<uint8_t> big(40, 1);
    // The model gives this option room for 24 bytes, and 40 are sent.
    EXPECT_EQ(e.setUEIBytes(kOptSmall, big.data(), big.size()), aErrSize);
}

// Scripted replies to a byte-sequence read of entity 40 option 9 index 0 at address 8.
class EntityScriptedBytes : public Entity {
  protected:
    // The responder keeps its own copy of the replies, since it runs after the caller's vector may
    // be gone. It answers one read with all replies at once, and ignores packets that are not a
    // three-byte read of this option.
    void script(std::vector<std::vector<uint8_t>> replies) {
        sim.setResponder([replies](const orvexsim::Packet& in, std::vector<orvexsim::Packet>& out) {
            if (in.data.size() == 3 && in.data[1] == (0x40 | kOptBytes)) {
                for (const auto& r : replies) out.push_back({kScriptAddress, r});
            }
        });
        scripted.setModuleAddress(kScriptAddress);
    }
    // Builds one reply: command, option, index 0, n data bytes and the sequence byte. chunk(0,
    // true, 24, 1) is 28 bytes long and ends in 0x80.
    static std::vector<uint8_t> chunk(uint8_t number, bool more, size_t n, uint8_t fill) {
        std::vector<uint8_t> p = {kBoxCmd, kOptBytes, 0};
        p.insert(p.end(), n, fill);
        p.push_back(uint8_t((more ? 0x80 : 0) | number));
        return p;
    }
    Module scripted{kScriptAddress, false, 0};
    // The base must run first, because this module borrows the link that box opens there.
    void SetUp() override {
        Entity::SetUp();
        ASSERT_EQ(scripted.connectThroughLinkModule(&box), aErrNone);
    }
};

TEST_F(EntityScriptedBytes, NineChunksOf200Bytes) {
    std::vector<std::vector<uint8_t>> replies;
    // Eight chunks of 24 bytes and one of 8 make 200. Each is filled with its own number, so the 8
    // in the last byte proves that the ninth chunk landed at the end.
    for (uint8_t i = 0; i < 9; ++i) replies.push_back(chunk(i, i < 8, i < 8 ? 24 : 8, i));
    script(replies);
    TestEntity e(&scripted, kBoxCmd, 0);
    uint8_t buffer[300];
    size_t count = 0;
    ASSERT_EQ(e.getUEIBytes(kOptBytes, buffer, sizeof buffer, &count), aErrNone);
    EXPECT_EQ(count, 200u);
    EXPECT_EQ(buffer[199], 8);
}

TEST_F(EntityScriptedBytes, AWrongChunkNumberIsIgnored) {
    // Number 1 is missing. Chunk 2 is not taken in its place although it is marked as the last, so
    // the read waits on until it times out and keeps the 24 bytes of chunk 0.
    script({chunk(0, true, 24, 1), chunk(2, false, 4, 2)});
    TestEntity e(&scripted, kBoxCmd, 0);
    uint8_t buffer[300];
    size_t count = 0;
    EXPECT_EQ(e.getUEIBytes(kOptBytes, buffer, sizeof buffer, &count), aErrTimeout);
    EXPECT_EQ(count, 24u);
}

// A reply of exactly three bytes has no sequence byte: the read ends with a clear error, reading nothing
// beyond the packet.
TEST_F(EntityScriptedBytes, AReplyWithoutSequenceByte) {
    script({{kBoxCmd, kOptBytes, 0}});
    TestEntity e(&scripted, kBoxCmd, 0);
    uint8_t buffer[30];
    // The fill shows whether the failed read touched the buffer.
    std::memset(buffer, 0xEE, sizeof buffer);
    size_t count = 0;
    EXPECT_EQ(e.getUEIBytes(kOptBytes, buffer, sizeof buffer, &count), aErrPacket);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(EntityScriptedBytes, AnErrorReplyMidSequence) {
    // The second reply is as long as an empty chunk. The 0x80 in its third byte, where chunks have
    // the plain index 0, marks it as an error whose code is in the fourth byte.
    script({chunk(0, true, 24, 1), {kBoxCmd, kOptBytes, 0x80, uint8_t(aErrBusy)}});
    TestEntity e(&scripted, kBoxCmd, 0);
    uint8_t buffer[300];
    size_t count = 0;
    EXPECT_EQ(e.getUEIBytes(kOptBytes, buffer, sizeof buffer, &count), aErrBusy);
    EXPECT_EQ(count, 24u); // what came before the error stays
}

TEST(EntityBytesCheck, Units) {
    struct Case {
        size_t count, unit;
        aErr expected;
        size_t after;
    };
    // Turns a byte count into a count of units: 12 bytes of unit 4 become 3. A remainder, as with
    // 10, or a unit of 0 is an error and leaves the count as it was.
    const Case cases[] = {
        {12, 4, aErrNone, 3}, {10, 4, aErrMemory, 10}, {0, 4, aErrNone, 0}, {7, 1, aErrNone, 7}, {8, 0, aErrParam, 8},
    };
    for (const auto& c : cases) {
        size_t count = c.count;
        EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, c.unit), c.expected) << c.count << "/" << c.unit;
        EXPECT_EQ(count, c.after);
    }
    EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), aErrParam);
}

// ---- waiting, draining, the store ---------------------------------------------------------

TEST_F(Entity, AwaitsAValueSentUnasked) {
    TestEntity app(&box, 5, 1);
    // Writing option 1 makes the simulated module send option 2 later by itself: 41 goes in and 42
    // arrives without a read request.
    ASSERT_EQ(app.setUEI32(1, 41), aErrNone);
    uint32_t result = 0;
    ASSERT_EQ(app.awaitUEI32Val(2, &result, 0), aErrNone);
    EXPECT_EQ(result, 42u);
    // A result left over from a run nobody waited for is dropped by drainUEI.
    sim.clear();
    ASSERT_EQ(app.setUEI32(1, 7), aErrNone);
    // Waits until the simulator has sent the result. That alone does not prove that the host has
    // received it, hence the echo below.
    ASSERT_TRUE(sim.waitFor(
        [&] {
            for (const auto& r : sim.records())
                if (r.direction == orvexsim::Direction::kOut && r.packet.data.size() >= 2 && r.packet.data[0] == 5 &&
                    r.packet.data[1] == 2)
                    return true;
            return false;
        },
        3000));
    // An echo sent now comes back behind that result on the same connection: once it is here, so is the result.
    const uint8_t ping[1] = {1};
    ASSERT_EQ(box.debug(ping, 1), aErrNone);
    EXPECT_EQ(app.drainUEI(2), aErrNone);
    // If the drain had missed the queued result, this would return at once with a value instead of
    // timing out.
    EXPECT_EQ(app.awaitUEI32Val(2, &result, 50), aErrTimeout); // the third argument bounds the wait
    EXPECT_EQ(app.awaitUEI32Val(2, nullptr, 50), aErrParam);
}

TEST_F(Entity, StoreOperationsExactBytes) {
    TestEntity port(&box, 37, 2);
    sim.clear();
    EXPECT_EQ(port.saveEntityToStore(), aErrNone);
    EXPECT_EQ(port.resetEntityToFactoryDefaults(), aErrNone);
    EXPECT_EQ(port.loadEntityFromStore(), aErrNone);
    const auto sent = sentTo(kBoxAddress);
    ASSERT_EQ(sent.size(), 3u);
    // The three operations differ only in the second byte, 0x80 to 0x82, in the order save, reset,
    // load. The last two bytes name the entity itself, its command 37 and index 2.
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{92, 0x80, 0x20, 0, 0, 37, 2}));
    EXPECT_EQ(sent[1], (std::vector<uint8_t>{92, 0x81, 0x20, 0, 0, 37, 2}));
    EXPECT_EQ(sent[2], (std::vector<uint8_t>{92, 0x82, 0x20, 0, 0, 37, 2}));
}

TEST_F(Entity, SavedSettingsSurviveAReset) {
    TestEntity port(&box, 37, 1);
    ASSERT_EQ(port.setUEI32(22, 1500000), aErrNone);
    ASSERT_EQ(port.saveEntityToStore(), aErrNone);
    // Moves the live value away from the saved one, so that the load has something to restore.
    ASSERT_EQ(port.setUEI32(22, 1000), aErrNone);
    ASSERT_EQ(port.loadEntityFromStore(), aErrNone);
    uint32_t v = 0;
    ASSERT_EQ(port.getUEI32(22, &v), aErrNone);
    EXPECT_EQ(v, 1500000u);
    ASSERT_EQ(port.resetEntityToFactoryDefaults(), aErrNone);
    ASSERT_EQ(port.getUEI32(22, &v), aErrNone);
    // The reset returns to the model's start value, not to the 1500000 that was saved.
    EXPECT_EQ(v, 2000000u);
}

// ---- the serial line ------------------------------------------------------------------------

class EntityOverSerial : public ClassFixture {};

TEST_F(EntityOverSerial, GetsSetsAndSequences) {
    startSim(true);
    // A local module is destroyed when the test body ends, before TearDown stops the simulator.
    Module box(kBoxAddress, 0);
    connectModule(box, serialSpec());
    EXPECT_EQ(box.getModuleAddress(), kBoxAddress);
    TestEntity e(&box, kBoxCmd, 0);
    for (const auto& c : kValues) {
        // The entity is bound to index 0, so the expected values of instance 1 do not apply.
        if (c.index != 0) continue;
        uint32_t v = 0;
        EXPECT_EQ(sGet(e, c, &v), aErrNone);
        EXPECT_EQ(v, c.expected);
    }
    // Differs from the start value 2, so the read below cannot pass unless the set took effect.
    ASSERT_EQ(e.setUEI16(kOptU16Sub, 3, 0x4242), aErrNone);
    uint16_t v16 = 0;
    ASSERT_EQ(e.getUEI16(kOptU16Sub, 3, &v16), aErrNone);
    EXPECT_EQ(v16, 0x4242);
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    ASSERT_EQ(e.setUEIBytes(kOptBytes, data.data(), data.size()), aErrNone);
    std::vector<uint8_t> back(256);
    size_t count = 0;
    ASSERT_EQ(e.getUEIBytes(kOptBytes, back.data(), back.size(), &count), aErrNone);
    // Cut to the reported count, so that the comparison checks the length as well as the bytes.
    back.resize(count);
    EXPECT_EQ(back, data);
}

} // namespace
} // namespace orvex::test
