// The fixture of the class-layer tests: a simulated module with a test model
// that has a value of every kind (with and without subindex), byte
// sequences, store slots and factory blocks, plus the pd-meter behind it,
// reached with the classes over TCP (or the pty). Sharing is switched off in
// the Links the fixture makes, so the simulator sees exactly the packets the
// class layer sends.
#ifndef ORVEX_TESTS_CPP_CLASS_FIXTURE_H
#define ORVEX_TESTS_CPP_CLASS_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Orvex.h"
#include "sim/sim.h"
#include "tests/support/sockets.h"

namespace orvex::test {

using Vantrel::Orvex::EntityClass;
using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;

// Entity 40 of the test model: one option per value kind, two instances.
constexpr uint8_t kBoxCmd = 40;
constexpr uint8_t kBoxAddress = 2;    // the test model is the controller
constexpr uint8_t kMeterAddress = 4;  // the pd-meter behind it
constexpr uint8_t kScriptAddress = 8; // no module: the simulator's responder answers (when a test sets one)
constexpr uint32_t kBoxSerial = 0x0B0C0040;

// Options of entity 40.
enum : uint8_t {
    kOptU8 = 1,
    kOptU16 = 2,
    kOptU32 = 3,
    kOptU8Sub = 4,
    kOptU16Sub = 5,
    kOptU32Sub = 6,
    kOptAction = 7,   // sets kOptCounter to 0
    kOptCounter = 8,  // u32, 5 after start
    kOptBytes = 9,    // a byte sequence of up to 4000 bytes
    kOptSmall = 10,   // a byte sequence of up to 16 bytes
    kOptLimited = 11, // u8 with max 9
};

inline const char* kBoxModel = R"(model classbox 99
serial 0x0B0C0040
firmware 2.16.3
build 0x00010203
appdelay 5
entity 3 1
option 3 1 u8 r 0
option 3 8 u8 r 99
option 3 9 u32 r 0
option 3 2 u8 rw 0
entity 40 2 sub=4 group=7
option 40 1 u8 rw 11 12
option 40 2 u16 rw 0x1234 0x2345
option 40 3 u32 rw 0x01020304 0x05060708
option 40 4 u8 rw 1 sub=4
option 40 5 u16 rw 2 sub=4
option 40 6 u32 rw 3 sub=4
option 40 7 none a
option 40 8 u32 rw 5
option 40 9 bytes rw "" bytes=4000
option 40 10 bytes rw "0123456789abcdef0123" bytes=24
option 40 11 u8 rw 0 max=9
effect 40 7 40 8 set 0
entity 37 3
option 37 22 u32 rw 2000000
entity 5 2
option 5 1 u32 w 0
option 5 2 u32 s 0
store 0 4 1024
store 1 1 64
slot 0 1 "thirty bytes of slot content.."
factory 0 "CLASSBOX REV A"
factory 2 "twenty-six bytes exactly.."
)";

class ClassFixture : public ::testing::Test {
  protected:
    // Starts the simulator with the test model at address 2 and a pd-meter at 4; false on failure.
    void startSim(bool pty = false, uint8_t boxAddress = kBoxAddress) {
        char path[] = "/tmp/orvex-classbox-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, kBoxModel, std::strlen(kBoxModel)), ssize_t(std::strlen(kBoxModel)));
        close(fd);
        modelPath = path;
        orvexsim::Config config;
        config.modules.push_back({modelPath, boxAddress, 0});
        config.modules.push_back({"pd-meter", kMeterAddress, 0});
        config.pty = pty;
        std::string error;
        ASSERT_TRUE(sim.start(config, &error)) << error;
    }

    void TearDown() override {
        sim.stop();
        if (!modelPath.empty()) std::remove(modelPath.c_str());
    }

    // A specifier of the simulator's TCP listener.
    linkSpec tcpSpec() const {
        linkSpec s;
        std::memset(&s, 0, sizeof s);
        s.type = kLinkTypeTCPIP;
        s.serialNumber = kBoxSerial;
        s.t.ip.ipAddress = loopbackAddress();
        s.t.ip.ipPort = sim.tcpPort();
        return s;
    }

    // A specifier of the simulator's pty.
    linkSpec serialSpec() const {
        linkSpec s;
        std::memset(&s, 0, sizeof s);
        s.type = kLinkTypeSerial;
        s.serialNumber = kBoxSerial;
        s.t.serial.baudRate = 115200;
        std::snprintf(s.t.serial.portName, sizeof s.t.serial.portName, "%s", sim.ptyPath().c_str());
        return s;
    }

    static aEtherConfig sharingOff() {
        aEtherConfig c;
        c.sharingEnabled = false;
        return c;
    }

    // Connects module with sharing off from spec; fails the test when it does not connect.
    static void connectModule(Module& module, const linkSpec& spec) {
        ASSERT_EQ(module.setConfig(sharingOff()), aErrNone);
        ASSERT_EQ(module.connectFromSpec(spec), aErrNone);
        ASSERT_TRUE(module.isConnected());
    }

    // Packets the host sent to address since the last clear, oldest first.
    std::vector<std::vector<uint8_t>> sentTo(uint8_t address) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& r : sim.records()) {
            if (r.direction == orvexsim::Direction::kIn && r.packet.address == address) out.push_back(r.packet.data);
        }
        return out;
    }

    orvexsim::Simulator sim;
    std::string modelPath;
};

// A fixture with the box connected over TCP (module "box", networking mode off) and the meter reached
// through its link (module "meter").
class ConnectedFixture : public ClassFixture {
  protected:
    void SetUp() override {
        startSim();
        connectModule(box, tcpSpec());
        ASSERT_EQ(meter.connectThroughLinkModule(&box), aErrNone);
    }

    Module box{kBoxAddress, false, 0};
    Module meter{kMeterAddress, false, 0};
};

// An entity bound at construction, as the catalogue's classes are.
class TestEntity : public EntityClass {
  public:
    TestEntity(Module* module, uint8_t command, uint8_t index) { init(module, command, index); }
    using EntityClass::receivePacket;
    using EntityClass::sendPacket;
};

} // namespace orvex::test

#endif
