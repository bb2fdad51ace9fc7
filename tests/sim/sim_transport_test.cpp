// The simulator's line framing and transports other than plain TCP: COBS and
// CRC-8 vectors, the pseudo-terminal seen from a raw host end, bad frames, and
// the UDP discovery responder inside a private network namespace. The
// orvex-sim program run as a process is sim_program_test's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "sim/sim.h"
#include "tests/support/sim_fixture.h"

using orvex::test::Bytes;
using orvex::test::HostEnd;
using orvexsim::Channel;
using orvexsim::Counters;
using orvexsim::Packet;

namespace {

constexpr int kWait = 2000;

// ---- framing ------------------------------------------------------------

TEST(SimFraming, CrcCheckValue) {
    const char* digits = "123456789";
    EXPECT_EQ(orvexsim::crc8(reinterpret_cast<const uint8_t*>(digits), 9), 0xA1);
}

TEST(SimFraming, KnownFrames) {
    struct Case {
        Packet packet;
        Bytes frame;
    } cases[] = {
        {{2, {0x00}}, {0x03, 0x02, 0x01, 0x02, 0x8B, 0x00}},
        {{2, {}}, {0x02, 0x02, 0x02, 0x91, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvexsim::frameForLine(c.packet), c.frame);
        std::vector<Packet> out;
        orvexsim::LineDeframer d;
        EXPECT_EQ(d.feed(c.frame.data(), c.frame.size(), out), 0u);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].address, c.packet.address);
        EXPECT_EQ(out[0].data, c.packet.data);
    }
}

TEST(SimFraming, EveryPacketSizeRoundTripsWithOneDelimiter) {
    std::mt19937 rng(7);
    orvexsim::LineDeframer d;
    for (size_t n = 0; n <= 28; ++n) {
        for (int round = 0; round < 20; ++round) {
            Packet p{static_cast<uint8_t>(2 * (1 + rng() % 100)), Bytes(n)};
            // Plenty of zeros, runs and all-nonzero data alike.
            for (auto& b : p.data) b = static_cast<uint8_t>(round % 3 == 0 ? 0 : round % 3 == 1 ? rng() | 1 : rng());
            const Bytes f = orvexsim::frameForLine(p);
            ASSERT_LE(f.size(), 33u);
            ASSERT_EQ(f.back(), 0);
            ASSERT_EQ(std::count(f.begin(), f.end(), 0), 1);
            std::vector<Packet> out;
            ASSERT_EQ(d.feed(f.data(), f.size(), out), 0u);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].address, p.address);
            EXPECT_EQ(out[0].data, p.data);
        }
    }
    EXPECT_EQ(orvexsim::frameForLine(Packet{2, Bytes(28, 0x11)}).size(), 33u);
}

TEST(SimFraming, CobsLongRunsUseCode255) {
    // Not reachable with packets, but the coder is general and must not lie.
    Bytes data(300, 0x7E);
    data[260] = 0;
    const Bytes enc = orvexsim::cobsEncode(data.data(), data.size());
    EXPECT_EQ(enc[0], 0xFF);
    EXPECT_EQ(std::count(enc.begin(), enc.end(), 0), 0);
    Bytes dec;
    ASSERT_TRUE(orvexsim::cobsDecode(enc.data(), enc.size(), &dec));
    EXPECT_EQ(dec, data);
    Bytes bad{0x05, 0x01}; // code points past the end
    EXPECT_FALSE(orvexsim::cobsDecode(bad.data(), bad.size(), &dec));
}

TEST(SimFraming, BadFramesAreDroppedAndTheNextFrameStillDecodes) {
    Bytes badCrc{0x03, 0x02, 0x01, 0x02, 0x8C, 0x00};
    // Size byte says 2, one data byte present (CRC made over what is there).
    Bytes wrongLen;
    {
        Bytes raw{0x02, 0x02, 0x00};
        raw.push_back(orvexsim::crc8(raw.data(), raw.size()));
        wrongLen = orvexsim::cobsEncode(raw.data(), raw.size());
        wrongLen.push_back(0);
    }
    Bytes tooShort{0x02, 0x02, 0x00};            // two bytes decoded
    Bytes badCode{0x09, 0x02, 0x02, 0x91, 0x00}; // points past the end
    Bytes overlong(40, 0x22);                    // more than 32 stuffed bytes
    overlong.push_back(0);
    const Bytes good{0x02, 0x02, 0x02, 0x91, 0x00};
    for (const Bytes& bad : {badCrc, wrongLen, tooShort, badCode, overlong}) {
        orvexsim::LineDeframer d;
        std::vector<Packet> out;
        EXPECT_EQ(d.feed(bad.data(), bad.size(), out), 1u);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(d.feed(good.data(), good.size(), out), 0u);
        EXPECT_EQ(out.size(), 1u);
    }
    // Idle delimiters between frames are no errors.
    orvexsim::LineDeframer d;
    std::vector<Packet> out;
    const Bytes idle{0x00, 0x00, 0x02, 0x02, 0x02, 0x91, 0x00, 0x00};
    EXPECT_EQ(d.feed(idle.data(), idle.size(), out), 0u);
    EXPECT_EQ(out.size(), 1u);
}

// ---- the pseudo-terminal --------------------------------------------------

// A simulator on the pty only, with the raw host end of the line open (see SimFixture).
class SimPty : public orvex::test::SimFixture {
  protected:
    void startWith(orvexsim::Config config) {
        config.pty = true;
        config.tcp = false;
        SimFixture::startWith(config);
    }
};

TEST_F(SimPty, SyncAnswerAndSentPacketsAreTheKnownFrames) {
    startWith({});
    // The sync request as a host frames it; the answer is address 2, size 0.
    ASSERT_TRUE(line.write(orvexsim::frameForLine(Packet{0xAD, {}})));
    EXPECT_EQ(line.readFrame(kWait), (Bytes{0x02, 0x02, 0x02, 0x91, 0x00}));
    ASSERT_TRUE(sim.sendPacket(Packet{2, {0x00}}, Channel::kPty));
    EXPECT_EQ(line.readFrame(kWait), (Bytes{0x03, 0x02, 0x01, 0x02, 0x8B, 0x00}));
    // What the simulator saw is the host's exact frame.
    EXPECT_EQ(sim.bytesReceived(Channel::kPty), orvexsim::frameForLine(Packet{0xAD, {}}));
}

TEST_F(SimPty, FullSizePacketSurvivesBothWays) {
    startWith({});
    Packet req{2, {23}};
    for (uint8_t i = 0; i < 27; ++i) req.data.push_back(static_cast<uint8_t>(i * 37)); // zeros included
    const Bytes frame = orvexsim::frameForLine(req);
    ASSERT_EQ(frame.size(), 33u);
    // Written in pieces, as a slow line delivers it.
    ASSERT_TRUE(line.write(Bytes(frame.begin(), frame.begin() + 5)));
    ASSERT_TRUE(line.write(Bytes(frame.begin() + 5, frame.end())));
    EXPECT_EQ(line.readFrame(kWait), frame);
}

TEST_F(SimPty, BadFramesGetNoAnswer) {
    startWith({});
    Bytes sync = orvexsim::frameForLine(Packet{0xAD, {}});
    Bytes badCrc = sync;
    badCrc[badCrc.size() - 2] ^= 0x01;
    ASSERT_TRUE(line.write(badCrc));
    ASSERT_TRUE(line.write(Bytes(40, 0x33)));
    ASSERT_TRUE(line.write({0x00}));
    ASSERT_TRUE(sim.waitFor(&Counters::framingErrors, 2, kWait));
    EXPECT_EQ(sim.counters().syncRequests, 0u);
    ASSERT_TRUE(line.write(sync));
    EXPECT_EQ(line.readFrame(kWait), (Bytes{0x02, 0x02, 0x02, 0x91, 0x00}));
}

TEST_F(SimPty, LineNoiseNeitherCrashesNorStopsTheModule) {
    startWith({});
    std::mt19937 rng(99);
    Bytes noise(8192);
    for (auto& b : noise) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    ASSERT_TRUE(line.write(noise));
    ASSERT_TRUE(sim.waitFor(&Counters::bytesIn, noise.size(), kWait));
    line.read(1 << 20, 100); // whatever the noise happened to ask
    // The delimiter first ends any frame the noise left open.
    Bytes sync{0x00};
    const Bytes f = orvexsim::frameForLine(Packet{0xAD, {}});
    sync.insert(sync.end(), f.begin(), f.end());
    ASSERT_TRUE(line.write(sync));
    // Late answers to the noise may still come first; the sync answer must follow.
    bool answered = false;
    for (int i = 0; i < 100 && !answered; ++i) {
        const Bytes got = line.readFrame(kWait);
        if (got.empty()) break;
        answered = got == Bytes{0x02, 0x02, 0x02, 0x91, 0x00};
    }
    EXPECT_TRUE(answered);
    EXPECT_GT(sim.counters().framingErrors, 0u);
}

TEST_F(SimPty, HeartbeatsAreFramedAndAnswersCounted) {
    orvexsim::Config c;
    c.heartbeatMs = 10;
    startWith(c);
    EXPECT_EQ(line.readFrame(kWait), orvexsim::frameForLine(Packet{2, {0, 0}}));
    ASSERT_TRUE(line.write(orvexsim::frameForLine(Packet{2, {0, 2}})));
    EXPECT_TRUE(sim.waitFor(&Counters::heartbeatMatched, 1, kWait));
}

TEST_F(SimPty, GarbageGoesOutUnframed) {
    startWith({});
    ASSERT_TRUE(sim.sendRaw({0x00, 0x01, 0xFE}, Channel::kPty));
    EXPECT_EQ(line.read(3, kWait), (Bytes{0x00, 0x01, 0xFE}));
}

TEST_F(SimPty, HostCanCloseAndReopenTheLine) {
    orvexsim::Config c;
    c.heartbeatMs = 5;
    startWith(c);
    EXPECT_FALSE(line.readFrame(kWait).empty());
    line.close();
    ASSERT_TRUE(sim.waitFor([&] { return !sim.ptyOpen(); }, kWait));
    const uint64_t sent = sim.counters().heartbeatsSent;
    // Nobody listening: heartbeats are not piled up for the next host.
    line = orvex::test::openLine(sim.ptyPath());
    ASSERT_TRUE(line.valid());
    ASSERT_TRUE(sim.waitFor([&] { return sim.ptyOpen(); }, kWait));
    sim.setHeartbeatMs(0);
    const uint64_t afterOpen = sim.counters().heartbeatsSent;
    size_t frames = 0;
    while (!line.readFrame(100).empty()) ++frames;
    EXPECT_LE(frames, afterOpen - sent);
    ASSERT_TRUE(line.write(orvexsim::frameForLine(Packet{0xAD, {}})));
    EXPECT_EQ(line.readFrame(kWait), (Bytes{0x02, 0x02, 0x02, 0x91, 0x00}));
}

TEST(SimTransports, TcpAndPtyServeTheSameModulesSideBySide) {
    orvexsim::Simulator sim;
    orvexsim::Config c;
    c.pty = true;
    c.modules = {{"hub8", 2, 0}, {"pd-meter", 4, 0}};
    std::string error;
    ASSERT_TRUE(sim.start(c, &error)) << error;
    HostEnd tcp = orvex::test::connectLoopback(sim.tcpPort());
    HostEnd line = orvex::test::openLine(sim.ptyPath());
    ASSERT_TRUE(tcp.valid());
    ASSERT_TRUE(line.valid());
    ASSERT_TRUE(sim.waitFor([&] { return sim.ptyOpen() && sim.tcpConnected(); }, kWait));
    ASSERT_TRUE(line.write(orvexsim::frameForLine(Packet{4, {23, 1}})));
    ASSERT_TRUE(tcp.write({0x04, 0x02, 23, 2}));
    EXPECT_EQ(line.readFrame(kWait), orvexsim::frameForLine(Packet{4, {23, 1}}));
    EXPECT_EQ(tcp.read(4, kWait), (Bytes{0x04, 0x02, 23, 2}));
    // Each reply went back on the link its request came in on.
    EXPECT_TRUE(tcp.read(1, 50).empty());
    for (const auto& r : sim.records()) {
        if (r.direction == orvexsim::Direction::kOut) {
            EXPECT_EQ(r.channel, r.packet.data.at(1) == 1 ? Channel::kPty : Channel::kTcp);
        }
    }
}

// ---- discovery, inside a private network namespace -------------------------

// Re-runs one test in a child inside `unshare -rn`; the child sees
// ORVEX_SIM_NETNS=1 and runs the body. Returns false when no namespace can be made.
bool sRunInNetns(const char* testName, std::string* why) {
    if (::access("/usr/bin/unshare", X_OK) != 0) {
        *why = "unshare(1) not installed";
        return false;
    }
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        *why = "cannot find own executable";
        return false;
    }
    // A trial run first: a machine that forbids user namespaces is a skip, not a failure.
    if (std::system("/usr/bin/unshare -rn true >/dev/null 2>&1") != 0) {
        *why = "cannot make a private network namespace here";
        return false;
    }
    const std::string cmd = std::string("ORVEX_SIM_NETNS=1 /usr/bin/unshare -rn ") + self +
                            " --gtest_filter=" + testName + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << "child test failed; run: " << cmd;
    return true;
}

bool sBringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

TEST(SimDiscovery, AnswersTheRequestWithTheControllersDetails) {
    if (!std::getenv("ORVEX_SIM_NETNS")) {
        std::string why;
        if (!sRunInNetns("SimDiscovery.AnswersTheRequestWithTheControllersDetails", &why)) GTEST_SKIP() << why;
        return;
    }
    // From here on we are alone in a fresh namespace: only lo exists.
    ASSERT_TRUE(sBringLoopbackUp());
    orvexsim::Simulator sim;
    orvexsim::Config c;
    c.discovery = true;
    c.discoveryInterface = "127.0.0.1";
    c.modules = {{"hub8", 6, 0x01020304}};
    std::string error;
    ASSERT_TRUE(sim.start(c, &error)) << error;
    EXPECT_EQ(sim.discoveryPort(), 9888);

    // The host's reply socket, then the request to the group from lo.
    const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9889);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(9888);
    ::inet_pton(AF_INET, "232.2.2.2", &g.sin_addr);
    uint8_t req[16] = {1};
    ASSERT_EQ(::sendto(tx, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&g), sizeof g), 16);
    // Something that is no request gets no answer.
    uint8_t other[16] = {2};
    ASSERT_EQ(::sendto(tx, other, sizeof other, 0, reinterpret_cast<sockaddr*>(&g), sizeof g), 16);

    HostEnd reply(rx);
    const Bytes r = reply.read(16, kWait);
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(r[1], 6);
    EXPECT_EQ(r[2] | (r[3] << 8), sim.tcpPort());
    EXPECT_EQ(r[4] | (r[5] << 8) | (r[6] << 16) | (uint32_t(r[7]) << 24), 0x01020304u);
    EXPECT_EQ(r[12], sim.module(6)->modelCode() & 0xFF);
    EXPECT_TRUE(sim.waitFor(&Counters::discoveryRequests, 1, kWait));
    EXPECT_TRUE(reply.read(1, 100).empty());
    EXPECT_EQ(sim.counters().discoveryReplies, 1u);
    ::close(tx);
}

} // namespace
