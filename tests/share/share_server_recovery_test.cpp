// A served module whose connection drops (the module closes it, resets it, or
// is unplugged for a while) is connected again by its link, and the server's
// clients, left as they are, are answered again after. Meanwhile a client's
// request is told at once that the module is not there (an error reply with
// aErrNotReady, which a get or set returns), instead of waiting out its time.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <thread>

#include "Orvex.h"
#include "tests/share/share_test_support.h"
#include "tests/support/linked_sim.h"

using namespace sharetest;
using Vantrel::Orvex::EntityClass;
using Vantrel::Orvex::Module;

namespace {

constexpr uint32_t kHubSerial = 0x2C1A0017;
constexpr uint8_t kSystem = 3; // the system entity; its option 8 is the model, 17 for the hub
constexpr uint8_t kModelOption = 8;
constexpr uint8_t kHubModel = 17;
// How long the module is given to be answered again once it is back: many times the slowest pace of the
// link's reconnect attempts (about 1 s).
constexpr int kBackWithin = 15000;

class SystemEntity : public EntityClass {
  public:
    void attach(Module* module) { init(module, kSystem, 0); }
};

enum class Drop { kClose, kReset, kUnplug };

struct Case {
    const char* what;
    Drop drop;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class ServedModuleDrops : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        orvex::test::LinkedSimOptions options;
        options.moduleAddress = kModule;
        options.serialNumber = kHubSerial;
        options.sharing = true;
        ASSERT_NO_FATAL_FAILURE(rig.start({}, options));
        aEtherConfig config;
        ASSERT_EQ(hub().getConfig(&config), aErrNone);
        system.attach(&hub());
        ASSERT_TRUE(config.sharingEnabled);
        port = config.serverPort;
    }
    Module& hub() { return *rig.module; }

    // One get of the model: its result, and the value when it answered.
    aErr getModel(uint8_t* model) {
        *model = 0;
        return system.getUEI8(kModelOption, model);
    }

    // The hub, opened by a Module with sharing on; stopped as the fixture ends, after the entity on it (declared
    // below, so gone first).
    orvex::test::LinkedSimulator rig;
    orvexsim::Simulator& sim = rig.sim;
    SystemEntity system; // attached to the hub by SetUp
    uint16_t port = 0;
};

// Fault: while the served module was away every request through the server waited out its whole time
// (aErrTimeout, 1 s each); now it is told aErrNotReady at once. Either way the clients, never recreated, are
// answered again once the module is back, and no get ever answers a wrong value.
TEST_P(ServedModuleDrops, ClientsSeeNotReadyMeanwhileAndAnswersAfter) {
    const Case& c = GetParam();
    uint8_t model = 0;
    ASSERT_EQ(getModel(&model), aErrNone);
    ASSERT_EQ(model, kHubModel);
    RawDealer other(port);
    ASSERT_TRUE(other.connected());
    const uint64_t accepted = sim.counters().connectionsAccepted;

    std::set<aErr> seen;
    bool wrong = false;
    auto ask = [&]() {
        const aErr r = getModel(&model);
        seen.insert(r);
        if (r == aErrNone && model != kHubModel) wrong = true;
        return r;
    };
    switch (c.drop) {
        case Drop::kClose: sim.closeConnection(); break;
        case Drop::kReset: sim.resetConnection(); break;
        case Drop::kUnplug: {
            sim.unplug();
            // Told at once, for as long as the module stays away.
            EXPECT_TRUE(waitUntil([&] { return ask() == aErrNotReady; }, 10000));
            EXPECT_EQ(ask(), aErrNotReady);
            // A client of another binding gets the same answer as an error reply of the module's own layout.
            ASSERT_TRUE(other.send({kModule, 3, kSystem, 0x40 | kModelOption, 0x20}));
            EXPECT_EQ(other.receivePrefix({kModule, 4, kSystem, kModelOption}, 3000),
                      (Bytes{kModule, 4, kSystem, kModelOption, 0x80, aErrNotReady}));
            std::string error;
            ASSERT_TRUE(sim.plug(&error)) << error;
            break;
        }
    }
    EXPECT_TRUE(waitUntil([&] { return ask() == aErrNone; }, kBackWithin)) << "never answered again";
    EXPECT_EQ(ask(), aErrNone);
    EXPECT_FALSE(wrong) << "a get answered a wrong value";
    for (aErr r : seen) {
        EXPECT_TRUE(r == aErrNone || r == aErrNotReady || r == aErrTimeout) << "result " << r;
    }
    EXPECT_GT(sim.counters().connectionsAccepted, accepted);
    // The other client too, never recreated.
    ASSERT_TRUE(other.send({kModule, 3, kSystem, 0x40 | kModelOption, 0x20}));
    EXPECT_EQ(other.receivePrefix({kModule, 4, kSystem, kModelOption, 0}, 3000),
              (Bytes{kModule, 4, kSystem, kModelOption, 0, kHubModel}));
}

INSTANTIATE_TEST_SUITE_P(Drops, ServedModuleDrops,
                         ::testing::Values(Case{"ModuleClosesIt", Drop::kClose}, Case{"Reset", Drop::kReset},
                                           Case{"UnpluggedForAWhile", Drop::kUnplug}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.what); });

} // namespace
