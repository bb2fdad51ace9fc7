// The simulator as a rig, inside the simulator and through orvex-sim: the
// models' catalogue names against the independent vocabulary, loads, the
// rise of VBUS, the input current and temperature on the module's own clock,
// control commands by name, and a scenario played at a higher speed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sim/load.h"
#include "sim/model.h"
#include "sim/module.h"
#include "tests/catalogue/vocabulary.h"
#include "tests/support/process.h"
#include "tests/support/sim_host.h"

using orvex::test::Process;
using orvexsim::Load;
using orvexsim::Module;
using orvexsim::Packet;

namespace {

// The name the catalogue gives a method: without get/set, its leading word
// or acronym lowered ("getVbusVoltage" vbusVoltage, "getCCEnabled" ccEnabled).
std::string sOptionName(std::string m) {
    if ((m.rfind("get", 0) == 0 || m.rfind("set", 0) == 0) && m.size() > 3 && std::isupper(uint8_t(m[3])))
        m = m.substr(3);
    size_t caps = 0;
    while (caps < m.size() && std::isupper(uint8_t(m[caps]))) ++caps;
    size_t lower = caps;
    if (caps > 1 && caps < m.size() && std::islower(uint8_t(m[caps])) &&
        !(m[caps] == 'v' && caps + 1 < m.size() && std::isdigit(uint8_t(m[caps + 1]))))
        lower = caps - 1;
    for (size_t i = 0; i < lower; ++i) m[i] = char(std::tolower(uint8_t(m[i])));
    return m;
}

// A wrong name in a model would send a user's "set port[3].enabled 0" to
// another option; the names are checked against the vocabulary, which is
// kept apart from both the library's tables and the models.
TEST(SimRigNames, EveryNamedOptionMatchesTheVocabulary) {
    const vocab::Vocabulary& v = vocab::get();
    ASSERT_TRUE(v.error.empty()) << v.error;
    std::map<std::pair<int, int>, std::vector<std::string>> names;
    for (const auto& m : v.methods) names[{m.command, m.option}].push_back(sOptionName(m.method));
    size_t checked = 0;
    for (const std::string& model : orvexsim::builtinModels()) {
        SCOPED_TRACE(model);
        std::string error;
        auto m = orvexsim::loadModel(model, &error);
        ASSERT_TRUE(m) << error;
        for (const auto& o : m->options) {
            if (o.name.empty()) continue;
            const auto it = names.find({o.cmd, o.code});
            ASSERT_NE(it, names.end()) << o.name << " names " << int(o.cmd) << "/" << int(o.code);
            bool match = false;
            for (const auto& n : it->second) match = match || n == o.name;
            EXPECT_TRUE(match) << int(o.cmd) << "/" << int(o.code) << " is " << it->second.front() << ", not "
                               << o.name;
            ++checked;
        }
    }
    EXPECT_GT(checked, 100u);
}

TEST(SimRigNames, PathsResolveAgainstTheModel) {
    std::string error;
    Module hub(orvexsim::loadModel("hub8", &error), 2, 0);
    struct Case {
        const char* path;
        bool ok;
        int cmd, option, index, sub;
    } cases[] = {
        {"port[3].enabled", true, 37, 5, 3, 0},
        {"port[7].vbusVoltage", true, 37, 1, 7, 0},
        {"system.serialNumber", true, 3, 9, 0, 0},
        {"usb.portVoltage[2]", true, 18, 8, 0, 2},
        {"usb[0].portCurrentLimit[7]", true, 18, 17, 0, 7},
        {"port[8].enabled", false, 0, 0, 0, 0},
        {"port.nothing", false, 0, 0, 0, 0},
        {"nothing[0].enabled", false, 0, 0, 0, 0},
        {"usb.portVoltage[8]", false, 0, 0, 0, 0},
        {"port[3]enabled", false, 0, 0, 0, 0},
        {"port[x].enabled", false, 0, 0, 0, 0},
        {"port[3].enabled[0]", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        orvexsim::ValuePath p;
        error.clear();
        ASSERT_EQ(hub.resolve(c.path, &p, &error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(p.cmd, c.cmd);
        EXPECT_EQ(p.option, c.option);
        EXPECT_EQ(p.index, c.index);
        EXPECT_EQ(p.subindex, c.sub);
    }
}

// ---- loads ---------------------------------------------------------------------------------

TEST(SimRigLoad, PartsAddUpOverTime) {
    char path[] = "/tmp/orvex-load-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string csv = "seconds,amps\n0,0.1\n1.5,0.8\n3,0.2\n";
    ASSERT_EQ(::write(fd, csv.data(), csv.size()), ssize_t(csv.size()));
    ::close(fd);
    struct Case {
        std::string words;
        uint64_t tMs;
        double volts;
        double amps;
    } cases[] = {
        {"current 0.5A", 0, 5, 0.5},
        {"current 500mA current 250mA", 10, 5, 0.75},
        {"resistance 10ohm", 0, 5, 0.5},
        {"resistance 2kohm", 0, 4, 0.002},
        {"ramp 0.1A 1.5A 2s", 0, 5, 0.1},
        {"ramp 0.1A 1.5A 2s", 1000, 5, 0.8},
        {"ramp 0.1A 1.5A 2s", 5000, 5, 1.5},
        {"square 0.1A 2.5A 200ms", 50, 5, 2.5},
        {"square 0.1A 2.5A 200ms", 150, 5, 0.1},
        {"square 0.1A 2.5A 200ms 25%", 60, 5, 0.1},
        {"csv " + std::string(path), 0, 5, 0.1},
        {"csv " + std::string(path), 2000, 5, 0.8},
        {"csv " + std::string(path), 9000, 5, 0.2},
        {"none", 0, 5, 0},
        {"current -1A", 0, 5, 0}, // never below nothing
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.words + " at " + std::to_string(c.tMs));
        Load l;
        std::string error;
        ASSERT_TRUE(Load::parse(c.words, &l, &error)) << error;
        EXPECT_NEAR(l.amps(c.tMs, c.volts), c.amps, 1e-9);
    }
    std::remove(path);
    // Noise stays within its size around the rest and is not constant.
    Load n;
    std::string error;
    ASSERT_TRUE(Load::parse("current 0.5A noise 0.02A", &n, &error)) << error;
    double lo = 1, hi = 0;
    for (int i = 0; i < 1000; ++i) {
        const double a = n.amps(uint64_t(i), 5);
        lo = std::min(lo, a);
        hi = std::max(hi, a);
    }
    EXPECT_GE(lo, 0.48);
    EXPECT_LE(hi, 0.52);
    EXPECT_GT(hi - lo, 0.02);
    for (const char* bad : {"current", "current 1V", "ramp 1A 2A", "square 0A 1A 0s", "resistance 0ohm", "csv",
                            "csv /nonexistent/file.csv", "spike 1A", "square 0A 1A 1s 150%"}) {
        SCOPED_TRACE(bad);
        Load l;
        error.clear();
        EXPECT_FALSE(Load::parse(bad, &l, &error));
        EXPECT_FALSE(error.empty());
    }
}

// ---- the rig on the module's own clock -------------------------------------------------------

uint32_t sGet(Module& m, uint8_t cmd, uint8_t opt, uint8_t index) {
    uint32_t v = 0;
    std::string error;
    EXPECT_TRUE(m.getValue(cmd, opt, index, &v, &error)) << error;
    return v;
}

TEST(SimRigModule, VbusRisesInputCurrentAddsUpAndTemperatureFollowsSlowly) {
    std::string error;
    Module hub(orvexsim::loadModel("hub8", &error), 2, 0);
    std::vector<Packet> out;
    uint64_t t = 1000;
    hub.tick(t, out);
    // At the model's own load everything reads as the model says, and stays so.
    EXPECT_EQ(sGet(hub, 37, 1, 0), 5012000u);
    EXPECT_EQ(sGet(hub, 37, 2, 0), 152000u);
    EXPECT_EQ(sGet(hub, 3, 21, 0), 310000u + 8 * 152000u);
    for (int i = 0; i < 100; ++i) hub.tick(t += 100, out);
    EXPECT_EQ(sGet(hub, 33, 1, 0), 34500000u);
    EXPECT_EQ(sGet(hub, 3, 27, 0), 34500000u);

    // Off, then on again: 0 V at once, half the supply half-way through the 20 ms rise, then all of it.
    ASSERT_TRUE(hub.setValue(37, 5, 2, 0, &error)) << error;
    hub.tick(t += 5, out);
    EXPECT_EQ(sGet(hub, 37, 1, 2), 0u);
    EXPECT_EQ(sGet(hub, 37, 2, 2), 0u);
    EXPECT_EQ(sGet(hub, 3, 21, 0), 310000u + 7 * 152000u);
    ASSERT_TRUE(hub.setValue(37, 5, 2, 1, &error)) << error;
    hub.tick(t += 5, out); // the power comes on here
    hub.tick(t += 10, out);
    EXPECT_NEAR(double(sGet(hub, 37, 1, 2)), 5012000 / 2.0, 1);
    hub.tick(t += 10, out);
    EXPECT_EQ(sGet(hub, 37, 1, 2), 5012000u);

    // Two amperes more on port 0: the temperature climbs towards its new level, a little at a time.
    ASSERT_TRUE(hub.setLoad(0, "current 1.952A", &error)) << error;
    uint32_t last = sGet(hub, 33, 1, 0);
    for (int i = 0; i < 10; ++i) {
        hub.tick(t += 1000, out);
        const uint32_t now = sGet(hub, 33, 1, 0);
        EXPECT_GT(now, last);
        last = now;
    }
    const double settled = 34.5e6 + 1.5e6 * 5.012 * 1.8; // 1.5 degrees per watt above the model's start
    EXPECT_LT(double(last), settled);
    for (int i = 0; i < 600; ++i) hub.tick(t += 1000, out);
    EXPECT_NEAR(double(sGet(hub, 33, 1, 0)), settled, 1000);
    EXPECT_EQ(sGet(hub, 3, 21, 0), 310000u + 7 * 152000u + 1952000u);
}

// ---- orvex-sim ---------------------------------------------------------------------------------

std::string sAsk(Process& p, const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_TRUE(p.in.write(orvex::test::Bytes(l.begin(), l.end())));
    return p.line(5000);
}

TEST(SimRigProgram, ControlCommandsByNameAndTheNumericFormsBesideThem) {
    const std::string prog = orvex::test::simProgramPath();
    if (::access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "orvex-sim not built next to the tests";
    Process p;
    ASSERT_TRUE(p.spawn({prog, "--model", "hub8", "--model", "pd-meter@4/port1"}));
    ASSERT_FALSE(p.line(5000).empty());
    struct Case {
        const char* command;
        const char* answer; // the answer's start
    } cases[] = {
        {"get port[3].enabled", "ok 1"},
        {"set port[3].enabled 0", "ok"},
        {"get 2 37 5 3", "ok 0"},
        {"set 2 37 5 3 1", "ok"},
        {"get port[3].enabled", "ok 1"},
        {"get 2 port[3].enabled", "ok 1"},
        {"set port[3].currentLimit 1.5A", "ok"},
        {"get port[3].currentLimit", "ok 1500000"},
        {"get 4 port[0].vbusVoltage", "ok "},
        {"get system.temperature", "ok 34500000"},
        {"get port[8].enabled", "error: "},
        {"get port[3].nothing", "error: "},
        {"set port[3].enabled lots", "error: "},
        {"load port[3] current 0.5A noise 0.02A", "ok"},
        {"load port[3]", "ok current 0.5A noise 0.02A"},
        {"load 3 current 0.25A", "ok"},
        {"load port[3]", "ok current 0.25A"},
        {"load 2 port[3] none", "ok"},
        {"load port[3]", "ok none"},
        {"load port[9] current 1A", "error: "},
        {"load port[3] spike 1A", "error: "},
        {"port port[1]", "ok {\"port\":1,\"on\":true"},
        {"attach 4 port[2]", "ok"},
        {"attach 2 port[2]", "error: "},
        {"detach 4", "ok"},
        {"reboot", "ok"},
        {"speed", "ok 1"},
        {"speed 5000", "error: "},
        {"scenario /nonexistent/scenario", "error: "},
        {"scenario", "ok {\"file\":\"\",\"steps\":0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string a = sAsk(p, c.command);
        EXPECT_EQ(a.rfind(c.answer, 0), 0u) << a;
    }
    EXPECT_EQ(sAsk(p, "quit"), "ok");
    EXPECT_EQ(p.wait(), 0);
}

// A scenario of ten minutes of module time, played 200 times as fast: its
// steps run in order, each a control command, and its end quits the program.
TEST(SimRigProgram, ScenarioPlaysItsStepsAtTheSpeedAsked) {
    const std::string prog = orvex::test::simProgramPath();
    if (::access(prog.c_str(), X_OK) != 0) GTEST_SKIP() << "orvex-sim not built next to the tests";
    char path[] = "/tmp/orvex-scenario-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text =
        "# a soak\n"
        "at 1s set port[1].enabled 0\n"
        "at 2s load port[2] current 3A   # trips the 2 A limit\n"
        "at 300s set port[1].enabled 1\n"
        "at 599s load port[2] none\n"
        "600s no-such-command\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    Process p;
    ASSERT_TRUE(p.spawn({prog, "--scenario", path, "--speed", "200"}));
    ASSERT_FALSE(p.line(5000).empty());
    // 600 s at 200 times: 3 s; the bound is ten times that.
    bool done = false;
    for (int i = 0; i < 300 && !done; ++i) {
        done = sAsk(p, "scenario").find("\"done\":5") != std::string::npos;
        if (!done) ::usleep(100000);
    }
    ASSERT_TRUE(done);
    const std::string status = sAsk(p, "scenario");
    EXPECT_NE(status.find("\"failures\":1"), std::string::npos) << status;
    EXPECT_NE(status.find("\"running\":false"), std::string::npos) << status;
    EXPECT_EQ(sAsk(p, "get port[1].enabled"), "ok 1");
    EXPECT_EQ(sAsk(p, "get port[2].errors"), "ok 1");
    EXPECT_EQ(sAsk(p, "get port[2].enabled"), "ok 0");
    EXPECT_EQ(sAsk(p, "load port[2]"), "ok none");
    EXPECT_EQ(sAsk(p, "quit"), "ok");
    EXPECT_EQ(p.wait(), 0);
    std::remove(path);
    // A scenario that cannot be read stops the program before it starts.
    Process bad;
    ASSERT_TRUE(bad.spawn({prog, "--scenario", "/nonexistent/scenario"}));
    EXPECT_EQ(bad.wait(), 2);
}

} // namespace
