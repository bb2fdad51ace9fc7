// What the catalogue tests share: a simulated module made from a model text,
// a Module connected to it over TCP (sharing off, so the requests the
// simulator records are exactly the library's), and the requests and replies
// of one command as the simulator saw them.
#ifndef ORVEX_TESTS_CATALOGUE_CATALOGUE_FIXTURE_H
#define ORVEX_TESTS_CATALOGUE_CATALOGUE_FIXTURE_H

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Module.h"
#include "sim/sim.h"
#include "tests/support/bytes.h"

namespace cattest {

using orvex::test::Bytes;

constexpr uint8_t kAddress = 2; // the simulated module's address

class ModuleUnderTest {
  public:
    ~ModuleUnderTest() {
        module.reset();
        sim.stop();
    }

    // Starts the simulator with one module made from modelText and connects the Module to it. False with a
    // reason in *error.
    bool start(const std::string& modelText, std::string* error) {
        static std::atomic<int> counter{0};
        const std::string path =
            "/tmp/orvex-catalogue-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".model";
        {
            std::ofstream out(path);
            out << modelText;
            if (!out) {
                *error = "cannot write " + path;
                return false;
            }
        }
        orvexsim::Config config;
        config.modules.push_back({path, kAddress, 0});
        const bool started = sim.start(config, error);
        std::remove(path.c_str());
        if (!started) return false;

        module = std::make_unique<Vantrel::Orvex::Module>(kAddress, false, uint8_t(0));
        aEtherConfig ether;
        if (module->getConfig(&ether) != aErrNone) {
            *error = "no configuration";
            return false;
        }
        ether.sharingEnabled = false;
        if (module->setConfig(ether) != aErrNone) {
            *error = "configuration refused";
            return false;
        }
        linkSpec spec{};
        spec.type = kLinkTypeTCPIP;
        const uint8_t loopback[4] = {127, 0, 0, 1};
        std::memcpy(&spec.t.ip.ipAddress, loopback, 4);
        spec.t.ip.ipPort = sim.tcpPort();
        const aErr err = module->connectFromSpec(spec);
        if (err != aErrNone) {
            *error = std::string("connect: ") + aError_GetErrorText(err);
            return false;
        }
        return true;
    }

    // The simulated module itself, to set and read its values.
    std::shared_ptr<orvexsim::Module> peer() const { return sim.module(kAddress); }

    // The data of every packet of command cmd that went to (kIn) or came from (kOut) the module since the
    // last clear(), oldest first.
    std::vector<Bytes> packets(uint8_t cmd, orvexsim::Direction direction) const {
        std::vector<Bytes> out;
        for (const orvexsim::Record& r : sim.records())
            if (r.direction == direction && r.packet.address == kAddress && !r.packet.data.empty() &&
                r.packet.data[0] == cmd)
                out.push_back(r.packet.data);
        return out;
    }
    std::vector<Bytes> requests(uint8_t cmd) const { return packets(cmd, orvexsim::Direction::kIn); }
    std::vector<Bytes> replies(uint8_t cmd) const { return packets(cmd, orvexsim::Direction::kOut); }

    orvexsim::Simulator sim;
    std::unique_ptr<Vantrel::Orvex::Module> module;
};

} // namespace cattest

#endif
