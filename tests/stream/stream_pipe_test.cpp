// The pipe stream: ring growth and wrap, the buffer access functions, the
// wait that a writer ends, and a filler and a drainer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "aStream.h"
#include "common/stream/stream_internal.h"

using namespace orvex;

namespace {

// Exercises the pipe stream from writer and reader sides, single-threaded first and then with a
// second thread. Fixture tests get a fresh pipe each, fill it with put() and check it with held().
// held() sees the ring only: bytes that a short read has moved to the push-back area are missing
// from its count, though a later read or wait still finds them. Sink stands at the far end of a
// flush and records which callback was used. The thread tests wait until the reader is counted as
// waiting before they act.
struct PipeFixture : ::testing::Test {
    aStream* pipe = nullptr;
    void SetUp() override { ASSERT_EQ(aStream_CreatePipe(&pipe), aErrNone); }
    void TearDown() override {
        // Null when SetUp failed, since gtest still runs TearDown then.
        if (pipe) {
            EXPECT_EQ(aStream_Destroy(&pipe), aErrNone);
        }
    }
    // A failed assertion here only returns from put(); the calling test is marked failed but runs
    // on.
    void put(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(aStream_Write(pipe, bytes.data(), bytes.size()), aErrNone);
    }
    size_t held() {
        // Starts at a value no empty pipe gives, so a call that stored nothing cannot pass for a
        // count of 0.
        size_t n = 99;
        EXPECT_EQ(aStreamBuffer_Get(pipe, &n, nullptr), aErrNone);
        return n;
    }
};

// A destination that records what it is handed and may refuse it.
struct Sink {
    std::vector<uint8_t> bytes;
    int puts = 0, writes = 0;
    // Anything but aErrNone makes both callbacks refuse: the call is still counted, but no byte is
    // recorded.
    aErr answer = aErrNone;
    static aErr put(const uint8_t* b, void* ref) {
        Sink* s = static_cast<Sink*>(ref);
        ++s->puts;
        if (s->answer != aErrNone) return s->answer;
        s->bytes.push_back(*b);
        return aErrNone;
    }
    static aErr write(const uint8_t* d, size_t n, void* ref) {
        Sink* s = static_cast<Sink*>(ref);
        ++s->writes;
        if (s->answer != aErrNone) return s->answer;
        s->bytes.insert(s->bytes.end(), d, d + n);
        return aErrNone;
    }
};

TEST_F(PipeFixture, ReadOfMoreThanHeldConsumesNothingUntilTheRestArrives) {
    put({1, 2});
    uint8_t buf[4] = {9, 9, 9, 9};
    // The short read leaves the caller's buffer alone, and the later read must give 1, 2 ahead of
    // the newer 3, 4.
    EXPECT_EQ(aStream_Read(pipe, buf, 4), aErrNotReady);
    EXPECT_EQ(buf[0], 9);
    put({3, 4});
    ASSERT_EQ(aStream_Read(pipe, buf, 4), aErrNone);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    uint8_t b;
    EXPECT_EQ(aStream_Read(pipe, &b, 1), aErrNotReady);
}

// Random puts, block writes and reads against a model, so the ring wraps,
// grows while wrapped, and grows by blocks larger than the step.
TEST_F(PipeFixture, KeepsOrderThroughWrapAndGrowth) {
    // The fixed seed gives the same sequence of operations on each run, so a failing round can be
    // reproduced.
    std::mt19937 rng(7);
    std::deque<uint8_t> model;
    // Wraps from 255 to 0, so the values alone would not show a loss of exactly 256 bytes; the
    // size comparison that ends the round does.
    uint8_t next = 0;
    for (int round = 0; round < 3000; ++round) {
        const int op = rng() % 3;
        if (op == 0) {
            ASSERT_EQ(aStream_Write(pipe, &next, 1), aErrNone);
            model.push_back(next++);
        } else if (op == 1) {
            std::vector<uint8_t> block(rng() % 900 + 2);
            // One assignment fills both the block and the model, so the two cannot drift apart.
            for (auto& v : block) model.push_back(v = next++);
            ASSERT_EQ(aStream_Write(pipe, block.data(), block.size()), aErrNone);
        } else {
            size_t n = rng() % 1200 + 1;
            std::vector<uint8_t> got(n);
            aErr err = aStream_Read(pipe, got.data(), n);
            // The model decides which result is right. On a short read it keeps its bytes, because
            // the pipe still owes them to the next read.
            if (n > model.size()) {
                ASSERT_EQ(err, aErrNotReady);
                continue;
            }
            ASSERT_EQ(err, aErrNone);
            for (size_t i = 0; i < n; ++i, model.pop_front()) ASSERT_EQ(got[i], model.front()) << round;
        }
        // A read that came up short parks its bytes in the push-back area.
        ASSERT_EQ(held() + pipe->pushCount, model.size());
    }
}

TEST_F(PipeFixture, GetGivesCountAndContiguousBytesWithoutConsuming) {
    // Junk start values, never dereferenced, prove that the call really stores 0 and null.
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    size_t n = 5;
    ASSERT_EQ(aStreamBuffer_Get(pipe, &n, &data), aErrNone);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(data, nullptr); // no storage yet

    // Fill 512, drain 500, add 100: the held bytes wrap past the end.
    std::vector<uint8_t> all(612);
    // 7 is odd, so any 256 neighbouring values all differ and a shifted run cannot match by
    // chance.
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i * 7);
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(aStream_Write(pipe, &all[i], 1), aErrNone);
    std::vector<uint8_t> sink(500);
    ASSERT_EQ(aStream_Read(pipe, sink.data(), 500), aErrNone);
    put(std::vector<uint8_t>(all.begin() + 512, all.end()));

    ASSERT_EQ(aStreamBuffer_Get(pipe, &n, &data), aErrNone);
    // 512 - 500 + 100 = 112, starting at all[500]. The memcmp needs them as one run, although they
    // lie on both sides of the ring's end.
    ASSERT_EQ(n, 112u);
    EXPECT_EQ(0, std::memcmp(data, &all[500], n));
    EXPECT_EQ(aStreamBuffer_Get(pipe, nullptr, nullptr), aErrNone);
    EXPECT_EQ(held(), 112u);
}

TEST_F(PipeFixture, BytesFromTheBufferItselfCanBeWrittenBack) {
    std::vector<uint8_t> start(512, 0x5A);
    put(start);
    uint8_t* data = nullptr;
    size_t n = 0;
    ASSERT_EQ(aStreamBuffer_Get(pipe, &n, &data), aErrNone);
    // Grows the storage the source bytes live in.
    ASSERT_EQ(aStream_Write(pipe, data, n), aErrNone);
    // Fetched again because the growth may have moved the storage, leaving the old pointer stale.
    // n is now 1024.
    ASSERT_EQ(aStreamBuffer_Get(pipe, &n, &data), aErrNone);
    ASSERT_EQ(aStream_Write(pipe, data, 1), aErrNone);
    // 512 + 512 + 1.
    EXPECT_EQ(held(), 1025u);
    std::vector<uint8_t> got(1025);
    ASSERT_EQ(aStream_Read(pipe, got.data(), got.size()), aErrNone);
    EXPECT_EQ(got, std::vector<uint8_t>(1025, 0x5A));
}

TEST_F(PipeFixture, FlushHandsOverTheRestOldestFirst) {
    put({1, 2, 3});
    uint8_t b;
    ASSERT_EQ(aStream_Read(pipe, &b, 1), aErrNone);

    Sink byBytes;
    // With no write callback, the flush has to hand over the two remaining bytes through put, one
    // call each.
    aStream* dest = aStream_Create(nullptr, Sink::put, nullptr, nullptr, &byBytes);
    ASSERT_EQ(aStreamBuffer_Flush(pipe, dest), aErrNone);
    EXPECT_EQ(byBytes.bytes, (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(byBytes.puts, 2);
    EXPECT_EQ(held(), 0u);
    aStream_Destroy(&dest);

    put({4, 5, 6});
    Sink byBlock;
    // With both callbacks present, the block write is preferred: one call for all three bytes.
    dest = aStream_Create(nullptr, Sink::put, Sink::write, nullptr, &byBlock);
    ASSERT_EQ(aStreamBuffer_Flush(pipe, dest), aErrNone);
    EXPECT_EQ(byBlock.bytes, (std::vector<uint8_t>{4, 5, 6}));
    EXPECT_EQ(byBlock.writes, 1);
    EXPECT_EQ(byBlock.puts, 0);
    aStream_Destroy(&dest);
}

TEST_F(PipeFixture, FlushErrorsConsumeNothing) {
    put({1, 2, 3});
    Sink refusing;
    refusing.answer = aErrWrite;
    aStream* dest = aStream_Create(nullptr, Sink::put, nullptr, nullptr, &refusing);
    EXPECT_EQ(aStreamBuffer_Flush(pipe, dest), aErrWrite);
    EXPECT_EQ(held(), 3u);
    aStream_Destroy(&dest);

    aStream* writeOnly = aStream_Create(nullptr, nullptr, Sink::write, nullptr, &refusing);
    // A destination without a put callback is refused with aErrMode, even though it has a write
    // callback.
    EXPECT_EQ(aStreamBuffer_Flush(pipe, writeOnly), aErrMode);
    aStream_Destroy(&writeOnly);

    // Into itself: refused while its storage is being handed over.
    EXPECT_EQ(aStreamBuffer_Flush(pipe, pipe), aErrBusy);
    EXPECT_EQ(held(), 3u);
    uint8_t got[3];
    ASSERT_EQ(aStream_Read(pipe, got, 3), aErrNone);
    EXPECT_EQ(got[2], 3);
}

TEST(Pipe, BufferFunctionsRefuseOtherStreams) {
    uint8_t mem[4];
    aStream* memory = nullptr;
    ASSERT_EQ(aStream_CreateMemory(mem, sizeof mem, &memory), aErrNone);
    size_t n;
    uint8_t* data;
    EXPECT_EQ(aStreamBuffer_Get(memory, &n, &data), aErrParam);
    EXPECT_EQ(aStreamBuffer_Get(nullptr, &n, &data), aErrParam);
    EXPECT_EQ(aStreamBuffer_Flush(memory, memory), aErrParam);
    aStream* pipe = nullptr;
    ASSERT_EQ(aStream_CreatePipe(&pipe), aErrNone);
    EXPECT_EQ(aStreamBuffer_Flush(pipe, nullptr), aErrParam);
    aStream_Destroy(&pipe);
    aStream_Destroy(&memory);

    aStream* made = reinterpret_cast<aStream*>(&n);
    // Unlike the buffer functions above, the create calls report aErrResource, not aErrParam.
    EXPECT_EQ(aStreamBuffer_Create(512, &made), aErrResource);
    EXPECT_EQ(aStreamBuffer_Create(0, nullptr), aErrResource);
    EXPECT_EQ(aStream_CreatePipe(nullptr), aErrResource);
}

TEST_F(PipeFixture, WaitAnswersAtOnceWithBytesAndTimesOutWithout) {
    // A time-out of 0 makes the wait a plain poll.
    EXPECT_EQ(aStream_Wait(pipe, 0), aErrTimeout);
    EXPECT_EQ(aStream_Wait(pipe, 20), aErrTimeout);
    put({1});
    EXPECT_EQ(aStream_Wait(pipe, 0), aErrNone);
    uint8_t b[2];
    // The byte now sits in the push-back area, which also counts.
    ASSERT_EQ(aStream_Read(pipe, b, 2), aErrNotReady);
    // The ring is empty, so the wait below can only succeed on the parked byte.
    EXPECT_EQ(held(), 0u);
    EXPECT_EQ(aStream_Wait(pipe, 0), aErrNone);
}

TEST_F(PipeFixture, WriterWakesWaitingReader) {
    std::atomic<int> result{-1};
    std::thread reader([&] { result = aStream_Wait(pipe, 10000); });
    while (stream::pipeWaitersForTest(pipe) == 0) std::this_thread::yield();
    uint8_t b = 42;
    // The reader is already counted as waiting, so this write has to wake it. Written earlier, the
    // byte could let the wait return at once and the wake-up would go untested.
    ASSERT_EQ(aStream_Write(pipe, &b, 1), aErrNone);
    reader.join();
    EXPECT_EQ(result.load(), aErrNone);
}

// Destroying a stream another thread uses is a caller error, but a reader
// already asleep in the wait is woken rather than left behind.
TEST(Pipe, DestroyWakesReaderAsleepInWait) {
    aStream* pipe = nullptr;
    ASSERT_EQ(aStream_CreatePipe(&pipe), aErrNone);
    std::atomic<int> result{-1};
    // The reader gets its own copy of the handle, because aStream_Destroy is given the address of
    // pipe and may change it.
    std::thread reader([&, p = pipe] { result = aStream_Wait(p, 10000); });
    while (stream::pipeWaitersForTest(pipe) == 0) std::this_thread::yield();
    EXPECT_EQ(aStream_Destroy(&pipe), aErrNone);
    reader.join();
    // aErrParam tells a wake-up by destruction from one by data (aErrNone) or by time-out
    // (aErrTimeout).
    EXPECT_EQ(result.load(), aErrParam);
}

TEST_F(PipeFixture, FillerAndDrainerThreads) {
    constexpr size_t kTotal = 200000;
    std::thread filler([&] {
        std::vector<uint8_t> block;
        size_t sent = 0;
        for (unsigned i = 0; sent < kTotal; ++i) {
            // Blocks cycle through 1 to 37 bytes, out of step with the drainer's 5, and the last
            // is cut to end exactly at kTotal.
            size_t n = std::min<size_t>(i % 37 + 1, kTotal - sent);
            block.resize(n);
            // Each value follows from its position in the whole stream, so the drainer can
            // recompute it without sharing data with this thread.
            for (size_t k = 0; k < n; ++k) block[k] = uint8_t((sent + k) * 31);
            ASSERT_EQ(aStream_Write(pipe, block.data(), n), aErrNone);
            sent += n;
        }
    });
    size_t got = 0;
    bool inOrder = true;
    while (got < kTotal) {
        uint8_t chunk[5];
        size_t want = std::min<size_t>(sizeof chunk, kTotal - got);
        aErr err = aStream_Read(pipe, chunk, want);
        if (err == aErrNotReady) {
            // A time-out is tolerated and simply retried. With 1 to 4 bytes parked by the short
            // read, the wait returns at once, so this loop may spin until the fifth arrives.
            ASSERT_NE(aStream_Wait(pipe, 5000), aErrParam);
            continue;
        }
        ASSERT_EQ(err, aErrNone);
        // Gathered into one flag and checked after the join, rather than asserted for each of the
        // 200000 bytes.
        for (size_t k = 0; k < want; ++k) inOrder &= chunk[k] == uint8_t((got + k) * 31);
        got += want;
    }
    filler.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(held(), 0u);
}

} // namespace
