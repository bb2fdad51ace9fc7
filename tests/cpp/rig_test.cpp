// The simulated hub as a rig, read through the library: a switched-off port
// reads 0 V and 0 A through PortClass, a load above the port's limit trips it
// (enable off, the error bit set), and a meter behind a port logs the
// power-delivery negotiation in its PDChannelLogger when the port comes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EntityClasses.h"
#include "Module.h"
#include "PDChannelLogger.h"
#include "sim/sim.h"
#include "tests/support/linked_sim.h"
#include "tests/support/timing.h"

using Vantrel::Orvex::Module;
using Vantrel::Orvex::PortClass;
using Vantrel::Orvex::USBClass;
using Vantrel::Orvex::Utilities::OX_PD_Packet;
using Vantrel::Orvex::Utilities::PDChannelLogger;

namespace orvex::test {
namespace {

constexpr uint8_t kHub = 2;
constexpr uint8_t kMeter = 4;
constexpr int32_t kVbus = 5012000;       // the hub8 supply, uV
constexpr int32_t kDefaultLoad = 152000; // the hub8 ports' default load, uA
constexpr uint32_t kOverCurrent = 0x1;   // error bit of a trip
constexpr int kWaitMs = 5000;            // module ticks every 5 ms; generous for a loaded machine

class Rig : public ::testing::Test {
  protected:
    void start(int meterBehind = -1) {
        orvexsim::Config config;
        config.modules.push_back({"hub8", kHub, 0});
        config.modules.push_back({"pd-meter", kMeter, 0, meterBehind});
        LinkedSimOptions options;
        options.moduleAddress = kHub;
        ASSERT_NO_FATAL_FAILURE(rig.start(config, options));
        ASSERT_EQ(meter.connectThroughLinkModule(&hub()), aErrNone);
    }
    void TearDown() override {
        meter.disconnect(); // the meter's link is the hub's: it goes first
        rig.stop();
    }
    Module& hub() { return *rig.module; }

    // Waits until the port reads these values through the library.
    static bool reads(PortClass& port, int32_t volts, int32_t amps) {
        return waitUntil(
            [&] {
                int32_t v = -1, a = -1;
                return port.getVbusVoltage(&v) == aErrNone && port.getVbusCurrent(&a) == aErrNone && v == volts &&
                       a == amps;
            },
            kWaitMs);
    }

    LinkedSimulator rig;
    orvexsim::Simulator& sim = rig.sim;
    Module meter{kMeter, false, 0};
};

// Fault: a port switched off kept reading 5.012 V and 0.152 A, as if its
// device were still powered.
struct SwitchCase {
    const char* name;
    aErr (PortClass::*set)(uint8_t);
};
const SwitchCase kSwitches[] = {
    {"enabled", &PortClass::setEnabled},
    {"powerEnabled", &PortClass::setPowerEnabled},
};

TEST_F(Rig, SwitchedOffPortReadsZeroVoltsAndAmpsAndComesBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    for (const SwitchCase& c : kSwitches) {
        SCOPED_TRACE(c.name);
        PortClass port;
        port.init(&hub(), 3);
        ASSERT_TRUE(reads(port, kVbus, kDefaultLoad));
        ASSERT_EQ((port.*c.set)(0), aErrNone);
        EXPECT_TRUE(reads(port, 0, 0));
        // The other ports keep their power, and the USB entity's view of port 3 agrees.
        PortClass other;
        other.init(&hub(), 2);
        EXPECT_TRUE(reads(other, kVbus, kDefaultLoad));
        USBClass usb;
        usb.init(&hub(), 0);
        int32_t usbVolts = -1;
        EXPECT_EQ(usb.getPortVoltage(3, &usbVolts), aErrNone);
        EXPECT_EQ(usbVolts, 0);
        ASSERT_EQ((port.*c.set)(1), aErrNone);
        EXPECT_TRUE(reads(port, kVbus, kDefaultLoad));
    }
}

// Fault: a port drawing more than its current limit went on supplying it.
// Lowering the limit below the default load (through the library alone) or
// attaching a heavier load must both trip the port.
TEST_F(Rig, CurrentAboveTheLimitTripsThePort) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct TripCase {
        const char* name;
        uint8_t port;
        bool lowerLimit; // else a 2.5 A load against the 2 A limit
    } cases[] = {{"limit lowered", 1, true}, {"heavy load", 5, false}};
    for (const TripCase& c : cases) {
        SCOPED_TRACE(c.name);
        PortClass port;
        port.init(&hub(), c.port);
        ASSERT_TRUE(reads(port, kVbus, kDefaultLoad));
        if (c.lowerLimit) {
            ASSERT_EQ(port.setCurrentLimit(100000), aErrNone);
        } else {
            std::string error;
            ASSERT_TRUE(sim.module(kHub)->setLoad(c.port, "current 2.5A", &error)) << error;
        }
        EXPECT_TRUE(waitUntil(
            [&] {
                uint32_t errors = 0;
                return port.getErrors(&errors) == aErrNone && (errors & kOverCurrent) != 0;
            },
            kWaitMs));
        uint8_t enabled = 1;
        EXPECT_EQ(port.getEnabled(&enabled), aErrNone);
        EXPECT_EQ(enabled, 0);
        EXPECT_TRUE(reads(port, 0, 0));
        // With the cause gone, enabling the port again brings its power back.
        if (c.lowerLimit) {
            ASSERT_EQ(port.setCurrentLimit(2000000), aErrNone);
        } else {
            std::string error;
            ASSERT_TRUE(sim.module(kHub)->setLoad(c.port, "current 0.5A", &error)) << error;
        }
        ASSERT_EQ(port.setEnabled(1), aErrNone);
        EXPECT_TRUE(reads(port, kVbus, c.lowerLimit ? kDefaultLoad : 500000));
    }
}

// The negotiation a meter behind port 1 logs when the port's power comes on:
// (message type, number of data objects) of each logged message.
struct Message {
    uint8_t type;
    uint8_t objects;
};
const Message kNegotiation[] = {{1, 3}, {2, 1}, {3, 0}, {6, 0}}; // capabilities, request, accept, PS_RDY

Message sHeader(const OX_PD_Packet& p) {
    if (p.payload.size() < 2) return {0xFF, 0xFF};
    const uint16_t h = uint16_t(p.payload[0] | (p.payload[1] << 8));
    return {uint8_t(h & 0x1F), uint8_t((h >> 12) & 7)};
}

TEST_F(Rig, PortEnableLogsTheNegotiationOnTheMeterBehindIt) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    PortClass hubPort;
    hubPort.init(&hub(), 1);
    PortClass meterPort;
    meterPort.init(&meter, 0);
    // Behind the powered port the meter reads the negotiated 5 V and the port's current.
    ASSERT_TRUE(reads(meterPort, 5000000, kDefaultLoad));
    PDChannelLogger logger(&meter, 0, 256);
    ASSERT_EQ(logger.setEnabled(true), aErrNone);
    ASSERT_EQ(hubPort.setEnabled(0), aErrNone);
    EXPECT_TRUE(reads(meterPort, 0, 0));
    ASSERT_EQ(hubPort.setEnabled(1), aErrNone);

    std::vector<OX_PD_Packet> records;
    size_t found = SIZE_MAX;
    EXPECT_TRUE(waitUntil(
        [&] {
            OX_PD_Packet r;
            while (logger.getPacket(r) == aErrNone)
                if (!r.payload.empty()) records.push_back(r);
            for (size_t i = 0; i + 4 <= records.size() && found == SIZE_MAX; ++i) {
                bool all = true;
                for (size_t k = 0; k < 4; ++k) {
                    const Message m = sHeader(records[i + k]);
                    all = all && m.type == kNegotiation[k].type && m.objects == kNegotiation[k].objects;
                }
                if (all) found = i;
            }
            return found != SIZE_MAX;
        },
        kWaitMs));
    ASSERT_NE(found, SIZE_MAX);
    // The request names the meter's request data object; the source sends capabilities, accept and PS_RDY.
    const OX_PD_Packet& request = records[found + 1];
    ASSERT_EQ(request.payload.size(), 6u);
    EXPECT_EQ(request.payload[2] | (request.payload[3] << 8) | (request.payload[4] << 16) |
                  (uint32_t(request.payload[5]) << 24),
              0x13c4b12cu);
    EXPECT_EQ(records[found].attribute2, 0u);
    EXPECT_EQ(request.attribute2, 1u);
    EXPECT_EQ(records[found + 3].attribute2, 0u);
    ASSERT_EQ(logger.setEnabled(false), aErrNone);
    EXPECT_TRUE(reads(meterPort, 5000000, kDefaultLoad));
}

} // namespace
} // namespace orvex::test
