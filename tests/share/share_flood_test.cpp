// A long test, outside the default suite (its test is DISABLED_): hostile
// clients flood the server with malformed and unanswerable messages of twelve
// kinds while two ordinary clients set and read back values, each waiting as
// long as the entity layer does. It reports the ordinary clients' answers,
// time-outs and wrong values during the flood and after it.
//
//   build/share_flood_test --gtest_also_run_disabled_tests
//   ORVEX_FLOOD_SECONDS=30 ORVEX_FLOOD_AFTER_SECONDS=10 build/share_flood_test --gtest_also_run_disabled_tests
//
// Fault it reproduces: a flood of 49,309 messages of 12 kinds in 30 s left the other clients with 0 answers
// of 336 calls and 57 old values returned as success, still failing 4 minutes after the flood.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "tests/share/share_test_support.h"

using namespace sharetest;
using orvex::test::operator+;

namespace {

int sSeconds(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

struct Tally {
    std::atomic<int> calls{0};
    std::atomic<int> answered{0};
    std::atomic<int> timedOut{0};
    std::atomic<int> wrong{0}; // a reply taken as success that is not the answer to this call
};

// One set of option and its read-back, each waiting 1000 ms.
void sSetAndRead(uint32_t link, uint8_t option, uint8_t value, Tally* t) {
    t->calls += 2;
    if (!put(link, kModule, {3, static_cast<uint8_t>(0x80 | option), 0x20, value})) return;
    PacketPtr ack = awaitPrefix(link, {3, static_cast<uint8_t>(0xC0 | option)}, 1000);
    if (!ack) {
        ++t->timedOut;
    } else if (ack->dataSize >= 4 && ack->data[3] == value) {
        ++t->answered;
    } else {
        ++t->wrong;
    }
    if (!put(link, kModule, readRequest(3, option, 0))) return;
    PacketPtr got = awaitPrefix(link, {3, option}, 1000);
    if (!got) {
        ++t->timedOut;
    } else if (got->dataSize == 4 && got->data[3] == value) {
        ++t->answered;
    } else {
        ++t->wrong;
    }
}

// The twelve kinds of hostile message; each is one message of one or more frames.
std::vector<Bytes> sHostile(int kind) {
    switch (kind % 12) {
        case 0: return {{}};                                                       // an empty frame
        case 1: return {{2}};                                                      // one byte
        case 2: return {Bytes(31, 0x11)};                                          // longer than any packet
        case 3: return {Bytes{2, 29} + Bytes(29, 0)};                              // a data size above 28
        case 4: return {{2, 20, 3, 0x41}};                                         // fewer data bytes than it says
        case 5: return {{2, 3, 3, 0x41, 0x20}, {2, 3, 3, 0x42, 0x20}};             // two frames in one message
        case 6: return {{4, 3, 3, 0x41, 0x20}};                                    // to an address no module has
        case 7: return {{0xAD, 0}};                                                // a sync request
        case 8: return {{0xAF, 1, 3}};                                             // a route switch
        case 9: return {Bytes{2, 28, 3, 0xA0, 0x20} + Bytes(24, 1) + Bytes{0x80}}; // a write begun, never ended
        case 10: return {{2, 7, 93, 129, 0x20, 0, 0, 0, 0}};                       // a stream enable
        default: return {{2, 3, 0xFE, 0x41, 0x20}};                                // a command the module does not know
    }
}

// A hostile client: a new identity every few hundred messages, messages as fast as the socket takes them,
// replies never read.
void sFlood(uint16_t port, const std::atomic<bool>* stop, std::atomic<long>* sent, int seed) {
    int kind = seed;
    while (!stop->load()) {
        void* ctx = zmq_ctx_new();
        void* sock = zmq_socket(ctx, ZMQ_DEALER);
        const int zero = 0;
        zmq_setsockopt(sock, ZMQ_LINGER, &zero, sizeof zero);
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        zmq_connect(sock, endpoint.c_str());
        for (int i = 0; i < 400 && !stop->load(); ++i, ++kind) {
            const std::vector<Bytes> frames = sHostile(kind);
            for (size_t f = 0; f < frames.size(); ++f) {
                zmq_send(sock, frames[f].data(), frames[f].size(), f + 1 < frames.size() ? ZMQ_SNDMORE : 0);
            }
            ++*sent;
            // About 1,700 messages a second from four flooders, the probe's rate.
            if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
        zmq_close(sock);
        zmq_ctx_term(ctx);
    }
}

TEST_F(SharedModule, DISABLED_MalformedFloodCostsOthersNothingBeyondTheirTurn) {
    const int floodSeconds = sSeconds("ORVEX_FLOOD_SECONDS", 30);
    const int afterSeconds = sSeconds("ORVEX_FLOOD_AFTER_SECONDS", 10);
    uint32_t honest[2] = {aLink_CreateClient(kLoopback, port, 0), aLink_CreateClient(kLoopback, port, 0)};
    ASSERT_NE(honest[0], 0u);
    ASSERT_NE(honest[1], 0u);
    Tally during, after;
    std::atomic<bool> flooding{true}, stopFlood{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> threads;
    for (int f = 0; f < 4; ++f) threads.emplace_back(sFlood, port, &stopFlood, &sent, f * 3);
    // stopFlood stops the flooders; flooding tells the ordinary clients which tally a call goes to.
    std::vector<std::thread> clients;
    std::atomic<bool> clientsRun{true};
    for (int c = 0; c < 2; ++c) {
        clients.emplace_back([&, c] {
            uint8_t v = static_cast<uint8_t>(c * 100);
            while (clientsRun.load()) {
                sSetAndRead(honest[c], static_cast<uint8_t>(2 + c), ++v, flooding.load() ? &during : &after);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(floodSeconds));
    stopFlood = true;
    for (auto& t : threads) t.join();
    flooding = false;
    std::this_thread::sleep_for(std::chrono::seconds(afterSeconds));
    clientsRun = false;
    for (auto& t : clients) t.join();
    std::printf("flood: %ld hostile messages of 12 kinds in %d s\n", sent.load(), floodSeconds);
    std::printf("during: %d calls, %d answered, %d timed out, %d wrong\n", during.calls.load(), during.answered.load(),
                during.timedOut.load(), during.wrong.load());
    std::printf("after (%d s): %d calls, %d answered, %d timed out, %d wrong\n", afterSeconds, after.calls.load(),
                after.answered.load(), after.timedOut.load(), after.wrong.load());
    EXPECT_EQ(during.wrong.load() + after.wrong.load(), 0);
    EXPECT_GT(during.answered.load(), during.calls.load() / 2);
    EXPECT_EQ(after.timedOut.load(), 0) << "the flood's effect outlasted it";
    for (uint32_t& l : honest) aLink_Destroy(&l);
}

} // namespace
