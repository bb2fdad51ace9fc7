// The GoogleTest fixture of every test that plays a raw host against the
// simulated module: startWith() starts the simulator and opens the host ends
// of the transports the configuration asks for; the simulator stops after
// each test.
#ifndef ORVEX_TESTS_SUPPORT_SIM_FIXTURE_H
#define ORVEX_TESTS_SUPPORT_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "tests/support/sim_host.h"

namespace orvex::test {

class SimFixture : public ::testing::Test {
  protected:
    // Generous: nothing a fixture waits for should take near that long.
    static constexpr int kStartWaitMs = 2000;

    // Starts the simulator with config. With TCP, connects `host` and waits
    // until the simulator has taken the connection; with the pty, opens `line`
    // raw and waits until the simulator has noticed it. Fails the test when
    // any of this does not happen.
    void startWith(const orvexsim::Config& config) {
        std::string error;
        ASSERT_TRUE(sim.start(config, &error)) << error;
        if (config.tcp) {
            ASSERT_NE(sim.tcpPort(), 0);
            host = connectLoopback(sim.tcpPort());
            ASSERT_TRUE(host.valid());
            ASSERT_TRUE(sim.waitFor([&] { return sim.tcpConnected(); }, kStartWaitMs));
        }
        if (config.pty) {
            ASSERT_FALSE(sim.ptyPath().empty());
            line = openLine(sim.ptyPath());
            ASSERT_TRUE(line.valid()) << sim.ptyPath();
            ASSERT_TRUE(sim.waitFor([&] { return sim.ptyOpen(); }, kStartWaitMs));
        }
    }
    void TearDown() override { sim.stop(); }

    orvexsim::Simulator sim;
    HostEnd host; // the TCP host end, when the configuration has TCP
    HostEnd line; // the pty host end, when the configuration has the pty
};

} // namespace orvex::test

#endif
