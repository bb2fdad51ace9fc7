// The entity operations that are not plain table rows, and the edge cases
// of the table patterns that matter: data-object attribute packing and its
// limits, the data-object requests, I2C size limits, status bytes and short
// or over-long replies, the stale result execute drains first, lists whose
// byte count is not a whole number of values, sequences larger than the
// caller's buffer, error replies and replies of the wrong width, and the
// slot and factory wrappers. The peer is the simulated module over TCP.
#include <gtest/gtest.h>

#include <functional>

#include "EntityClasses.h"
#include "tests/catalogue/catalogue_fixture.h"

using namespace Vantrel::Orvex;
using cattest::Bytes;
using orvex::test::operator+;

namespace {

constexpr uint8_t kGuard = 0xEE; // what a buffer holds past the capacity a method was given

// Options and devices the tests below talk to. Option 37/6 is declared 32
// bits wide here although the library reads it as 8 bits: a module that
// answers with the wrong width.
const char* const kModel = R"(model special 98
appdelay 0
entity 5 2
option 5 1 u32 w 0
option 5 2 u32 s 0
entity 8 2
i2c 0 0xA0 eeprom hex:00112233445566778899aabbccddeeff
entity 36 2
option 36 1 u32 rw 7 sub=256
option 36 3 u8 rw 1 sub=256
option 36 5 u8 r 3 sub=256
option 36 6 u32 rw 9 sub=256
option 36 15 u8 w 0
entity 37 4
option 37 1 i32 r -5012000
option 37 5 u8 rw 0 max=1
option 37 6 u32 r 0x12345601
option 37 27 bytes rw "a port name of 25 bytes.." bytes=64
entity 38 1
option 38 6 bytes rw bytes=64
entity 77 2
option 77 1 u8 a
store 1 4 256
factory 3 "factory three"
)";

class CatalogueSpecial : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(unit.start(kModel, &error)) << error;
        module = unit.module.get();
    }

    cattest::ModuleUnderTest unit;
    Module* module = nullptr;
};

// ---- table patterns at their edges ------------------------------------------------------------

TEST_F(CatalogueSpecial, PortReadGoesToItsIndexAndComesBackSigned) {
    PortClass port;
    port.init(module, 2);
    int32_t voltage = 0;
    ASSERT_EQ(port.getVbusVoltage(&voltage), aErrNone);
    EXPECT_EQ(voltage, -5012000);
    EXPECT_EQ(unit.requests(37), std::vector<Bytes>({{37, 0x41, 0x22}}));
    EXPECT_EQ(unit.replies(37).at(0), Bytes({37, 1, 2}) + orvex::test::be32(uint32_t(-5012000)));
}

TEST_F(CatalogueSpecial, UnboundEntitiesSendNothingAndWriteNothing) {
    PortClass port;
    int32_t voltage = 99;
    EXPECT_EQ(port.getVbusVoltage(&voltage), aErrResource);
    EXPECT_EQ(voltage, 99);
    uint8_t name[4] = {1, 2, 3, 4};
    size_t count = 7;
    EXPECT_EQ(port.getName(name, sizeof name, &count), aErrResource);
    EXPECT_EQ(Bytes(name, name + 4), Bytes({1, 2, 3, 4}));
    USBSystemClass usb;
    uint32_t list[2] = {5, 6};
    EXPECT_EQ(usb.getModeList(list, 2, &count), aErrResource);
    EXPECT_EQ(list[0], 5u);
    EXPECT_EQ(unit.requests(37).size() + unit.requests(38).size(), 0u);
}

TEST_F(CatalogueSpecial, NullResultsAreRefusedBeforeAnythingIsSent) {
    PortClass port;
    port.init(module, 0);
    USBSystemClass usb;
    usb.init(module, 0);
    size_t count = 0;
    uint32_t list[4];
    uint8_t bytes[4];
    EXPECT_EQ(port.getVbusVoltage(nullptr), aErrParam);
    EXPECT_EQ(port.getEnabled(nullptr), aErrParam);
    EXPECT_EQ(port.getName(nullptr, 4, &count), aErrParam);
    EXPECT_EQ(port.getName(bytes, 4, nullptr), aErrParam);
    EXPECT_EQ(port.getName(bytes, 0, &count), aErrParam);
    EXPECT_EQ(usb.getModeList(nullptr, 4, &count), aErrParam);
    EXPECT_EQ(usb.getModeList(list, 4, nullptr), aErrParam);
    EXPECT_EQ(usb.getModeList(list, 0, &count), aErrParam);
    EXPECT_EQ(unit.requests(37).size() + unit.requests(38).size(), 0u);
}

// A list is counted in whole values whatever happens, and nothing lands past the caller's capacity.
TEST_F(CatalogueSpecial, ListReadsAreBoundedAndCountedInWholeValues) {
    struct Case {
        size_t moduleBytes; // what the module holds
        size_t capacity;    // values the caller has room for
        aErr result;
        size_t count;  // values reported
        size_t copied; // bytes written into the caller's array
    };
    const Case cases[] = {
        {16, 4, aErrNone, 4, 16},   // exactly full
        {8, 4, aErrNone, 2, 8},     // shorter than the room
        {0, 4, aErrNone, 0, 0},     // an empty list
        {6, 4, aErrMemory, 1, 6},   // not a whole number of values: the whole one counts
        {14, 4, aErrMemory, 3, 14}, // the same with three whole values
        {20, 4, aErrMemory, 0, 0},  // more than the room in one chunk: nothing of it is taken
        {40, 8, aErrMemory, 6, 24}, // more than the room over two chunks: the first chunk stays
    };
    USBSystemClass usb;
    usb.init(module, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE("module holds " + std::to_string(c.moduleBytes) + " bytes, room for " +
                     std::to_string(c.capacity) + " values");
        const Bytes held = orvex::test::sequence(c.moduleBytes, 1);
        ASSERT_TRUE(unit.peer()->setBytes(38, 6, 0, held, nullptr));
        uint32_t list[12];
        std::memset(list, kGuard, sizeof list);
        size_t count = 99;
        EXPECT_EQ(usb.getModeList(list, c.capacity, &count), c.result);
        EXPECT_EQ(count, c.count);
        Bytes expected(held.begin(), held.begin() + c.copied);
        expected.resize(sizeof list, kGuard);
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(list);
        EXPECT_EQ(Bytes(raw, raw + sizeof list), expected);
    }
}

TEST_F(CatalogueSpecial, ByteReadsLargerThanTheBufferStopAtItsEnd) {
    PortClass port;
    port.init(module, 1);
    uint8_t name[16];
    std::memset(name, kGuard, sizeof name);
    size_t count = 99;
    EXPECT_EQ(port.getName(name, 10, &count), aErrMemory);
    EXPECT_EQ(count, 0u); // the only chunk (25 bytes) did not fit
    for (uint8_t b : name) EXPECT_EQ(b, kGuard);
    uint8_t exact[25];
    ASSERT_EQ(port.getName(exact, sizeof exact, &count), aErrNone); // a buffer exactly as large is enough
    EXPECT_EQ(Bytes(exact, exact + count), orvex::test::text("a port name of 25 bytes.."));
}

TEST_F(CatalogueSpecial, ModuleErrorsBecomeTheResultAndLeaveTheValue) {
    PortClass port;
    port.init(module, 0);
    EXPECT_EQ(port.setEnabled(2), aErrRange); // above the module's maximum of 1
    uint32_t state = 77;
    EXPECT_EQ(port.getState(&state), aErrInvalidOption); // an option this module lacks
    EXPECT_EQ(state, 77u);
    port.init(module, 9);
    int32_t voltage = 55;
    EXPECT_EQ(port.getVbusVoltage(&voltage), aErrIndexRange);
    EXPECT_EQ(voltage, 55);
}

TEST_F(CatalogueSpecial, AReplyOfTheWrongWidthIsNotASuccess) {
    PortClass port;
    port.init(module, 0);
    uint8_t enabled = 42;
    EXPECT_EQ(port.getPowerEnabled(&enabled), aErrSize); // the module answers with 32 bits
    EXPECT_EQ(enabled, 42);

    // The same through the entity base, every getter against a value of another width.
    EntityClass e;
    e.init(module, 37, 0);
    uint8_t v8 = 1;
    uint16_t v16 = 2;
    uint32_t v32 = 3;
    EXPECT_EQ(e.getUEI16(6, &v16), aErrSize); // 32 bits into 16
    EXPECT_EQ(e.getUEI16(5, &v16), aErrSize); // 8 bits into 16
    EXPECT_EQ(e.getUEI32(5, &v32), aErrSize); // 8 bits into 32
    EXPECT_EQ(v16, 2);
    EXPECT_EQ(v32, 3u);
    EXPECT_EQ(e.getUEI8(5, &v8), aErrNone); // its own width
    EntityClass pd;
    pd.init(module, 36, 0);
    EXPECT_EQ(pd.getUEI8(1, 0xC5, &v8), aErrSize); // a 32-bit data object into 8 bits
    EXPECT_EQ(pd.getUEI32(1, 0xC5, &v32), aErrNone);
}

// ---- power-delivery data objects --------------------------------------------------------------

TEST(CataloguePdAttributes, PackAndUnpack) {
    struct Case {
        int partner, role, rule;
        aErr result;
        uint8_t attributes;
    };
    const Case cases[] = {
        {1, 2, 5, aErrNone, 0xC5},  {0, 1, 0, aErrNone, 0x00}, {0, 2, 63, aErrNone, 0xBF},
        {1, 1, 63, aErrNone, 0x7F}, {0, 0, 5, aErrParam, 0},   {0, 3, 5, aErrParam, 0},
        {2, 1, 5, aErrParam, 0},    {0, 1, 64, aErrParam, 0},  {255, 255, 255, aErrParam, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.partner) + "/" + std::to_string(c.role) + "/" + std::to_string(c.rule));
        uint8_t attributes = 0x5A;
        EXPECT_EQ(PowerDeliveryClass::packDataObjectAttributes(&attributes, uint8_t(c.partner), uint8_t(c.role),
                                                               uint8_t(c.rule)),
                  c.result);
        if (c.result != aErrNone) {
            EXPECT_EQ(attributes, 0x5A);
            continue;
        }
        EXPECT_EQ(attributes, c.attributes);
        uint8_t partner = 9, role = 9, rule = 99;
        ASSERT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(attributes, &partner, &role, &rule), aErrNone);
        EXPECT_EQ(partner, c.partner);
        EXPECT_EQ(role, c.role);
        EXPECT_EQ(rule, c.rule);
    }
    uint8_t a, b, c;
    EXPECT_EQ(PowerDeliveryClass::packDataObjectAttributes(nullptr, 0, 1, 0), aErrParam);
    EXPECT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(0xC5, nullptr, &b, &c), aErrParam);
    EXPECT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(0xC5, &a, nullptr, &c), aErrParam);
    EXPECT_EQ(PowerDeliveryClass::unpackDataObjectAttributes(0xC5, &a, &b, nullptr), aErrParam);
}

TEST_F(CatalogueSpecial, DataObjectRequests) {
    PowerDeliveryClass pd;
    pd.init(module, 1);
    uint32_t word = 0;
    uint8_t byte = 0;
    struct Case {
        const char* what;
        std::function<aErr()> call;
        Bytes request; // nothing: refused before sending
    };
    const Case cases[] = {
        {"getPowerDataObject(1, 2, 5)", [&] { return pd.getPowerDataObject(1, 2, 5, &word); }, {36, 0x41, 0x21, 0xC5}},
        {"getPowerDataObject(0, 1, 0)", [&] { return pd.getPowerDataObject(0, 1, 0, &word); }, {36, 0x41, 0x21, 0x00}},
        {"setPowerDataObject(2, 5, x)",
         [&] { return pd.setPowerDataObject(2, 5, 0x0A0B0C0D); },
         {36, 0x81, 0x21, 0x85, 0x0A, 0x0B, 0x0C, 0x0D}},
        {"getNumberOfPowerDataObjects(1, 2)",
         [&] { return pd.getNumberOfPowerDataObjects(1, 2, &byte); },
         {36, 0x45, 0x21, 0xC0}},
        {"getNumberOfPowerDataObjects(0, 1)",
         [&] { return pd.getNumberOfPowerDataObjects(0, 1, &byte); },
         {36, 0x45, 0x21, 0x00}},
        {"getPowerDataObjectEnabled(1, 3)",
         [&] { return pd.getPowerDataObjectEnabled(1, 3, &byte); },
         {36, 0x43, 0x21, 0x03}},
        {"setPowerDataObjectEnabled(2, 63, 1)",
         [&] { return pd.setPowerDataObjectEnabled(2, 63, 1); },
         {36, 0x83, 0x21, 0xBF, 0x01}},
        {"resetPowerDataObjectToDefault(2, 5)",
         [&] { return pd.resetPowerDataObjectToDefault(2, 5); },
         {36, 0x8F, 0x21, 0x85}},
        {"getRequestDataObject(1)", [&] { return pd.getRequestDataObject(1, &word); }, {36, 0x46, 0x21, 0xC0}},
        {"getRequestDataObject(0)", [&] { return pd.getRequestDataObject(0, &word); }, {36, 0x46, 0x21, 0x80}},
        {"setRequestDataObject(x)",
         [&] { return pd.setRequestDataObject(0x01020304); },
         {36, 0x86, 0x21, 0x80, 1, 2, 3, 4}},
        {"getPowerDataObject(2, 1, 0)", [&] { return pd.getPowerDataObject(2, 1, 0, &word); }, {}},
        {"getPowerDataObject(0, 0, 0)", [&] { return pd.getPowerDataObject(0, 0, 0, &word); }, {}},
        {"getPowerDataObject(0, 1, 64)", [&] { return pd.getPowerDataObject(0, 1, 64, &word); }, {}},
        {"getPowerDataObject(null)", [&] { return pd.getPowerDataObject(0, 1, 0, nullptr); }, {}},
        {"setPowerDataObject(3, 0, x)", [&] { return pd.setPowerDataObject(3, 0, 1); }, {}},
        {"setPowerDataObject(1, 64, x)", [&] { return pd.setPowerDataObject(1, 64, 1); }, {}},
        {"getNumberOfPowerDataObjects(2, 1)", [&] { return pd.getNumberOfPowerDataObjects(2, 1, &byte); }, {}},
        {"getNumberOfPowerDataObjects(0, 0)", [&] { return pd.getNumberOfPowerDataObjects(0, 0, &byte); }, {}},
        {"getPowerDataObjectEnabled(0, 1)", [&] { return pd.getPowerDataObjectEnabled(0, 1, &byte); }, {}},
        {"setPowerDataObjectEnabled(1, 64, 1)", [&] { return pd.setPowerDataObjectEnabled(1, 64, 1); }, {}},
        {"resetPowerDataObjectToDefault(0, 5)", [&] { return pd.resetPowerDataObjectToDefault(0, 5); }, {}},
        {"getRequestDataObject(2)", [&] { return pd.getRequestDataObject(2, &word); }, {}},
        {"getRequestDataObject(null)", [&] { return pd.getRequestDataObject(0, nullptr); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unit.sim.clear();
        const aErr err = c.call();
        if (c.request.empty()) {
            EXPECT_EQ(err, aErrParam);
            EXPECT_TRUE(unit.requests(36).empty());
        } else {
            EXPECT_EQ(err, aErrNone);
            EXPECT_EQ(unit.requests(36), std::vector<Bytes>({c.request}));
        }
    }
    ASSERT_EQ(pd.getPowerDataObject(1, 2, 5, &word), aErrNone);
    EXPECT_EQ(word, 7u);
    ASSERT_EQ(pd.getNumberOfPowerDataObjects(1, 2, &byte), aErrNone);
    EXPECT_EQ(byte, 3);
}

// ---- I2C ----------------------------------------------------------------------------------------

TEST_F(CatalogueSpecial, I2CSpeedIsStoredAndSentButNeverAboveThree) {
    I2CClass bus;
    bus.init(module, 0);
    uint8_t speed = 9;
    ASSERT_EQ(bus.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 0);
    EXPECT_EQ(bus.setSpeed(3), aErrNone);
    EXPECT_EQ(bus.setSpeed(4), aErrParam);
    ASSERT_EQ(bus.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 3);
    EXPECT_EQ(bus.getSpeed(nullptr), aErrParam);
    I2CClass copy(bus);
    ASSERT_EQ(copy.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 3);
    EXPECT_TRUE(unit.requests(8).empty()); // nothing goes to the module for the speed
}

TEST_F(CatalogueSpecial, I2CTransfersAndTheirBytes) {
    I2CClass bus;
    bus.init(module, 0);
    ASSERT_EQ(bus.setSpeed(2), aErrNone);
    const uint8_t at[] = {0x04};
    ASSERT_EQ(bus.write(0xA0, 1, at), aErrNone);
    uint8_t got[8];
    std::memset(got, kGuard, sizeof got);
    ASSERT_EQ(bus.read(0xA0, 4, got), aErrNone);
    EXPECT_EQ(Bytes(got, got + 8), Bytes({0x44, 0x55, 0x66, 0x77, kGuard, kGuard, kGuard, kGuard}));
    ASSERT_EQ(bus.setPullup(5), aErrNone);
    ASSERT_EQ(bus.setPullup(0), aErrNone);
    EXPECT_EQ(unit.requests(8),
              std::vector<Bytes>({{8, 0, 0xA0, 1, 2, 0x04}, {8, 0, 0xA1, 4, 2}, {8, 0, 1, 1}, {8, 0, 1, 0}}));
    // The largest transfers: 23 bytes out (a memory address and 22 bytes), 23 bytes back.
    const Bytes full = Bytes{0x00} + orvex::test::sequence(22, 0x30);
    ASSERT_EQ(bus.write(0xA0, 23, full.data()), aErrNone);
    ASSERT_EQ(bus.write(0xA0, 1, full.data()), aErrNone);
    uint8_t back[23];
    ASSERT_EQ(bus.read(0xA0, 23, back), aErrNone);
    EXPECT_EQ(Bytes(back, back + 22), Bytes(full.begin() + 1, full.end()));
}

TEST_F(CatalogueSpecial, I2CSizeLimitsAndStatusBytes) {
    I2CClass bus;
    bus.init(module, 0);
    uint8_t buffer[32] = {};
    EXPECT_EQ(bus.read(0xA0, 24, buffer), aErrSize);
    EXPECT_EQ(bus.write(0xA0, 24, buffer), aErrSize);
    EXPECT_EQ(bus.read(0xA0, 1, nullptr), aErrParam);
    EXPECT_EQ(bus.write(0xA0, 1, nullptr), aErrParam);
    EXPECT_TRUE(unit.requests(8).empty());
    // Nobody at 0x50: the module's status byte says so (its code with bit 7 set).
    EXPECT_EQ(bus.read(0x50, 2, buffer), aErrIO);
    EXPECT_EQ(bus.write(0x50, 1, buffer), aErrIO);
    I2CClass noBus;
    noBus.init(module, 1); // a bus the module has no device on
    EXPECT_EQ(noBus.read(0xA0, 2, buffer), aErrIO);
    I2CClass unbound;
    EXPECT_EQ(unbound.read(0xA0, 2, buffer), aErrResource);
}

// Replies the module should never send: short, over-long, or flagged as an error without a code. The
// module is kept silent and the reply is put on the line by hand.
TEST_F(CatalogueSpecial, I2CRepliesThatDoNotFit) {
    I2CClass bus;
    bus.init(module, 0);
    struct Case {
        const char* what;
        Bytes reply;
        aErr result;
        Bytes copied; // what lands in the buffer (4 bytes asked for)
    };
    const Case cases[] = {
        {"four bytes: no status", {8, 0, 0xA1, 4}, aErrPacket, {}},
        {"error flag without a code", {8, 0, 0xA1, 0, 0x80}, aErrUnknown, {}},
        {"claims 20, carries 2", {8, 0, 0xA1, 20, 0, 1, 2}, aErrNone, {1, 2}},
        {"carries 6, 4 asked", {8, 0, 0xA1, 6, 0, 1, 2, 3, 4, 5, 6}, aErrNone, {1, 2, 3, 4}},
        {"claims 3 of 4", {8, 0, 0xA1, 3, 0, 1, 2, 3, 4}, aErrNone, {1, 2, 3}},
    };
    unit.sim.setSilent(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(unit.sim.sendPacket({cattest::kAddress, c.reply}));
        uint8_t got[8];
        std::memset(got, kGuard, sizeof got);
        EXPECT_EQ(bus.read(0xA0, 4, got), c.result);
        Bytes expected = c.copied;
        expected.resize(8, kGuard);
        EXPECT_EQ(Bytes(got, got + 8), expected);
    }
    ASSERT_TRUE(unit.sim.sendPacket({cattest::kAddress, {8, 0, 0xA0, 0}}));
    EXPECT_EQ(bus.write(0xA0, 0, nullptr), aErrPacket);
    ASSERT_TRUE(unit.sim.sendPacket({cattest::kAddress, {8, 0, 1, 1, 0x80 | 13}}));
    EXPECT_EQ(bus.setPullup(1), aErrRange);
    unit.sim.setSilent(false);
}

// ---- AppClass::execute ---------------------------------------------------------------------------

TEST_F(CatalogueSpecial, ExecuteDrainsAStaleResultBeforeItRuns) {
    AppClass app;
    app.init(module, 1);
    // A run nobody waits for: its result (11) stays queued on the link.
    ASSERT_EQ(app.execute(10), aErrNone);
    ASSERT_TRUE(unit.sim.waitFor(
        [&] {
            for (const Bytes& r : unit.replies(5))
                if (r.size() == 7 && r[1] == 2) return true;
            return false;
        },
        2000));
    // One more exchange on the same connection: the result has reached the link's queue before its reply.
    PortClass port;
    port.init(module, 0);
    uint8_t enabled = 0;
    ASSERT_EQ(port.getEnabled(&enabled), aErrNone);

    uint32_t result = 0;
    ASSERT_EQ(app.execute(20, &result, 0), aErrNone);
    EXPECT_EQ(result, 21u);
    unit.sim.clear();
    EXPECT_EQ(app.execute(30, nullptr, 0), aErrParam);
    EXPECT_TRUE(unit.requests(5).empty());
}

// ---- StoreClass and FactoryClass wrappers ---------------------------------------------------------

TEST_F(CatalogueSpecial, StoreSlotsThroughTheEntityIndex) {
    StoreClass store;
    store.init(module, 1); // store 1
    const Bytes data = orvex::test::sequence(60, 3);
    ASSERT_EQ(store.loadSlot(2, data.data(), uint16_t(data.size())), aErrNone);
    size_t size = 0, capacity = 0, count = 0;
    ASSERT_EQ(store.getSlotSize(2, &size), aErrNone);
    EXPECT_EQ(size, 60u);
    ASSERT_EQ(store.getSlotCapacity(2, &capacity), aErrNone);
    EXPECT_EQ(capacity, 256u);
    uint8_t back[100];
    ASSERT_EQ(store.unloadSlot(2, sizeof back, back, &count), aErrNone);
    EXPECT_EQ(Bytes(back, back + count), data);
    std::vector<uint8_t> held;
    ASSERT_TRUE(unit.peer()->getSlot(1, 2, &held, nullptr));
    EXPECT_EQ(held, data);
    for (const Bytes& r : unit.requests(4)) {
        if (r[1] >= 1 && r[1] <= 4) {
            EXPECT_EQ(Bytes(r.begin() + 2, r.begin() + 4), Bytes({1, 2})) << "store, slot";
        }
    }

    StoreClass unbound;
    EXPECT_EQ(unbound.getSlotSize(2, &size), aErrResource);
    EXPECT_EQ(unbound.getSlotCapacity(2, &size), aErrResource);
    EXPECT_EQ(unbound.loadSlot(2, data.data(), 1), aErrResource);
    EXPECT_EQ(unbound.unloadSlot(2, sizeof back, back, &count), aErrResource);
}

TEST_F(CatalogueSpecial, FactoryDataThroughTheEntity) {
    FactoryClass factory;
    factory.init(module, 0);
    uint8_t buffer[64];
    size_t length = 0;
    ASSERT_EQ(factory.getFactoryData(3, buffer, sizeof buffer, &length), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + length), orvex::test::text("factory three"));
    const Bytes block = orvex::test::sequence(52, 9);
    ASSERT_EQ(factory.setFactoryData(5, uint8_t(block.size()), block.data()), aErrNone);
    ASSERT_EQ(factory.getFactoryData(5, buffer, sizeof buffer, &length), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + length), block);

    FactoryClass unbound;
    EXPECT_EQ(unbound.getFactoryData(3, buffer, sizeof buffer, &length), aErrResource);
    EXPECT_EQ(unbound.setFactoryData(3, 1, buffer), aErrResource);
}

} // namespace
