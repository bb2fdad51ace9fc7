// The simulated module's link behaviour over TCP, seen from a raw host
// socket: sync answers, route packets, heartbeats, addressing of several
// modules on one link, and every fault the simulator can inject.
#include <gtest/gtest.h>

#include <random>

#include "sim/sim.h"
#include "tests/support/sim_fixture.h"

using orvex::test::Bytes;
using orvex::test::HostEnd;
using orvexsim::Channel;
using orvexsim::Counters;
using orvexsim::Packet;

namespace {

constexpr int kWait = 2000; // generous: nothing here should take near that long

// A simulator on TCP with a raw host connected (see SimFixture).
class SimLink : public orvex::test::SimFixture {
  protected:
    // The echo command (23) comes back unchanged from the module addressed.
    static Bytes echo(uint8_t address, const Bytes& payload) {
        // The second byte counts the data bytes after it, so it is the payload plus one for the
        // command: echo(4, {4, 0x55}) gives 04 03 17 04 55. Keep the sum below 29, the first size
        // the link rejects.
        Bytes b{address, static_cast<uint8_t>(payload.size() + 1), 23};
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
};

// hub8 is listed first and so is the controller, which is why tests using this list expect sync
// answers from address 2. The trailing 0 of each entry leaves the serial number to be taken from
// the model.
orvexsim::Config sThreeModules() {
    orvexsim::Config c;
    c.modules = {{"hub8", 2, 0}, {"pd-meter", 4, 0}, {"power-rail", 6, 0}};
    return c;
}

TEST_F(SimLink, SyncRequestsAnsweredFromTheControllerAddress) {
    orvexsim::Config c;
    c.modules = {{"hub8", 6, 0}, {"pd-meter", 2, 0}}; // the first listed is the controller
    startWith(c);
    // Six requests in one write, as a resynchronising host sends them.
    Bytes six;
    for (int i = 0; i < 6; ++i) six.insert(six.end(), {0xAD, 0x00});
    ASSERT_TRUE(host.write(six));
    Bytes expected;
    for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {0x06, 0x00});
    // Six answers of two bytes make the 12. The counters are read only after all of them arrived,
    // so the requests have been handled by then.
    EXPECT_EQ(host.read(12, kWait), expected);
    const Counters n = sim.counters();
    EXPECT_EQ(n.syncRequests, 6u);
    EXPECT_EQ(n.syncAnswers, 6u);
    EXPECT_EQ(sim.controllerAddress(), 6);
}

TEST_F(SimLink, RoutePacketsAreRecordedAndNeverAnswered) {
    startWith({});
    // Three packets: AF 01 01, AF 01 00 and the sync request AD 00. The sync goes last as a fence:
    // a reply to either route packet would reach the host ahead of the sync answer and spoil the
    // next read.
    ASSERT_TRUE(host.write({0xAF, 0x01, 0x01, 0xAF, 0x01, 0x00, 0xAD, 0x00}));
    // The first bytes back are the sync answer: the route packets got none.
    EXPECT_EQ(host.read(2, kWait), (Bytes{0x02, 0x00}));
    const Counters n = sim.counters();
    EXPECT_EQ(n.routePackets, 2u);
    // The last route is the data byte of the latest route packet, here 0. That differs from -1,
    // the value when no route packet has been seen.
    EXPECT_EQ(n.lastRoute, 0);
    // The records hold both route packets as received, in order.
    std::vector<uint8_t> values;
    // The records also hold the sync request and its answer, hence the filter on direction and
    // address. at(0) throws if a route packet was recorded without data, which fails the test
    // instead of reading past the end.
    for (const auto& r : sim.records())
        if (r.direction == orvexsim::Direction::kIn && r.packet.address == 0xAF) values.push_back(r.packet.data.at(0));
    EXPECT_EQ(values, (std::vector<uint8_t>{1, 0}));
}

TEST_F(SimLink, HeartbeatsCountUpAndOnlyMatchingAnswersMatch) {
    orvexsim::Config c;
    c.heartbeatMs = 10;
    startWith(c);
    // A heartbeat is 02 02 00 v with v counting from 0. The host answers with the same packet
    // holding v + 2, so 02 belongs to v = 0.
    EXPECT_EQ(host.read(4, kWait), (Bytes{0x02, 0x02, 0x00, 0x00}));
    ASSERT_TRUE(host.write({0x02, 0x02, 0x00, 0x02})); // v + 2: matches
    EXPECT_EQ(host.read(4, kWait), (Bytes{0x02, 0x02, 0x00, 0x01}));
    ASSERT_TRUE(host.write({0x02, 0x02, 0x00, 0x09})); // no heartbeat had v = 7
    ASSERT_TRUE(host.write({0x02, 0x02, 0x00, 0x02})); // v = 0 was answered already
    // This counter takes in every answer, matching or not. Waiting for the third makes sure both
    // wrong answers were judged before the matched count is checked to be still 1.
    ASSERT_TRUE(sim.waitFor(&Counters::heartbeatAnswers, 3, kWait));
    const Counters n = sim.counters();
    EXPECT_EQ(n.heartbeatMatched, 1u);
    EXPECT_GE(n.heartbeatsSent, 2u);
    EXPECT_EQ(n.moduleRequests, 0u); // answers are link traffic, not module commands
}

// The wrap is tested in both directions: heartbeat 256 must carry 0 again, and the answers to v =
// 254 and v = 255 are 0 and 1 because v + 2 is cut to a byte as well. All 257 must still match.
TEST_F(SimLink, HeartbeatValueWrapsAtByte) {
    orvexsim::Config c;
    c.heartbeatMs = 1;
    startWith(c);
    // Read 257 heartbeats and answer each; v runs 0..255 then 0 again.
    for (int i = 0; i < 257; ++i) {
        const Bytes hb = host.read(4, kWait);
        ASSERT_EQ(hb.size(), 4u) << "heartbeat " << i;
        ASSERT_EQ(hb[3], static_cast<uint8_t>(i));
        ASSERT_TRUE(host.write({0x02, 0x02, 0x00, static_cast<uint8_t>(hb[3] + 2)}));
    }
    // An interval of 0 turns heartbeats off, so no new ones go out while the last answers are
    // being counted.
    sim.setHeartbeatMs(0);
    ASSERT_TRUE(sim.waitFor(&Counters::heartbeatAnswers, 257, kWait));
    EXPECT_EQ(sim.counters().heartbeatMatched, 257u);
}

TEST_F(SimLink, SeveralModulesOnOneLinkAnswerByAddress) {
    startWith(sThreeModules());
    for (uint8_t a : {4, 2, 6}) {
        // The payload starts with the address, so each of the three requests differs in its data
        // too, and one module's echo cannot pass for another's.
        const Bytes req = echo(a, {a, 0x55});
        ASSERT_TRUE(host.write(req));
        EXPECT_EQ(host.read(req.size(), kWait), req) << "module " << int(a);
    }
    // Address 8 has no module: silence, then the next answer is the sync's.
    ASSERT_TRUE(host.write(echo(8, {1})));
    // The sync is a fence again: had anything answered for address 8, those bytes would come
    // before 02 00. This proves silence without waiting for a time-out.
    ASSERT_TRUE(host.write({0xAD, 0x00}));
    EXPECT_EQ(host.read(2, kWait), (Bytes{0x02, 0x00}));
    EXPECT_EQ(sim.counters().unknownAddress, 1u);
    EXPECT_EQ(sim.addresses(), (std::vector<uint8_t>{2, 4, 6}));
    ASSERT_NE(sim.module(4), nullptr);
    EXPECT_EQ(sim.module(4)->address(), 4);
    EXPECT_EQ(sim.module(8), nullptr);
}

TEST_F(SimLink, PacketsAssembleByteByByteAndAcrossWrites) {
    startWith({});
    const Bytes req = echo(2, {9, 8, 7, 6, 5});
    for (uint8_t b : req) ASSERT_TRUE(host.write({b}));
    EXPECT_EQ(host.read(req.size(), kWait), req);
    // Two packets and a half in one write, the rest later.
    Bytes both = echo(2, {1});
    const Bytes second = echo(2, {2, 2});
    both.insert(both.end(), second.begin(), second.end());
    // The write now holds 02 02 17 01, then 02 03 17 02 02, then 02 03, the header of a packet
    // still missing its three data bytes. The first two must be answered at once, without waiting
    // for the third to be complete.
    both.insert(both.end(), {0x02, 0x03});
    ASSERT_TRUE(host.write(both));
    Bytes expected = echo(2, {1});
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(host.read(expected.size(), kWait), expected);
    ASSERT_TRUE(host.write({23, 3, 3}));
    EXPECT_EQ(host.read(5, kWait), (Bytes{0x02, 0x03, 23, 3, 3}));
}

TEST_F(SimLink, OversizedSizeByteIsDroppedAndTheLinkRecovers) {
    startWith({});
    ASSERT_TRUE(host.write({0x02, 29})); // size 29 cannot be
    // The wait comes before the next write so that the bad header is dropped on its own. Sent
    // together, the sync bytes might arrive in the same read as the bad size, and the test would
    // then depend on how much is thrown away.
    ASSERT_TRUE(sim.waitFor(&Counters::framingErrors, 1, kWait));
    ASSERT_TRUE(host.write({0xAD, 0x00}));
    EXPECT_EQ(host.read(2, kWait), (Bytes{0x02, 0x00}));
}

TEST_F(SimLink, GarbageNeitherCrashesNorStopsTheModule) {
    startWith(sThreeModules());
    // The fixed seed gives the same junk in every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    Bytes junk(8192);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(host.write(junk));
    ASSERT_TRUE(sim.waitFor(&Counters::bytesIn, junk.size(), kWait));
    // The junk may have left half a packet pending (and asked the modules
    // things): drain whatever comes, then 16 sync requests (32 bytes) finish
    // any packet begun and at least two of them get answers.
    host.read(1 << 20, 200);
    Bytes syncs;
    for (int i = 0; i < 16; ++i) syncs.insert(syncs.end(), {0xAD, 0x00});
    // Taken after the drain, so answers to sync requests that the junk happened to contain are not
    // counted. A packet already begun can swallow at most 28 of the 32 bytes, since size 29 is
    // refused; four bytes, the length of two requests, remain.
    const uint64_t before = sim.counters().syncAnswers;
    ASSERT_TRUE(host.write(syncs));
    EXPECT_TRUE(sim.waitFor([&] { return sim.counters().syncAnswers >= before + 2; }, kWait));
    EXPECT_TRUE(sim.tcpConnected());
}

TEST_F(SimLink, UnaskedPacketsFromTickReachTheHost) {
    startWith(sThreeModules());
    auto m = sim.module(4);
    ASSERT_NE(m, nullptr);
    std::string error;
    ASSERT_TRUE(m->setStreamRate(3, 12, 0, 5, &error)) << error;
    // The host has written nothing in this test, so whatever arrives was sent by the module
    // unasked. Only the address and size bytes are read; the address tells that module 4 sent it.
    const Bytes got = host.read(2, kWait);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], 4);
    EXPECT_TRUE(sim.waitFor(
        [&] {
            for (const auto& r : sim.records())
                if (r.direction == orvexsim::Direction::kOut && r.packet.address == 4) return true;
            return false;
        },
        kWait));
}

// ---- faults -------------------------------------------------------------

TEST_F(SimLink, SilentSendsNothingUntilLifted) {
    orvexsim::Config c;
    c.heartbeatMs = 5;
    startWith(c);
    sim.setSilent(true);
    host.read(1 << 16, 50); // heartbeats already on their way
    ASSERT_TRUE(host.write({0xAD, 0x00}));
    ASSERT_TRUE(host.write(echo(2, {1})));
    // The echo was written after the sync request, so once it is counted the sync has been read as
    // well. Only then does the absence of replies mean anything.
    ASSERT_TRUE(sim.waitFor(&Counters::moduleRequests, 1, kWait));
    const uint64_t hb = sim.counters().heartbeatsSent;
    // 100 ms spans twenty heartbeat periods of 5 ms, so a heartbeat that slipped through would
    // show here. The unchanged counter below adds that heartbeats held back are not counted as
    // sent.
    EXPECT_TRUE(host.read(1, 100).empty());
    EXPECT_EQ(sim.counters().heartbeatsSent, hb);
    EXPECT_EQ(sim.counters().syncRequests, 1u); // still read and recorded
    sim.setSilent(false);
    // Heartbeats stop before the final check, and the read below drains those sent since silence
    // was lifted. Otherwise a heartbeat could stand where the two bytes of the sync answer are
    // expected.
    sim.setHeartbeatMs(0);
    host.read(1 << 16, 50);
    ASSERT_TRUE(host.write({0xAD, 0x00}));
    EXPECT_EQ(host.read(2, kWait), (Bytes{0x02, 0x00}));
}

TEST_F(SimLink, LateRepliesKeepTheirOrder) {
    startWith({});
    sim.setReplyDelayMs(120);
    ASSERT_TRUE(host.write({0xAD, 0x00}));
    ASSERT_TRUE(host.write(echo(2, {1, 2})));
    // Both requests must be handled while the delay is still 120 ms. If the delay were cleared
    // earlier, their replies could leave at once and there would be nothing to overtake.
    ASSERT_TRUE(sim.waitFor(&Counters::moduleRequests, 1, kWait));
    sim.setReplyDelayMs(0); // a later reply must not overtake the held ones
    ASSERT_TRUE(host.write(echo(2, {3})));
    Bytes expected{0x02, 0x00};
    for (const Bytes& b : {echo(2, {1, 2}), echo(2, {3})}) expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(host.read(expected.size(), kWait), expected);
    // The sync answer left no earlier than the delay after the request.
    uint64_t in = 0, out = 0;
    // The first matching record of each direction is kept, with 0 meaning none yet. Sync answers
    // are recognised by their empty data, as the echoes carry at least the command byte.
    for (const auto& r : sim.records()) {
        if (r.direction == orvexsim::Direction::kIn && r.packet.address == 0xAD && !in) in = r.timeMs;
        if (r.direction == orvexsim::Direction::kOut && r.packet.data.empty() && !out) out = r.timeMs;
    }
    ASSERT_NE(in, 0u);
    ASSERT_NE(out, 0u);
    EXPECT_GE(out - in, 120u);
}

TEST_F(SimLink, DropEveryNthReply) {
    startWith({});
    sim.setDropEveryNth(3);
    Bytes six;
    for (int i = 0; i < 6; ++i) six.insert(six.end(), {0xAD, 0x00});
    ASSERT_TRUE(host.write(six));
    // Of the replies 1 to 6, the third and the sixth are dropped. The second drop therefore shows
    // that all six requests were handled, leaving four answers, or 8 bytes, to read.
    ASSERT_TRUE(sim.waitFor(&Counters::repliesDropped, 2, kWait));
    EXPECT_EQ(host.read(8, kWait).size(), 8u);
    EXPECT_TRUE(host.read(1, 50).empty());
    EXPECT_EQ(sim.counters().syncAnswers, 4u);
}

TEST_F(SimLink, RawBytesAndOddAddressPacketsGoOutAsGiven) {
    startWith({});
    ASSERT_TRUE(sim.sendRaw({0xFF, 0x00, 0x13, 0x37}));
    EXPECT_EQ(host.read(4, kWait), (Bytes{0xFF, 0x00, 0x13, 0x37}));
    // Unlike raw bytes, a packet is framed: address, size 2, then the data. The odd address 5 goes
    // out as given, although a module configured at an odd address is refused.
    ASSERT_TRUE(sim.sendPacket(Packet{0x05, {1, 2}}));
    EXPECT_EQ(host.read(4, kWait), (Bytes{0x05, 0x02, 0x01, 0x02}));
    EXPECT_EQ(sim.bytesSent(Channel::kTcp), (Bytes{0xFF, 0x00, 0x13, 0x37, 0x05, 0x02, 0x01, 0x02}));
    // No pty configured: nothing to send on.
    EXPECT_FALSE(sim.sendRaw({1}, Channel::kPty));
}

struct CloseCase {
    const char* name;
    // A pointer to the member function lets one test body run with either way of closing.
    void (orvexsim::Simulator::*close)();
    int expectedError; // 0: orderly end of stream
};

class SimLinkClose : public SimLink, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(SimLinkClose, HostSeesTheCloseItAskedFor) {
    startWith({});
    // Some traffic first, so a reset has something to interrupt.
    ASSERT_TRUE(host.write({0xAD, 0x00}));
    ASSERT_EQ(host.read(2, kWait).size(), 2u);
    (sim.*GetParam().close)();
    // Checked without a wait: the connection must already count as gone when the closing call
    // returns.
    EXPECT_FALSE(sim.tcpConnected());
    ASSERT_TRUE(host.waitClosed(kWait));
    EXPECT_EQ(host.lastError(), GetParam().expectedError);
    // The listener stays: a new host gets in and is served.
    HostEnd again = orvex::test::connectLoopback(sim.tcpPort());
    ASSERT_TRUE(again.valid());
    ASSERT_TRUE(again.write({0xAD, 0x00}));
    EXPECT_EQ(again.read(2, kWait), (Bytes{0x02, 0x00}));
}

// The case name becomes the end of the test's name, as in
// Faults/SimLinkClose.HostSeesTheCloseItAskedFor/Reset, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, SimLinkClose,
                         ::testing::Values(CloseCase{"Orderly", &orvexsim::Simulator::closeConnection, 0},
                                           CloseCase{"Reset", &orvexsim::Simulator::resetConnection, ECONNRESET}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimLink, UnplugRefusesConnectsAndPlugServesTheSamePort) {
    startWith({});
    const uint16_t port = sim.tcpPort();
    sim.unplug();
    EXPECT_FALSE(sim.plugged());
    ASSERT_TRUE(host.waitClosed(kWait));
    int err = 0;
    EXPECT_FALSE(orvex::test::connectLoopback(port, &err).valid());
    // Refused, not merely unanswered: the listening socket itself must be gone while unplugged.
    EXPECT_EQ(err, ECONNREFUSED);
    std::string error;
    ASSERT_TRUE(sim.plug(&error)) << error;
    EXPECT_EQ(sim.tcpPort(), port);
    HostEnd again = orvex::test::connectLoopback(port);
    ASSERT_TRUE(again.valid());
    ASSERT_TRUE(again.write({0xAD, 0x00}));
    EXPECT_EQ(again.read(2, kWait), (Bytes{0x02, 0x00}));
    // The count carries on across unplug and plug. It covers the fixture's host and the last
    // connection, but not the refused attempt.
    EXPECT_EQ(sim.counters().connectionsAccepted, 2u);
}

TEST_F(SimLink, ANewConnectionReplacesTheOld) {
    startWith({});
    HostEnd second = orvex::test::connectLoopback(sim.tcpPort());
    ASSERT_TRUE(second.valid());
    // The simulator serves one host at a time, so accepting the second connection is what ends the
    // first. The wait makes sure that has happened before the old host is checked.
    ASSERT_TRUE(sim.waitFor(&Counters::connectionsAccepted, 2, kWait));
    EXPECT_TRUE(host.waitClosed(kWait));
    ASSERT_TRUE(second.write({0xAD, 0x00}));
    EXPECT_EQ(second.read(2, kWait), (Bytes{0x02, 0x00}));
}

TEST_F(SimLink, HalfPacketIsForgottenWhenTheHostReconnects) {
    startWith({});
    ASSERT_TRUE(host.write({0x02, 0x05, 23})); // three bytes of a seven-byte packet
    // Closing before these bytes were read could leave no half packet to forget, so the count is
    // awaited first.
    ASSERT_TRUE(sim.waitFor(&Counters::bytesIn, 3, kWait));
    host.close();
    ASSERT_TRUE(sim.waitFor([&] { return !sim.tcpConnected(); }, kWait));
    HostEnd again = orvex::test::connectLoopback(sim.tcpPort());
    // Had the half packet survived, AD 00 would be taken as two of its four missing bytes and no
    // answer would come.
    ASSERT_TRUE(again.write({0xAD, 0x00}));
    EXPECT_EQ(again.read(2, kWait), (Bytes{0x02, 0x00}));
}

// ---- configuration and lifecycle ----------------------------------------

TEST(SimConfig, RefusesBadModuleLists) {
    struct Case {
        std::vector<orvexsim::ModuleConfig> modules;
        const char* why;
    } cases[] = {
        {{{"hub8", 3, 0}}, "odd address"},
        {{{"hub8", 0, 0}}, "address 0"},
        {{{"hub8", 2, 0}, {"pd-meter", 2, 0}}, "repeated address"},
        {{{"no-such-model", 2, 0}}, "unknown model"},
    };
    for (const auto& c : cases) {
        orvexsim::Simulator sim;
        orvexsim::Config config;
        config.modules = c.modules;
        std::string error;
        // Each list must be refused as a whole, with a reason given and the simulator left
        // stopped, so a caller can rely on the return value alone. Addresses have to be even, not
        // 0 and unique.
        EXPECT_FALSE(sim.start(config, &error)) << c.why;
        EXPECT_FALSE(error.empty()) << c.why;
        EXPECT_FALSE(sim.running());
    }
}

TEST(SimConfig, StartStopStartAgainAndDefaults) {
    orvexsim::Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.start({}, &error)) << error;
    // The refused second start must leave the running simulator untouched; the checks after it
    // still look at the first one.
    EXPECT_FALSE(sim.start({}, &error)); // already running
    EXPECT_EQ(sim.addresses(), (std::vector<uint8_t>{2}));
    ASSERT_NE(sim.module(2), nullptr);
    EXPECT_NE(sim.module(2)->serialNumber(), 0u);
    EXPECT_EQ(sim.ptyPath(), "");
    EXPECT_EQ(sim.discoveryPort(), 0);
    sim.stop();
    sim.stop(); // harmless
    EXPECT_EQ(sim.tcpPort(), 0);
    // The same object must be usable again after a stop, and the sync exchange below shows that it
    // really serves and does not just report success.
    ASSERT_TRUE(sim.start({}, &error)) << error;
    HostEnd host = orvex::test::connectLoopback(sim.tcpPort());
    ASSERT_TRUE(host.write({0xAD, 0x00}));
    EXPECT_EQ(host.read(2, kWait), (Bytes{0x02, 0x00}));
}

TEST(SimConfig, SerialNumbersComeFromTheModelAndStayDistinct) {
    orvexsim::Simulator sim;
    orvexsim::Config c;
    // A serial number of 0 asks for one made from the model, and the two hubs of the same model
    // must still differ. Any other value, such as 1234, is used as it is.
    c.modules = {{"hub8", 2, 0}, {"hub8", 4, 0}, {"hub8", 6, 1234}};
    ASSERT_TRUE(sim.start(c, nullptr));
    const uint32_t first = sim.module(2)->serialNumber();
    EXPECT_NE(first, 0u);
    EXPECT_NE(sim.module(4)->serialNumber(), first);
    EXPECT_EQ(sim.module(6)->serialNumber(), 1234u);
}

TEST(SimConfig, ClearForgetsRecordsAndCounters) {
    orvexsim::Simulator sim;
    ASSERT_TRUE(sim.start({}, nullptr));
    HostEnd host = orvex::test::connectLoopback(sim.tcpPort());
    ASSERT_TRUE(host.write({0xAF, 0x01, 0x01}));
    // Without this wait the packet could arrive after clear() and be counted again, or the test
    // could pass with nothing to clear.
    ASSERT_TRUE(sim.waitFor(&Counters::routePackets, 1, kWait));
    sim.clear();
    const Counters n = sim.counters();
    EXPECT_EQ(n.routePackets, 0u);
    EXPECT_EQ(n.lastRoute, -1);
    EXPECT_TRUE(sim.records().empty());
    EXPECT_TRUE(sim.bytesReceived(Channel::kTcp).empty());
}

} // namespace
