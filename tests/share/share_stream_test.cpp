// What the server sends without being asked: the module's streamed values go
// to every client that enabled streaming, once each, whoever enabled which
// value; and the client stream's own reading and writing rules.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "aUEI.h"
#include "common/stream/stream_internal.h"
#include "tests/share/share_test_support.h"

using namespace sharetest;

namespace {

Bytes streamRequest(bool enable, uint8_t cmd, uint8_t option) {
    return {93, static_cast<uint8_t>(enable ? 129 : 130), 0x20, kModule, cmd, option, 0};
}

// Stream packets a client received, by option, as the set of their timestamps; repeats counted apart.
struct Heard {
    std::map<uint8_t, std::set<Bytes>> stamps;
    int repeats = 0;
    int other = 0;
};

// Everything the client receives during ms.
void listen(uint32_t link, int ms, Heard* heard) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        PacketPtr p(aLink_AwaitPacket(link, 20));
        if (!p) continue;
        if (!aUEI_isStreamPacket(p.p)) {
            ++heard->other;
            continue;
        }
        const Bytes stamp(p->data + 4, p->data + 12);
        if (!heard->stamps[p->data[1]].insert(stamp).second) ++heard->repeats;
    }
}

// Enables a stream and waits for the module's acknowledgement.
bool enable(uint32_t link, bool on, uint8_t option) {
    if (!put(link, kModule, streamRequest(on, 3, option))) return false;
    return static_cast<bool>(awaitPrefix(link, {93, static_cast<uint8_t>(on ? 0xC1 : 0xC2)}));
}

TEST_F(SharedModule, StreamsFanOutToEverySubscriberOnce) {
    uint32_t b = aLink_CreateClient(kLoopback, port, 0);
    uint32_t c = aLink_CreateClient(kLoopback, port, 0);
    uint32_t bystander = aLink_CreateClient(kLoopback, port, 0);
    ASSERT_NE(b, 0u);
    ASSERT_NE(c, 0u);
    ASSERT_NE(bystander, 0u);
    ASSERT_TRUE(enable(client, true, 12));
    ASSERT_TRUE(enable(b, true, 21));
    ASSERT_TRUE(enable(c, true, 12));
    ASSERT_TRUE(enable(c, true, 12)); // listed once all the same

    Heard ha, hb, hc, hx;
    std::thread ta([&] { listen(client, 800, &ha); });
    std::thread tb([&] { listen(b, 800, &hb); });
    std::thread tc([&] { listen(c, 800, &hc); });
    std::thread tx([&] { listen(bystander, 800, &hx); });
    ta.join();
    tb.join();
    tc.join();
    tx.join();
    for (Heard* h : {&ha, &hb, &hc}) {
        EXPECT_GE(h->stamps[12].size(), 3u) << "every subscriber hears the values others enabled too";
        EXPECT_GE(h->stamps[21].size(), 3u);
        EXPECT_EQ(h->repeats, 0) << "no subscriber is listed twice";
    }
    EXPECT_TRUE(hx.stamps.empty()) << "a client that enabled nothing hears nothing";

    // Disabling its stream does not take a client off the list: it goes on hearing the others' values.
    ASSERT_TRUE(enable(client, false, 12));
    Heard after;
    listen(client, 500, &after);
    EXPECT_GE(after.stamps[21].size(), 2u);
    aLink_Destroy(&b);
    aLink_Destroy(&c);
    aLink_Destroy(&bystander);
}

// A raw DEALER sees stream frames holding whole packets back to back.
TEST_F(SharedModule, StreamFramesHoldWholePackets) {
    RawDealer dealer(port);
    ASSERT_TRUE(dealer.send({kModule, 7, 93, 129, 0x20, kModule, 3, 12, 0}));
    std::string error;
    ASSERT_TRUE(sim.module(kModule)->setStreamRate(3, 21, 0, 5, &error)) << error;
    int packets = 0;
    for (int frames = 0; frames < 20; ++frames) {
        bool got = false;
        const Bytes f = dealer.receive(2000, &got);
        ASSERT_TRUE(got);
        size_t at = 0;
        while (at + 2 <= f.size()) {
            ASSERT_LE(f[at + 1], 28);
            at += 2 + f[at + 1];
            ++packets;
        }
        EXPECT_EQ(at, f.size()) << "a frame ends where its last packet ends";
        EXPECT_LE(f.size(), 4096u);
    }
    EXPECT_GE(packets, 20);
}

// ---- the client stream ------------------------------------------------------

// A ROUTER standing in for a server, for the stream's own rules.
class StandIn {
  public:
    StandIn() {
        ctx_ = zmq_ctx_new();
        sock_ = zmq_socket(ctx_, ZMQ_ROUTER);
        const int linger = 0;
        zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_bind(sock_, "tcp://127.0.0.1:*");
        char endpoint[64];
        size_t size = sizeof endpoint;
        zmq_getsockopt(sock_, ZMQ_LAST_ENDPOINT, endpoint, &size);
        port_ = static_cast<uint16_t>(std::atoi(std::strrchr(endpoint, ':') + 1));
    }
    ~StandIn() {
        zmq_close(sock_);
        zmq_ctx_term(ctx_);
    }
    uint16_t port() const { return port_; }
    // Next [identity, frame] within timeoutMs; false on time-out.
    bool receive(Bytes* identity, Bytes* frame, int timeoutMs) {
        zmq_pollitem_t item{sock_, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeoutMs) <= 0) return false;
        Bytes* parts[2] = {identity, frame};
        for (Bytes* part : parts) {
            zmq_msg_t m;
            zmq_msg_init(&m);
            if (zmq_msg_recv(&m, sock_, 0) < 0) return false;
            const uint8_t* d = static_cast<const uint8_t*>(zmq_msg_data(&m));
            part->assign(d, d + zmq_msg_size(&m));
            zmq_msg_close(&m);
        }
        return true;
    }
    void send(const Bytes& identity, const Bytes& frame) {
        zmq_send(sock_, identity.data(), identity.size(), ZMQ_SNDMORE);
        zmq_send(sock_, frame.data(), frame.size(), 0);
    }

  private:
    void* ctx_ = nullptr;
    void* sock_ = nullptr;
    uint16_t port_ = 0;
};

struct StreamPtr {
    aStream* s = nullptr;
    ~StreamPtr() {
        if (s) aStream_Destroy(&s);
    }
};

// Reads one byte, waiting on the stream as the link's reader does. A wait only says a byte may be readable
// (an empty frame wakes it and carries nothing), so the read is tried again until the time-out has passed.
aErr readByte(aStream* s, uint8_t* byte, uint32_t timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const aErr r = aStream_Read(s, byte, 1);
        if (r != aErrNotReady) return r;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || aStream_Wait(s, static_cast<uint32_t>(left.count())) != aErrNone) return r;
    }
}

TEST(ClientStream, FramesAreReadByteByByteAndWritesGoOutAsFrames) {
    StandIn server;
    StreamPtr stream;
    ASSERT_EQ(aStream_CreateClient(kLoopback, server.port(), &stream.s), aErrNone);

    const uint8_t one = 0x11;
    EXPECT_EQ(aStream_Write(stream.s, &one, 1), aErrUnimplemented) << "written in whole packets only";
    const Bytes packet = {kModule, 3, 3, 0x48, 0x20};
    ASSERT_EQ(aStream_Write(stream.s, packet.data(), packet.size()), aErrNone);
    Bytes identity, frame;
    ASSERT_TRUE(server.receive(&identity, &frame, 3000));
    EXPECT_EQ(frame, packet);

    // Two pooled packets in one block still reach the server as one frame each.
    const Bytes two = {kModule, 1, 7, kModule, 2, 8, 9};
    ASSERT_EQ(aStream_Write(stream.s, two.data(), two.size()), aErrNone);
    ASSERT_TRUE(server.receive(&identity, &frame, 3000));
    EXPECT_EQ(frame, (Bytes{kModule, 1, 7}));
    ASSERT_TRUE(server.receive(&identity, &frame, 3000));
    EXPECT_EQ(frame, (Bytes{kModule, 2, 8, 9}));

    const Bytes twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    server.send(identity, twelve);
    server.send(identity, {}); // an empty frame carries nothing
    server.send(identity, {13});
    Bytes got;
    uint8_t byte = 0;
    for (int i = 0; i < 13; ++i) {
        ASSERT_EQ(readByte(stream.s, &byte, 3000), aErrNone) << "byte " << i;
        got.push_back(byte);
    }
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(aStream_Read(stream.s, &byte, 1), aErrNotReady);
    EXPECT_EQ(aStream_Wait(stream.s, 50), aErrTimeout);
}

TEST(ClientStream, RefusesAMissingPlace) {
    EXPECT_EQ(aStream_CreateClient(kLoopback, 1, nullptr), aErrParam);
}

} // namespace
