// USB enumeration (type 1 of discovery) and the downstream device list over
// fake USB trees: the library reads the testbed's sysfs exactly as it reads
// the kernel's. Pinned here: modules recognised by vendor ID and their own
// interface, each module once, both serial-string forms, the 128-slot table,
// every hub-chip row and label rule, a full array reported as aErrMemory also
// when the devices that did not fit hang from the last chip, and device
// strings cut to their fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aDownstream.h"
#include "common/usb/usb_internal.h"
#include "platform/usb.h"
#include "tests/usb/fake_usb.h"

using namespace orvex;
using orvex::test::FakeDeviceSpec;
using orvex::test::FakeUsbTree;
using orvex::test::fakeVendorId;
using orvex::test::hubSpec;
using orvex::test::moduleSpec;

namespace {

struct Found {
    uint32_t serialNumber;
    uint32_t model;
    uint32_t usbId;
    uint32_t type;
};

struct Collector {
    std::vector<Found> found;
    size_t stopAfter = 1000; // return false after this many calls
    bool accept = true;
};

bool sCollect(const linkSpec* spec, bool* success, void* ref) {
    auto* c = static_cast<Collector*>(ref);
    c->found.push_back({spec->serialNumber, spec->model, spec->t.usb.usbId, spec->type});
    *success = c->accept;
    return c->found.size() < c->stopAfter;
}

// A device of the vendor that is not a module: no interface of the modules' kind.
FakeDeviceSpec sVendorGadget(const std::string& serial) {
    FakeDeviceSpec s = moduleSpec(serial);
    s.interfaces[0].interfaceClass = 0x03; // HID
    s.interfaces[0].subclass = 0;
    s.interfaces[0].protocol = 0;
    return s;
}

TEST(UsbSerialString, BothFormsAndWhatDoesNotParse) {
    const struct {
        const char* text;
        uint32_t serial;
    } cases[] = {
        {"0000ABCD", 0xABCD},
        {"0000abcd", 0xABCD},
        {"FFFFFFFF", 0xFFFFFFFF},
        {"RFICB1234.A", 1234},
        {"RFICB0.A", 0},
        {"RFICB4294967295.A", 0xFFFFFFFF},
        {"RFICB4294967296.A", 0},
        {"RFICB.A", 0},
        {"XRFICB12.A", 0},
        {"RFICB12x.A", 0},
        {"123456789", 0},
        {"", 0},
        {"12 34", 0},
        {"1234.A", 0},
        {"G0000000", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(usb::serialFromString(c.text), c.serial) << c.text;
    EXPECT_EQ(usb::serialFromString(nullptr), 0u);
}

TEST(UsbEnumeration, TwoModulesInListOrderWithTheirModels) {
    FakeUsbTree tree;
    const std::string root = tree.addRootHub(1);
    tree.addDevice(root, 2, moduleSpec("0000BBBB", 0x0013));
    tree.addDevice(root, 1, moduleSpec("0000AAAA", 0x0011));
    tree.addDevice(root, 3, moduleSpec("00000C0C", 0x0111)); // a module ID without a model code
    Collector c;
    EXPECT_EQ(usb::enumerateModules(sCollect, &c), 3);
    ASSERT_EQ(c.found.size(), 3u);
    EXPECT_EQ(c.found[0].serialNumber, 0xAAAAu); // port 1 first: the order of the USB tree
    EXPECT_EQ(c.found[0].model, 0x11u);
    EXPECT_EQ(c.found[0].usbId, 0xAAAAu);
    EXPECT_EQ(c.found[0].type, static_cast<uint32_t>(kLinkTypeUSB));
    EXPECT_EQ(c.found[1].serialNumber, 0xBBBBu);
    EXPECT_EQ(c.found[1].model, 0x13u);
    EXPECT_EQ(c.found[2].serialNumber, 0x0C0Cu);
    EXPECT_EQ(c.found[2].model, 0u);
}

TEST(UsbEnumeration, CompositeModuleAndDecimalSerialAreReportedOnce) {
    FakeUsbTree tree;
    const std::string root = tree.addRootHub(1);
    FakeDeviceSpec composite = moduleSpec("RFICB1234.A");
    test::FakeInterface hid;
    hid.interfaceClass = 0x03;
    hid.subclass = 0;
    hid.protocol = 0;
    hid.endpoints = {{0x83, 3, 8}};
    composite.interfaces.insert(composite.interfaces.begin(), hid);
    composite.interfaces.push_back(test::moduleInterface()); // a second interface of the modules' kind
    tree.addDevice(root, 1, composite);
    Collector c;
    EXPECT_EQ(usb::enumerateModules(sCollect, &c), 1);
    ASSERT_EQ(c.found.size(), 1u);
    EXPECT_EQ(c.found[0].serialNumber, 1234u);
}

TEST(UsbEnumeration, OnlyTheVendorsModulesAreReported) {
    FakeUsbTree tree;
    const std::string root = tree.addRootHub(1);
    tree.addDevice(root, 1, sVendorGadget("00000001"));                               // no module interface
    tree.addDevice(root, 2, hubSpec(fakeVendorId(), 0x8013, "HubPlus3-2[0-3]", "5")); // a hub chip
    FakeDeviceSpec foreign = moduleSpec("00000003");
    foreign.vendorId = static_cast<uint16_t>(fakeVendorId() ^ 0x0101); // another vendor
    tree.addDevice(root, 3, foreign);
    tree.addDevice(root, 4, moduleSpec("not a number"));     // serial reads as 0
    tree.addDevice(root, 5, moduleSpec("00000005", 0x1005)); // not a module product ID
    tree.addDevice(root, 6, moduleSpec("00000006"));
    Collector c;
    EXPECT_EQ(usb::enumerateModules(sCollect, &c), 1);
    ASSERT_EQ(c.found.size(), 1u);
    EXPECT_EQ(c.found[0].serialNumber, 6u);
}

TEST(UsbEnumeration, CallbackStopsAndDecidesTheCount) {
    FakeUsbTree tree;
    const std::string root = tree.addRootHub(1);
    tree.addDevice(root, 1, moduleSpec("00000001"));
    tree.addDevice(root, 2, moduleSpec("00000002"));
    Collector stopAtFirst;
    stopAtFirst.stopAfter = 1;
    EXPECT_EQ(usb::enumerateModules(sCollect, &stopAtFirst), 1);
    EXPECT_EQ(stopAtFirst.found.size(), 1u);
    Collector refuseAll;
    EXPECT_EQ((refuseAll.accept = false, usb::enumerateModules(sCollect, &refuseAll)), 0);
    EXPECT_EQ(refuseAll.found.size(), 2u);
    EXPECT_EQ(usb::enumerateModules(nullptr, nullptr), 0);
}

// 130 modules below one hub: the table keeps the first 128.
TEST(UsbEnumeration, TheTableHolds128Modules) {
    FakeUsbTree tree;
    const std::string root = tree.addRootHub(1);
    char serial[16];
    for (int i = 1; i <= 130; ++i) {
        std::snprintf(serial, sizeof serial, "%08X", 0x1000 + i);
        FakeDeviceSpec m = moduleSpec(serial);
        m.withNode = false;
        tree.addDevice(root, i, m);
    }
    Collector c;
    EXPECT_EQ(usb::enumerateModules(sCollect, &c), 128);
    ASSERT_EQ(c.found.size(), 128u);
    EXPECT_EQ(c.found.front().serialNumber, 0x1001u);
    EXPECT_EQ(c.found.back().serialNumber, 0x1000u + 128);
}

TEST(UsbEnumeration, NoTreeReportsNothing) {
    FakeUsbTree tree; // an empty testbed: no USB devices at all
    Collector c;
    EXPECT_EQ(usb::enumerateModules(sCollect, &c), 0);
    EXPECT_TRUE(c.found.empty());
}

// ---- downstream device list ------------------------------------------------------

TEST(HubChip, EveryRowIsRecognisedWithItsDigit) {
    const struct {
        uint16_t productId;
        const char* product;
        bool recognised;
        usb::LabelRule rule;
        int digit;
    } cases[] = {
        {0x8011, "anything", true, usb::LabelRule::A, 0},
        {0x8011, nullptr, true, usb::LabelRule::A, 0},
        {0x8013, "HubPlus3-2[0-3]", true, usb::LabelRule::B, 0},
        {0x8013, "HubPlus3-3[0-3]", true, usb::LabelRule::B, 0},
        {0x8013, "HubPlus3-2[4-7]", true, usb::LabelRule::C, 0},
        {0x8013, "HubPlus3-3[4-7]", true, usb::LabelRule::C, 0},
        {0x8013, "HubPlus3-2[0-2]", true, usb::LabelRule::D, 0},
        {0x8013, "HubPlus3-3[0-2]", true, usb::LabelRule::D, 0},
        {0x8013, "HubPlus3-2[3-7]", true, usb::LabelRule::E, 0},
        {0x8013, "HubPlus3-3[3-7]", true, usb::LabelRule::E, 0},
        {0x8013, "HubPlus3-2[A]", true, usb::LabelRule::F, 0},
        {0x8013, "HubPlus3-3[A]", true, usb::LabelRule::F, 0},
        {0x8013, "HubPlus3-2[0-3]x", false, usb::LabelRule::A, 0}, // 0x8013 wants the text exactly
        {0x8013, "HubTypeC3-3", false, usb::LabelRule::A, 0},
        {0x8018, "HubTypeC3-3-Up", true, usb::LabelRule::G, 0},
        {0x8018, "HubTypeC3-3-Up2", true, usb::LabelRule::G, 2},
        {0x8018, "HubTypeC3-2-Up4", true, usb::LabelRule::G, 4},
        {0x8018, "HubTypeC3-3-Up22", true, usb::LabelRule::G, 0}, // two characters longer: no digit
        {0x8018, "HubTypeC3-3-UpX", true, usb::LabelRule::G, 0},
        {0x8018, "HubTypeC3-35", true, usb::LabelRule::G, 0}, // "HubTypeC3-3" carries no digit
        {0x8018, "HubTypeC3", false, usb::LabelRule::A, 0},
        {0x801B, "ExtenderC3-3-Up0", true, usb::LabelRule::H, 0},
        {0x801B, "ExtenderC3-2-Up3", true, usb::LabelRule::H, 3},
        {0x901B, "ExtenderC3-Ext21", true, usb::LabelRule::H, 1},
        {0x901B, "Extender", false, usb::LabelRule::A, 0},
        {0x8012, "HubPlus3-2[0-3]", false, usb::LabelRule::A, 0},
        {0x0011, "Fake module", false, usb::LabelRule::A, 0},
    };
    for (const auto& c : cases) {
        usb::HubChip chip;
        const bool r = usb::recognizeHubChip(c.productId, c.product, &chip);
        EXPECT_EQ(r, c.recognised) << std::hex << c.productId << " " << (c.product ? c.product : "(none)");
        if (!r || !c.recognised) continue;
        EXPECT_EQ(chip.rule, c.rule) << c.product;
        EXPECT_EQ(chip.digit, c.digit) << c.product;
    }
}

TEST(HubChip, EveryLabelRuleOverPorts0To6) {
    // Labels of ports 0..6; -1 is a refused port.
    const struct {
        usb::LabelRule rule;
        int digit;
        int labels[7];
    } cases[] = {
        {usb::LabelRule::A, 0, {-1, -1, 0, 1, 2, 3, -1}},   {usb::LabelRule::B, 0, {-1, 3, 2, 1, 0, -1, -1}},
        {usb::LabelRule::C, 0, {-1, 7, 6, 5, 4, -1, -1}},   {usb::LabelRule::D, 0, {-1, 0, 1, 2, 8, -1, -1}},
        {usb::LabelRule::E, 0, {-1, 3, 4, 5, 6, 7, -1}},    {usb::LabelRule::F, 0, {-1, 8, -1, -1, -1, -1, -1}},
        {usb::LabelRule::G, 0, {-1, 1, 2, 3, 4, 5, -1}},    {usb::LabelRule::G, 2, {-1, 0, 1, 3, 4, 5, -1}},
        {usb::LabelRule::H, 0, {-1, 1, -1, 3, -1, -1, -1}}, {usb::LabelRule::H, 1, {-1, 0, -1, 3, -1, -1, -1}},
        {usb::LabelRule::H, 3, {-1, 0, 1, -1, -1, -1, -1}},
    };
    for (const auto& c : cases) {
        for (int p = 0; p < 7; ++p) {
            EXPECT_EQ(usb::portLabel(usb::HubChip{c.rule, c.digit}, p), c.labels[p])
                << "rule " << static_cast<char>(c.rule) << " d " << c.digit << " p " << p;
        }
    }
}

TEST(HubChip, SerialIsHexadecimalFromTheFirstEightCharacters) {
    EXPECT_EQ(usb::hubSerialFromString("0000ABCD"), 0xABCDu);
    EXPECT_EQ(usb::hubSerialFromString("123456789"), 0x12345678u);
    EXPECT_EQ(usb::hubSerialFromString("12G4"), 0x12u);
    EXPECT_EQ(usb::hubSerialFromString(""), 0u);
    EXPECT_EQ(usb::hubSerialFromString(nullptr), 0u);
}

class Downstream : public ::testing::Test {
  protected:
    // A device to hang at a chip's port.
    static FakeDeviceSpec sGadget(const std::string& product, const std::string& speed = "480") {
        FakeDeviceSpec s;
        s.vendorId = 0x1111;
        s.productId = 0x2222;
        s.manufacturer = "Maker";
        s.product = product;
        s.serial = "SN-" + product;
        s.speed = speed;
        return s;
    }
    // Lists into `got` with room for capacity entries; the result.
    aErr list(uint32_t capacity = 32) {
        got.assign(capacity + 1, downstreamDevice{});
        got.back().hubSerialNumber = 0xDEADBEEF; // past the capacity: must stay untouched
        count = 12345;
        const aErr r = getDownstreamDevices(got.data(), capacity, &count);
        EXPECT_EQ(got.back().hubSerialNumber, 0xDEADBEEFu);
        return r;
    }
    std::string chip(int port, uint16_t productId, const std::string& product, const std::string& serial) {
        return tree.addDevice(root, port, hubSpec(fakeVendorId(), productId, product, serial));
    }

    FakeUsbTree tree;
    std::string root = tree.addRootHub(1);
    std::vector<downstreamDevice> got;
    uint32_t count = 0;
};

TEST_F(Downstream, BadArgumentsAndNoVendorProduct) {
    downstreamDevice one{};
    uint32_t n = 7;
    EXPECT_EQ(getDownstreamDevices(nullptr, 1, &n), aErrParam);
    EXPECT_EQ(getDownstreamDevices(&one, 1, nullptr), aErrParam);
    EXPECT_EQ(getDownstreamDevices(&one, 0, &n), aErrParam);
    tree.addDevice(root, 1, sGadget("keyboard"));
    tree.addDevice(root, 2, moduleSpec("00000001")); // a module is no hub chip
    EXPECT_EQ(list(), aErrNotFound);
    EXPECT_EQ(count, 0u);
}

TEST_F(Downstream, HubPlusChipLabelsItsPortsDownwards) {
    const std::string c = chip(1, 0x8013, "HubPlus3-2[0-3]", "0000ABCD");
    tree.addDevice(c, 1, sGadget("one"));
    tree.addDevice(c, 4, sGadget("four"));
    ASSERT_EQ(list(), aErrNone);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(got[0].hubSerialNumber, 0xABCDu);
    EXPECT_EQ(got[0].port, 3);
    EXPECT_STREQ(got[0].productString, "one");
    EXPECT_EQ(got[1].port, 0);
    EXPECT_STREQ(got[1].productString, "four");
    EXPECT_STREQ(got[1].serialString, "SN-four");
    EXPECT_STREQ(got[1].manufacturerString, "Maker");
    EXPECT_EQ(got[1].vendorId, 0x1111);
    EXPECT_EQ(got[1].productId, 0x2222);
    EXPECT_EQ(got[1].speed, 3u);
}

TEST_F(Downstream, TypeCHubWithDigitSkipsItsUpstreamLabel) {
    const std::string c = chip(1, 0x8018, "HubTypeC3-3-Up2", "00000042");
    for (int p = 1; p <= 3; ++p) tree.addDevice(c, p, sGadget("p" + std::to_string(p)));
    ASSERT_EQ(list(), aErrNone);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(got[0].port, 0);
    EXPECT_EQ(got[1].port, 1);
    EXPECT_EQ(got[2].port, 3);
}

TEST_F(Downstream, ExtenderRefusesItsLinkPort) {
    const std::string c = chip(1, 0x801B, "ExtenderC3-3-Up0", "00000007");
    for (int p = 1; p <= 3; ++p) tree.addDevice(c, p, sGadget("p" + std::to_string(p)));
    ASSERT_EQ(list(), aErrNone);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(got[0].productString, "p1");
    EXPECT_EQ(got[0].port, 1);
    EXPECT_STREQ(got[1].productString, "p3");
    EXPECT_EQ(got[1].port, 3);
}

// Rule A: the product's serial number is that of the device at the chip's port 1.
TEST_F(Downstream, ChipWithControllerTakesItsSerialFromPortOne) {
    const std::string bare = chip(1, 0x8011, "", "FFFFFFFF");
    tree.addDevice(bare, 2, sGadget("unnamed")); // no device at port 1: not recognised
    const std::string c = chip(2, 0x8011, "", "FFFFFFFF");
    tree.addDevice(c, 1, moduleSpec("00C0FFEE"));
    tree.addDevice(c, 2, sGadget("two"));
    tree.addDevice(c, 5, sGadget("five"));
    tree.addDevice(c, 6, sGadget("six")); // refused
    ASSERT_EQ(list(), aErrNone);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(got[0].hubSerialNumber, 0xC0FFEEu);
    EXPECT_EQ(got[0].port, 0);
    EXPECT_EQ(got[1].port, 3);
}

// A product of two chips, the inner one behind the outer one: both are found.
TEST_F(Downstream, ChipBehindChipIsFoundThroughItsHub) {
    const std::string outer = chip(1, 0x8013, "HubPlus3-2[0-2]", "00000100");
    const std::string inner = tree.addDevice(outer, 4, hubSpec(fakeVendorId(), 0x8013, "HubPlus3-2[3-7]", "00000100"));
    tree.addDevice(outer, 1, sGadget("a"));
    tree.addDevice(inner, 5, sGadget("b"));
    ASSERT_EQ(list(), aErrNone);
    // The outer chip lists a (port 1 -> 0) and the inner chip itself (port 4 -> 8); the inner lists b (5 -> 7).
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(got[0].port, 0);
    EXPECT_EQ(got[1].port, 8);
    EXPECT_EQ(got[1].productId, 0x8013);
    EXPECT_EQ(got[2].port, 7);
    EXPECT_STREQ(got[2].productString, "b");
}

TEST_F(Downstream, SpeedsAreNumberedOneToFive) {
    const std::string c = chip(1, 0x8013, "HubPlus3-2[3-7]", "1");
    const char* speeds[] = {"1.5", "12", "480", "5000", "10000"};
    for (int p = 1; p <= 5; ++p) tree.addDevice(c, p, sGadget("s", speeds[p - 1]));
    ASSERT_EQ(list(), aErrNone);
    ASSERT_EQ(count, 5u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].speed, i + 1) << speeds[i];
}

TEST_F(Downstream, LongStringsAreCutAndTerminated) {
    const std::string c = chip(1, 0x8013, "HubPlus3-2[A]", "1");
    FakeDeviceSpec g = sGadget(std::string(300, 'p'));
    g.serial = std::string(253, 's') + "\xC3\xA9"; // a two-byte character across the cut
    tree.addDevice(c, 1, g);
    ASSERT_EQ(list(), aErrNone);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(got[0].productString), std::string(254, 'p'));
    EXPECT_EQ(std::string(got[0].serialString), std::string(253, 's'));
    EXPECT_EQ(got[0].port, 8);
}

// Capacity 1 with two devices: one entry and aErrMemory, whether the second
// device hangs from another product or from the same chip as the first.
TEST_F(Downstream, DevicesThatDoNotFitAreReportedAsLost) {
    const std::string a = chip(1, 0x8013, "HubPlus3-2[0-3]", "A");
    tree.addDevice(a, 1, sGadget("a1"));
    tree.addDevice(a, 2, sGadget("a2"));
    EXPECT_EQ(list(1), aErrMemory);
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(got[0].productString, "a1");

    const std::string b = chip(2, 0x8013, "HubPlus3-2[4-7]", "B");
    tree.addDevice(b, 1, sGadget("b1"));
    EXPECT_EQ(list(2), aErrMemory);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(list(3), aErrNone);
    EXPECT_EQ(count, 3u);
}

} // namespace
