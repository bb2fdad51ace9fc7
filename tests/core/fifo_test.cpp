#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <deque>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "aPacketFifo.h"

namespace {

using namespace std::chrono_literals;

aPacket* sMake(uint8_t address, uint8_t tag) {
    const uint8_t data[2] = {tag, static_cast<uint8_t>(~tag)};
    return aPacket_CreateWithData(address, 2, data);
}

// Puts a packet built on the stack, so each test need not track the caller's copy.
aErr sPutTag(uint64_t fifo, uint8_t address, uint8_t tag) {
    aPacket* p = sMake(address, tag);
    const aErr err = aPacketFifo_Put(fifo, p);
    aPacket_Destroy(&p);
    return err;
}

// Takes ownership of a returned packet; reads its tag and frees it.
int sTagOf(aPacket* p) {
    if (!p) return -1;
    const int tag = p->data[0];
    aPacket_Destroy(&p);
    return tag;
}

uint8_t sAcceptAll(const aPacket*, const void*) {
    return 1;
}
uint8_t sAcceptNone(const aPacket*, const void*) {
    return 0;
}
uint8_t sAcceptAddress(const aPacket* p, const void* ref) {
    return p->address == *static_cast<const uint8_t*>(ref);
}

// A filter that accepts one tag and counts how often each tag was offered.
struct Offers {
    uint8_t wanted;
    std::map<int, int> counts; // touched only by the awaiting thread, inside the filter
};
uint8_t sCountingFilter(const aPacket* p, const void* ref) {
    auto* o = const_cast<Offers*>(static_cast<const Offers*>(ref));
    o->counts[p->data[0]]++;
    return p->data[0] == o->wanted;
}

class FifoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fifo = aPacketFifo_Create();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on handle
        // 0.
        ASSERT_NE(fifo, 0u);
    }
    void TearDown() override {
        // Destroy sets the handle to 0, so a test that has already destroyed its queue is not
        // failed here for a second destroy.
        if (fifo) {
            EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
        }
    }
    uint64_t fifo = 0;
};

// Runs in a freshly executed copy of this binary, so no earlier test has made a queue.
TEST(FifoHandles, FirstTwoHandlesOfAProcessAreOneAndTwo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process can report back only through its exit status, so the comparison of both
    // handles is turned into 0 or 1.
    EXPECT_EXIT(
        {
            uint64_t a = aPacketFifo_Create();
            uint64_t b = aPacketFifo_Create();
            const bool ok = a == 1 && b == 2;
            aPacketFifo_Destroy(&a);
            aPacketFifo_Destroy(&b);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FifoTest, PutStoresACopyAndGetHandsOutANewPacket) {
    const uint8_t data[] = {7, 8, 9};
    aPacket* mine = aPacket_CreateWithData(4, 3, data);
    ASSERT_EQ(aPacketFifo_Put(fifo, mine), aErrNone);
    mine->data[0] = 0x55; // the queued copy must not follow the caller's packet
    aPacket* got = aPacketFifo_Get(fifo);
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, mine);
    EXPECT_EQ(got->address, 4);
    EXPECT_EQ(got->dataSize, 3);
    EXPECT_EQ(got->data[0], 7);
    EXPECT_TRUE(aPacket_IsComplete(got));
    EXPECT_TRUE(aVALIDPACKET(mine));
    // A second Get finds nothing, so the one put queued exactly one packet.
    EXPECT_EQ(aPacketFifo_Get(fifo), nullptr);
    aPacket_Destroy(&got);
    aPacket_Destroy(&mine);
}

TEST_F(FifoTest, HalfAssembledPacketComesOutComplete) {
    aPacket* p = aPacket_Create();
    // The bytes are address 4, size 3 and a single data byte 1. Two announced data bytes are still
    // missing when the packet is put, and they come out as 0.
    for (uint8_t b : {4, 3, 1}) aPacket_AddByte(p, b);
    ASSERT_EQ(aPacketFifo_Put(fifo, p), aErrNone);
    aPacket* got = aPacketFifo_Get(fifo);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(aPacket_IsComplete(got));
    EXPECT_EQ(got->dataSize, 3);
    EXPECT_EQ(got->data[0], 1);
    EXPECT_EQ(got->data[1], 0);
    aPacket_Destroy(&got);
    aPacket_Destroy(&p);
}

TEST_F(FifoTest, OrderAndLength) {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(sPutTag(fifo, 2, static_cast<uint8_t>(i)), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 5u);
    EXPECT_EQ(sTagOf(aPacketFifo_Get(fifo)), 0);
    EXPECT_EQ(sTagOf(aPacketFifo_Await(fifo, 0)), 1);
    EXPECT_EQ(sTagOf(aPacketFifo_GetFirst(fifo, sAcceptAll, nullptr)), 2);
    EXPECT_EQ(sTagOf(aPacketFifo_AwaitFirst(fifo, sAcceptAll, nullptr, 0)), 3);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 1u);
}

// The 1001st put succeeds and empties the queue; the queue then works on as before.
TEST_F(FifoTest, OverflowEmptiesTheQueue) {
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(sPutTag(fifo, 2, static_cast<uint8_t>(i)), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 1000u);
    EXPECT_EQ(sPutTag(fifo, 2, 1), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
    EXPECT_EQ(aPacketFifo_Get(fifo), nullptr);
    EXPECT_EQ(sPutTag(fifo, 2, 42), aErrNone);
    EXPECT_EQ(sTagOf(aPacketFifo_AwaitFirst(fifo, sAcceptAll, nullptr, 0)), 42);
}

TEST_F(FifoTest, BadPacketsAreRefusedAndQueueNothing) {
    aPacket* p = sMake(2, 1);
    p->check = 0xBEEE;
    EXPECT_EQ(aPacketFifo_Put(fifo, p), aErrParam);
    p->check = aPACKET_CHECK;
    p->dataSize = 29;
    EXPECT_EQ(aPacketFifo_Put(fifo, p), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(fifo, nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
    aPacket_Destroy(&p);
}

// Unknown handles (never made, 0, or destroyed) and null filters answer without touching anything.
TEST(FifoHandles, UnknownHandlesAndNullFilters) {
    uint64_t gone = aPacketFifo_Create();
    const uint64_t stale = gone;
    ASSERT_EQ(aPacketFifo_Destroy(&gone), aErrNone);
    EXPECT_EQ(gone, 0u);
    aPacket* p = sMake(2, 1);
    for (uint64_t h : {stale, uint64_t{0}, uint64_t{0xFFFFFFFFFFFFull}}) {
        EXPECT_EQ(aPacketFifo_Put(h, p), aErrParam);
        EXPECT_EQ(aPacketFifo_Get(h), nullptr);
        EXPECT_EQ(aPacketFifo_GetFirst(h, sAcceptAll, nullptr), nullptr);
        EXPECT_EQ(aPacketFifo_Await(h, 10), nullptr);
        EXPECT_EQ(aPacketFifo_AwaitFirst(h, sAcceptAll, nullptr, 10), nullptr);
        EXPECT_EQ(aPacketFifo_DrainPackets(h, sAcceptAll, nullptr), 0u);
        EXPECT_EQ(aPacketFifo_GetLength(h), 0u);
        uint64_t copy = h;
        EXPECT_EQ(aPacketFifo_Destroy(&copy), aErrNotFound);
        EXPECT_EQ(copy, h); // left unchanged
    }
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);

    uint64_t live = aPacketFifo_Create();
    ASSERT_EQ(aPacketFifo_Put(live, p), aErrNone);
    EXPECT_EQ(aPacketFifo_GetFirst(live, nullptr, nullptr), nullptr);
    EXPECT_EQ(aPacketFifo_AwaitFirst(live, nullptr, nullptr, 10), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(live, nullptr, nullptr), 0u);
    EXPECT_EQ(aPacketFifo_GetLength(live), 1u);
    EXPECT_EQ(aPacketFifo_Destroy(&live), aErrNone);
    aPacket_Destroy(&p);
}

TEST_F(FifoTest, ZeroTimeoutNeverWaits) {
    EXPECT_EQ(aPacketFifo_Await(fifo, 0), nullptr);
    uint8_t addr = 4;
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, sAcceptAddress, &addr, 0), nullptr);
    ASSERT_EQ(sPutTag(fifo, 4, 9), aErrNone);
    EXPECT_EQ(sTagOf(aPacketFifo_Await(fifo, 0)), 9);
}

TEST_F(FifoTest, FilteredRemovalLeavesRefusedPacketsInOrder) {
    ASSERT_EQ(sPutTag(fifo, 2, 1), aErrNone);
    ASSERT_EQ(sPutTag(fifo, 4, 2), aErrNone);
    ASSERT_EQ(sPutTag(fifo, 2, 3), aErrNone);
    ASSERT_EQ(sPutTag(fifo, 4, 4), aErrNone);
    uint8_t four = 4, six = 6;
    EXPECT_EQ(sTagOf(aPacketFifo_AwaitFirst(fifo, sAcceptAddress, &four, 0)), 2);
    EXPECT_EQ(sTagOf(aPacketFifo_GetFirst(fifo, sAcceptAddress, &four)), 4);
    EXPECT_EQ(aPacketFifo_GetFirst(fifo, sAcceptAddress, &six), nullptr);
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, sAcceptAddress, &six, 20), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 2u);
    EXPECT_EQ(sTagOf(aPacketFifo_Get(fifo)), 1);
    EXPECT_EQ(sTagOf(aPacketFifo_Get(fifo)), 3);
}

TEST_F(FifoTest, DrainRemovesAcceptedAndKeepsOrder) {
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, sAcceptAll, nullptr), 0u);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(sPutTag(fifo, i % 2 ? 4 : 2, static_cast<uint8_t>(i)), aErrNone);
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, sAcceptNone, nullptr), 0u);
    uint8_t four = 4;
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, sAcceptAddress, &four), 3u);
    EXPECT_EQ(sTagOf(aPacketFifo_Get(fifo)), 0);
    EXPECT_EQ(sTagOf(aPacketFifo_Get(fifo)), 2);
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, sAcceptAll, nullptr), 1u);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
    // A new packet after a drain is still offered to a waiting filter.
    ASSERT_EQ(sPutTag(fifo, 4, 7), aErrNone);
    EXPECT_EQ(sTagOf(aPacketFifo_AwaitFirst(fifo, sAcceptAddress, &four, 0)), 7);
}

uint8_t sTagBelow(const aPacket* p, const void* ref) {
    return p->data[0] < *static_cast<const uint8_t*>(ref);
}

// Random puts and removals (front, middle by filter, drains) against a plain model,
// so the queue's storage is exercised as it grows, wraps and shrinks.
TEST_F(FifoTest, MatchesAModelUnderRandomOperations) {
    std::deque<int> model;
    uint32_t rng = 12345;
    auto next = [&rng] {
        rng = rng * 1664525u + 1013904223u;
        return rng >> 8;
    };
    uint8_t tag = 0;
    for (int step = 0; step < 20000; ++step) {
        const uint32_t op = next() % 10;
        if (op < 5 || model.empty()) {
            const int n = 1 + static_cast<int>(next() % 40);
            for (int i = 0; i < n && model.size() < 1000; ++i, ++tag) {
                ASSERT_EQ(sPutTag(fifo, 2, tag), aErrNone);
                model.push_back(tag);
            }
        } else if (op < 7) {
            ASSERT_EQ(sTagOf(aPacketFifo_Get(fifo)), model.front());
            model.pop_front();
        } else if (op < 9) {
            const uint8_t below = static_cast<uint8_t>(next() % 256);
            auto it = std::find_if(model.begin(), model.end(), [below](int t) { return t < below; });
            aPacket* got = op == 7 ? aPacketFifo_GetFirst(fifo, sTagBelow, &below)
                                   : aPacketFifo_AwaitFirst(fifo, sTagBelow, &below, 0);
            if (it == model.end()) {
                ASSERT_EQ(got, nullptr);
            } else {
                ASSERT_EQ(sTagOf(got), *it);
                model.erase(it);
            }
        } else {
            const uint8_t below = static_cast<uint8_t>(next() % 64);
            const size_t before = model.size();
            std::erase_if(model, [below](int t) { return t < below; });
            ASSERT_EQ(aPacketFifo_DrainPackets(fifo, sTagBelow, &below), before - model.size());
        }
        ASSERT_EQ(aPacketFifo_GetLength(fifo), model.size()) << "step " << step;
    }
    for (int t : model) ASSERT_EQ(sTagOf(aPacketFifo_Get(fifo)), t);
    EXPECT_EQ(aPacketFifo_Get(fifo), nullptr);
}

// While waiting, only packets put since the last scan are offered: every packet
// is offered once, and the wanted one arrives from another thread later.
TEST_F(FifoTest, AwaitFirstOffersEachPacketOnce) {
    ASSERT_EQ(sPutTag(fifo, 2, 1), aErrNone);
    ASSERT_EQ(sPutTag(fifo, 2, 2), aErrNone);
    std::thread producer([this] {
        for (uint8_t tag = 3; tag < 8; ++tag) {
            std::this_thread::sleep_for(10ms);
            EXPECT_EQ(sPutTag(fifo, 2, tag), aErrNone);
        }
    });
    Offers offers{7, {}};
    aPacket* got = aPacketFifo_AwaitFirst(fifo, sCountingFilter, &offers, 10000);
    producer.join();
    EXPECT_EQ(sTagOf(got), 7);
    for (int tag = 1; tag <= 7; ++tag) EXPECT_EQ(offers.counts[tag], 1) << "tag " << tag;
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 6u);
}

// Several threads wait on one queue for different packets; each gets its own.
TEST_F(FifoTest, EveryWaiterRescansForItsOwnPacket) {
    constexpr int kWaiters = 4;
    std::vector<std::future<int>> results;
    std::vector<uint8_t> addrs(kWaiters);
    for (int i = 0; i < kWaiters; ++i) {
        addrs[i] = static_cast<uint8_t>(2 * (i + 1));
        results.push_back(std::async(std::launch::async, [this, &addrs, i] {
            return sTagOf(aPacketFifo_AwaitFirst(fifo, sAcceptAddress, &addrs[i], 10000));
        }));
    }
    std::this_thread::sleep_for(20ms);
    for (int i = kWaiters - 1; i >= 0; --i) ASSERT_EQ(sPutTag(fifo, addrs[i], static_cast<uint8_t>(100 + i)), aErrNone);
    for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(results[i].get(), 100 + i);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
}

// Destroy wakes waiters at once; the queue they hold stays valid until they leave.
TEST(FifoDestroy, WakesEveryWaiterWithNull) {
    uint64_t fifo = aPacketFifo_Create();
    uint8_t addr = 4;
    auto plain = std::async(std::launch::async, [fifo] { return aPacketFifo_Await(fifo, 600000); });
    auto filtered = std::async(std::launch::async,
                               [fifo, &addr] { return aPacketFifo_AwaitFirst(fifo, sAcceptAddress, &addr, 600000); });
    ASSERT_EQ(sPutTag(fifo, 2, 1), aErrNone); // refused by the filtered waiter, may be taken by the plain one
    std::this_thread::sleep_for(30ms);
    const uint64_t copy = fifo;
    EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    EXPECT_EQ(fifo, 0u);
    uint64_t again = copy;
    EXPECT_EQ(aPacketFifo_Destroy(&again), aErrNotFound);
    // A hang guard, not a timing check: the waits were for ten minutes.
    ASSERT_EQ(filtered.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(filtered.get(), nullptr);
    ASSERT_EQ(plain.wait_for(30s), std::future_status::ready);
    aPacket* p = plain.get();
    if (p) {
        EXPECT_EQ(sTagOf(p), 1);
    } // it may have taken the packet before the destroy
    EXPECT_EQ(sPutTag(copy, 2, 1), aErrParam);
}

// Producers and consumers on several threads: nothing is lost or delivered twice.
TEST_F(FifoTest, ConcurrentProducersAndConsumers) {
    constexpr int kProducers = 4, kPerProducer = 200; // 800 in total stays below the cap
    std::mutex seenLock;
    std::multiset<int> seen; // guarded by seenLock
    std::atomic<int> taken{0};
    auto consumer = [&](bool filtered) {
        while (taken.load() < kProducers * kPerProducer) {
            aPacket* p = filtered ? aPacketFifo_AwaitFirst(fifo, sAcceptAll, nullptr, 20) : aPacketFifo_Await(fifo, 20);
            if (!p) continue;
            const int id = p->data[0] * 256 + p->data[1];
            aPacket_Destroy(&p);
            taken.fetch_add(1);
            std::lock_guard<std::mutex> g(seenLock);
            seen.insert(id);
        }
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c) threads.emplace_back(consumer, c % 2 == 0);
    for (int t = 0; t < kProducers; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPerProducer; ++i) {
                const uint8_t data[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
                aPacket* p = aPacket_CreateWithData(2, 2, data);
                EXPECT_EQ(aPacketFifo_Put(fifo, p), aErrNone);
                aPacket_Destroy(&p);
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(seen.size(), size_t{kProducers * kPerProducer});
    for (int t = 0; t < kProducers; ++t)
        for (int i = 0; i < kPerProducer; ++i) EXPECT_EQ(seen.count(t * 256 + i), 1u);
}

// Destroying queues while other threads use them must never touch freed memory.
TEST(FifoDestroy, RacesWithUseAreSafe) {
    for (int round = 0; round < 50; ++round) {
        uint64_t fifo = aPacketFifo_Create();
        const uint64_t h = fifo;
        std::atomic<bool> stop{false};
        std::vector<std::thread> users;
        for (int i = 0; i < 3; ++i) {
            users.emplace_back([h, &stop] {
                while (!stop.load()) {
                    sPutTag(h, 2, 1);
                    aPacket* p = aPacketFifo_Await(h, 1);
                    if (p) aPacket_Destroy(&p);
                    aPacketFifo_GetLength(h);
                }
            });
        }
        std::this_thread::sleep_for(1ms);
        EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
        stop.store(true);
        for (auto& t : users) t.join();
        EXPECT_EQ(aPacketFifo_GetLength(h), 0u);
    }
}

} // namespace
