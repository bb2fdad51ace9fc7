// The long soak of a link under everything at once: twelve callers writing
// and reading back values of their own, callers that give up on their
// requests after a millisecond, a value streamed every 5 ms, heartbeats every
// 50 ms, and the module's connection reset every 5 s. Every read-back that
// succeeds must carry the value its caller wrote last: a value of another
// caller is a misdelivered reply, an older value of the same caller a stale
// or duplicated one.
//
// Outside the default suite (it runs for minutes):
//   build/soak_test --gtest_also_run_disabled_tests            # 180 s per mode
//   ORVEX_SOAK_SECONDS=30 build/soak_test --gtest_also_run_disabled_tests
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Orvex.h"
#include "cpp/cpp_internal.h"
#include "sim/sim.h"
#include "tests/support/linked_sim.h"

namespace orvex::test {
namespace {

using Vantrel::Orvex::EntityClass;
using Vantrel::Orvex::Module;

constexpr uint8_t kAddress = 2;
constexpr uint8_t kCmd = 40;
constexpr uint8_t kValueOption = 1;  // u32 rw, one per caller (index = caller)
constexpr uint8_t kStreamOption = 2; // streamed every 5 ms
constexpr int kCallers = 12;
constexpr int kGiveUpCallers = 3; // indices 12 to 14

const char* kModel = R"(model soakbox 99
serial 0x0B0C0050
firmware 1.0.0
build 1
streamrate 5
entity 3 1
option 3 1 u8 r 0
option 3 9 u32 r 0
entity 40 16
option 40 1 u32 rw 0
option 40 2 u32 rw 7
)";

class Entity : public EntityClass {
  public:
    Entity(Module* module, uint8_t index) { init(module, kCmd, index); }
};

struct Totals {
    std::atomic<uint64_t> right{0};
    std::atomic<uint64_t> misdelivered{0}; // a value another caller wrote
    std::atomic<uint64_t> stale{0};        // an older value of the same caller
    std::atomic<uint64_t> failed{0};       // a set or get that answered an error (resets cause them)
    std::atomic<uint64_t> gaveUp{0};       // requests abandoned by the give-up callers
    std::atomic<uint64_t> samples{0};      // stream samples delivered
};

// A reply to a give-up caller's read of its own index (passed by ref).
uint8_t sGiveUpReply(const aPacket* p, const void* ref) {
    const uint8_t index = *static_cast<const uint8_t*>(ref);
    return p->dataSize >= 3 && p->data[0] == kCmd && p->data[1] == kValueOption && (p->data[2] & 0x1F) == index;
}

int sSeconds() {
    const char* s = std::getenv("ORVEX_SOAK_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 180;
}

void sSoak(bool shared) {
    char path[] = "/tmp/orvex-soak-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kModel, std::strlen(kModel)), ssize_t(std::strlen(kModel)));
    close(fd);
    orvexsim::Config config;
    config.modules.push_back({path, kAddress, 0});
    config.heartbeatMs = 50;
    LinkedSimOptions options;
    options.moduleAddress = kAddress;
    options.serialNumber = 0x0B0C0050;
    options.sharing = shared;
    LinkedSimulator rig;
    ASSERT_NO_FATAL_FAILURE(rig.start(config, options));
    orvexsim::Simulator& sim = rig.sim;
    Module& module = *rig.module;
    std::string error;
    ASSERT_TRUE(sim.module(kAddress)->setStreamRate(kCmd, kStreamOption, 0, 5, &error)) << error;

    Totals totals;
    Entity streamed(&module, 0);
    ASSERT_EQ(streamed.registerOptionCallback(
                  kStreamOption, true,
                  [&totals](const aPacket*, void*) -> uint8_t {
                      ++totals.samples;
                      return 1;
                  },
                  nullptr),
              aErrNone);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < kCallers; ++c) {
        threads.emplace_back([&, c] {
            Entity e(&module, uint8_t(c));
            uint32_t serial = 0;
            while (!stop.load()) {
                const uint32_t want = uint32_t(c) << 24 | (++serial & 0xFFFFFF);
                if (e.setUEI32(kValueOption, want) != aErrNone) {
                    ++totals.failed;
                    continue;
                }
                uint32_t got = 0;
                if (e.getUEI32(kValueOption, &got) != aErrNone) {
                    ++totals.failed;
                    continue;
                }
                if (got == want) {
                    ++totals.right;
                } else if ((got >> 24) != uint32_t(c)) {
                    ++totals.misdelivered;
                } else {
                    ++totals.stale;
                }
            }
        });
    }
    for (int g = 0; g < kGiveUpCallers; ++g) {
        threads.emplace_back([&, g] {
            const uint8_t index = uint8_t(kCallers + g);
            while (!stop.load()) {
                const uint32_t id = orvex::cpp::LinkAccess::state(*module.getLink())->linkId.load();
                aPacket p;
                std::memset(&p, 0, sizeof p);
                p.check = aPACKET_CHECK;
                p.address = kAddress;
                p.dataSize = 3;
                p.data[0] = kCmd;
                p.data[1] = kValueOption | 0x40;
                p.data[2] = index | 0x20;
                if (aLink_PutPacket(id, &p) == aErrNone) {
                    aPacket* reply = aLink_AwaitFirst(id, sGiveUpReply, &index, 1);
                    if (reply) aPacket_Destroy(&reply);
                    ++totals.gaveUp;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }

    const int seconds = sSeconds();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t resets = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        sim.resetConnection();
        ++resets;
    }
    stop = true;
    for (auto& t : threads) t.join();
    streamed.registerOptionCallback(kStreamOption, false, nullptr, nullptr);
    rig.stop();
    std::remove(path);

    std::printf(
        "soak %s, %d s, %llu resets: %llu read-backs right, %llu misdelivered, %llu stale or duplicated, "
        "%llu failed, %llu given up, %llu stream samples\n",
        shared ? "shared" : "direct", seconds, (unsigned long long)resets, (unsigned long long)totals.right.load(),
        (unsigned long long)totals.misdelivered.load(), (unsigned long long)totals.stale.load(),
        (unsigned long long)totals.failed.load(), (unsigned long long)totals.gaveUp.load(),
        (unsigned long long)totals.samples.load());
    EXPECT_GT(totals.right.load(), 0u);
    EXPECT_EQ(totals.misdelivered.load(), 0u);
    EXPECT_EQ(totals.stale.load(), 0u);
}

TEST(Soak, DISABLED_Direct) {
    sSoak(false);
}

TEST(Soak, DISABLED_Shared) {
    sSoak(true);
}

} // namespace
} // namespace orvex::test
