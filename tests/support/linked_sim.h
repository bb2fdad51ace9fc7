// The simulated module with the library's own link to it: a running
// orvexsim::Simulator and a Module connected to it over the transport a test
// names, for tests that talk to the simulator through the library rather than
// raw (sim_fixture.h gives raw host ends). Teardown goes in order: the
// Module (and with it its Link and the link's threads) first, then the
// simulator, so no reader is left talking to a peer that has gone.
#ifndef ORVEX_TESTS_SUPPORT_LINKED_SIM_H
#define ORVEX_TESTS_SUPPORT_LINKED_SIM_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "Link.h"
#include "Module.h"
#include "aLinkSpec.h"
#include "sim/sim.h"
#include "tests/support/sockets.h"

namespace orvex::test {

// The transports a library link to the simulator can go over. USB is not
// among them: its emulation needs umockdev preloaded into the test program
// (tests/usb/ sets that up for its own programs).
enum class SimTransport : uint8_t {
    kTcp,    // the simulator's TCP listener on 127.0.0.1
    kSerial, // the simulator's pseudo-terminal, packetised framing
};

struct LinkedSimOptions {
    SimTransport transport = SimTransport::kTcp;
    uint8_t moduleAddress = 2;  // the Module's address, also named in the specifier
    uint32_t serialNumber = 0;  // the specifier's serial number; 0: any module
    bool sharing = false;       // the Module's Link serves its link through its own sharing server
    uint32_t baudRate = 115200; // serial only
};

class LinkedSimulator {
  public:
    LinkedSimulator() = default;
    ~LinkedSimulator() { stop(); }
    LinkedSimulator(const LinkedSimulator&) = delete;
    LinkedSimulator& operator=(const LinkedSimulator&) = delete;

    // Starts the simulator with config (its TCP listener or its pty switched
    // on as the transport needs) and connects a new Module to it. Fails the
    // test fatally when either step fails: call it in ASSERT_NO_FATAL_FAILURE,
    // or check HasFatalFailure() after it.
    void start(orvexsim::Config config, const LinkedSimOptions& options = {});
    // Destroys the Module there is, if any, and connects a new one to the
    // running simulator the same way. Fails the test fatally when it cannot.
    void connect();
    // Destroys the Module (its Link goes with it), then stops the simulator.
    // Safe to call more than once.
    void stop();

    // The specifier connect() hands the Module.
    linkSpec spec() const;
    // The Module's Link; null while there is no Module.
    Vantrel::Orvex::Link* link() const { return module ? module->getLink() : nullptr; }

    // Any thread may call the simulator's members at any time.
    orvexsim::Simulator sim;
    // The test thread only, as start(), connect() and stop() replace it. The
    // test may destroy it early (module.reset()) to take its link down while
    // the simulator runs.
    std::unique_ptr<Vantrel::Orvex::Module> module;

  private:
    LinkedSimOptions options_; // set by start(), read by connect() and spec()
};

// A name for test parameters and traces: "Tcp" or "Serial".
inline const char* transportName(SimTransport transport) {
    switch (transport) {
        case SimTransport::kTcp: return "Tcp";
        case SimTransport::kSerial: return "Serial";
    }
    return "Unknown";
}

// How GoogleTest prints a transport parameter.
inline void PrintTo(SimTransport transport, std::ostream* os) {
    *os << transportName(transport);
}

inline void LinkedSimulator::start(orvexsim::Config config, const LinkedSimOptions& options) {
    options_ = options;
    // The transport the link goes over must be there; the other one may be too, if the test asked for it.
    if (options.transport == SimTransport::kTcp) config.tcp = true;
    if (options.transport == SimTransport::kSerial) config.pty = true;
    std::string error;
    ASSERT_TRUE(sim.start(config, &error)) << error;
    connect();
}

inline linkSpec LinkedSimulator::spec() const {
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec); // the bytes no field names stay zero, as in records the library makes
    spec.serialNumber = options_.serialNumber;
    spec.moduleAddress = options_.moduleAddress;
    switch (options_.transport) {
        case SimTransport::kTcp:
            spec.type = kLinkTypeTCPIP;
            spec.t.ip.ipAddress = loopbackAddress();
            spec.t.ip.ipPort = sim.tcpPort();
            break;
        case SimTransport::kSerial: {
            spec.type = kLinkTypeSerial;
            spec.t.serial.baudRate = options_.baudRate;
            const std::string path = sim.ptyPath();
            std::memcpy(spec.t.serial.portName, path.c_str(), std::min(path.size(), sizeof spec.t.serial.portName - 1));
            break;
        }
    }
    return spec;
}

inline void LinkedSimulator::connect() {
    module.reset();
    if (options_.transport == SimTransport::kSerial) {
        ASSERT_FALSE(sim.ptyPath().empty());
        ASSERT_LT(sim.ptyPath().size(), sizeof(linkSpec{}.t.serial.portName));
    } else {
        ASSERT_NE(sim.tcpPort(), 0);
    }
    module = std::make_unique<Vantrel::Orvex::Module>(options_.moduleAddress, false, 0);
    aEtherConfig ether;
    ether.sharingEnabled = options_.sharing;
    ASSERT_EQ(module->setConfig(ether), aErrNone);
    ASSERT_EQ(module->connectFromSpec(spec()), aErrNone) << transportName(options_.transport);
    ASSERT_NE(module->getLink(), nullptr);
}

inline void LinkedSimulator::stop() {
    module.reset();
    sim.stop();
}

} // namespace orvex::test

#endif
