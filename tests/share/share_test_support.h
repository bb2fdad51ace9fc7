// Helpers of the sharing tests: a simulated module behind a served TCP link,
// request/reply helpers on a link, and a raw ZeroMQ DEALER that talks to a
// server the way any other binding would.
#ifndef ORVEX_TESTS_SHARE_SHARE_TEST_SUPPORT_H
#define ORVEX_TESTS_SHARE_SHARE_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <zmq.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aPacket.h"
#include "aShare.h"
#include "sim/sim.h"
#include "tests/support/bytes.h"
#include "tests/support/packets.h"
#include "tests/support/timing.h"

namespace sharetest {

using orvex::test::Bytes;
using orvex::test::makePacket;
using orvex::test::PacketPtr;
using orvex::test::waitUntil;

constexpr uint32_t kLoopback = 0x0100007Fu; // 127.0.0.1 in network byte order
constexpr uint8_t kModule = 2;              // the simulated controller's address

// The packet's data bytes; empty for none.
inline Bytes dataOf(const PacketPtr& p) {
    return p ? Bytes(p->data, p->data + p->dataSize) : Bytes();
}

inline bool put(uint32_t link, uint8_t address, const Bytes& data) {
    PacketPtr p = makePacket(address, data);
    return p && aLink_PutPacket(link, p.p) == aErrNone;
}

// A UEI read request of cmd/option/index.
inline Bytes readRequest(uint8_t cmd, uint8_t option, uint8_t index) {
    return {cmd, static_cast<uint8_t>(option | 0x40), static_cast<uint8_t>(index | 0x20)};
}

// The first packet on the link whose data begin with prefix, within timeoutMs.
inline PacketPtr awaitPrefix(uint32_t link, const Bytes& prefix, uint32_t timeoutMs = 3000) {
    struct Ref {
        const Bytes* prefix;
    } ref{&prefix};
    auto filter = [](const aPacket* p, const void* r) -> uint8_t {
        const Bytes& want = *static_cast<const Ref*>(r)->prefix;
        if (p->dataSize < want.size()) return 0;
        return std::memcmp(p->data, want.data(), want.size()) == 0 ? 1 : 0;
    };
    return PacketPtr(aLink_AwaitFirst(link, filter, &ref, timeoutMs));
}

// Reads the hub's model (3/8, 17 for hub8) through the link; the reply's data, empty on time-out.
inline Bytes readModel(uint32_t link, uint32_t timeoutMs = 3000) {
    if (!put(link, kModule, readRequest(3, 8, 0))) return {};
    PacketPtr r = awaitPrefix(link, {3, 8, 0}, timeoutMs);
    return dataOf(r);
}

// A simulated hub behind a direct TCP link that a sharing server serves; client is the server's own client
// link (which holds the served link).
class SharedModule : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(startShared()); }
    void TearDown() override {
        if (client) aLink_Destroy(&client);
        sim.stop();
    }

    bool startShared(const orvexsim::Config& config = orvexsim::Config()) {
        std::string error;
        if (!sim.start(config, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        direct = aLink_CreateTCPIP(0, kLoopback, sim.tcpPort());
        if (direct == 0) return false;
        iface = 0;
        client = aLink_CreateServer(direct, &port, &iface, 1);
        return client != 0;
    }

    orvexsim::Simulator sim;
    uint32_t direct = 0; // the served link (held by client)
    uint32_t client = 0;
    uint16_t port = 0;
    uint32_t iface = 0;
};

// A plain DEALER socket of raw libzmq, as a client of another binding would use.
class RawDealer {
  public:
    explicit RawDealer(uint16_t port) {
        ctx_ = zmq_ctx_new();
        sock_ = zmq_socket(ctx_, ZMQ_DEALER);
        const int linger = 0;
        zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        connected_ = zmq_connect(sock_, endpoint.c_str()) == 0;
    }
    ~RawDealer() {
        zmq_close(sock_);
        zmq_ctx_term(ctx_);
    }
    RawDealer(const RawDealer&) = delete;
    RawDealer& operator=(const RawDealer&) = delete;

    bool connected() const { return connected_; }
    bool send(const Bytes& frame) {
        return zmq_send(sock_, frame.data(), frame.size(), 0) == static_cast<int>(frame.size());
    }
    // The next frame within timeoutMs; empty (and false in *got) on time-out.
    Bytes receive(int timeoutMs, bool* got = nullptr) {
        zmq_pollitem_t item{sock_, 0, ZMQ_POLLIN, 0};
        if (got) *got = false;
        if (zmq_poll(&item, 1, timeoutMs) <= 0) return {};
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        Bytes out;
        if (zmq_msg_recv(&msg, sock_, 0) >= 0) {
            const uint8_t* d = static_cast<const uint8_t*>(zmq_msg_data(&msg));
            out.assign(d, d + zmq_msg_size(&msg));
            if (got) *got = true;
        }
        zmq_msg_close(&msg);
        return out;
    }
    // Reply frames until one begins with prefix (stream frames and others skipped), within timeoutMs.
    Bytes receivePrefix(const Bytes& prefix, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return {};
            bool got = false;
            Bytes f = receive(static_cast<int>(left), &got);
            if (got && f.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), f.begin())) return f;
        }
    }
    void* socket() const { return sock_; }

  private:
    void* ctx_ = nullptr;
    void* sock_ = nullptr;
    bool connected_ = false;
};

} // namespace sharetest

#endif
