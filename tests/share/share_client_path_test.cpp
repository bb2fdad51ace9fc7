// The client link's own path to its server: the link's threads and its callers
// use the DEALER themselves, with no task of the stream's in between; a caller
// awaiting its reply reads it for itself; and an idle client link's threads
// sleep until something arrives.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/link/link_internal.h"
#include "tests/share/share_test_support.h"
#include "tests/support/process.h"

using namespace sharetest;

namespace {

std::set<int> sThreadIds() {
    std::set<int> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
        }
        closedir(d);
    }
    return ids;
}

// How many times the thread has gone to sleep and been woken so far; -1 when it is gone.
long sWakes(int tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    }
    return -1;
}

// The process's thread count once it has stayed the same over three looks 50 ms apart.
int sSettledThreads() {
    int last = orvex::test::threadCount();
    for (int same = 0; same < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int now = orvex::test::threadCount();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Fault: every client link ran a client task of its own between the link's threads and the socket (a third
// thread, and two more thread hand-offs each way). Now a client link runs its reader and its writer, nothing
// else, whatever the number of links.
TEST_F(SharedModule, AClientLinkRunsOnlyItsReaderAndWriter) {
    for (const int links : {1, 3}) {
        const int before = sSettledThreads();
        std::vector<uint32_t> ids;
        for (int i = 0; i < links; ++i) {
            ids.push_back(aLink_CreateClient(kLoopback, port, 0));
            ASSERT_NE(ids.back(), 0u);
            EXPECT_EQ(readModel(ids.back()).size(), 4u);
        }
        EXPECT_EQ(sSettledThreads() - before, 2 * links) << links << " client links";
        for (uint32_t& id : ids) aLink_Destroy(&id);
        EXPECT_TRUE(waitUntil([&] { return orvex::test::threadCount() == before; }))
            << orvex::test::threadCount() << " threads, " << before << " before";
    }
}

std::atomic<int> sTries{0};
void sCountTry() {
    sTries.fetch_add(1);
}

// Fault: a caller awaiting its reply on a client link always waited for the link's reader to hand it over
// (the client stream had no read that never waits). Now it reads the DEALER for itself, as on a direct
// socket link: every await of these round trips tries to.
TEST_F(SharedModule, ACallerAwaitingItsReplyReadsItForItself) {
    uint32_t link = aLink_CreateClient(kLoopback, port, 0);
    ASSERT_NE(link, 0u);
    ASSERT_EQ(readModel(link).size(), 4u);
    constexpr int kTrips = 20;
    sTries = 0;
    orvex::link::setBeforeReadingHookForTest(sCountTry);
    int answered = 0;
    for (int i = 0; i < kTrips; ++i) answered += readModel(link).size() == 4u ? 1 : 0;
    orvex::link::setBeforeReadingHookForTest(nullptr);
    EXPECT_EQ(answered, kTrips);
    EXPECT_GE(sTries.load(), kTrips);
    aLink_Destroy(&link);
}

// Fault: an idle client link's threads woke every 100 ms, the reader to look at a socket on which nothing
// had arrived, the writer at a queue into which nothing had been put. Now both sleep until something
// arrives (or the link stops): over 1.5 s of silence each wakes a handful of times at most, where every
// 100 ms would be 15. The link still answers at once afterwards, and goes at once when destroyed.
TEST_F(SharedModule, AnIdleClientLinksThreadsSleep) {
    const std::set<int> before = sThreadIds();
    uint32_t link = aLink_CreateClient(kLoopback, port, 0);
    ASSERT_NE(link, 0u);
    ASSERT_EQ(readModel(link).size(), 4u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the reader has the stream back
    std::vector<int> own;                                        // the link's threads: those it started
    for (int tid : sThreadIds()) {
        if (!before.count(tid)) own.push_back(tid);
    }
    ASSERT_GE(own.size(), 2u) << "its reader and writer";
    std::vector<long> wakes0;
    for (int tid : own) wakes0.push_back(sWakes(tid));
    const uint64_t readerWakes0 = orvex::link::readerWakesForTest(link);
    orvex::test::Stopwatch idle;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(orvex::link::readerWakesForTest(link) - readerWakes0, 4u) << "the reader, in " << idle.ms() << " ms";
    for (size_t i = 0; i < own.size(); ++i) {
        EXPECT_LE(sWakes(own[i]) - wakes0[i], 4) << "thread " << own[i] << " in " << idle.ms() << " ms";
    }
    EXPECT_EQ(readModel(link).size(), 4u);
    aLink_Destroy(&link);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusNoStream);
}

} // namespace
