// Stopping a USB link, checked against the second, independent emulation of
// a module's endpoints (module_endpoints.h) bridged to the simulated module.
//
// Regressions pinned here:
//   - destroy against a module that stopped taking writes took over five
//     seconds: the writer sat in a 1000 ms wait for each of ten attempts and
//     did not heed the stop's deadline; its thread was left running, kept the
//     interface claimed, and a new link to the module failed;
//   - aLink_Reset in that state answered aErrBusy after about seven seconds;
//   - destroy and reset of a healthy link cost about a second: the stop waited
//     for the reader's 1000 ms IN transfer to run out;
//   - the stream's own write ignored a deadline set on its waits;
//   - (in this test itself) the first case failed about one run in eight on a
//     busy machine with "destroy left a thread running" and no thread of the
//     library left: the threads were counted, and glib's worker, just started
//     when they were first counted, was still under the process's name there.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <mutex>
#include <ostream>
#include <pthread.h>
#include <string>
#include <thread>

#include "aLink.h"
#include "aStreamUSB.h"
#include "common/link/link_internal.h"
#include "common/stream/stream_internal.h"
#include "sim/sim.h"
#include "tests/support/packets.h"
#include "tests/support/timing.h"
#include "tests/usb/module_endpoints.h"

using namespace orvex;
using orvex::test::PacketPtr;

namespace {

constexpr int kWait = 3000;
constexpr uint32_t kSerial = 0x5E000003; // the simulated module's, and its USB serial string
// Bounds on what a stop may cost, several times what it costs once fixed (about
// 0.4 s with a write that never ends, which waits out the stop's deadline, and
// below 0.1 s otherwise), and well below what it cost before (five seconds and
// more, and a whole 1000 ms transfer wait).
constexpr int64_t kStuckStopBoundMs = 2500;
constexpr int64_t kHealthyStopBoundMs = 700;
constexpr int kThreadSettleMs = 500; // a thread ending on its own just after destroy

// glib's own helpers: its worker thread ("gmain") starts the first time umockdev needs it and then lives as
// long as the process; its pool threads ("pool-...") come and go as it pleases.
bool sIsGlibHelper(const std::string& name) {
    return name == "gmain" || name == "gdbus" || name.rfind("pool-", 0) == 0;
}

// The threads of this process: kernel thread id to name.
using ThreadCensus = std::map<std::string, std::string>;

ThreadCensus sThreadsNow() {
    ThreadCensus census;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string comm = "/proc/self/task/" + std::string(e->d_name) + "/comm";
            char name[32] = {};
            if (FILE* f = std::fopen(comm.c_str(), "r")) {
                if (!std::fgets(name, sizeof name, f)) name[0] = '\0';
                std::fclose(f);
            }
            std::string thread(name);
            if (!thread.empty() && thread.back() == '\n') thread.pop_back();
            census[e->d_name] = thread;
        }
        closedir(d);
    }
    return census;
}

// The threads running now that did not run at before, glib's helpers left out ("id:name" each, empty when
// there are none). Threads are told apart by id, not counted: a glib helper names itself only once it runs,
// so one that had just started when before was taken shows there under the process's name, and one that
// ended since is simply gone; a count would read either as a thread left behind (or hide one), for ever.
std::string sThreadsSince(const ThreadCensus& before) {
    std::string added;
    for (const auto& [id, name] : sThreadsNow()) {
        if (before.count(id) != 0 || sIsGlibHelper(name)) continue;
        added += (added.empty() ? "" : " ") + id + ":" + name;
    }
    return added;
}

uint8_t sIsSerialReply(const aPacket* p, const void*) {
    return p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 9;
}

// True when the module answers a read of its serial number over the link.
bool sAnswers(uint32_t id) {
    PacketPtr req = orvex::test::makePacket(2, {3, 0x40 | 9, 0x20});
    if (aLink_PutPacket(id, req.p) != aErrNone) return false;
    PacketPtr reply{aLink_AwaitFirst(id, sIsSerialReply, nullptr, kWait)};
    return static_cast<bool>(reply);
}

class UsbStop : public ::testing::Test {
  protected:
    void SetUp() override {
        orvexsim::Config config;
        config.modules = {{"hub8", 2, kSerial}};
        std::string error;
        ASSERT_TRUE(sim.start(config, &error)) << error;
        ASSERT_TRUE(module.start(sim.tcpPort()));
        ASSERT_TRUE(sim.waitFor([&] { return sim.tcpConnected(); }, kWait));
    }
    void TearDown() override {
        module.stopTakingWrites(false);
        if (id) aLink_Destroy(&id);
        sim.stop();
    }
    // Leaves the link's writer inside a write the module never ends.
    void stallTheWriter() {
        module.stopTakingWrites(true);
        PacketPtr req = orvex::test::makePacket(2, {3, 0x40 | 9, 0x20});
        ASSERT_EQ(aLink_PutPacket(id, req.p), aErrNone);
        ASSERT_TRUE(test::waitUntil([&] { return module.outInFlight() > 0; }, kWait));
    }
    // Waits until the idle reader has just begun a new IN transfer wait.
    void catchAFreshRead() {
        const int seen = module.inSubmitted();
        ASSERT_TRUE(test::waitUntil([&] { return module.inSubmitted() > seen; }, kWait));
    }

    orvexsim::Simulator sim;
    test::ModuleEndpoints module{"5E000003"};
    uint32_t id = 0;
};

enum class Action { kDestroy, kReset };

struct StopCase {
    const char* name;
    bool writesStuck; // the module stopped taking writes
    Action action;
    int64_t boundMs;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

const StopCase kStopCases[] = {
    {"DestroyWithAWriteTheModuleNeverTakes", true, Action::kDestroy, kStuckStopBoundMs},
    {"ResetWithAWriteTheModuleNeverTakes", true, Action::kReset, kStuckStopBoundMs},
    {"DestroyOfAHealthyLink", false, Action::kDestroy, kHealthyStopBoundMs},
    {"ResetOfAHealthyLink", false, Action::kReset, kHealthyStopBoundMs},
};

class UsbStopCase : public UsbStop, public ::testing::WithParamInterface<StopCase> {};

TEST_P(UsbStopCase, IsPromptLeavesNoThreadAndFreesTheInterface) {
    const StopCase& c = GetParam();
    const ThreadCensus threadsBefore = sThreadsNow();
    id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(sAnswers(id));
    if (c.writesStuck) {
        stallTheWriter();
    } else {
        catchAFreshRead();
    }
    const int discardedInBefore = module.discardedIn();
    test::Stopwatch took;
    if (c.action == Action::kDestroy) {
        ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    } else {
        EXPECT_EQ(aLink_Reset(id), aErrNone);
    }
    EXPECT_LT(took.ms(), c.boundMs);
    // The transfers in flight were cancelled, not waited out.
    if (c.writesStuck) {
        EXPECT_GE(module.discardedOut(), 1);
    } else {
        EXPECT_GT(module.discardedIn(), discardedInBefore);
    }
    if (c.action == Action::kDestroy) {
        EXPECT_EQ(module.outInFlight(), 0);
        EXPECT_FALSE(module.interfaceClaimed()) << "destroy left the interface claimed";
        // A thread that ends on its own a moment after destroy is not the fault (a writer left running
        // for seconds with the interface claimed is): allow a short moment, far below those seconds.
        EXPECT_TRUE(test::waitUntil([&] { return sThreadsSince(threadsBefore).empty(); }, kThreadSettleMs))
            << "destroy left a thread running: " << sThreadsSince(threadsBefore);
        module.stopTakingWrites(false);
        id = aLink_CreateUSB(kSerial); // at once, not after the interface is let go
        ASSERT_NE(id, 0u);
    } else {
        EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
        module.stopTakingWrites(false);
    }
    EXPECT_TRUE(sAnswers(id));
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_TRUE(test::waitUntil([&] { return sThreadsSince(threadsBefore).empty(); }, kThreadSettleMs))
        << "threads left: " << sThreadsSince(threadsBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbStopCase, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The census that says whether a stop left a thread behind. It once counted threads by name, and the first
// case of a run failed now and then on a busy machine with no thread of the library left at all: glib's
// worker had been counted under the process's name before it named itself. Threads are made here that do
// what glib's do, before and after the census is taken.
struct CensusCase {
    const char* name;
    bool startsBeforeCensus;
    const char* renamedTo; // its name once the census is taken; null: keeps the process's name
    bool endsBeforeCheck;
    bool reported; // a thread left behind
};

void PrintTo(const CensusCase& c, std::ostream* os) {
    *os << c.name;
}

const CensusCase kCensusCases[] = {
    {"GlibWorkerNamedAfterTheCensus", true, "gmain", false, false},
    {"ThreadEndedAfterTheCensus", true, nullptr, true, false},
    {"GlibPoolThreadStartedAfterTheCensus", false, "pool-7", false, false},
    {"ThreadStartedAfterTheCensus", false, nullptr, false, true},
    {"NamedThreadStartedAfterTheCensus", false, "worker", false, true},
};

class ThreadCensusCase : public ::testing::TestWithParam<CensusCase> {};

TEST_P(ThreadCensusCase, ReportsOnlyThreadsLeftBehind) {
    const CensusCase& c = GetParam();
    // A sanitizer's runtime starts a thread of its own with the process's first other thread (ThreadSanitizer
    // does): one thread made and ended before the census leaves only the case's own thread to tell apart.
    std::thread([] {}).join();
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    auto body = [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return release; });
    };
    auto end = [&](std::thread& t) {
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
        t.join();
    };
    std::thread t;
    if (c.startsBeforeCensus) t = std::thread(body);
    const ThreadCensus before = sThreadsNow();
    if (!c.startsBeforeCensus) t = std::thread(body);
    if (c.renamedTo) {
        EXPECT_EQ(pthread_setname_np(t.native_handle(), c.renamedTo), 0); // not ASSERT: t must be joined
    }
    if (c.endsBeforeCheck) end(t);
    const std::string left = sThreadsSince(before);
    EXPECT_EQ(!left.empty(), c.reported) << "left: " << left;
    if (t.joinable()) end(t);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadCensusCase, ::testing::ValuesIn(kCensusCases),
                         [](const ::testing::TestParamInfo<CensusCase>& info) { return std::string(info.param.name); });

// The stream on its own: a write the module never takes ends at the deadline set on the stream's waits
// (aErrTimeout), however long its own waits would have lasted.
TEST_F(UsbStop, WriteEndsAtTheStreamsDeadline) {
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream), aErrNone);
    module.stopTakingWrites(true);
    stream::limitWaits(stream, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    const uint8_t bytes[] = {2, 1, 0};
    test::Stopwatch took;
    EXPECT_EQ(aStream_Write(stream, bytes, sizeof bytes), aErrTimeout);
    EXPECT_LT(took.ms(), kStuckStopBoundMs);
    EXPECT_EQ(module.outInFlight(), 0);
    // Lifted again, the stream writes as before.
    stream::limitWaits(stream, std::chrono::steady_clock::time_point::max());
    module.stopTakingWrites(false);
    EXPECT_EQ(aStream_Write(stream, bytes, sizeof bytes), aErrNone);
    ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
    EXPECT_FALSE(module.interfaceClaimed());
}

} // namespace
