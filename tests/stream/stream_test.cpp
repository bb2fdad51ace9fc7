// The stream object and its generic operations, and the memory, log and file
// streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "aStream.h"
#include "common/stream/stream_internal.h"
#include "tests/support/bytes.h"

namespace {

using orvex::test::Bytes;
using orvex::test::operator+;
using orvex::test::text;

// A kind that plays back a script of bytes and results and records what it
// is given, so each generic operation's use of the kind can be seen.
struct Scripted {
    // When err is anything but aErrNone the byte means nothing: get returns the error and leaves
    // the caller's byte as it was.
    struct Step {
        aErr err;
        uint8_t byte;
    };
    std::vector<Step> script; // consumed front to back; aErrNotReady once it runs out
    // Index of the next step to play. feed and fail append behind it, so a script that has run dry
    // goes on as soon as a test adds more.
    size_t at = 0;
    Bytes written;
    // Each counter goes up on entry to its operation, so a test can tell which of put and write a
    // call went through, or that neither was used.
    int puts = 0, writes = 0, deletes = 0, waits = 0;
    uint32_t lastTimeout = 0;
    aErr putAnswer = aErrNone;
    aErr deleteAnswer = aErrNone;

    void feed(const std::string& s) {
        for (char c : s) script.push_back({aErrNone, uint8_t(c)});
    }
    void fail(aErr e) { script.push_back({e, 0}); }

    // The ref argument is the Scripted object handed to aStream_Create as its last argument. The
    // object must therefore outlive the stream, which is why tests declare it first.
    static aErr get(uint8_t* b, void* ref) {
        Scripted* k = static_cast<Scripted*>(ref);
        if (k->at == k->script.size()) return aErrNotReady;
        Step s = k->script[k->at++];
        if (s.err == aErrNone) *b = s.byte;
        return s.err;
    }
    static aErr put(const uint8_t* b, void* ref) {
        Scripted* k = static_cast<Scripted*>(ref);
        ++k->puts;
        if (k->putAnswer != aErrNone) return k->putAnswer;
        k->written.push_back(*b);
        return aErrNone;
    }
    static aErr write(const uint8_t* d, size_t n, void* ref) {
        Scripted* k = static_cast<Scripted*>(ref);
        ++k->writes;
        k->written.insert(k->written.end(), d, d + n);
        return aErrNone;
    }
    static aErr del(void* ref) {
        Scripted* k = static_cast<Scripted*>(ref);
        ++k->deletes;
        return k->deleteAnswer;
    }
    // Answers aErrTimeout whatever the script holds. A test can then tell this answer from the
    // aErrNone that aStream_Wait gives when it does not ask the kind.
    static aErr wait(uint32_t timeoutMs, void* ref) {
        Scripted* k = static_cast<Scripted*>(ref);
        ++k->waits;
        k->lastTimeout = timeoutMs;
        return aErrTimeout;
    }
};

// A memory stream over a copy of some bytes; destroyed with the fixture.
struct Mem {
    // The stream works directly on this storage, so tests look here for what was written. Resizing
    // it while s is alive would leave the stream with a stale address.
    Bytes data;
    aStream* s = nullptr;
    explicit Mem(const Bytes& d) : data(d) {
        // An empty vector may return a null data(), which aStream_CreateMemory refuses with
        // aErrParam. The object's own address stands in for it; with size 0 there is no byte to
        // reach through it.
        EXPECT_EQ(aStream_CreateMemory(data.empty() ? reinterpret_cast<uint8_t*>(this) : data.data(), data.size(), &s),
                  aErrNone);
    }
    explicit Mem(const std::string& d) : Mem(text(d)) {}
    ~Mem() { aStream_Destroy(&s); }
    // A copy would hold the same s, and both destructors would destroy it.
    Mem(const Mem&) = delete;
    Mem& operator=(const Mem&) = delete;
};

// ---- lifecycle and dead streams ----------------------------------------------

TEST(StreamCore, DestroyAnswersDeleteResultAndEmptiesPlace) {
    Scripted k;
    k.deleteAnswer = aErrIO;
    aStream* s = aStream_Create(Scripted::get, nullptr, nullptr, Scripted::del, &k);
    ASSERT_NE(s, nullptr);
    aStream* place = s;
    // The delete operation's own error becomes the answer, yet the place is emptied all the same,
    // so a caller cannot retry with the same variable.
    EXPECT_EQ(aStream_Destroy(&place), aErrIO);
    EXPECT_EQ(place, nullptr);
    EXPECT_EQ(k.deletes, 1);
    // The place now holds null, which is a different case from the next line, where there is no
    // place at all.
    EXPECT_EQ(aStream_Destroy(&place), aErrParam);
    EXPECT_EQ(aStream_Destroy(nullptr), aErrParam);

    // A kind may leave out its delete operation; destroying such a stream succeeds.
    aStream* bare = aStream_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(aStream_Destroy(&bare), aErrNone);
}

// A record without the live marker (never made, or foreign) is refused by
// every operation without being touched.
TEST(StreamCore, EveryOperationRefusesRecordWithoutLiveMarker) {
    // The storage is aligned for aStream so that the cast pointer can be used as one, and zeroed
    // so that it carries no live marker.
    alignas(aStream) unsigned char raw[sizeof(aStream)];
    std::memset(raw, 0, sizeof raw);
    aStream* dead = reinterpret_cast<aStream*>(raw);
    Mem live("x");
    uint8_t buf[8];
    char text[8];
    // A recognisable starting value: the refused ReadRecord must leave the length alone, which the
    // check for 77 shows.
    size_t len = 77;
    const uint8_t term = '\n';
    EXPECT_EQ(aStream_Read(dead, buf, 1), aErrParam);
    EXPECT_EQ(aStream_Write(dead, buf, 1), aErrParam);
    EXPECT_EQ(aStream_Flush(dead, live.s), aErrParam);
    // Here the source is alive and the destination is not. The refusal has to come before a byte
    // is taken, or the read of 'x' at the end of the test would fail.
    EXPECT_EQ(aStream_Flush(live.s, dead), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(dead, buf, &len, sizeof buf, &term, 1), aErrParam);
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(aStream_ReadCString(dead, text, sizeof text), aErrParam);
    EXPECT_EQ(aStream_ReadCStringRecord(dead, text, sizeof text, "\n"), aErrParam);
    EXPECT_EQ(aStream_WriteRecord(dead, buf, 1, &term, 1), aErrParam);
    EXPECT_EQ(aStream_WriteCString(dead, "a"), aErrParam);
    EXPECT_EQ(aStream_WriteCStringRecord(dead, "a", "\n"), aErrParam);
    EXPECT_EQ(aStream_Wait(dead, 10), aErrParam);
    EXPECT_EQ(aStream_SetWaitProc(dead, Scripted::wait), aErrParam);
    EXPECT_EQ(aStreamBuffer_Get(dead, &len, nullptr), aErrParam);
    // Destroy empties the place even when it refuses the record, so it is given a second variable.
    // The record behind it must still be all zeros afterwards.
    aStream* place = dead;
    EXPECT_EQ(aStream_Destroy(&place), aErrParam);
    EXPECT_EQ(place, nullptr);
    EXPECT_EQ(aStream_Read(nullptr, buf, 1), aErrParam);
    for (unsigned char c : raw) ASSERT_EQ(c, 0);
    // The live stream was not disturbed.
    ASSERT_EQ(aStream_Read(live.s, buf, 1), aErrNone);
    EXPECT_EQ(buf[0], 'x');
}

// The stream has no operations at all, so a sound call answers aErrMode. Calls that also have a
// missing pointer or an empty terminator answer aErrParam, which shows that arguments are checked
// before the kind's abilities.
TEST(StreamCore, MissingPointersAndMissingKindOperations) {
    Scripted k;
    aStream* none = aStream_Create(nullptr, nullptr, nullptr, nullptr, &k);
    uint8_t b = 1;
    const uint8_t term = 0;
    size_t len;
    EXPECT_EQ(aStream_Read(none, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_Read(none, &b, 1), aErrMode);
    EXPECT_EQ(aStream_Write(none, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_Write(none, &b, 1), aErrMode);
    EXPECT_EQ(aStream_ReadRecord(none, &b, &len, 1, &term, 1), aErrMode);
    EXPECT_EQ(aStream_ReadRecord(none, nullptr, &len, 1, &term, 1), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(none, &b, &len, 1, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(none, &b, &len, 1, &term, 0), aErrParam);
    // Null data is refused even with a count of 0; a caller with an empty record still has to pass
    // a real address.
    EXPECT_EQ(aStream_WriteRecord(none, nullptr, 0, &term, 1), aErrParam);
    EXPECT_EQ(aStream_WriteRecord(none, &b, 1, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_WriteRecord(none, &b, 1, &term, 0), aErrParam);
    EXPECT_EQ(aStream_WriteCString(none, nullptr), aErrParam);
    EXPECT_EQ(aStream_WriteCStringRecord(none, "a", nullptr), aErrParam);
    EXPECT_EQ(aStream_WriteCStringRecord(none, nullptr, "a"), aErrParam);
    aStream_Destroy(&none);
}

// ---- reading -----------------------------------------------------------------

TEST(StreamRead, MemoryStreamShortOfCountDeliversTheRestWithEOF) {
    // aStream_Read has no way to report how many bytes came. Here 5 are asked for and 3 exist, so
    // the caller gets aErrEOF with "abc" at the front of the buffer and must know the length by
    // other means.
    Mem m("abc");
    uint8_t buf[5] = {0};
    EXPECT_EQ(aStream_Read(m.s, buf, 5), aErrEOF);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    EXPECT_EQ(aStream_Read(m.s, buf, 1), aErrEOF);
    // Asking for nothing succeeds even at the end, so a zero count cannot be used to test for it.
    EXPECT_EQ(aStream_Read(m.s, buf, 0), aErrNone);
}

TEST(StreamRead, OtherErrorsDropTheBytesGathered) {
    Scripted k;
    k.feed("ab");
    k.fail(aErrIO);
    k.feed("cd");
    aStream* s = aStream_Create(Scripted::get, nullptr, nullptr, nullptr, &k);
    uint8_t buf[4] = {'x', 'x', 'x', 'x'};
    // The script gives 'a', 'b' and then aErrIO. Both bytes are lost and the buffer keeps its 'x',
    // so the next read starts at 'c'. Had they been handed back, that read would give "ab".
    EXPECT_EQ(aStream_Read(s, buf, 4), aErrIO);
    EXPECT_EQ(buf[0], 'x');
    ASSERT_EQ(aStream_Read(s, buf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "cd");
    aStream_Destroy(&s);
}

// Bytes handed back by one short read come first, in order, on every later
// read, also when more are handed back than the first 512-byte area holds.
TEST(StreamRead, PushedBackBytesComeFirstAcrossGrowth) {
    Scripted k;
    aStream* s = aStream_Create(Scripted::get, nullptr, nullptr, nullptr, &k);
    std::string first(700, 0);
    // A repeating alphabet rather than one letter, so that bytes returned in the wrong order show
    // up in the comparisons below.
    for (size_t i = 0; i < first.size(); ++i) first[i] = char('A' + i % 26);
    k.feed(first);
    std::vector<uint8_t> buf(2000);
    // One byte more than the script holds: 700 bytes are gathered, the 701st answers aErrNotReady,
    // and all 700 go back. They do not fit in 512 places, so the capacity checked below has grown
    // to 1024.
    EXPECT_EQ(aStream_Read(s, buf.data(), 701), aErrNotReady);
    EXPECT_EQ(s->pushCount, 700u);
    EXPECT_EQ(s->pushCapacity, 1024u);
    k.feed("!");
    // Served from the bytes handed back, which leaves 690 of them; the '!' still waits in the
    // script behind those.
    ASSERT_EQ(aStream_Read(s, buf.data(), 10), aErrNone);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), first.substr(0, 10));
    // Short again: what is left of the push-back plus the new byte go back.
    EXPECT_EQ(aStream_Read(s, buf.data(), 1000), aErrNotReady);
    k.feed("?");
    // 692 is the 690 left of the first text, the '!' that the last short read handed back, and the
    // '?' that comes fresh from the script.
    ASSERT_EQ(aStream_Read(s, buf.data(), 692), aErrNone);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 692), first.substr(10) + "!?");
    aStream_Destroy(&s);
}

// ---- writing -----------------------------------------------------------------

TEST(StreamWrite, OneByteByPutSeveralByOneBlock) {
    Scripted k;
    aStream* s = aStream_Create(nullptr, Scripted::put, Scripted::write, nullptr, &k);
    const uint8_t d[3] = {1, 2, 3};
    ASSERT_EQ(aStream_Write(s, d, 1), aErrNone);
    EXPECT_EQ(k.puts, 1);
    EXPECT_EQ(k.writes, 0);
    ASSERT_EQ(aStream_Write(s, d, 2), aErrNone);
    EXPECT_EQ(k.puts, 1);
    EXPECT_EQ(k.writes, 1);
    // A count of 0 succeeds without reaching put or write, so the record stays at three bytes: one
    // from the single write and two from the block.
    ASSERT_EQ(aStream_Write(s, d, 0), aErrNone);
    EXPECT_EQ(k.written, (Bytes{1, 1, 2}));
    aStream_Destroy(&s);
}

// A kind with only a block write still takes a single byte (as a block of one).
TEST(StreamWrite, SingleByteToBlockOnlyKind) {
    Scripted k;
    aStream* s = aStream_Create(nullptr, nullptr, Scripted::write, nullptr, &k);
    const uint8_t d = 9;
    ASSERT_EQ(aStream_Write(s, &d, 1), aErrNone);
    EXPECT_EQ(k.writes, 1);
    EXPECT_EQ(k.written, Bytes{9});
    aStream_Destroy(&s);
}

TEST(StreamWrite, BytewiseStopsAtFirstError) {
    Mem m(Bytes(2, 0));
    const uint8_t d[3] = {7, 8, 9};
    // Three bytes for two places: 7 and 8 are stored, and 9 meets the end. Bytes stored before the
    // error stay, and the result does not say how many there were.
    EXPECT_EQ(aStream_Write(m.s, d, 3), aErrEOF);
    EXPECT_EQ(m.data, (Bytes{7, 8}));
}

TEST(MemoryStream, PositionIsSharedByWritesAndReads) {
    Mem m("abcdef");
    // The write takes places 0 and 1 and moves the one position to 2, so the read that follows
    // starts at 'c' and not at the 'X' just written.
    ASSERT_EQ(aStream_Write(m.s, text("XY").data(), 2), aErrNone);
    uint8_t buf[2];
    ASSERT_EQ(aStream_Read(m.s, buf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "cd");
    EXPECT_EQ(std::string(m.data.begin(), m.data.end()), "XYcdef");
}

// A reading and a writing thread share the position but never one byte.
TEST(MemoryStream, ReaderAndWriterThreadsClaimDistinctPlaces) {
    // Memory for 40000 places, all zero, is shared by one thread that writes ones and one that
    // reads. Both loops end with the memory, however the threads happen to divide it.
    constexpr size_t kEach = 20000;
    Mem m(Bytes(2 * kEach, 0));
    // A plain counter is enough: the writer thread alone changes it, and it is looked at only
    // after the join.
    size_t wrote = 0;
    std::thread writer([&] {
        const uint8_t one = 1;
        while (aStream_Write(m.s, &one, 1) == aErrNone) ++wrote;
    });
    size_t read = 0;
    uint8_t b;
    while (aStream_Read(m.s, &b, 1) == aErrNone) ++read;
    writer.join();
    // Each place must be claimed by exactly one successful call. If two calls took the same place,
    // the sum would no longer match the size.
    EXPECT_EQ(read + wrote, 2 * kEach);
    size_t ones = 0;
    for (uint8_t v : m.data) ones += v;
    // Each successful write must have left its own one. Two writes landing on the same place would
    // make this count smaller than wrote.
    EXPECT_EQ(ones, wrote);
}

TEST(MemoryStream, CreateChecksItsArguments) {
    uint8_t mem[1];
    // Starts as a non-null pointer so that the check for null proves the failed create emptied the
    // place.
    aStream* s = reinterpret_cast<aStream*>(mem);
    EXPECT_EQ(aStream_CreateMemory(nullptr, 1, &s), aErrParam);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateMemory(mem, 1, nullptr), aErrParam);
    ASSERT_EQ(aStream_CreateMemory(mem, 0, &s), aErrNone);
    EXPECT_EQ(aStream_Read(s, mem, 1), aErrEOF);
    // The end counts as something to read: the wait succeeds although the next read can only
    // answer aErrEOF. A reader learns of the end from the read, not from the wait.
    EXPECT_EQ(aStream_Wait(s, 1000), aErrNone);
    aStream_Destroy(&s);
}

// ---- copying -----------------------------------------------------------------

TEST(StreamFlush, CopiesUntilSourceEndsAndTreatsEOFAsSuccess) {
    Mem src("hello");
    Mem dst(Bytes(8, '.'));
    ASSERT_EQ(aStream_Flush(src.s, dst.s), aErrNone);
    EXPECT_EQ(std::string(dst.data.begin(), dst.data.end()), "hello...");
    // A stream cannot be flushed into itself.
    EXPECT_EQ(aStream_Flush(src.s, src.s), aErrParam);

    Scripted k;
    aStream* getOnly = aStream_Create(Scripted::get, nullptr, nullptr, nullptr, &k);
    // The destination has no way to take a byte, so the copy is refused for its sake; the next
    // line swaps the two streams and gets the source's own result instead.
    EXPECT_EQ(aStream_Flush(dst.s, getOnly), aErrMode);
    EXPECT_EQ(aStream_Flush(getOnly, dst.s), aErrNotReady); // not-ready is not success
    aStream_Destroy(&getOnly);
}

// The byte a destination refuses is not lost: it stays the source's next byte.
TEST(StreamFlush, RefusedByteStaysReadable) {
    Mem src("abcd");
    Mem dst(Bytes(2, '.'));
    // This aErrEOF comes from the destination, which is full after 'a' and 'b'. The end of the
    // source would have given aErrNone, so from Flush this code means that bytes may be left over.
    EXPECT_EQ(aStream_Flush(src.s, dst.s), aErrEOF);
    EXPECT_EQ(std::string(dst.data.begin(), dst.data.end()), "ab");
    uint8_t rest[2];
    ASSERT_EQ(aStream_Read(src.s, rest, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), 2), "cd");
}

// Bytes a short read handed back are older than the kind's next ones, so
// they are copied first.
TEST(StreamFlush, PushedBackBytesGoFirst) {
    aStream* pipe = nullptr;
    ASSERT_EQ(aStream_CreatePipe(&pipe), aErrNone);
    ASSERT_EQ(aStream_Write(pipe, text("12").data(), 2), aErrNone);
    uint8_t buf[3];
    // Asking for three bytes when the pipe holds two sends "12" back to the stream, while "34" is
    // written to the pipe afterwards. Copying from the pipe first would give "3412".
    ASSERT_EQ(aStream_Read(pipe, buf, 3), aErrNotReady);
    ASSERT_EQ(aStream_Write(pipe, text("34").data(), 2), aErrNone);
    Mem dst(Bytes(4, '.'));
    EXPECT_EQ(aStream_Flush(pipe, dst.s), aErrNotReady); // the pipe ran dry
    EXPECT_EQ(std::string(dst.data.begin(), dst.data.end()), "1234");
    aStream_Destroy(&pipe);
}

// ---- records -----------------------------------------------------------------

struct RecordCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::string input;
    std::string terminator;
    // The size told to ReadRecord; the test's real buffer is 8 bytes longer, so that a write past
    // this size can be seen.
    size_t size;
    std::vector<std::string> records; // read in turn, each answered aErrNone; then aErrEOF
};

// GoogleTest finds this overload through the type's namespace and prints the case name in its
// messages. Without it a failure would show the bytes of the struct.
void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ReadRecordTest, RecordsThenEOF) {
    const RecordCase& c = GetParam();
    Mem m(c.input);
    std::vector<uint8_t> buf(c.size + 8, 0xEE);
    for (const std::string& want : c.records) {
        // Set to a value no case can produce, so a call that succeeds without storing the length
        // fails the checks below.
        size_t len = 999;
        ASSERT_EQ(aStream_ReadRecord(m.s, buf.data(), &len, c.size, text(c.terminator).data(), c.terminator.size()),
                  aErrNone)
            << want;
        ASSERT_LE(len, c.size);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + len), want);
        for (size_t i = c.size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "written past the size";
    }
    // Data that ends without a terminator is first handed out as a normal record; only the call
    // after it answers aErrEOF, and that one sets the length to 0.
    size_t len = 999;
    EXPECT_EQ(aStream_ReadRecord(m.s, buf.data(), &len, c.size, text(c.terminator).data(), c.terminator.size()),
              aErrEOF);
    EXPECT_EQ(len, 0u);
}

// In BrokenMatchOverflows the size is 3. After 'a' and 'b', the first '\r' may start a terminator,
// but the second breaks it, so the first becomes data and fills the buffer: "ab\r". The second
// '\r' is kept for the next call, where 'X' breaks the match again and "\rX" ends at the real
// "\r\n". ExactlyFullLeavesTerminator shows the price of a record that just fits: its unread
// terminator makes an extra empty record.
INSTANTIATE_TEST_SUITE_P(Cases, ReadRecordTest,
                         ::testing::Values(RecordCase{"BrokenMatchIsData", "a\rb\r\n", "\r\n", 16, {"a\rb"}},
                                           RecordCase{"EndWithoutTerminator", "abc", "\r\n", 16, {"abc"}},
                                           RecordCase{"UnfinishedMatchAtEndIsData", "ab\r", "\r\n", 16, {"ab\r"}},
                                           // The match restarts inside a broken one: "aab" is found in "aaab".
                                           RecordCase{"OverlappingRestart", "aaabx", "aab", 16, {"a", "x"}},
                                           RecordCase{"EmptyRecords", "\n\n", "\n", 4, {"", ""}},
                                           // Full buffer: the rest of the record and its terminator stay unread.
                                           RecordCase{"FullBuffer", "abcdef\n", "\n", 4, {"abcd", "ef"}},
                                           RecordCase{"ExactlyFullLeavesTerminator", "abc\n", "\n", 3, {"abc", ""}},
                                           // A broken match fills the buffer: the bytes past it are read next.
                                           RecordCase{
                                               "BrokenMatchOverflows", "ab\r\rX\r\n", "\r\n", 3, {"ab\r", "\rX"}},
                                           RecordCase{"LongBrokenMatchOverflows", "aXYb", "XYZ", 2, {"aX", "Yb"}},
                                           RecordCase{"UnfinishedMatchOverflowsAtEnd", "aXY", "XYZ", 2, {"aX", "Y"}},
                                           RecordCase{"SizeOne", "ab\n", "\n", 1, {"a", "b", ""}},
                                           RecordCase{"TerminatorLongerThanData", "ab", "abc", 8, {"ab"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamRecord, NotReadyHandsEveryByteBack) {
    aStream* pipe = nullptr;
    ASSERT_EQ(aStream_CreatePipe(&pipe), aErrNone);
    // The last byte is half of the terminator. It must be handed back with the other two, or the
    // '\n' written later could not complete the match.
    ASSERT_EQ(aStream_Write(pipe, text("ab\r").data(), 3), aErrNone);
    uint8_t buf[8] = {'x'};
    size_t len = 99;
    const uint8_t crlf[2] = {'\r', '\n'};
    EXPECT_EQ(aStream_ReadRecord(pipe, buf, &len, sizeof buf, crlf, 2), aErrNotReady);
    // Not ready leaves length and buffer untouched, unlike the end of the stream, which sets the
    // length to 0.
    EXPECT_EQ(len, 99u);
    EXPECT_EQ(buf[0], 'x');
    // A full buffer, a second short call over the handed-back bytes, then the end.
    EXPECT_EQ(aStream_ReadRecord(pipe, buf, &len, sizeof buf, crlf, 2), aErrNotReady);
    ASSERT_EQ(aStream_Write(pipe, text("\ncd\r\n").data(), 5), aErrNone);
    // The match runs across the seam: '\r' comes from the bytes handed back and '\n' from the
    // pipe.
    ASSERT_EQ(aStream_ReadRecord(pipe, buf, &len, sizeof buf, crlf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "ab");
    // The length pointer may be null when the caller does not need it.
    ASSERT_EQ(aStream_ReadRecord(pipe, buf, nullptr, sizeof buf, crlf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "cd");
    aStream_Destroy(&pipe);
}

TEST(StreamRecord, OtherErrorsDropBytes) {
    Scripted k;
    k.feed("ab");
    k.fail(aErrRead);
    k.feed("c\n");
    aStream* s = aStream_Create(Scripted::get, nullptr, nullptr, nullptr, &k);
    uint8_t buf[8];
    size_t len = 0;
    const uint8_t nl = '\n';
    // "ab" is lost together with the error, so the next call reads the record "c" and not "abc".
    EXPECT_EQ(aStream_ReadRecord(s, buf, &len, sizeof buf, &nl, 1), aErrRead);
    ASSERT_EQ(aStream_ReadRecord(s, buf, &len, sizeof buf, &nl, 1), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "c");
    aStream_Destroy(&s);
}

// A buffer that can hold nothing is refused and consumes nothing; the text
// forms with one place close it as the empty text.
TEST(StreamRecord, BufferWithNoRoomIsRefusedWithoutConsuming) {
    Mem m("ab\n");
    uint8_t b = 0x55;
    size_t len = 42;
    const uint8_t nl = '\n';
    EXPECT_EQ(aStream_ReadRecord(m.s, &b, &len, 0, &nl, 1), aErrParam);
    EXPECT_EQ(b, 0x55);
    EXPECT_EQ(len, 42u);
    char one = 'z';
    // One place holds the closing zero and no text. The call is refused, but it still writes that
    // zero, so the caller's buffer is a valid empty string.
    EXPECT_EQ(aStream_ReadCString(m.s, &one, 1), aErrParam);
    EXPECT_EQ(one, '\0');
    one = 'z';
    EXPECT_EQ(aStream_ReadCStringRecord(m.s, &one, 1, "\n"), aErrParam);
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(aStream_ReadCString(m.s, &one, 0), aErrParam);
    EXPECT_EQ(aStream_ReadCString(m.s, nullptr, 8), aErrParam);
    char text[4];
    // An empty terminator is refused, since no record could ever end with it.
    EXPECT_EQ(aStream_ReadCStringRecord(m.s, text, sizeof text, ""), aErrParam);
    // The whole record is still there, which proves that none of the refused calls above took a
    // byte.
    ASSERT_EQ(aStream_ReadCStringRecord(m.s, text, sizeof text, "\n"), aErrNone);
    EXPECT_STREQ(text, "ab");
}

TEST(StreamCString, ReadStopsAtZeroOrAtSizeMinusOne) {
    Mem m(text("hello") + Bytes{0} + text("world"));
    char buf[8];
    ASSERT_EQ(aStream_ReadCString(m.s, buf, sizeof buf), aErrNone);
    EXPECT_STREQ(buf, "hello");
    // Four places give three characters and the closing zero. The rest of "world" stays in the
    // stream for the next call.
    ASSERT_EQ(aStream_ReadCString(m.s, buf, 4), aErrNone);
    EXPECT_STREQ(buf, "wor");
    // No zero follows "ld"; the end of the memory closes the text, and the end itself is reported
    // by the next call.
    ASSERT_EQ(aStream_ReadCString(m.s, buf, sizeof buf), aErrNone);
    EXPECT_STREQ(buf, "ld");
    EXPECT_EQ(aStream_ReadCString(m.s, buf, sizeof buf), aErrEOF);
}

TEST(StreamCString, WriteFormsAndTheirReadingTwins) {
    Mem m(Bytes(20, '.'));
    ASSERT_EQ(aStream_WriteCStringRecord(m.s, "abc", "\r\n"), aErrNone);
    ASSERT_EQ(aStream_WriteCString(m.s, "de"), aErrNone);
    ASSERT_EQ(aStream_WriteRecord(m.s, text("f").data(), 1, text("||").data(), 2), aErrNone);
    // The text forms write a closing zero and WriteRecord does not: "abc\r\n" and a zero are 6
    // bytes, "de" and a zero are 3, "f||" is 3. That makes 12 of the 20 places and leaves 8 dots.
    EXPECT_EQ(m.data, text("abc\r\n") + Bytes{0} + text("de") + Bytes{0} + text("f||") + Bytes(8, '.'));

    // A second stream is needed to read this back, because the first one's position already stands
    // behind the written bytes.
    Mem r(m.data);
    char text[16];
    ASSERT_EQ(aStream_ReadCStringRecord(r.s, text, sizeof text, "\r\n"), aErrNone);
    EXPECT_STREQ(text, "abc");
    // The terminator's zero written by the record form is read as an empty text.
    ASSERT_EQ(aStream_ReadCString(r.s, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "");
    ASSERT_EQ(aStream_ReadCString(r.s, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "de");
}

// ---- waiting -----------------------------------------------------------------

TEST(StreamWait, PushedBackBytesAnswerAtOnceElseTheKindWaits) {
    Scripted k;
    k.feed("a");
    aStream* s = aStream_Create(Scripted::get, nullptr, nullptr, nullptr, &k);
    // No wait operation: a short pause, then "try reading".
    EXPECT_EQ(aStream_Wait(s, 0), aErrNone);
    // Without a wait operation the timeout is not slept out in full; otherwise this line would
    // hold the test for a minute.
    EXPECT_EQ(aStream_Wait(s, 60000), aErrNone);
    ASSERT_EQ(aStream_SetWaitProc(s, Scripted::wait), aErrNone);
    EXPECT_EQ(aStream_Wait(s, 250), aErrTimeout);
    EXPECT_EQ(k.waits, 1);
    EXPECT_EQ(k.lastTimeout, 250u);
    uint8_t buf[2];
    // Asks for two bytes when the script has one, so that the 'a' is handed back and becomes the
    // waiting byte for the next line.
    ASSERT_EQ(aStream_Read(s, buf, 2), aErrNotReady);
    EXPECT_EQ(aStream_Wait(s, 250), aErrNone);
    // Still 1: the kind was not asked, since its answer would have been aErrTimeout while a byte
    // was ready.
    EXPECT_EQ(k.waits, 1);
    aStream_Destroy(&s);
}

// ---- log stream --------------------------------------------------------------

struct LogFixture : ::testing::Test {
    // One pipe serves as the main stream in both directions, so what is written to the log stream
    // can be read back through it.
    aStream* mainPipe = nullptr;
    aStream* inLog = nullptr;
    aStream* outLog = nullptr;
    aStream* log = nullptr;
    void SetUp() override {
        ASSERT_EQ(aStream_CreatePipe(&mainPipe), aErrNone);
        ASSERT_EQ(aStream_CreatePipe(&inLog), aErrNone);
        ASSERT_EQ(aStream_CreatePipe(&outLog), aErrNone);
        ASSERT_EQ(aStream_CreateLogStream(mainPipe, inLog, outLog, &log), aErrNone);
    }
    void TearDown() override {
        // The log stream goes first because it uses the other three. It does not own them, so each
        // is destroyed here on its own.
        EXPECT_EQ(aStream_Destroy(&log), aErrNone);
        aStream_Destroy(&mainPipe);
        aStream_Destroy(&inLog);
        aStream_Destroy(&outLog);
    }
    // Takes everything out of the pipe until it answers something other than aErrNone, so a later
    // call shows only what was added since.
    std::string drain(aStream* s) {
        std::string out;
        uint8_t b;
        while (aStream_Read(s, &b, 1) == aErrNone) out += char(b);
        return out;
    }
};

TEST_F(LogFixture, ReadsTeeIntoInLogWritesIntoOutLog) {
    uint8_t b;
    EXPECT_EQ(aStream_Read(log, &b, 1), aErrNotReady);
    EXPECT_EQ(drain(inLog), "");                  // nothing found, nothing logged
    EXPECT_EQ(aStream_Wait(log, 0), aErrTimeout); // waits on the main stream

    ASSERT_EQ(aStream_Write(log, text("ping").data(), 4), aErrNone);
    ASSERT_EQ(aStream_Write(log, text("!").data(), 1), aErrNone);
    EXPECT_EQ(drain(outLog), "ping!");
    uint8_t got[5];
    ASSERT_EQ(aStream_Read(log, got, 5), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 5), "ping!");
    EXPECT_EQ(drain(inLog), "ping!");
}

TEST_F(LogFixture, MainResultIsReturnedAndLogsStillWritten) {
    uint8_t mem[1];
    aStream* full = nullptr;
    // A main stream with no room at all: both the block write and the single byte must fail with
    // its aErrEOF.
    ASSERT_EQ(aStream_CreateMemory(mem, 0, &full), aErrNone);
    aStream* log2 = nullptr;
    ASSERT_EQ(aStream_CreateLogStream(full, inLog, outLog, &log2), aErrNone);
    EXPECT_EQ(aStream_Write(log2, text("xy").data(), 2), aErrEOF);
    EXPECT_EQ(aStream_Write(log2, text("z").data(), 1), aErrEOF);
    // The out log holds what callers tried to write, not what the main stream accepted.
    EXPECT_EQ(drain(outLog), "xyz");
    aStream_Destroy(&log2);
    aStream_Destroy(&full);
}

TEST(LogStream, CreateRefusesDeadStreamsAndMissingPlace) {
    aStream* p = nullptr;
    ASSERT_EQ(aStream_CreatePipe(&p), aErrNone);
    // Begins as a copy of p so that the emptied place can be seen, while p itself keeps the pipe
    // for the final destroy.
    aStream* log = p;
    EXPECT_EQ(aStream_CreateLogStream(p, p, nullptr, &log), aErrResource);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(aStream_CreateLogStream(p, p, p, nullptr), aErrResource);
    aStream_Destroy(&p);
}

// ---- file streams ------------------------------------------------------------

struct FileFixture : ::testing::Test {
    std::string path;
    void SetUp() override {
        // A writable array, because mkstemp puts the chosen name in place of the X's. It also
        // creates the file; the descriptor is closed at once since the streams open the file by
        // its name.
        char tmpl[] = "/tmp/orvex-stream-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(FileFixture, WrittenThenReadBackToEOF) {
    aStream* out = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
    ASSERT_EQ(aStream_WriteCStringRecord(out, "line", "\n"), aErrNone);
    ASSERT_EQ(aStream_Write(out, text("x").data(), 1), aErrNone);
    uint8_t b;
    EXPECT_EQ(aStream_Read(out, &b, 1), aErrMode);
    // The output is destroyed before the file is opened for reading, so the test does not depend
    // on when written bytes reach the file.
    ASSERT_EQ(aStream_Destroy(&out), aErrNone);

    aStream* in = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
    EXPECT_EQ(aStream_Write(in, &b, 1), aErrMode);
    EXPECT_EQ(aStream_Wait(in, 1000), aErrNone);
    uint8_t buf[16];
    EXPECT_EQ(aStream_Read(in, buf, sizeof buf), aErrEOF);
    // Six bytes come from the record form, "line\n" and its zero, and one from the single write.
    // The length 7 is given explicitly because the zero would otherwise end the string early.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), std::string("line\n\0x", 7));
    EXPECT_EQ(aStream_Read(in, buf, 1), aErrEOF);
    ASSERT_EQ(aStream_Destroy(&in), aErrNone);

    // Output empties an existing file.
    ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
    ASSERT_EQ(aStream_Destroy(&out), aErrNone);
    ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
    EXPECT_EQ(aStream_Read(in, buf, 1), aErrEOF);
    aStream_Destroy(&in);
}

TEST_F(FileFixture, CreateFailuresAnswerResource) {
    // Any non-null value will do here; the pointer is only there to be overwritten with null by
    // the failed create.
    aStream* s = reinterpret_cast<aStream*>(&s);
    EXPECT_EQ(aStream_CreateFileInput("/nonexistent/dir/file", &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateFileOutput("/nonexistent/dir/file", &s), aErrResource);
    EXPECT_EQ(aStream_CreateFileInput(nullptr, &s), aErrResource);
    // A missing place answers aErrResource here, whereas aStream_CreateMemory answers aErrParam
    // for the same mistake.
    EXPECT_EQ(aStream_CreateFileInput(path.c_str(), nullptr), aErrResource);
    EXPECT_EQ(aStream_CreateFileOutput(path.c_str(), nullptr), aErrResource);
}

} // namespace
