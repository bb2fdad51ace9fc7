#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <thread>

#include "aMutex.h"
#include "common/core/core_internal.h"
#include "aTime.h"

using namespace orvex;

namespace {

using namespace std::chrono_literals;

// Runs f on another thread and returns its result (for "what does another thread see").
template <class F>
auto sOnOtherThread(F f) {
    return std::async(std::launch::async, f).get();
}

TEST(Mutex, NameLimitAndIdentifier) {
    const std::string longest(255, 'n');
    aMutex m = aMutex_Create(longest.c_str());
    ASSERT_NE(m, 0u);
    EXPECT_EQ(std::string(aMutex_Identifier(m)), longest);
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
    EXPECT_EQ(m, 0u);

    EXPECT_EQ(aMutex_Create(std::string(256, 'n').c_str()), 0u);

    std::string name = "linkCreateLock";
    aMutex named = aMutex_Create(name.c_str());
    name[0] = 'X'; // the name was copied
    EXPECT_STREQ(aMutex_Identifier(named), "linkCreateLock");
    aMutex unnamed = aMutex_Create(nullptr);
    ASSERT_NE(unnamed, 0u);
    EXPECT_STREQ(aMutex_Identifier(unnamed), "");
    EXPECT_EQ(aMutex_Destroy(&named), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&unnamed), aErrNone);
}

// Handle 0, and a handle that names some other record, are refused untouched.
TEST(Mutex, HandleZeroOrForeignIsParamEverywhere) {
    alignas(std::max_align_t) unsigned char foreign[512] = {};
    for (aMutex h : {aMutex{0}, reinterpret_cast<aMutex>(foreign)}) {
        aMutex copy = h;
        EXPECT_EQ(aMutex_Lock(h), aErrParam);
        EXPECT_EQ(aMutex_TryLock(h), aErrParam);
        EXPECT_EQ(aMutex_Unlock(h), aErrParam);
        EXPECT_EQ(aMutex_Destroy(&copy), aErrParam);
        EXPECT_EQ(copy, h);
        EXPECT_STREQ(aMutex_Identifier(h), "");
    }
    for (unsigned char b : foreign) ASSERT_EQ(b, 0);
    EXPECT_EQ(aMutex_Destroy(nullptr), aErrParam);
}

// Three levels held: another thread sees it busy until the third unlock.
TEST(Mutex, ReentrantLevelsMustAllBeReleased) {
    aMutex m = aMutex_Create("levels");
    ASSERT_EQ(aMutex_Lock(m), aErrNone);
    ASSERT_EQ(aMutex_TryLock(m), aErrNone);
    ASSERT_EQ(aMutex_Lock(m), aErrNone);
    auto otherTry = [m] {
        const aErr e = aMutex_TryLock(m);
        if (e == aErrNone) aMutex_Unlock(m);
        return e;
    };
    for (int level = 3; level > 0; --level) {
        EXPECT_EQ(sOnOtherThread(otherTry), aErrBusy) << level;
        ASSERT_EQ(aMutex_Unlock(m), aErrNone);
    }
    EXPECT_EQ(sOnOtherThread(otherTry), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
}

// A mutex held elsewhere can be neither taken, unlocked nor destroyed, and stays usable.
TEST(Mutex, HeldByAnotherThread) {
    aMutex m = aMutex_Create("held");
    std::promise<void> locked, release;
    std::thread holder([&] {
        aMutex_Lock(m);
        locked.set_value();
        release.get_future().wait();
        EXPECT_EQ(aMutex_Unlock(m), aErrNone);
    });
    locked.get_future().wait();
    EXPECT_EQ(aMutex_TryLock(m), aErrBusy);
    EXPECT_EQ(aMutex_Unlock(m), aErrPermission); // not ours to release
    aMutex copy = m;
    EXPECT_EQ(aMutex_Destroy(&copy), aErrBusy);
    EXPECT_EQ(copy, m);
    release.set_value();
    holder.join();
    EXPECT_EQ(aMutex_Lock(m), aErrNone);
    EXPECT_EQ(aMutex_Unlock(m), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
}

// The holder may destroy its own lock, whatever its depth.
TEST(Mutex, DestroyByTheHolderReleasesEveryLevel) {
    aMutex m = aMutex_Create(nullptr);
    ASSERT_EQ(aMutex_Lock(m), aErrNone);
    ASSERT_EQ(aMutex_Lock(m), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
    EXPECT_EQ(m, 0u);
}

// A blocked Lock waits for the holder and then gets the lock.
TEST(Mutex, LockWaitsForTheHolder) {
    aMutex m = aMutex_Create(nullptr);
    int shared = 0; // guarded by m
    ASSERT_EQ(aMutex_Lock(m), aErrNone);
    std::thread waiter([&] {
        EXPECT_EQ(aMutex_Lock(m), aErrNone);
        shared += 1;
        EXPECT_EQ(aMutex_Unlock(m), aErrNone);
    });
    std::this_thread::sleep_for(20ms);
    shared = 10;
    ASSERT_EQ(aMutex_Unlock(m), aErrNone);
    waiter.join();
    EXPECT_EQ(shared, 11);
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
}

TEST(Time, SleepZeroAndShortSleepsLastAtLeastTheirTime) {
    EXPECT_EQ(aTime_MSSleep(0), aErrNone);
    for (uint32_t ms : {1u, 5u}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(aTime_MSSleep(ms), aErrNone);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
    }
}

// Ticks agree with the steady clock; generous bounds, this is not a timing test.
TEST(Time, TicksFollowTheMonotonicClock) {
    const uint32_t t0 = aTime_GetMSTicks();
    aTime_MSSleep(100);
    const uint32_t d = aTime_GetMSTicks() - t0;
    EXPECT_GE(d, 99u);
    EXPECT_LT(d, 5000u);
}

// With the counter placed just before 2^32, a 100 ms sleep crosses the wrap:
// the raw values go down, the difference modulo 2^32 stays right.
TEST(Time, DifferenceSurvivesTheWrap) {
    const uint32_t now = aTime_GetMSTicks();
    core::setTickOffsetForTest(0xFFFFFFFFu - 49u - now); // about 50 ms before the wrap
    const uint32_t before = aTime_GetMSTicks();
    aTime_MSSleep(100);
    const uint32_t after = aTime_GetMSTicks();
    core::setTickOffsetForTest(0);
    EXPECT_GT(before, 0xFFFFFF00u);
    EXPECT_LT(after, before); // the count has wrapped
    const uint32_t d = after - before;
    EXPECT_GE(d, 99u);
    EXPECT_LT(d, 5000u);
}

uint32_t sStoreArg(void* arg) {
    static_cast<std::atomic<int>*>(arg)->store(42);
    return 0;
}

TEST(Thread, RunsTheFunctionWithItsArgument) {
    std::atomic<int> value{0};
    aThread* t = aThread_Create(sStoreArg, &value);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(aThread_Destroy(&t), aErrNone); // waits for the end
    EXPECT_EQ(value.load(), 42);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(aThread_Create(nullptr, &value), nullptr);
    EXPECT_EQ(aThread_Destroy(&t), aErrParam);
    EXPECT_EQ(aThread_Destroy(nullptr), aErrParam);
}

struct SelfDestroy {
    std::atomic<aThread*> self{nullptr};
    std::atomic<int> result{-1};
};

uint32_t sDestroyItself(void* arg) {
    auto* s = static_cast<SelfDestroy*>(arg);
    while (!s->self.load()) std::this_thread::sleep_for(1ms);
    aThread* me = s->self.load();
    s->result.store(aThread_Destroy(&me)); // must not wait for itself
    return 0;
}

TEST(Thread, DestroyFromInsideTheThreadDoesNotDeadlock) {
    SelfDestroy s;
    aThread* t = aThread_Create(sDestroyItself, &s);
    ASSERT_NE(t, nullptr);
    s.self.store(t);
    while (s.result.load() < 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(s.result.load(), aErrNone);
}

// A thread that ignores its stop signal is left to run on (detached) after the
// grace period; it finishes later without touching freed memory.
std::atomic<bool> gRelease{false};
std::atomic<bool> gFinished{false};

uint32_t sIgnoresStop(void*) {
    while (!gRelease.load()) std::this_thread::sleep_for(5ms);
    gFinished.store(true);
    return 0;
}

TEST(Thread, DestroyGivesUpAfterFiveSeconds) {
    aThread* t = aThread_Create(sIgnoresStop, nullptr);
    ASSERT_NE(t, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aThread_Destroy(&t), aErrNone);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The behaviour is a time-out, so it is checked, with generous bounds.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 30s);
    EXPECT_FALSE(gFinished.load());
    gRelease.store(true);
    while (!gFinished.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms); // let it leave the wrapper under the sanitizers' eyes
}

} // namespace
