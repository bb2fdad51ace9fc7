// The USB stream through real libusb calls against a fake module whose usbfs
// node the test answers: finding and claiming the module, the 1000 ms read
// wait, one IN transfer handed out byte by byte, zero-length transfers, write
// chunks of at most one packet with 512 cut to 511, and the attempt limit.
// Faults pinned: a read whose wait ran out after part of a transfer arrived
// lost those bytes; a write of more than ten packets failed even though every
// packet went out.
#include <gtest/gtest.h>

#include "aStreamUSB.h"
#include "tests/support/bytes.h"
#include "tests/usb/fake_usb.h"

using namespace orvex;
using orvex::test::Bytes;
using orvex::test::FakeDeviceSpec;
using orvex::test::FakeUsbDevice;
using orvex::test::FakeUsbTree;
using orvex::test::moduleSpec;

namespace {

constexpr uint32_t kSerial = 0x0000ABCD;

class UsbStream : public ::testing::Test {
  protected:
    // Plugs a module with that spec in at port 1 and returns its far end.
    FakeUsbDevice* plug(const FakeDeviceSpec& spec = moduleSpec("0000ABCD")) {
        path = tree.addDevice(root, 1, spec);
        return tree.device(path);
    }
    void TearDown() override {
        if (stream) aStream_Destroy(&stream);
    }
    // One get: its result, the byte in *byte.
    aErr get(uint8_t* byte) { return aStream_Read(stream, byte, 1); }

    FakeUsbTree tree;
    std::string root = tree.addRootHub(1);
    std::string path;
    aStream* stream = nullptr;
};

TEST_F(UsbStream, CreationResults) {
    EXPECT_EQ(aStream_CreateUSB(kSerial, nullptr), aErrParam);
    stream = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNotFound); // nothing plugged in yet
    EXPECT_EQ(stream, nullptr);
    plug();
    EXPECT_EQ(aStream_CreateUSB(kSerial + 1, &stream), aErrNotFound);
    EXPECT_EQ(aStream_CreateUSB(0, &stream), aErrNotFound);
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    EXPECT_NE(stream, nullptr);
}

// The decimal serial-string form names the module as discovery reports it.
TEST_F(UsbStream, DecimalSerialStringOpens) {
    plug(moduleSpec("RFICB1234.A"));
    EXPECT_EQ(aStream_CreateUSB(1234, &stream), aErrNone);
}

TEST_F(UsbStream, HeldModuleAnswersBusy) {
    FakeUsbDevice* dev = plug();
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    aStream* second = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateUSB(kSerial, &second), aErrBusy); // the first stream holds the interface
    EXPECT_EQ(second, nullptr);
    aStream_Destroy(&stream);
    ASSERT_EQ(aStream_CreateUSB(kSerial, &second), aErrNone); // released with the first stream
    aStream_Destroy(&second);
    dev->setClaimBusy(true); // another process has it
    EXPECT_EQ(aStream_CreateUSB(kSerial, &second), aErrBusy);
    EXPECT_EQ(second, nullptr);
}

TEST_F(UsbStream, UnusableInterfaceAnswersInitialization) {
    struct Case {
        const char* what;
        std::vector<test::FakeEndpoint> endpoints;
    };
    const Case cases[] = {
        {"isochronous endpoint", {{0x81, 2, 64}, {0x02, 2, 64}, {0x83, 1, 64}}},
        {"no OUT endpoint", {{0x81, 2, 64}}},
        {"no IN endpoint", {{0x02, 2, 64}}},
        {"packet size 0", {{0x81, 2, 0}, {0x02, 2, 64}}},
    };
    int port = 1;
    for (const Case& c : cases) {
        FakeDeviceSpec spec = moduleSpec("0000ABCD");
        spec.interfaces[0].endpoints = c.endpoints;
        const std::string p = tree.addDevice(root, port++, spec);
        aStream* s = nullptr;
        EXPECT_EQ(aStream_CreateUSB(kSerial, &s), aErrInitialization) << c.what;
        EXPECT_EQ(s, nullptr);
        tree.unplug(p);
    }
}

// Descriptors that end before the lengths they announce are passed over, never read past: what is whole
// is used, a broken interface makes the set-up fail, a device without a configuration is not usable.
TEST_F(UsbStream, MalformedDescriptorsAreNotReadPast) {
    FakeDeviceSpec spec = moduleSpec("0000ABCD");
    Bytes good = test::buildDescriptors(spec);
    struct Case {
        const char* what;
        Bytes descriptors;
        aErr result;
    };
    Bytes longTotal = good;
    longTotal[18 + 2] = 0xFF; // configuration's total length far past the end
    Bytes zeroLength = good;
    zeroLength[18 + 9] = 0;                                 // interface descriptor of length 0
    Bytes cut(good.begin(), good.begin() + 18 + 9 + 9 + 3); // ends inside an endpoint descriptor
    const Case cases[] = {{"total length past the end", longTotal, aErrNone},
                          {"descriptor of length 0", zeroLength, aErrInitialization},
                          {"cut inside an endpoint", cut, aErrInitialization},
                          {"device descriptor only", Bytes(good.begin(), good.begin() + 18), aErrNotFound}};
    int port = 1;
    for (const Case& c : cases) {
        spec.rawDescriptors = c.descriptors;
        const std::string p = tree.addDevice(root, port++, spec);
        aStream* s = nullptr;
        const aErr r = aStream_CreateUSB(kSerial, &s);
        EXPECT_EQ(r, c.result) << c.what << ": " << aError_GetErrorText(r);
        EXPECT_EQ(s != nullptr, c.result == aErrNone) << c.what;
        if (s) aStream_Destroy(&s);
        tree.unplug(p);
    }
}

TEST_F(UsbStream, IdleModuleWaitsThenTheNextPacketIsReadWhole) {
    FakeUsbDevice* dev = plug();
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    uint8_t b = 0;
    EXPECT_EQ(get(&b), aErrNotReady); // after the 1000 ms wait; the read was given up
    EXPECT_EQ(dev->inReads(), 1);
    EXPECT_FALSE(dev->inReadWaiting());
    dev->queueIn({2, 3, 0x40, 0x0C, 0x20});
    for (uint8_t want : {2, 3, 0x40, 0x0C, 0x20}) {
        ASSERT_EQ(get(&b), aErrNone);
        EXPECT_EQ(b, want);
    }
    EXPECT_EQ(dev->inReads(), 2);
}

TEST_F(UsbStream, OneTransferIsHandedOutByteByByte) {
    FakeUsbDevice* dev = plug();
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    dev->queueIn(test::sequence(10, 0));
    uint8_t b = 0;
    for (uint8_t i = 0; i < 10; ++i) {
        ASSERT_EQ(get(&b), aErrNone);
        EXPECT_EQ(b, i);
        EXPECT_EQ(dev->inReads(), 1) << "byte " << int(i); // no further transfer for bytes 1 to 9
    }
    EXPECT_EQ(get(&b), aErrNotReady); // the eleventh starts a new transfer
    EXPECT_EQ(dev->inReads(), 2);
}

TEST_F(UsbStream, ZeroLengthTransferHandsOutNothing) {
    FakeUsbDevice* dev = plug();
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    dev->queueIn({});
    dev->queueIn({0x42});
    uint8_t b = 0;
    EXPECT_EQ(get(&b), aErrNotReady);
    EXPECT_EQ(dev->inReads(), 1);
    ASSERT_EQ(get(&b), aErrNone);
    EXPECT_EQ(b, 0x42);
}

// The fault: the wait ran out while a transfer had brought part of its bytes;
// the abort threw them away and the module does not send them again.
TEST_F(UsbStream, BytesOfATransferCutShortByTheWaitAreHandedOut) {
    FakeUsbDevice* dev = plug();
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    dev->setPartialOnCancel({7, 8, 9});
    uint8_t b = 0;
    for (uint8_t want : {7, 8, 9}) {
        ASSERT_EQ(get(&b), aErrNone);
        EXPECT_EQ(b, want);
    }
    EXPECT_EQ(dev->inReads(), 1);
}

TEST_F(UsbStream, WritesGoOutInChunksOfOnePacket) {
    struct Case {
        uint16_t packetSize;
        size_t count;
        std::vector<size_t> chunks;
    };
    const Case cases[] = {
        {512, 600, {511, 89}}, {64, 30, {30}}, {64, 128, {64, 64}}, {512, 512, {511, 1}}, {64, 1, {1}},
    };
    int port = 1;
    for (const Case& c : cases) {
        const std::string p = tree.addDevice(root, port++, moduleSpec("0000ABCD", 0x0011, 512, c.packetSize));
        FakeUsbDevice* dev = tree.device(p);
        aStream* s = nullptr;
        ASSERT_EQ(aStream_CreateUSB(kSerial, &s), aErrNone);
        const Bytes data = test::sequence(c.count);
        EXPECT_EQ(aStream_Write(s, data.data(), data.size()), aErrNone) << c.count;
        EXPECT_EQ(dev->outTransferSizes(), c.chunks) << c.count << " bytes, packet " << c.packetSize;
        EXPECT_EQ(dev->outBytes(), data);
        aStream_Destroy(&s);
        tree.unplug(p);
    }
}

// The fault: every chunk counted as an attempt, so a write of more than ten
// packets (a pooled write at full speed) failed after ten of them went out.
TEST_F(UsbStream, LongWriteGoesOutWhole) {
    FakeUsbDevice* dev = plug();
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    const Bytes data = test::sequence(4096);
    EXPECT_EQ(aStream_Write(stream, data.data(), data.size()), aErrNone);
    EXPECT_EQ(dev->outTransferSizes().size(), 64u);
    EXPECT_EQ(dev->outBytes(), data);
    EXPECT_EQ(aStream_Write(stream, data.data(), 0), aErrNone);
    EXPECT_EQ(dev->outTransferSizes().size(), 64u);
}

TEST_F(UsbStream, WriteGivesUpAfterTenAttempts) {
    FakeUsbDevice* dev = plug();
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    dev->setRefuseWrites(true);
    const Bytes data = test::sequence(30);
    EXPECT_EQ(aStream_Write(stream, data.data(), data.size()), aErrWrite);
    EXPECT_EQ(dev->outTransferSizes().size(), 10u);
}

TEST_F(UsbStream, UnpluggedModuleFailsReadsAndWrites) {
    plug();
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    tree.unplug(path);
    uint8_t b = 0;
    EXPECT_EQ(get(&b), aErrIO);
    const Bytes data = test::sequence(30);
    EXPECT_EQ(aStream_Write(stream, data.data(), data.size()), aErrWrite);
}

} // namespace
