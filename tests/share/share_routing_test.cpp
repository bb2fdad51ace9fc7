// Requests of many clients through one server to one simulated module: every
// reply reaches the client that asked, under load and across processes;
// byte-sequence writes stay whole; a module that does not answer, or answers
// too late, misleads nobody.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/share/share_test_support.h"

extern char** environ;

using namespace sharetest;

namespace {

constexpr uint8_t kOptions[8] = {1, 2, 3, 4, 6, 7, 8, 9}; // readable options of the hub's system entity

// Outcome of a run of requests from one client.
struct Tally {
    int answered = 0;   // the reply to this client's own request
    int lost = 0;       // no reply in time
    int misrouted = 0;  // a reply to another client's request
    int duplicated = 0; // replies beyond one per request
};

// count reads of 3/option through link, one at a time.
Tally readMany(uint32_t link, uint8_t option, int count) {
    Tally t;
    for (int i = 0; i < count; ++i) {
        if (!put(link, kModule, readRequest(3, option, 0))) {
            ++t.lost;
            continue;
        }
        PacketPtr r(aLink_AwaitPacket(link, 3000));
        if (!r) {
            ++t.lost;
        } else if (r->dataSize >= 2 && r->data[0] == 3 && r->data[1] == option) {
            ++t.answered;
        } else {
            ++t.misrouted;
        }
    }
    // Anything still arriving is one reply too many.
    for (aPacket* extra = aLink_AwaitPacket(link, 200); extra; extra = aLink_AwaitPacket(link, 50)) {
        aPacket_Destroy(&extra);
        ++t.duplicated;
    }
    return t;
}

// Eight clients at once, a thousand requests each.
TEST_F(SharedModule, EightClientsAThousandRequestsEachAllRoutedRight) {
    constexpr int kClients = 8;
    constexpr int kRequests = 1000;
    uint32_t links[kClients];
    for (uint32_t& l : links) {
        l = aLink_CreateClient(kLoopback, port, 0);
        ASSERT_NE(l, 0u);
    }
    Tally tallies[kClients];
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] { tallies[c] = readMany(links[c], kOptions[c], kRequests); });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Tally sum;
    for (const Tally& t : tallies) {
        sum.answered += t.answered;
        sum.lost += t.lost;
        sum.misrouted += t.misrouted;
        sum.duplicated += t.duplicated;
    }
    std::printf("[ figures  ] %d clients x %d requests: %d answered, %d lost, %d misrouted, %d duplicated (%.1f s)\n",
                kClients, kRequests, sum.answered, sum.lost, sum.misrouted, sum.duplicated, seconds);
    EXPECT_EQ(sum.answered, kClients * kRequests);
    EXPECT_EQ(sum.lost, 0);
    EXPECT_EQ(sum.misrouted, 0);
    EXPECT_EQ(sum.duplicated, 0);
    for (uint32_t& l : links) aLink_Destroy(&l);
}

// A second process uses the same module through the same server while this one does.
TEST_F(SharedModule, ASecondProcessSharesTheModule) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    const std::string portEnv = "ORVEX_SHARE_CHILD_PORT=" + std::to_string(port);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.push_back(portEnv);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=ShareChildProcess.ReadsThroughTheServer";
    char* argv[] = {exe, filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, exe, nullptr, nullptr, argv, envp.data()), 0);
    const Tally mine = readMany(client, 8, 300);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's requests went wrong";
    EXPECT_EQ(mine.answered, 300);
    EXPECT_EQ(mine.misrouted + mine.lost + mine.duplicated, 0);
}

// Run by ASecondProcessSharesTheModule in its own process; skipped when run on its own.
TEST(ShareChildProcess, ReadsThroughTheServer) {
    const char* p = std::getenv("ORVEX_SHARE_CHILD_PORT");
    if (!p) GTEST_SKIP() << "runs only as the second process of ASecondProcessSharesTheModule";
    uint32_t link = aLink_CreateClient(kLoopback, static_cast<uint16_t>(std::atoi(p)), 0);
    ASSERT_NE(link, 0u);
    const Tally t = readMany(link, 9, 300);
    EXPECT_EQ(t.answered, 300);
    EXPECT_EQ(t.misrouted + t.lost + t.duplicated, 0);
    aLink_Destroy(&link);
}

// A request to an address no module has gets no message at all; the next request is answered right.
TEST_F(SharedModule, AnUnansweredRequestYieldsNothingAndTheNextIsAnsweredRight) {
    ASSERT_TRUE(put(client, 4, readRequest(3, 1, 0)));
    PacketPtr nothing(aLink_AwaitPacket(client, 2600));
    EXPECT_FALSE(nothing) << "the client gets nothing for an unanswered request";
    EXPECT_EQ(readModel(client), (Bytes{3, 8, 0, 17}));
}

// A reply that comes after its request was given up (the module answered after 2500 ms, long past the
// server's wait) must not be handed to the next client as its answer, whether it arrives while the next request
// waits or before the next request is made.
class LateReply : public SharedModule, public ::testing::WithParamInterface<int> {};

TEST_P(LateReply, IsNotTakenForTheNextClientsAnswer) {
    uint32_t other = aLink_CreateClient(kLoopback, port, 0);
    ASSERT_NE(other, 0u);
    sim.setReplyDelayMs(2500);
    sim.clear();
    ASSERT_TRUE(put(client, kModule, readRequest(3, 1, 0)));
    ASSERT_TRUE(sim.waitFor(&orvexsim::Counters::moduleRequests, 1, 3000));
    sim.setReplyDelayMs(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    ASSERT_TRUE(put(other, kModule, readRequest(3, 2, 0)));
    PacketPtr answer(aLink_AwaitPacket(other, 3000));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data[1], 2) << "the other client got the late reply to option 1";
    PacketPtr stray(aLink_AwaitPacket(client, 300));
    EXPECT_FALSE(stray) << "a reply given up on reaches nobody";
    aLink_Destroy(&other);
}

// 2100 ms: the next request waits when the late reply comes; 2700 ms: the late reply already waits.
INSTANTIATE_TEST_SUITE_P(Timing, LateReply, ::testing::Values(2100, 2700));

// Fault: through the server, a client queued ten requests to an address no module answers, then a write,
// and left; another client then got 10 answers and 10 time-outs (the server waited 2000 ms for each
// unanswered request, twice a client's wait), and the departed client's write reached the module 19.7 s
// after it had gone. Now the unanswered requests cost the other client one wait at most, and every answer
// it takes is the one to its own request.
TEST_F(SharedModule, ADepartedClientsUnansweredRequestsCostOthersOneWaitAtMost) {
    uint32_t gone = aLink_CreateClient(kLoopback, port, 0);
    uint32_t other = aLink_CreateClient(kLoopback, port, 0);
    ASSERT_NE(gone, 0u);
    ASSERT_NE(other, 0u);
    sim.clear();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(put(gone, 4, readRequest(3, 1, 0)));
    ASSERT_TRUE(put(gone, kModule, {3, 0x82, 0x20, 1})); // a write of 3/2
    ASSERT_TRUE(sim.waitFor(&orvexsim::Counters::unknownAddress, 1, 3000)) << "the first went to the module";
    aLink_Destroy(&gone);
    int answered = 0, timedOut = 0, wrong = 0;
    for (uint8_t v = 10; v < 20; ++v) {
        // A set of 3/3 and its read-back, each waiting as long as the entity layer does (1000 ms).
        if (!put(other, kModule, {3, 0x83, 0x20, v})) continue;
        PacketPtr ack = awaitPrefix(other, {3, 0xC3}, 1000);
        if (!ack) {
            ++timedOut;
            continue;
        }
        ASSERT_TRUE(put(other, kModule, readRequest(3, 3, 0)));
        PacketPtr value = awaitPrefix(other, {3, 0x03}, 1000);
        if (!value) {
            ++timedOut;
        } else if (value->dataSize == 4 && value->data[3] == v) {
            ++answered;
        } else {
            ++wrong;
        }
    }
    EXPECT_GE(answered, 9) << timedOut << " time-outs";
    EXPECT_LE(timedOut, 1);
    EXPECT_EQ(wrong, 0) << "an old value was returned as the answer";
    aLink_Destroy(&other);
}

// A route packet of one byte from a client never reaches the module; other route packets do, unanswered.
TEST_F(SharedModule, RoutePacketsFromClientsAreBlockedOrForwarded) {
    sim.clear();
    ASSERT_TRUE(put(client, 0xAF, {1}));
    ASSERT_TRUE(put(client, 0xAF, {1, 2}));
    EXPECT_EQ(readModel(client), (Bytes{3, 8, 0, 17}));
    int oneByte = 0, twoByte = 0;
    for (const auto& r : sim.records()) {
        if (r.direction != orvexsim::Direction::kIn || r.packet.address != 0xAF) continue;
        if (r.packet.data.size() == 1) ++oneByte;
        if (r.packet.data.size() == 2) ++twoByte;
    }
    EXPECT_EQ(oneByte, 0);
    EXPECT_EQ(twoByte, 1);
}

// A model like the hub whose system name takes 4096 bytes, for long byte-sequence writes.
std::string sBigBytesModel() {
    const std::string here = __FILE__;
    std::ifstream in(here.substr(0, here.rfind("/tests/")) + "/sim/models/hub8.model");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    const std::string from = "option 3 32 bytes rw \"hub8\" bytes=32";
    const size_t at = s.find(from);
    if (at == std::string::npos) return "";
    s.replace(at, from.size(), "option 3 32 bytes rw \"hub8\" bytes=4096");
    // One file per process: the cases of this fixture run as parallel programs.
    const std::string path = testing::TempDir() + "share_bigbytes." + std::to_string(getpid()) + ".model";
    std::ofstream(path) << s;
    return path;
}

Bytes sChunk(uint8_t sequenceByte, size_t payload, uint8_t fill) {
    Bytes d{3, 0xA0, 0x20};
    d.insert(d.end(), payload, fill);
    d.push_back(sequenceByte);
    return d;
}

class ByteSequences : public SharedModule {
  protected:
    void SetUp() override {
        const std::string model = sBigBytesModel();
        ASSERT_FALSE(model.empty());
        orvexsim::Config config;
        config.modules = {orvexsim::ModuleConfig{model, kModule, 0}};
        const bool started = startShared(config);
        std::remove(model.c_str()); // read at start
        ASSERT_TRUE(started);
    }
    // The write chunks (command 3, write flag) the module received, in order, with any other request between
    // them recorded as an empty entry.
    std::vector<Bytes> received() const {
        std::vector<Bytes> out;
        for (const auto& r : sim.records()) {
            if (r.direction != orvexsim::Direction::kIn || r.packet.address != kModule) continue;
            const auto& d = r.packet.data;
            out.push_back(d.size() >= 2 && d[0] == 3 && d[1] == 0xA0 ? Bytes(d.begin(), d.end()) : Bytes());
        }
        return out;
    }
};

// A 60-byte write (chunks of 28, 28 and 16 data bytes) reaches the module only when whole, its chunks back to
// back although another client sends requests between them, and its one reply reaches the writer.
TEST_F(ByteSequences, ASixtyByteWriteStaysWholeAmongOtherRequests) {
    uint32_t other = aLink_CreateClient(kLoopback, port, 0);
    ASSERT_NE(other, 0u);
    sim.clear();
    ASSERT_TRUE(put(client, kModule, sChunk(0x80, 24, 'a')));
    EXPECT_EQ(readModel(other), (Bytes{3, 8, 0, 17}));
    ASSERT_TRUE(put(client, kModule, sChunk(0x81, 24, 'b')));
    EXPECT_EQ(readModel(other), (Bytes{3, 8, 0, 17}));
    EXPECT_TRUE(received() == (std::vector<Bytes>{{}, {}})) << "nothing of the write went out yet";
    ASSERT_TRUE(put(client, kModule, sChunk(0x02, 12, 'c')));
    PacketPtr reply = awaitPrefix(client, {3, 0xE0, 0});
    ASSERT_TRUE(reply) << "the write is answered to the writer";
    EXPECT_EQ(received(),
              (std::vector<Bytes>{{}, {}, sChunk(0x80, 24, 'a'), sChunk(0x81, 24, 'b'), sChunk(0x02, 12, 'c')}));
    PacketPtr stray(aLink_AwaitPacket(other, 200));
    EXPECT_FALSE(stray);
    aLink_Destroy(&other);
}

// 130 chunks, their numbers running 126, 127, 0, 1: the transfer completes and goes out in order.
TEST_F(ByteSequences, AWriteOfMoreThan128ChunksCompletes) {
    sim.clear();
    std::vector<Bytes> sent;
    for (int i = 0; i < 130; ++i) {
        const bool last = i == 129;
        sent.push_back(sChunk(static_cast<uint8_t>((last ? 0 : 0x80) | (i % 128)), last ? 16 : 24,
                              static_cast<uint8_t>('a' + i % 26)));
        ASSERT_TRUE(put(client, kModule, sent.back()));
    }
    PacketPtr reply = awaitPrefix(client, {3, 0xE0, 0}, 5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(received(), sent);
    std::vector<uint8_t> value;
    std::string error;
    ASSERT_TRUE(sim.module(kModule)->getBytes(3, 32, 0, &value, &error)) << error;
    EXPECT_EQ(value.size(), 129u * 24 + 16);
}

} // namespace
