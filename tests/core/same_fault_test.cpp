// The same fault answers the same result in every family: a missing place for
// a result, a destroy of a place that holds nothing, an id that names nothing,
// and a record that is dead (destroyed) or foreign. Each row names one call;
// the few families whose contract fixes another answer carry it in their row
// and say so, so a change to any of them shows up here as a broken rule.
//
// And nothing throws across the C interface: core::guarded() turns whatever
// escapes a body into the function's failure answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Orvex.h"
#include "common/core/core_internal.h"

using namespace orvex;

namespace {

constexpr uint32_t kNoSuchId = 0x7FFF0001; // no test makes this many links
constexpr uint64_t kNoSuchFifo = 0x7FFF0000FFFFull;

// Live objects of every family that the rows below use, and foreign records
// (storage of the right size without a live marker) for the dead-record rows.
struct Objects {
    aPacket* packet = aPacket_Create();
    aPacketLog* log = aPacketLog_Create(64);
    aStream* pipe = nullptr;
    aFile* file = nullptr;
    std::string path;
    uint32_t linkId = 0; // made on first use by link(): only a few rows need a running link
    alignas(std::max_align_t) unsigned char foreign[1024] = {};

    Objects() {
        char dir[] = "/tmp/orvex-same-fault-XXXXXX";
        if (::mkdtemp(dir)) path = std::string(dir) + "/file";
        file = aFile_Open(path.c_str(), kFileModeWrite);
        aStream_CreatePipe(&pipe);
    }
    ~Objects() {
        if (linkId) aLink_Destroy(&linkId);
        if (pipe) aStream_Destroy(&pipe);
        if (file) aFile_Close(&file);
        if (log) aPacketLog_Destroy(&log);
        if (packet) aPacket_Destroy(&packet);
        if (!path.empty()) {
            aFile_Delete(path.c_str());
            ::rmdir(path.substr(0, path.rfind('/')).c_str());
        }
    }
    bool ready() const { return packet && log && pipe && file; }
    // A running link on a pipe, with a packet log.
    uint32_t link() {
        if (!linkId) {
            aStream* s = nullptr;
            aStream_CreatePipe(&s);
            linkId = aLink_Create(s);
            EXPECT_NE(linkId, 0u);
            aLink_PacketDebug_Enable(linkId);
        }
        return linkId;
    }
    aStream* foreignStream() { return reinterpret_cast<aStream*>(foreign); }
    aPacket* foreignPacket() { return reinterpret_cast<aPacket*>(foreign); }
    aFile* foreignFile() { return reinterpret_cast<aFile*>(foreign); }
    aLogger* foreignLogger() { return reinterpret_cast<aLogger*>(foreign); }
    aPacketLog* foreignLog() { return reinterpret_cast<aPacketLog*>(foreign); }
};

struct Row {
    const char* call;
    std::function<aErr(Objects&)> run;
    aErr expected;
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.call;
}

uint8_t sAny(const aPacket*, const void*) {
    return 1;
}

// ---- a missing place for a result: aErrParam ---------------------------------
// Except the stream makers whose contract answers every failure to make a
// stream with aErrResource (a missing place included).
const Row kMissingPlace[] = {
    {"aPacket_GetCmd", [](Objects& o) { return aPacket_GetCmd(o.packet, nullptr); }, aErrParam},
    {"aPacket_GetOption", [](Objects& o) { return aPacket_GetOption(o.packet, nullptr); }, aErrParam},
    {"aPacket_GetIndex", [](Objects& o) { return aPacket_GetIndex(o.packet, nullptr); }, aErrParam},
    {"aPacket_GetBytes buffer", [](Objects& o) { return aPacket_GetBytes(o.packet, nullptr, 64, nullptr); }, aErrParam},
    {"aPacketLog_Get direction",
     [](Objects& o) {
         uint32_t length = 8;
         uint8_t buffer[8];
         return aPacketLog_Get(o.log, nullptr, &length, buffer);
     },
     aErrParam},
    {"aPacketLog_Get length",
     [](Objects& o) {
         uint32_t direction = 0;
         uint8_t buffer[8];
         return aPacketLog_Get(o.log, &direction, nullptr, buffer);
     },
     aErrParam},
    {"aFile_GetPosition", [](Objects& o) { return aFile_GetPosition(o.file, nullptr); }, aErrParam},
    {"aFile_GetSize", [](Objects& o) { return aFile_GetSize(o.file, nullptr); }, aErrParam},
    {"aDirectory_CWD", [](Objects&) { return aDirectory_CWD(nullptr, 64); }, aErrParam},
    {"aDirectory_GetHomeDirectory", [](Objects&) { return aDirectory_GetHomeDirectory(nullptr, 64); }, aErrParam},
    {"aDirectory_ExecutableFilePath", [](Objects&) { return aDirectory_ExecutableFilePath(nullptr, 64); }, aErrParam},
    {"aStream_Read buffer", [](Objects& o) { return aStream_Read(o.pipe, nullptr, 1); }, aErrParam},
    {"aStream_ReadCString buffer", [](Objects& o) { return aStream_ReadCString(o.pipe, nullptr, 8); }, aErrParam},
    {"aStream_CreateMemory", [](Objects& o) { return aStream_CreateMemory(o.foreign, 8, nullptr); }, aErrParam},
    {"aStream_CreateSerial", [](Objects&) { return aStream_CreateSerial("/dev/null", 6, 0, 0, 0, nullptr); },
     aErrParam},
    {"aStream_CreateSerial_Packetized",
     [](Objects&) { return aStream_CreateSerial_Packetized("/dev/null", 6, 0, 0, 0, nullptr); }, aErrParam},
    {"aLink_PacketDebug_Read direction",
     [](Objects& o) {
         uint32_t length = 8;
         uint8_t buffer[8];
         return aLink_PacketDebug_Read(o.link(), nullptr, &length, buffer);
     },
     aErrParam},
    {"aLink_PacketDebug_Read length",
     [](Objects& o) {
         uint32_t direction = 0;
         uint8_t buffer[8];
         return aLink_PacketDebug_Read(o.link(), &direction, nullptr, buffer);
     },
     aErrParam},
    // The stream makers that answer every failure with aErrResource.
    {"aStream_CreatePipe", [](Objects&) { return aStream_CreatePipe(nullptr); }, aErrResource},
    {"aStream_CreateSocket", [](Objects&) { return aStream_CreateSocket(0x0100007F, 1, nullptr); }, aErrResource},
    {"aStream_CreateFileInput", [](Objects& o) { return aStream_CreateFileInput(o.path.c_str(), nullptr); },
     aErrResource},
    {"aStream_CreateFileOutput", [](Objects& o) { return aStream_CreateFileOutput(o.path.c_str(), nullptr); },
     aErrResource},
    {"aStream_CreateLogStream", [](Objects& o) { return aStream_CreateLogStream(o.pipe, o.pipe, o.pipe, nullptr); },
     aErrResource},
};

// ---- destroying through no place, or a place that holds nothing: aErrParam ----
// Except packet logs and loggers, whose destroy of nothing is a harmless no-op
// (aErrNone), and FIFOs, whose handle 0 is "not in the table" (aErrNotFound).
const Row kEmptyDestroy[] = {
    {"aPacket_Destroy(null)", [](Objects&) { return aPacket_Destroy(nullptr); }, aErrParam},
    {"aPacket_Destroy(&null)",
     [](Objects&) {
         aPacket* none = nullptr;
         return aPacket_Destroy(&none);
     },
     aErrParam},
    {"aPacketFifo_Destroy(null)", [](Objects&) { return aPacketFifo_Destroy(nullptr); }, aErrParam},
    {"aStream_Destroy(null)", [](Objects&) { return aStream_Destroy(nullptr); }, aErrParam},
    {"aStream_Destroy(&null)",
     [](Objects&) {
         aStream* none = nullptr;
         return aStream_Destroy(&none);
     },
     aErrParam},
    {"aLink_Destroy(null)", [](Objects&) { return aLink_Destroy(nullptr); }, aErrParam},
    {"aLink_Destroy(&0)",
     [](Objects&) {
         uint32_t none = 0;
         return aLink_Destroy(&none);
     },
     aErrParam},
    {"aFile_Close(null)", [](Objects&) { return aFile_Close(nullptr); }, aErrParam},
    {"aFile_Close(&null)",
     [](Objects&) {
         aFile* none = nullptr;
         return aFile_Close(&none);
     },
     aErrParam},
    {"aLinkSpec_Destroy(null)", [](Objects&) { return aLinkSpec_Destroy(nullptr); }, aErrParam},
    {"aLinkSpec_Destroy(&null)",
     [](Objects&) {
         linkSpec* none = nullptr;
         return aLinkSpec_Destroy(&none);
     },
     aErrParam},
    {"aMutex_Destroy(null)", [](Objects&) { return aMutex_Destroy(nullptr); }, aErrParam},
    {"aMutex_Destroy(&0)",
     [](Objects&) {
         aMutex none = 0;
         return aMutex_Destroy(&none);
     },
     aErrParam},
    // The named exceptions.
    {"aPacketFifo_Destroy(&0)",
     [](Objects&) {
         uint64_t none = 0;
         return aPacketFifo_Destroy(&none);
     },
     aErrNotFound},
    {"aPacketLog_Destroy(null)", [](Objects&) { return aPacketLog_Destroy(nullptr); }, aErrNone},
    {"aPacketLog_Destroy(&null)",
     [](Objects&) {
         aPacketLog* none = nullptr;
         return aPacketLog_Destroy(&none);
     },
     aErrNone},
    {"aLogger_Destroy(null)", [](Objects&) { return aLogger_Destroy(nullptr); }, aErrNone},
    {"aLogger_Destroy(&null)",
     [](Objects&) {
         aLogger* none = nullptr;
         return aLogger_Destroy(&none);
     },
     aErrNone},
};

// ---- an id or handle that names nothing: aErrParam ---------------------------
// Except a FIFO destroy, which answers "not in the table" (aErrNotFound).
const Row kUnknownId[] = {
    {"aLink_PutPacket", [](Objects& o) { return aLink_PutPacket(kNoSuchId, o.packet); }, aErrParam},
    {"aLink_Reset", [](Objects&) { return aLink_Reset(kNoSuchId); }, aErrParam},
    {"aLink_InstallUserPacketFilter", [](Objects&) { return aLink_InstallUserPacketFilter(kNoSuchId, sAny, nullptr); },
     aErrParam},
    {"aLink_EnablePooledPackets", [](Objects&) { return aLink_EnablePooledPackets(kNoSuchId, true); }, aErrParam},
    {"aLink_PacketDebug_SetLogSize", [](Objects&) { return aLink_PacketDebug_SetLogSize(kNoSuchId, 64); }, aErrParam},
    {"aLink_PacketDebug_Enable", [](Objects&) { return aLink_PacketDebug_Enable(kNoSuchId); }, aErrParam},
    {"aLink_PacketDebug_Disable", [](Objects&) { return aLink_PacketDebug_Disable(kNoSuchId); }, aErrParam},
    {"aLink_PacketDebug_Write", [](Objects& o) { return aLink_PacketDebug_Write(kNoSuchId, 1, 1, o.foreign); },
     aErrParam},
    {"aLink_PacketDebug_Read",
     [](Objects& o) {
         uint32_t direction = 0, length = 8;
         return aLink_PacketDebug_Read(kNoSuchId, &direction, &length, o.foreign);
     },
     aErrParam},
    {"aLink_Destroy",
     [](Objects&) {
         uint32_t id = kNoSuchId;
         return aLink_Destroy(&id);
     },
     aErrParam},
    {"aPacketFifo_Put", [](Objects& o) { return aPacketFifo_Put(kNoSuchFifo, o.packet); }, aErrParam},
    {"aMutex_Lock(0)", [](Objects&) { return aMutex_Lock(0); }, aErrParam},
    // The named exception.
    {"aPacketFifo_Destroy",
     [](Objects&) {
         uint64_t fifo = kNoSuchFifo;
         return aPacketFifo_Destroy(&fifo);
     },
     aErrNotFound},
};

// ---- a dead or foreign record: aErrParam -------------------------------------
// A record without its live marker (destroyed, or never made by the library).
const Row kDeadRecord[] = {
    {"aStream_Read",
     [](Objects& o) {
         uint8_t b;
         return aStream_Read(o.foreignStream(), &b, 1);
     },
     aErrParam},
    {"aStream_Write",
     [](Objects& o) {
         const uint8_t b = 1;
         return aStream_Write(o.foreignStream(), &b, 1);
     },
     aErrParam},
    {"aStream_Wait", [](Objects& o) { return aStream_Wait(o.foreignStream(), 1); }, aErrParam},
    {"aStream_SetWaitProc", [](Objects& o) { return aStream_SetWaitProc(o.foreignStream(), nullptr); }, aErrParam},
    {"aStream_Flush from", [](Objects& o) { return aStream_Flush(o.foreignStream(), o.pipe); }, aErrParam},
    {"aStream_Flush to", [](Objects& o) { return aStream_Flush(o.pipe, o.foreignStream()); }, aErrParam},
    {"aStream_ReadCString",
     [](Objects& o) {
         char text[8];
         return aStream_ReadCString(o.foreignStream(), text, sizeof text);
     },
     aErrParam},
    {"aStream_WriteCString", [](Objects& o) { return aStream_WriteCString(o.foreignStream(), "x"); }, aErrParam},
    {"aStreamBuffer_Get",
     [](Objects& o) {
         size_t n = 0;
         return aStreamBuffer_Get(o.foreignStream(), &n, nullptr);
     },
     aErrParam},
    {"aStreamBuffer_Flush", [](Objects& o) { return aStreamBuffer_Flush(o.foreignStream(), o.pipe); }, aErrParam},
    {"aPacket_Reset", [](Objects& o) { return aPacket_Reset(o.foreignPacket()); }, aErrParam},
    {"aPacket_AddByte", [](Objects& o) { return aPacket_AddByte(o.foreignPacket(), 1); }, aErrParam},
    {"aFile_Write",
     [](Objects& o) {
         const uint8_t b = 1;
         return aFile_Write(o.foreignFile(), &b, 1, nullptr);
     },
     aErrParam},
    {"aLogger_Enable", [](Objects& o) { return aLogger_Enable(o.foreignLogger()); }, aErrParam},
    {"aPacketLog_Put",
     [](Objects& o) {
         const uint8_t b = 1;
         return aPacketLog_Put(o.foreignLog(), 1, 1, &b);
     },
     aErrParam},
    {"aPacketFifo_Put",
     [](Objects& o) {
         uint64_t fifo = aPacketFifo_Create();
         aPacketFifo_Destroy(&fifo);
         return aPacketFifo_Put(fifo, o.packet); // the handle was set to 0 by the destroy
     },
     aErrParam},
};

class SameFault : public ::testing::TestWithParam<Row> {};

TEST_P(SameFault, AnswersTheSharedResult) {
    Objects o;
    ASSERT_TRUE(o.ready());
    const Row& r = GetParam();
    const aErr got = r.run(o);
    EXPECT_EQ(got, r.expected) << r.call << ": " << aError_GetErrorText(got) << " instead of "
                               << aError_GetErrorText(r.expected);
}

INSTANTIATE_TEST_SUITE_P(MissingPlace, SameFault, ::testing::ValuesIn(kMissingPlace));
INSTANTIATE_TEST_SUITE_P(EmptyDestroy, SameFault, ::testing::ValuesIn(kEmptyDestroy));
INSTANTIATE_TEST_SUITE_P(UnknownId, SameFault, ::testing::ValuesIn(kUnknownId));
INSTANTIATE_TEST_SUITE_P(DeadRecord, SameFault, ::testing::ValuesIn(kDeadRecord));

// Calls that answer with a handle, a pointer or a count rather than an aErr give
// their "nothing" answer (0, null, kLinkStatusNoStream) for the same faults.
TEST(SameFault, NonErrorAnswersAreNothing) {
    Objects o;
    ASSERT_TRUE(o.ready());
    EXPECT_EQ(aLink_GetStatus(kNoSuchId), kLinkStatusNoStream);
    EXPECT_EQ(aLink_GetPacket(kNoSuchId), nullptr);
    EXPECT_EQ(aLink_GetFirst(kNoSuchId, sAny, nullptr), nullptr);
    EXPECT_EQ(aLink_AwaitPacket(kNoSuchId, 0), nullptr);
    EXPECT_EQ(aLink_AwaitFirst(kNoSuchId, sAny, nullptr, 0), nullptr);
    EXPECT_EQ(aLink_DrainPackets(kNoSuchId, sAny, nullptr), 0u);
    EXPECT_EQ(aPacketFifo_Get(kNoSuchFifo), nullptr);
    EXPECT_EQ(aPacketFifo_GetFirst(kNoSuchFifo, sAny, nullptr), nullptr);
    EXPECT_EQ(aPacketFifo_Await(kNoSuchFifo, 0), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(kNoSuchFifo, sAny, nullptr), 0u);
    EXPECT_EQ(aPacketFifo_GetLength(kNoSuchFifo), 0u);
    // A missing filter is refused the same way wherever a filter is taken.
    EXPECT_EQ(aLink_GetFirst(o.link(), nullptr, nullptr), nullptr);
    EXPECT_EQ(aLink_DrainPackets(o.link(), nullptr, nullptr), 0u);
    // Makers refuse a dead or missing stream or packet with their "nothing".
    EXPECT_EQ(aLink_Create(nullptr), 0u);
    EXPECT_EQ(aLink_Create(o.foreignStream()), 0u);
    EXPECT_EQ(aPacket_Copy(o.foreignPacket()), nullptr);
    EXPECT_EQ(aPacket_Copy(nullptr), nullptr);
    EXPECT_EQ(aLinkSpec_Copy(nullptr), nullptr);
}

// A dead or foreign stream is refused before any link is made for it (it used
// to be given an id and threads that spun on read errors until the start gave
// up): the ids on either side of the refusal follow each other.
TEST(SameFault, ALinkOnADeadStreamIsRefusedBeforeAnythingIsMade) {
    Objects o;
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreatePipe(&s), aErrNone);
    uint32_t before = aLink_Create(s);
    ASSERT_NE(before, 0u);
    EXPECT_EQ(aLink_Create(o.foreignStream()), 0u);
    ASSERT_EQ(aStream_CreatePipe(&s), aErrNone);
    uint32_t after = aLink_Create(s);
    EXPECT_EQ(after, before + 1);
    aLink_Destroy(&before);
    aLink_Destroy(&after);
}

// ---- nothing throws across the C interface --------------------------------------

TEST(CBoundary, GuardedPassesResultsAndTurnsAnyExceptionIntoTheFailureAnswer) {
    EXPECT_EQ(core::guarded<aErr>(aErrResource, [] { return aErrBusy; }), aErrBusy);
    EXPECT_EQ(core::guarded<aErr>(aErrResource, []() -> aErr { throw std::bad_alloc(); }), aErrResource);
    EXPECT_EQ(core::guarded<aErr>(aErrMemory, []() -> aErr { throw std::runtime_error("x"); }), aErrMemory);
    EXPECT_EQ(core::guarded<aErr>(aErrUnknown, []() -> aErr { throw 7; }), aErrUnknown);
    int value = 5;
    EXPECT_EQ(core::guarded<int*>(nullptr, [&] { return &value; }), &value);
    EXPECT_EQ(core::guarded<int*>(nullptr, []() -> int* { throw std::bad_alloc(); }), nullptr);
}

// A packet filter that throws (a C++ caller's bug) does not escape the FIFO or
// lose the queue: the call answers its "nothing" and every packet stays.
TEST(CBoundary, AThrowingFilterIsContainedByTheQueue) {
    uint64_t fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    aPacket* p = aPacket_CreateWithData(4, 0, reinterpret_cast<const uint8_t*>(""));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(aPacketFifo_Put(fifo, p), aErrNone);
    const aPacketFilter thrower = [](const aPacket*, const void*) -> uint8_t { throw std::runtime_error("filter"); };
    EXPECT_EQ(aPacketFifo_GetFirst(fifo, thrower, nullptr), nullptr);
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, thrower, nullptr, 0), nullptr);
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, thrower, nullptr), 0u);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 3u);
    aPacket_Destroy(&p);
    EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
}

} // namespace
