// The reader and writer threads of a link: packet assembly, the
// resynchronisation machine, heartbeat answers, the user filter, pooled
// writes, the drain on stop, and the pacing of an idle or syncing reader.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/link/link_internal.h"
#include "tests/support/packets.h"
#include "tests/support/streams.h"
#include "tests/support/timing.h"

using namespace orvex;

using orvex::test::Bytes;
using orvex::test::PacketPtr;
using orvex::test::WaitKind;
using orvex::test::Wire;

namespace {

constexpr int kEmpty = -1;   // an empty read (aErrNotReady)
constexpr int kIOError = -2; // a failed read
constexpr int kDropped = -3; // a frame the line dropped (aErrPacket)

// A link driven one read result at a time, without threads, so every byte of
// the reader's decisions can be checked exactly.
class StepLink {
  public:
    StepLink() {
        id_ = link::sCreate(0xFFFFFFFFu, 0, kLinkTypeNone);
        EXPECT_EQ(aLink_Init(id_, nullptr), id_);
        link_ = link::sLookupLinkByID(id_);
        link::sInPipeBegin(link_.get());
    }
    ~StepLink() { aLink_Destroy(&id_); }
    void feed(const std::vector<int>& input) {
        for (int v : input) {
            if (v == kEmpty) {
                link::sInPipeStep(link_.get(), aErrNotReady, 0);
            } else if (v == kIOError) {
                link::sInPipeStep(link_.get(), aErrIO, 0);
            } else if (v == kDropped) {
                link::sInPipeStep(link_.get(), aErrPacket, 0);
            } else {
                link::sInPipeStep(link_.get(), aErrNone, static_cast<uint8_t>(v));
            }
        }
    }
    Bytes out() const {
        Bytes b;
        while (PacketPtr p{aPacketFifo_Get(link_->outFifo)}) {
            Bytes pb = p.bytes();
            b.insert(b.end(), pb.begin(), pb.end());
        }
        return b;
    }
    std::vector<Bytes> in() const {
        std::vector<Bytes> v;
        while (PacketPtr p{aPacketFifo_Get(link_->inFifo)}) v.push_back(p.bytes());
        return v;
    }
    aLink* operator->() const { return link_.get(); }
    uint32_t id() const { return id_; }

  private:
    uint32_t id_ = 0;
    link::linkRef link_;
};

struct StepCase {
    const char* name;
    std::vector<int> input;
    std::vector<Bytes> queued; // packets on the in-queue afterwards
    Bytes sent;                // bytes on the out-queue afterwards
    uint32_t state;
    uint32_t syncState;
};

const Bytes kSync1 = orvex::test::syncRequests(1);
const Bytes kSync2 = orvex::test::syncRequests(2);

const StepCase kStepCases[] = {
    {"PacketOfThreeBytes", {4, 3, 1, 2, 3}, {{4, 3, 1, 2, 3}}, {}, kLinkStatusRunning, kSyncStateIdle},
    {"EmptyPacket", {4, 0}, {{4, 0}}, {}, kLinkStatusRunning, kSyncStateIdle},
    {"FullPacket",
     {4, 28, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28},
     {{4, 28, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28}},
     {},
     kLinkStatusRunning,
     kSyncStateIdle},
    {"EmptyReadWhileRunningDoesNothing",
     {kEmpty, 4, 1, 9, kEmpty},
     {{4, 1, 9}},
     {},
     kLinkStatusRunning,
     kSyncStateIdle},
    {"OddAddressStartsSync", {5}, {}, kSync1, kLinkStatusSyncing, kSyncStateByte1},
    {"OddAddressAfterAPacket", {4, 1, 9, 7}, {{4, 1, 9}}, kSync1, kLinkStatusSyncing, kSyncStateByte1},
    {"SizeAbove28StartsSync", {4, 29}, {}, kSync1, kLinkStatusSyncing, kSyncStateByte1},
    {"ZeroWhereAddressIsDue", {0}, {}, kSync1, kLinkStatusSyncing, kSyncStateByte1},
    {"TwoEmptyPacketsBringItBack", {5, 4, 0, 4, 0}, {}, kSync1, kLinkStatusRunning, kSyncStateIdle},
    {"FurtherSyncAnswersAreQueued", {5, 4, 0, 4, 0, 4, 0}, {{4, 0}}, kSync1, kLinkStatusRunning, kSyncStateIdle},
    {"SecondAddressDiffers", {5, 4, 0, 6}, {}, kSync1, kLinkStatusSyncing, kSyncStateStart},
    {"NextByteAfterMismatchRestarts", {5, 4, 0, 6, 0}, {}, kSync2, kLinkStatusSyncing, kSyncStateByte1},
    {"SizeByteNotZeroWhileSyncing", {5, 4, 1}, {}, kSync1, kLinkStatusSyncing, kSyncStateStart},
    {"EmptyReadAfterItRestarts", {5, 4, 1, kEmpty}, {}, kSync2, kLinkStatusSyncing, kSyncStateByte1},
    {"LastSizeByteNotZero", {5, 4, 0, 4, 3}, {}, kSync1, kLinkStatusSyncing, kSyncStateStart},
    {"OddOrZeroAddressWhileSyncing", {5, 7, 0}, {}, orvex::test::syncRequests(3), kLinkStatusSyncing, kSyncStateByte1},
    {"ReadErrorThenEmptyReadSyncs", {kIOError, kEmpty}, {}, kSync1, kLinkStatusSyncing, kSyncStateByte1},
    {"ReadErrorStillAssembles", {kIOError, 4, 1, 9}, {{4, 1, 9}}, {}, kLinkStatusIOError, kSyncStateIdle},
    {"RecoveryAfterReadError", {kIOError, kEmpty, 6, 0, 6, 0}, {}, kSync1, kLinkStatusRunning, kSyncStateIdle},
    // Line noise is no read error: a dropped frame leaves state, assembly and sync alone.
    {"DroppedFramesCostNothing",
     {kDropped, 4, 1, kDropped, 9, kDropped, kEmpty},
     {{4, 1, 9}},
     {},
     kLinkStatusRunning,
     kSyncStateIdle},
    {"DroppedFrameWhileSyncing", {5, kDropped, 4, 0, 4, 0}, {}, kSync1, kLinkStatusRunning, kSyncStateIdle},
    {"HeartbeatAnsweredNotQueued", {4, 2, 0, 1}, {}, {4, 2, 0, 3}, kLinkStatusRunning, kSyncStateIdle},
    {"HeartbeatAnswerWraps", {4, 2, 0, 0xFF}, {}, {4, 2, 0, 1}, kLinkStatusRunning, kSyncStateIdle},
    {"NoHeartbeatWhenFirstDataByteIsNotZero", {4, 2, 5, 1}, {{4, 2, 5, 1}}, {}, kLinkStatusRunning, kSyncStateIdle},
    {"ThreeDataBytesAreNoHeartbeat", {4, 3, 0, 1, 2}, {{4, 3, 0, 1, 2}}, {}, kLinkStatusRunning, kSyncStateIdle},
};

// Pins the exact bytes of assembly, resynchronisation and heartbeat answers.
class InPipeStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(InPipeStep, Bytes) {
    const StepCase& c = GetParam();
    StepLink link;
    link.feed(c.input);
    EXPECT_EQ(link.in(), c.queued);
    EXPECT_EQ(link.out(), c.sent);
    EXPECT_EQ(link->state.load(), c.state);
    EXPECT_EQ(link->syncState, c.syncState);
}

INSTANTIATE_TEST_SUITE_P(Table, InPipeStep, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase>& i) { return std::string(i.param.name); });

// A refused put on the in-queue (the queue is gone) is a fault, not a crash.
TEST(InPipe, PacketThatCannotBeQueuedIsAFault) {
    StepLink link;
    uint64_t in = link->inFifo;
    ASSERT_EQ(aPacketFifo_Destroy(&in), aErrNone);
    link.feed({4, 1, 9});
    EXPECT_EQ(link->state.load(), kLinkStatusFault);
    // Received bytes are still assembled, and a heartbeat is still answered.
    link.feed({4, 2, 0, 7});
    EXPECT_EQ(link.out(), (Bytes{4, 2, 0, 9}));
}

struct FilterLog {
    std::vector<Bytes> seen;
};
uint8_t sConsumeAll(const aPacket* p, const void* ref) {
    static_cast<FilterLog*>(const_cast<void*>(ref))->seen.push_back(orvex::test::bytesOf(p));
    return 1;
}
uint8_t sConsumeOdd(const aPacket* p, const void*) {
    return p->dataSize % 2;
}

// The user filter sees every complete packet first, sync answers and heartbeats included.
TEST(InPipe, UserFilterConsumesBeforeQueueAndHeartbeatAnswer) {
    StepLink link;
    FilterLog log;
    ASSERT_EQ(aLink_InstallUserPacketFilter(link.id(), sConsumeAll, &log), aErrNone);
    link.feed({4, 1, 9, 4, 2, 0, 1, 5, 4, 0, 4, 0, 4, 0});
    EXPECT_TRUE(link.in().empty());
    EXPECT_EQ(link.out(), kSync1); // no heartbeat answer
    EXPECT_EQ(log.seen, (std::vector<Bytes>{{4, 1, 9}, {4, 2, 0, 1}, {4, 0}}));
    // A filter that refuses lets the packet through; removing the filter restores everything.
    ASSERT_EQ(aLink_InstallUserPacketFilter(link.id(), sConsumeOdd, nullptr), aErrNone);
    link.feed({4, 1, 9, 4, 2, 7, 7});
    EXPECT_EQ(link.in(), (std::vector<Bytes>{{4, 2, 7, 7}}));
    ASSERT_EQ(aLink_InstallUserPacketFilter(link.id(), nullptr, nullptr), aErrNone);
    link.feed({4, 1, 9});
    EXPECT_EQ(link.in(), (std::vector<Bytes>{{4, 1, 9}}));
}

// ---- threaded ---------------------------------------------------------------

// A running link on a test stream: pins what the real threads do with the
// bytes (route packets, write sizes, the drain on stop, pacing), which the
// step table cannot show.
class PipeThreads : public ::testing::Test {
  protected:
    void open(WaitKind kind = WaitKind::kBlocking) {
        wire = std::make_shared<Wire>();
        id = aLink_Create(orvex::test::makeStream(wire, kind));
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(wire->waitWritten(3)); // the route packet 1
        wire->clearWritten();
    }
    void TearDown() override {
        if (id) aLink_Destroy(&id);
    }
    std::shared_ptr<Wire> wire;
    uint32_t id = 0;
};

// Route 1 is the first thing written, route 0 the last, and the stream is released with the link.
TEST_F(PipeThreads, RoutePacketsFrameTheLinkLife) {
    wire = std::make_shared<Wire>();
    id = aLink_Create(orvex::test::makeStream(wire));
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(wire->waitWritten(3));
    EXPECT_EQ(wire->written(), (Bytes{0xAF, 1, 1}));
    PacketPtr p = orvex::test::makePacket(4, {1, 2});
    ASSERT_EQ(aLink_PutPacket(id, p.p), aErrNone);
    ASSERT_TRUE(wire->waitWritten(7));
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(wire->deleted());
    EXPECT_EQ(wire->written(), (Bytes{0xAF, 1, 1, 4, 2, 1, 2, 0xAF, 1, 0}));
}

// Holds the writer inside one write so that what follows is queued at once.
void sHoldWriter(Wire& wire, uint32_t id) {
    wire.closeGate();
    PacketPtr plug = orvex::test::makePacket(6, {0});
    ASSERT_EQ(aLink_PutPacket(id, plug.p), aErrNone);
    ASSERT_TRUE(wire.waitUntil([&] { return wire.writerHeld(); }));
}

struct PoolCase {
    bool pooled;
    std::vector<size_t> writes; // sizes of the writes after the plug
};

// Pins the joining of queued packets into writes of at most 4096 bytes, and
// one write per packet when pooling is off.
class PooledWrites : public PipeThreads, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(PooledWrites, TwoHundredFullPackets) {
    open();
    ASSERT_EQ(aLink_EnablePooledPackets(id, GetParam().pooled), aErrNone);
    sHoldWriter(*wire, id);
    Bytes expected{6, 1, 0};
    for (int i = 0; i < 200; ++i) {
        Bytes data(28, static_cast<uint8_t>(i));
        PacketPtr p = orvex::test::makePacket(4, data);
        ASSERT_EQ(aLink_PutPacket(id, p.p), aErrNone);
        Bytes b = p.bytes();
        expected.insert(expected.end(), b.begin(), b.end());
    }
    wire->openGate();
    ASSERT_TRUE(wire->waitWritten(expected.size()));
    EXPECT_EQ(wire->written(), expected);
    std::vector<size_t> writes = wire->writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), 3u); // the plug
    writes.erase(writes.begin());
    EXPECT_EQ(writes, GetParam().writes);
}

INSTANTIATE_TEST_SUITE_P(Modes, PooledWrites,
                         ::testing::Values(PoolCase{true, {4080, 1920}}, PoolCase{false, std::vector<size_t>(200, 30)}),
                         [](const ::testing::TestParamInfo<PoolCase>& i) { return i.param.pooled ? "On" : "Off"; });

// Packets still queued when the link stops are written, each by itself, before the writer ends.
TEST_F(PipeThreads, StopWritesWhatIsStillQueued) {
    open();
    sHoldWriter(*wire, id);
    Bytes expected{6, 1, 0};
    for (uint8_t i = 0; i < 5; ++i) {
        PacketPtr p = orvex::test::makePacket(4, {i});
        ASSERT_EQ(aLink_PutPacket(id, p.p), aErrNone);
        expected.insert(expected.end(), {4, 1, i});
    }
    expected.insert(expected.end(), {0xAF, 1, 0});
    const uint32_t saved = id;
    std::thread destroyer([this] { aLink_Destroy(&id); });
    ASSERT_TRUE(wire->waitUntil([&] { return aLink_GetStatus(saved) == kLinkStatusNoStream; }));
    wire->openGate();
    destroyer.join();
    EXPECT_EQ(wire->written(), expected);
    EXPECT_EQ(wire->writes(), std::vector<size_t>(7, 3));
}

// A read error pauses the reader, then an empty read starts a resynchronisation.
TEST_F(PipeThreads, ReadErrorRecoversThroughSync) {
    open();
    wire->failReads(1, aErrIO);
    ASSERT_TRUE(wire->waitWritten(12));
    EXPECT_EQ(wire->written(), orvex::test::syncRequests(1));
    wire->feed({4, 0, 4, 0});
    EXPECT_TRUE(wire->waitUntil([&] { return aLink_GetStatus(id) == kLinkStatusRunning; }));
}

// Pacing: an idle reader waits on the stream instead of reading in a loop.
struct IdleCase {
    const char* name;
    WaitKind kind;
    uint64_t maxReadsPerSecond; // a busy loop makes hundreds of thousands
};

// Pins the fault of a reader that spun on an idle stream: whatever the stream's
// wait does, the reader's rate of reads stays far below a busy loop's.
class IdleReader : public PipeThreads, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleReader, DoesNotSpin) {
    open(GetParam().kind);
    const orvex::test::Stopwatch watch;
    const uint64_t before = wire->reads();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const uint64_t reads = wire->reads() - before;
    // Per second that really passed (a loaded machine may oversleep the pause).
    const double seconds = std::max(1.0, watch.seconds());
    EXPECT_LE(static_cast<double>(reads), static_cast<double>(GetParam().maxReadsPerSecond) * seconds)
        << reads << " reads in " << seconds << " s";
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
}

INSTANTIATE_TEST_SUITE_P(Streams, IdleReader,
                         ::testing::Values(
                             // One read per wait period (100 ms) plus slack.
                             IdleCase{"BlockingWait", WaitKind::kBlocking, 30},
                             // aStream_Wait's own 1 ms pause.
                             IdleCase{"NoWait", WaitKind::kNone, 1500},
                             // A wait that always claims readiness: the reader falls back to 1 ms pauses.
                             IdleCase{"WaitAlwaysReady", WaitKind::kAlwaysReady, 1500},
                             // A wait that fails says nothing about the line: the reader pauses, it
                             // neither counts it as readable nor reads again at once.
                             IdleCase{"WaitFails", WaitKind::kFailing, 1500}),
                         [](const ::testing::TestParamInfo<IdleCase>& i) { return std::string(i.param.name); });

// A syncing link whose module stays silent asks again once per wait period, not
// at every empty read: on a stream that answers empty reads every millisecond,
// a second of silence brings at most about ten rounds of six requests.
TEST_F(PipeThreads, SilentModuleGetsSyncRequestsAtABoundedPace) {
    open(WaitKind::kNone);
    const orvex::test::Stopwatch watch;
    wire->feed({5});
    ASSERT_TRUE(wire->waitWritten(12));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const size_t rounds = orvex::test::countPairs(wire->written(), 0xAD, 0x00) / 6;
    EXPECT_GE(rounds, 2u);
    // One round per wait period of the time that really passed, plus slack.
    const int64_t ms = std::max<int64_t>(1000, watch.ms());
    EXPECT_LE(rounds, static_cast<size_t>(ms) / kInPipeWaitMs + 3) << rounds << " rounds in " << ms << " ms";
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusSyncing);
    // And the module's answer still brings it back.
    wire->feed({4, 0, 4, 0});
    EXPECT_TRUE(wire->waitUntil([&] { return aLink_GetStatus(id) == kLinkStatusRunning; }));
}

// The packet log holds what the writer sent (direction 1) and the reader received (direction 2).
TEST_F(PipeThreads, PacketLogRecordsBothDirections) {
    open();
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    PacketPtr p = orvex::test::makePacket(4, {7, 8});
    ASSERT_EQ(aLink_PutPacket(id, p.p), aErrNone);
    ASSERT_TRUE(wire->waitWritten(4));
    wire->feed({4, 1, 3});
    std::vector<std::pair<uint32_t, Bytes>> entries;
    ASSERT_TRUE(wire->waitUntil([&] {
        uint8_t buf[64];
        uint32_t dir = 0, len = sizeof buf;
        while (aLink_PacketDebug_Read(id, &dir, &len, buf) == aErrNone) {
            entries.emplace_back(dir, Bytes(buf, buf + len));
            len = sizeof buf;
        }
        return entries.size() >= 2;
    }));
    EXPECT_EQ(entries, (std::vector<std::pair<uint32_t, Bytes>>{{1, {4, 2, 7, 8}}, {2, {4, 1, 3}}}));
}

} // namespace
