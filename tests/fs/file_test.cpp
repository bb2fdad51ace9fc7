// Files, directories and the background logger, on a private temporary directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "aDirectory.h"
#include "aFile.h"
#include "aLogger.h"

namespace fs = std::filesystem;

namespace {

// Tests a C-style library for files, directory paths and a background logger by calling it against
// real files and comparing results, output buffers and disk contents. Each test that needs a disk
// gets a fresh temporary directory, removed afterwards, and prepares or inspects files through the
// standard library, so the code under test is not checked by itself. Many output variables start
// with a marker value, so a result left unset shows up. The logger tests also share global atomics
// that the writer callbacks update on the logger's thread and the test thread polls; the fixture
// resets the counters before each test.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvex-file-XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the pattern is a writable array
        // and dir is copied from it only afterwards. A fatal failure here makes GoogleTest skip
        // the test body.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports failure through ec instead of throwing, so a leftover
        // that cannot be removed does not fail the test.
        fs::remove_all(dir, ec);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    void writeText(const std::string& name, const std::string& text) const {
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the text is on disk when the call returns. It does not create parent directories; tests
        // that write into subdirectories create those first.
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string readText(const std::string& name) const {
        // A file that cannot be opened also reads as an empty string, so an empty result alone
        // does not show that the file exists.
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    aFile* open(const std::string& name, aFileMode mode) { return aFile_Open(path(name).c_str(), mode); }

    std::string dir;
};

// ---- files ----------------------------------------------------------------

using File = TempDir;

TEST_F(File, OpenRefusals) {
    writeText("present", "x");
    EXPECT_EQ(aFile_Open(nullptr, kFileModeRead), nullptr);
    EXPECT_EQ(open("present", 3), nullptr);
    EXPECT_EQ(open("missing", kFileModeRead), nullptr);
    EXPECT_EQ(aFile_Open(dir.c_str(), kFileModeRead), nullptr); // a directory is not a file
    EXPECT_EQ(aFile_Open(dir.c_str(), kFileModeAppend), nullptr);

    // 260 characters are allowed, 261 are not.
    std::string name = dir + "/";
    // Pads the path to exactly the limit. The directory is 22 characters and the slash makes 23,
    // so 237 are added. That stays under the 255 bytes Linux file systems usually allow for one
    // name, and so does the 238-character name below, so its refusal comes from the path limit and
    // not from the file system.
    name += std::string(aFILE_NAMEMAXLEN - name.size(), 'n');
    ASSERT_EQ(name.size(), 260u);
    aFile* f = aFile_Open(name.c_str(), kFileModeWrite);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(aFile_Close(&f), aErrNone);
    EXPECT_EQ(aFile_Open((name + "n").c_str(), kFileModeWrite), nullptr);
    EXPECT_FALSE(fs::exists(name + "n"));
}

TEST_F(File, WriteEmptiesAndAppendAddsAtEnd) {
    writeText("f", "old contents");
    aFile* f = open("f", kFileModeWrite);
    ASSERT_NE(f, nullptr);
    // Read back before any write or close, which shows that opening in write mode itself empties
    // the file.
    EXPECT_EQ(readText("f"), "");
    size_t written = 0;
    ASSERT_EQ(aFile_Write(f, reinterpret_cast<const uint8_t*>("abc"), 3, &written), aErrNone);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(readText("f"), "abc"); // written through, nothing held back
    ASSERT_EQ(aFile_Close(&f), aErrNone);
    EXPECT_EQ(f, nullptr);

    f = open("f", kFileModeAppend);
    ASSERT_NE(f, nullptr);
    // The marker 99 proves the call stores a value. The position is already 3, the end of "abc",
    // before anything has been written through this handle.
    uint32_t pos = 99;
    ASSERT_EQ(aFile_GetPosition(f, &pos), aErrNone);
    EXPECT_EQ(pos, 3u);
    ASSERT_EQ(aFile_Write(f, reinterpret_cast<const uint8_t*>("def"), 3, nullptr), aErrNone);
    // Append mode also reads; after a seek back, writes still land at the end.
    ASSERT_EQ(aFile_Seek(f, 0, 0), aErrNone);
    uint8_t buf[8] = {};
    size_t got = 0;
    ASSERT_EQ(aFile_Read(f, buf, 2, &got), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "ab");
    // The read left the position at 2, yet the "!" must land after "def". Writing at the current
    // position would have given "ab!def".
    ASSERT_EQ(aFile_Write(f, reinterpret_cast<const uint8_t*>("!"), 1, nullptr), aErrNone);
    ASSERT_EQ(aFile_Close(&f), aErrNone);
    EXPECT_EQ(readText("f"), "abcdef!");

    // Append creates a missing file.
    f = open("new", kFileModeAppend);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(aFile_Close(&f), aErrNone);
    EXPECT_TRUE(aFile_Exists(path("new").c_str()));
}

TEST_F(File, ModesAndInvalidHandles) {
    writeText("r", "data");
    aFile* r = open("r", kFileModeRead);
    aFile* w = open("w", kFileModeWrite);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(w, nullptr);
    uint8_t buf[8];
    char line[8];
    // Starts non-zero so the check below proves that a call refused for its mode still sets the
    // count to 0.
    size_t n = 7;
    EXPECT_EQ(aFile_Read(w, buf, 4, &n), aErrMode);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(aFile_ReadLine(w, line, sizeof line, &n), aErrMode);
    EXPECT_EQ(aFile_Write(r, buf, 1, &n), aErrMode);
    EXPECT_EQ(aFile_Printf(r, "x"), aErrMode);
    EXPECT_EQ(aFile_SetUnbuffered(w), aErrMode);
    EXPECT_EQ(aFile_SetUnbuffered(r), aErrMode);
    // A null buffer is refused when the count is non-zero, but a write of zero bytes from null
    // succeeds, as the calls below show. Callers may therefore pass an empty range without a
    // special case.
    EXPECT_EQ(aFile_Read(r, nullptr, 4, &n), aErrParam);
    EXPECT_EQ(aFile_Write(w, nullptr, 4, &n), aErrParam);
    EXPECT_EQ(aFile_Write(w, nullptr, 0, &n), aErrNone);
    EXPECT_EQ(aFile_Printf(w, nullptr), aErrParam);
    EXPECT_EQ(readText("r"), "data");

    // A record without the check word (here: zeroed memory) and a null handle are refused.
    alignas(16) unsigned char junk[64] = {};
    aFile* fake = reinterpret_cast<aFile*>(junk);
    uint32_t value = 7;
    // The loop variable is a copy, so passing its address to aFile_Close cannot disturb the list.
    // Both kinds of bad handle must give aErrParam from each function, before any mode or buffer
    // check gives another answer.
    for (aFile* bad : {static_cast<aFile*>(nullptr), fake}) {
        EXPECT_EQ(aFile_Read(bad, buf, 1, nullptr), aErrParam);
        EXPECT_EQ(aFile_ReadLine(bad, line, sizeof line, nullptr), aErrParam);
        EXPECT_EQ(aFile_Write(bad, buf, 1, nullptr), aErrParam);
        EXPECT_EQ(aFile_Printf(bad, "x"), aErrParam);
        EXPECT_EQ(aFile_Seek(bad, 0, 0), aErrParam);
        EXPECT_EQ(aFile_GetPosition(bad, &value), aErrParam);
        EXPECT_EQ(aFile_GetSize(bad, &value), aErrParam);
        EXPECT_EQ(value, 0u); // the size place is zeroed first
        EXPECT_EQ(aFile_SetUnbuffered(bad), aErrParam);
        EXPECT_EQ(aFile_Close(&bad), aErrParam);
    }
    EXPECT_EQ(aFile_Close(nullptr), aErrParam);
    EXPECT_EQ(aFile_GetPosition(r, nullptr), aErrParam);
    EXPECT_EQ(aFile_GetSize(r, nullptr), aErrParam);

    EXPECT_EQ(aFile_Close(&r), aErrNone);
    // The first close set r to null, so a repeated close is refused as a null handle and does not
    // touch a record that is gone.
    EXPECT_EQ(aFile_Close(&r), aErrParam); // the place was emptied
    EXPECT_EQ(aFile_Close(&w), aErrNone);
}

TEST_F(File, ReadAtEnd) {
    writeText("f", "xy");
    aFile* f = open("f", kFileModeRead);
    ASSERT_NE(f, nullptr);
    uint8_t buf[8];
    size_t got = 0;
    ASSERT_EQ(aFile_Read(f, buf, sizeof buf, &got), aErrNone); // short read at the end is fine
    EXPECT_EQ(got, 2u);
    // A short read reports success with the smaller count; aErrEOF comes only when bytes were
    // asked for and none were left. The count is reset to 0 in that case, and a request for zero
    // bytes at the end still succeeds.
    got = 5;
    EXPECT_EQ(aFile_Read(f, buf, sizeof buf, &got), aErrEOF);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(aFile_Read(f, buf, 0, &got), aErrNone);
    EXPECT_EQ(aFile_Read(f, buf, 1, nullptr), aErrEOF);
    EXPECT_EQ(aFile_Close(&f), aErrNone);
}

TEST_F(File, ReadLineSplitsAtLineFeeds) {
    // One expected aFile_ReadLine call. The steps of a case run in order on the same open file, so
    // each continues where the previous one stopped.
    struct Step {
        aErr result;
        const char* text;
    };
    struct Case {
        const char* contents;
        size_t size;
        std::vector<Step> steps;
    };
    // A size of 10 leaves room for nine characters and the terminator. The 21 characters of the
    // second case come out as nine, nine and "st\n"; the first two pieces report aErrOverrun
    // because no line feed was reached, and the rest of the line stays readable. "12345678\n" is
    // exactly nine characters and fits, while "123456789\n" leaves its line feed for a second
    // call. A last line without a line feed still counts as a success.
    const Case cases[] = {
        {"abc\ndef", 10, {{aErrNone, "abc\n"}, {aErrNone, "def"}, {aErrEOF, ""}}},
        {"abcdefghijklmnopqrst\n",
         10,
         {{aErrOverrun, "abcdefghi"}, {aErrOverrun, "jklmnopqr"}, {aErrNone, "st\n"}, {aErrEOF, ""}}},
        {"\n\nx\n", 10, {{aErrNone, "\n"}, {aErrNone, "\n"}, {aErrNone, "x\n"}, {aErrEOF, ""}}},
        {"123456789\n", 10, {{aErrOverrun, "123456789"}, {aErrNone, "\n"}, {aErrEOF, ""}}},
        {"12345678\n", 10, {{aErrNone, "12345678\n"}, {aErrEOF, ""}}},
        {"", 10, {{aErrEOF, ""}}},
    };
    for (const Case& c : cases) {
        writeText("f", c.contents);
        aFile* f = open("f", kFileModeRead);
        ASSERT_NE(f, nullptr);
        for (const Step& s : c.steps) {
            // Filling the buffer with 'Z' makes the string comparison depend on the terminator
            // written by the call, also for aErrOverrun and aErrEOF. The vector has exactly the
            // size passed in, so memory checkers can notice a write beyond it.
            std::vector<char> buf(c.size, 'Z');
            size_t length = 99;
            EXPECT_EQ(aFile_ReadLine(f, buf.data(), buf.size(), &length), s.result) << c.contents;
            EXPECT_STREQ(buf.data(), s.text) << c.contents;
            EXPECT_EQ(length, std::strlen(s.text)) << c.contents;
        }
        EXPECT_EQ(aFile_Close(&f), aErrNone);
    }

    writeText("f", "abc");
    aFile* f = open("f", kFileModeRead);
    ASSERT_NE(f, nullptr);
    char one[1] = {'Z'};
    size_t length = 9;
    EXPECT_EQ(aFile_ReadLine(f, one, 0, &length), aErrParam);
    EXPECT_EQ(one[0], 'Z'); // size 0: not even the terminator is written
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(aFile_ReadLine(f, nullptr, 4, &length), aErrParam);
    // With size 1 no character can be stored, and the result is aErrEOF although "abc" is still
    // unread. A caller can take aErrEOF as the end of the file only when its buffer holds at least
    // two bytes.
    EXPECT_EQ(aFile_ReadLine(f, one, 1, &length), aErrEOF); // room for the terminator only
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(aFile_Close(&f), aErrNone);
}

TEST_F(File, SeekPositionAndSize) {
    writeText("f", "0123456789");
    aFile* f = open("f", kFileModeRead);
    ASSERT_NE(f, nullptr);
    uint32_t size = 0, pos = 0;
    ASSERT_EQ(aFile_GetSize(f, &size), aErrNone);
    EXPECT_EQ(size, 10u);

    // A seek with its expected result and the position afterwards. Origin 0 counts from the start,
    // 1 from the current position and 2 from the end.
    struct Case {
        int32_t offset;
        int origin;
        aErr result;
        uint32_t position;
    };
    // The rows depend on each other because they share one open file, so inserting or reordering
    // them changes the expected positions. The first three go to 4, then 4 + 2 = 6, then 6 - 6 =
    // 0. A refused seek leaves the position alone: -1 from position 0 gives aErrRange and stays at
    // 0. Offset 10, just after the last byte, is allowed, and 11 is not.
    const Case cases[] = {
        {4, 0, aErrNone, 4},   {2, 1, aErrNone, 6},   {-6, 1, aErrNone, 0},  {-1, 1, aErrRange, 0},
        {0, 2, aErrNone, 10},  {1, 2, aErrRange, 10}, {-10, 2, aErrNone, 0}, {-11, 2, aErrRange, 0},
        {11, 0, aErrRange, 0}, {10, 0, aErrNone, 10}, {3, 7, aErrNone, 3}, // unknown origin: from the start
        {-1, 0, aErrRange, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(aFile_Seek(f, c.offset, c.origin), c.result) << c.offset << "/" << c.origin;
        ASSERT_EQ(aFile_GetPosition(f, &pos), aErrNone);
        EXPECT_EQ(pos, c.position) << c.offset << "/" << c.origin;
    }
    // The last good seek went to 3 and the refused one after it must not have moved the file, so
    // the next byte read is '3'.
    uint8_t b = 0;
    ASSERT_EQ(aFile_Read(f, &b, 1, nullptr), aErrNone);
    EXPECT_EQ(b, '3');
    EXPECT_EQ(aFile_Close(&f), aErrNone);
}

TEST_F(File, PrintfLimits) {
    aFile* f = open("f", kFileModeWrite);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(aFile_Printf(f, "%d %s %c|", 42, "text", 'z'), aErrNone);
    // 65535 characters is the upper limit for one formatted text. One more is refused as a whole
    // instead of being cut, which the final comparison confirms: the file holds just the first
    // short text and one copy of big.
    const std::string big(65535, 'b');
    ASSERT_EQ(aFile_Printf(f, "%s", big.c_str()), aErrNone); // the longest text that fits
    EXPECT_EQ(aFile_Printf(f, "%s!", big.c_str()), aErrIO);  // 65536 characters: nothing written
    EXPECT_EQ(aFile_Printf(f, "%s%s", big.c_str(), big.c_str()), aErrIO);
    ASSERT_EQ(aFile_Printf(f, "%s", ""), aErrNone);
    ASSERT_EQ(aFile_Close(&f), aErrNone);
    EXPECT_EQ(readText("f"), "42 text z|" + big);
}

// Each call formats into storage of its own: two threads printing different texts
// to two files must never mix them.
TEST_F(File, PrintfFromTwoThreads) {
    aFile* a = open("a", kFileModeWrite);
    aFile* b = open("b", kFileModeWrite);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Each round prints a long text and a two-character one, so both a short and a long formatting
    // path run while the other thread does the same. The call results are not looked at here; the
    // size check after the joins reveals missing output.
    auto run = [](aFile* f, char c) {
        const std::string text(700, c); // longer than the on-stack buffer
        for (int i = 0; i < 200; ++i) {
            aFile_Printf(f, "%s\n", text.c_str());
            aFile_Printf(f, "%c\n", c);
        }
    };
    std::thread ta(run, a, 'a'), tb(run, b, 'b');
    // Both threads must have finished before the handles are closed, since they use them until
    // their last print.
    ta.join();
    tb.join();
    EXPECT_EQ(aFile_Close(&a), aErrNone);
    EXPECT_EQ(aFile_Close(&b), aErrNone);
    for (auto [name, c] : {std::pair{"a", 'a'}, std::pair{"b", 'b'}}) {
        const std::string text = readText(name);
        // Each round writes 700 letters and a line feed, then one letter and a line feed: 703
        // bytes, or 140600 for 200 rounds. The size catches lost or extra output, and the search
        // below catches a letter from the other thread.
        EXPECT_EQ(text.size(), 200u * (701 + 2));
        EXPECT_EQ(text.find_first_not_of(std::string(1, c) + "\n"), std::string::npos);
    }
}

TEST_F(File, ExistsAndDelete) {
    writeText("f", "x");
    fs::create_directory(path("d"));
    fs::create_symlink(path("f"), path("link"));
    EXPECT_TRUE(aFile_Exists(path("f").c_str()));
    // The existence check follows links: a link to a regular file counts as a file. Deletion acts
    // on the link itself, so the two calls treat the same path differently.
    EXPECT_TRUE(aFile_Exists(path("link").c_str()));
    EXPECT_FALSE(aFile_Exists(path("d").c_str()));
    EXPECT_FALSE(aFile_Exists(path("missing").c_str()));
    EXPECT_FALSE(aFile_Exists(nullptr));

    EXPECT_EQ(aFile_Delete(path("link").c_str()), aErrNone); // the link goes, its target stays
    EXPECT_TRUE(aFile_Exists(path("f").c_str()));
    EXPECT_EQ(aFile_Delete(path("f").c_str()), aErrNone);
    EXPECT_FALSE(aFile_Exists(path("f").c_str()));
    EXPECT_EQ(aFile_Delete(path("f").c_str()), aErrNotFound);
    // A directory is refused with aErrIO and left in place, while a missing name gives
    // aErrNotFound, so the two failures can be told apart.
    EXPECT_EQ(aFile_Delete(path("d").c_str()), aErrIO);
    EXPECT_TRUE(fs::is_directory(path("d")));
    EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
}

// ---- directories ------------------------------------------------------------

struct BuildCase {
    const char* first;
    const char* more[3]; // unused slots are null, which also ends the argument list
    size_t size;
    aErr result;
    const char* text;
};

class BuildPath : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildPath, Joins) {
    const BuildCase& c = GetParam();
    char dest[64];
    std::memset(dest, 'Z', sizeof dest);
    // The argument list is always passed in full. With fewer than three further parts the first
    // null slot ends it early; the closing nullptr is needed when all three slots are used.
    EXPECT_EQ(aDirectory_BuildPath(dest, c.size, c.first, c.more[0], c.more[1], c.more[2], nullptr), c.result);
    EXPECT_STREQ(dest, c.text);
    EXPECT_EQ(dest[c.size], 'Z'); // nothing written past the given size
}

// The size cases fit one rule: after each added part or separator the length must stay below size
// - 1. With size 6 the limit is 5, so "ab/" (3) fits but "ab/cd" (5) does not, and "ab/" is kept.
// "ab/c" (4) fits, but the separator before "d" would make 5, so the result stays "ab/c" without a
// trailing slash.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildPath,
    ::testing::Values(
        BuildCase{"dir", {"file"}, 32, aErrNone, "dir/file"}, BuildCase{"dir/", {"file"}, 32, aErrNone, "dir/file"},
        BuildCase{"dir", {"/file"}, 32, aErrNone, "dir/file"}, BuildCase{"/", {"usr", "lib"}, 32, aErrNone, "/usr/lib"},
        BuildCase{"a", {"b", "c"}, 32, aErrNone, "a/b/c"}, BuildCase{"only", {}, 32, aErrNone, "only"},
        BuildCase{"", {"file"}, 32, aErrNone, "file"}, // nothing built yet: no separator in front
        BuildCase{"", {"", "x"}, 32, aErrNone, "x"}, BuildCase{"dir", {""}, 32, aErrNone, "dir/"},
        BuildCase{"abcd", {}, 5, aErrOverrun, ""}, // first part must be shorter than size - 1
        BuildCase{"abc", {}, 5, aErrNone, "abc"},
        BuildCase{"ab", {"cd"}, 6, aErrOverrun, "ab/"}, // keeps what was built
        BuildCase{"ab", {"c"}, 6, aErrNone, "ab/c"}, BuildCase{"ab", {"c", "d"}, 6, aErrOverrun, "ab/c"}));

TEST(BuildPathArgs, ComponentCountAndSameBuffer) {
    char dest[64] = "previous";
    // Ten parts, "r" and nine more, are the most that are accepted. The eleventh below gives
    // aErrParam and clears the destination, so no partial path remains, unlike an overrun in a
    // later part.
    EXPECT_EQ(aDirectory_BuildPath(dest, sizeof dest, "r", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                   static_cast<const char*>(nullptr)),
              aErrNone);
    EXPECT_STREQ(dest, "r/1/2/3/4/5/6/7/8/9");
    EXPECT_EQ(aDirectory_BuildPath(dest, sizeof dest, "r", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                   static_cast<const char*>(nullptr)),
              aErrParam);
    EXPECT_STREQ(dest, "");

    char own[32] = "base";
    // A part that lies in the destination buffer is refused, whether it is its start or, as in the
    // second call, a place inside it. The buffer is filled again in between because a refused call
    // may have emptied it.
    EXPECT_EQ(aDirectory_BuildPath(own, sizeof own, own, "x", static_cast<const char*>(nullptr)), aErrParam);
    std::strcpy(own, "base");
    EXPECT_EQ(aDirectory_BuildPath(own, sizeof own, "a", own + 1, static_cast<const char*>(nullptr)), aErrParam);
    EXPECT_EQ(aDirectory_BuildPath(nullptr, 8, "a", static_cast<const char*>(nullptr)), aErrParam);
    EXPECT_EQ(aDirectory_BuildPath(dest, 0, "a", static_cast<const char*>(nullptr)), aErrParam);
    EXPECT_EQ(aDirectory_BuildPath(dest, sizeof dest, nullptr, static_cast<const char*>(nullptr)), aErrParam);

    EXPECT_EQ(aDirectory_JoinPath(dest, sizeof dest, "dir", "file"), aErrNone);
    EXPECT_STREQ(dest, "dir/file");
    EXPECT_EQ(aDirectory_JoinPath(dest, sizeof dest, "dir", "/file"), aErrNone);
    EXPECT_STREQ(dest, "dir/file");
    EXPECT_EQ(aDirectory_JoinPath(dest, sizeof dest, "dir", nullptr), aErrParam);
    EXPECT_STREQ(dest, "");
}

using Directory = TempDir;

TEST_F(Directory, Exists) {
    writeText("f", "x");
    EXPECT_TRUE(aDirectory_Exists(dir.c_str()));
    EXPECT_TRUE(aDirectory_Exists((dir + "/").c_str()));
    EXPECT_TRUE(aDirectory_Exists("."));
    EXPECT_TRUE(aDirectory_Exists("./"));
    EXPECT_FALSE(aDirectory_Exists(path("f").c_str()));
    EXPECT_FALSE(aDirectory_Exists(path("missing").c_str()));
    EXPECT_FALSE(aDirectory_Exists(""));
    EXPECT_FALSE(aDirectory_Exists(nullptr));
}

TEST_F(Directory, EnsureCreatesEveryLevel) {
    EXPECT_EQ(aDirectory_Ensure(path("a/b/c").c_str()), aErrNone);
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    EXPECT_EQ(aDirectory_Ensure(path("a/b/c").c_str()), aErrNone); // already there
    EXPECT_EQ(aDirectory_Ensure(path("a/x/y/").c_str()), aErrNone);
    EXPECT_TRUE(fs::is_directory(path("a/x/y")));
    EXPECT_EQ(aDirectory_Ensure(path("a//z").c_str()), aErrNone);
    EXPECT_TRUE(fs::is_directory(path("a/z")));

    // A file in the way cannot be turned into a directory.
    writeText("file", "x");
    EXPECT_EQ(aDirectory_Ensure(path("file").c_str()), aErrPermission);
    // A file in the middle of the path gives the same result as one at its end, so callers cannot
    // tell from the code which part was in the way. The file's contents must survive both
    // attempts.
    EXPECT_EQ(aDirectory_Ensure(path("file/sub").c_str()), aErrPermission);
    EXPECT_EQ(readText("file"), "x");
    EXPECT_EQ(aDirectory_Ensure(nullptr), aErrParam);
    EXPECT_EQ(aDirectory_Ensure(""), aErrParam);

    // A relative path, from the current directory.
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    EXPECT_EQ(aDirectory_Ensure("rel/one"), aErrNone);
    // The current directory belongs to the whole process. It is put back before the check and
    // before the temporary directory is removed; otherwise later tests that use the current
    // directory would start in a deleted one.
    fs::current_path(before);
    EXPECT_TRUE(fs::is_directory(path("rel/one")));
}

TEST_F(Directory, DeleteOnlyWhenEmpty) {
    fs::create_directories(path("full/sub"));
    fs::create_directory(path("empty"));
    // A directory that is not empty and one that does not exist both give aErrUnknown, so the
    // result does not tell them apart.
    EXPECT_EQ(aDirectory_Delete(path("full").c_str()), aErrUnknown);
    EXPECT_TRUE(fs::is_directory(path("full/sub")));
    EXPECT_EQ(aDirectory_Delete(path("empty").c_str()), aErrNone);
    EXPECT_FALSE(fs::exists(path("empty")));
    EXPECT_EQ(aDirectory_Delete(path("empty").c_str()), aErrUnknown);
    EXPECT_EQ(aDirectory_Delete(nullptr), aErrParam);
}

TEST_F(Directory, DeleteTreeRemovesEverything) {
    fs::create_directories(path("t/a/b/c"));
    fs::create_directories(path("t/empty"));
    writeText("t/f1", "1");
    writeText("t/a/f2", "22");
    writeText("t/a/b/c/f3", "333");
    writeText("t/.hidden", "h");
    EXPECT_EQ(aDirectory_DeleteTree(path("t").c_str()), aErrNone);
    EXPECT_FALSE(fs::exists(path("t")));
    EXPECT_TRUE(fs::is_directory(dir));

    fs::create_directories(path("u/x"));
    EXPECT_EQ(aDirectory_DeleteTree((path("u") + "//").c_str()), aErrNone); // trailing separators
    EXPECT_FALSE(fs::exists(path("u")));

    // Unlike aDirectory_Delete, the tree removal answers a missing path with aErrParam. A plain
    // file gets the same answer and is kept.
    EXPECT_EQ(aDirectory_DeleteTree(path("t").c_str()), aErrParam); // gone
    writeText("plain", "x");
    EXPECT_EQ(aDirectory_DeleteTree(path("plain").c_str()), aErrParam);
    EXPECT_TRUE(fs::exists(path("plain")));
    EXPECT_EQ(aDirectory_DeleteTree(nullptr), aErrParam);
    EXPECT_EQ(aDirectory_DeleteTree(""), aErrParam);
}

// Links inside the tree are removed as links: what they point at, outside the tree, survives.
TEST_F(Directory, DeleteTreeNeverFollowsLinks) {
    fs::create_directories(path("outside/deeper"));
    writeText("outside/keep", "precious");
    writeText("outside/deeper/keep2", "precious");
    writeText("lonefile", "precious");
    fs::create_directories(path("tree/sub"));
    fs::create_directory_symlink(path("outside"), path("tree/dirlink"));
    fs::create_directory_symlink(path("outside"), path("tree/sub/dirlink2"));
    fs::create_symlink(path("lonefile"), path("tree/filelink"));
    // The target is not created, so this link is dangling. A removal that asked for the target's
    // type would find nothing there, yet the link itself must go or its directory could not be
    // removed.
    fs::create_symlink(path("nowhere"), path("tree/dangling"));

    EXPECT_EQ(aDirectory_DeleteTree(path("tree").c_str()), aErrNone);
    // symlink_status looks at the name itself without following it, so a link left in place of the
    // tree would also be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("tree"))));
    EXPECT_EQ(readText("outside/keep"), "precious");
    EXPECT_EQ(readText("outside/deeper/keep2"), "precious");
    EXPECT_EQ(readText("lonefile"), "precious");

    // A link given as the tree itself is refused, not followed.
    fs::create_directory_symlink(path("outside"), path("toplink"));
    EXPECT_EQ(aDirectory_DeleteTree(path("toplink").c_str()), aErrParam);
    // A trailing slash makes the system resolve the link to the directory behind it, so this
    // spelling needs its own check: the refusal must hold although the path then looks like a real
    // directory.
    EXPECT_EQ(aDirectory_DeleteTree((path("toplink") + "/").c_str()), aErrParam);
    EXPECT_EQ(readText("outside/keep"), "precious");
}

// Refusals by the file system map to aErrPermission and stop a tree removal at the
// first file it cannot delete. Root may delete anything, so as root the checks run in a
// child process that has become an unprivileged user.
TEST_F(Directory, PermissionRefusals) {
    fs::create_directories(path("locked/sub"));
    writeText("locked/f", "x");
    writeText("locked/sub/g", "y");
    // mkdtemp creates the directory for its owner alone. Others need read and search rights here,
    // or the unprivileged child could not even reach "locked", and aFile_Exists would fail for the
    // wrong reason.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    // Removing or creating an entry needs write permission on the directory that holds it, so
    // taking write away from "locked" protects its entries, whatever the modes of the files are.
    // "locked/sub" keeps its own permissions, so what happens to the file inside it is not
    // checked.
    fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const std::string file = path("locked/f"), tree = path("locked"), made = path("locked/new/deeper");
    // Returns a bit for each failed check rather than using test assertions, because a failure
    // recorded in a forked child would not reach the parent. For example, 5 is 1 + 4: the delete
    // was not refused as expected and the file is gone. All values fit in the eight bits of an
    // exit status.
    auto checks = [&]() -> int {
        int failed = 0;
        if (aFile_Delete(file.c_str()) != aErrPermission) failed |= 1;
        if (aDirectory_DeleteTree(tree.c_str()) != aErrPermission) failed |= 2;
        if (!aFile_Exists(file.c_str())) failed |= 4;
        if (aDirectory_Ensure(made.c_str()) != aErrPermission) failed |= 8;
        if (aFile_Open(path("locked/w").c_str(), kFileModeWrite) != nullptr) failed |= 16;
        return failed;
    };
    int failed;
    if (getuid() != 0) {
        failed = checks();
    } else {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The group is changed first, since a process that has given up root may no longer change
        // it. If either step fails the child reports 64, a bit that no check uses. _exit ends the
        // child without running the exit handlers and stream flushing inherited from the test
        // program.
        if (child == 0) _exit(setgid(65534) == 0 && setuid(65534) == 0 ? checks() : 64);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The exit code has a meaning only when the child ended normally; a child killed by a
        // signal must not be read as a mask.
        ASSERT_TRUE(WIFEXITED(status));
        failed = WEXITSTATUS(status);
    }
    EXPECT_EQ(failed, 0) << "failed checks mask";
    // Gives the owner write permission again, without which TearDown could not empty this
    // directory when running without root.
    fs::permissions(path("locked"), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(path("locked/f")));
}

// Collects what a listing reports. The two vectors run in parallel, index for index; after the
// listing, read the path from paths and not from the copied entry.
struct Listing {
    std::vector<aDirectoryEntry> entries;
    std::vector<std::string> paths; // entry paths are valid during the callback only
    size_t stopAfter = SIZE_MAX;
};

bool sCollect(const aDirectoryEntry* entry, void* ref) {
    auto* l = static_cast<Listing*>(ref);
    l->paths.emplace_back(entry->path);
    l->entries.push_back(*entry);
    // Returning false ends the listing. With stopAfter 1 the first entry makes the size 1, and 1 <
    // 1 is false; the default limit is too large to be reached. An early stop still counts as
    // success for aDirectory_List.
    return l->entries.size() < l->stopAfter;
}

TEST_F(Directory, ListIncludesDotEntries) {
    writeText("one", "12345");
    writeText("two", "");
    fs::create_directory(path("sub"));
    fs::create_directory_symlink(path("sub"), path("link"));

    Listing all;
    ASSERT_EQ(aDirectory_List(dir.c_str(), sCollect, &all), aErrNone);
    ASSERT_EQ(all.entries.size(), 6u);
    std::set<std::string> names;
    for (size_t i = 0; i < all.entries.size(); ++i) {
        const std::string name = fs::path(all.paths[i]).filename().string();
        names.insert(name);
        EXPECT_EQ(all.paths[i], path(name));
        // The link to "sub" is expected as a non-directory: entries describe the link itself, not
        // its target. "." and ".." are reported like other entries, so a caller that recurses has
        // to skip them.
        const bool isDir = name == "." || name == ".." || name == "sub";
        EXPECT_EQ(all.entries[i].isDirectory, isDir) << name;
        if (name == "one") {
            EXPECT_EQ(all.entries[i].size, 5u);
        }
        if (name == "two") {
            EXPECT_EQ(all.entries[i].size, 0u);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "two", "sub", "link"}));

    // A trailing separator is not doubled.
    Listing again;
    ASSERT_EQ(aDirectory_List((dir + "/").c_str(), sCollect, &again), aErrNone);
    EXPECT_EQ(again.paths.size(), 6u);
    for (const std::string& p : again.paths) EXPECT_EQ(p.find("//"), std::string::npos) << p;

    Listing first;
    first.stopAfter = 1;
    ASSERT_EQ(aDirectory_List(dir.c_str(), sCollect, &first), aErrNone);
    EXPECT_EQ(first.entries.size(), 1u);

    EXPECT_EQ(aDirectory_List(path("missing").c_str(), sCollect, &first), aErrParam);
    EXPECT_EQ(aDirectory_List(path("one").c_str(), sCollect, &first), aErrParam);
    EXPECT_EQ(aDirectory_List(dir.c_str(), nullptr, nullptr), aErrParam);
    EXPECT_EQ(aDirectory_List(nullptr, sCollect, &first), aErrParam);
}

TEST(DirectoryPaths, CurrentAndExecutable) {
    char expected[PATH_MAX];
    ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
    char buf[PATH_MAX];
    ASSERT_EQ(aDirectory_CWD(buf, sizeof buf), aErrNone);
    EXPECT_STREQ(buf, expected);
    // The size must include the terminator. A buffer that is too small gives aErrParam here,
    // whereas aDirectory_ExecutableFilePath reports aErrOverrun and empties the buffer.
    EXPECT_EQ(aDirectory_CWD(buf, std::strlen(expected)), aErrParam); // no room for the terminator
    EXPECT_EQ(aDirectory_CWD(nullptr, 16), aErrParam);
    EXPECT_EQ(aDirectory_CWD(buf, 0), aErrParam);

    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    ASSERT_EQ(aDirectory_ExecutableFilePath(buf, sizeof buf), aErrNone);
    EXPECT_EQ(buf, exe);
    // The exact fit, path plus terminator, succeeds; one byte less must fail. The fill with 'Z' in
    // between shows that the failing call itself clears the text.
    EXPECT_EQ(aDirectory_ExecutableFilePath(buf, exe.size() + 1), aErrNone);
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(aDirectory_ExecutableFilePath(buf, exe.size()), aErrOverrun);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(aDirectory_ExecutableFilePath(nullptr, 16), aErrParam);
}

// Restores HOME after a test that changes it.
class Home : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* h = std::getenv("HOME");
        // Records whether HOME existed at all, since an unset variable and an empty one must be
        // restored differently. The value is copied because a later setenv may invalidate the
        // pointer from getenv.
        hadHome = h != nullptr;
        if (hadHome) saved = h;
    }
    void TearDown() override {
        if (hadHome)
            setenv("HOME", saved.c_str(), 1);
        else
            unsetenv("HOME");
    }
    bool hadHome = false;
    std::string saved;
};

TEST_F(Home, FromHomeThenUserDatabase) {
    char buf[256];
    setenv("HOME", "/home/someone", 1);
    ASSERT_EQ(aDirectory_GetHomeDirectory(buf, sizeof buf), aErrNone);
    EXPECT_STREQ(buf, "/home/someone");
    EXPECT_EQ(aDirectory_GetHomeDirectory(buf, 10), aErrOverrun);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(aDirectory_GetHomeDirectory(nullptr, 10), aErrParam);

    const passwd* pw = getpwuid(getuid());
    // An unset HOME and an empty one must both fall back to the user database. Where the database
    // has no usable entry, as can happen in containers, the expected result is aErrNotFound
    // instead.
    for (bool unset : {true, false}) {
        if (unset)
            unsetenv("HOME");
        else
            setenv("HOME", "", 1);
        const aErr e = aDirectory_GetHomeDirectory(buf, sizeof buf);
        if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
            EXPECT_EQ(e, aErrNone);
            EXPECT_STREQ(buf, pw->pw_dir);
        } else {
            EXPECT_EQ(e, aErrNotFound);
        }
    }
}

// ---- logger -------------------------------------------------------------------

// What the line writers below saw; reset by the fixture.
std::atomic<int> gCalls{0};
// True from the start of a counting writer's call to its end. Reading false right after a disable
// or destroy shows that the call had returned by then.
std::atomic<bool> gInCall{false};
std::atomic<uint32_t> gLastId{0};
std::atomic<int> gSlowMs{0};
std::mutex gThreadsMutex;
std::set<std::thread::id> gThreads; // guarded by gThreadsMutex
aLogger* gSelf = nullptr;           // set before enabling, read by the stopping writers
// -1 means that the writer has not stored a result yet; the tests poll for it to change.
std::atomic<int> gSelfResult{-1};

void sCountingWriter(aFile* file, uint32_t id) {
    gInCall = true;
    {
        std::lock_guard<std::mutex> lock(gThreadsMutex);
        gThreads.insert(std::this_thread::get_id());
    }
    const int n = ++gCalls;
    gLastId = id;
    // Only the first three calls write, so the log contents can be compared exactly however many
    // calls the timing allows.
    if (n <= 3) aFile_Printf(file, "line %d of %u\n", n, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(gSlowMs > 0 ? gSlowMs.load() : 1));
    gInCall = false;
}

void sSelfDisablingWriter(aFile*, uint32_t) {
    ++gCalls;
    gSelfResult = aLogger_Disable(gSelf);
}

void sSelfDestroyingWriter(aFile*, uint32_t) {
    ++gCalls;
    aLogger* self = gSelf;
    gSelfResult = aLogger_Destroy(&self);
    // Uses gSelf because self is a local copy whose address went to aLogger_Destroy. The destroy
    // is refused, so the logger is still valid and can be told to stop.
    aLogger_Disable(gSelf); // stop after the first call
}

class Logger : public TempDir {
  protected:
    void SetUp() override {
        // This override replaces the base version, so the temporary directory has to be created by
        // an explicit call. TearDown is inherited.
        TempDir::SetUp();
        gCalls = 0;
        gInCall = false;
        gLastId = 0;
        gSlowMs = 0;
        gSelfResult = -1;
        std::lock_guard<std::mutex> lock(gThreadsMutex);
        gThreads.clear();
    }
    // Polls for at least five seconds before giving up. The assertion leaves just this helper, not
    // the calling test, which goes on after a timeout with the failure recorded.
    static void waitForCalls(int n) {
        for (int i = 0; i < 5000 && gCalls < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(gCalls, n);
    }
    static size_t threadCount() {
        std::lock_guard<std::mutex> lock(gThreadsMutex);
        return gThreads.size();
    }
};

TEST_F(Logger, CreateRefusals) {
    EXPECT_EQ(aLogger_Create(1, sCountingWriter, path("no/such/dir/log").c_str()), nullptr);
    EXPECT_EQ(aLogger_Create(1, sCountingWriter, dir.c_str()), nullptr);
    EXPECT_EQ(aLogger_Create(1, sCountingWriter, nullptr), nullptr);
    EXPECT_EQ(aLogger_Create(1, nullptr, path("log").c_str()), nullptr);

    alignas(16) unsigned char junk[128] = {};
    aLogger* fake = reinterpret_cast<aLogger*>(junk);
    EXPECT_EQ(aLogger_Enable(fake), aErrParam);
    EXPECT_EQ(aLogger_Disable(fake), aErrParam);
    EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
    EXPECT_EQ(aLogger_Disable(nullptr), aErrParam);
    // Destroying an invalid or null record reports success and leaves the caller's pointer
    // unchanged, unlike enabling and disabling, which give aErrParam.
    EXPECT_EQ(aLogger_Destroy(&fake), aErrNone); // no valid record: nothing done
    EXPECT_EQ(fake, reinterpret_cast<aLogger*>(junk));
    EXPECT_EQ(aLogger_Destroy(nullptr), aErrNone);
}

TEST_F(Logger, EnableDisableCycles) {
    writeText("log", "before\n");
    aLogger* logger = aLogger_Create(77, sCountingWriter, path("log").c_str());
    ASSERT_NE(logger, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(gCalls, 0); // created disabled
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);

    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    ASSERT_EQ(aLogger_Enable(logger), aErrNone); // already enabled: no second thread
    waitForCalls(5);
    // Has to be checked before the logger is enabled again, because each new thread may add
    // another id to the set.
    EXPECT_EQ(threadCount(), 1u); // two threads running at once would show two ids
    EXPECT_EQ(gLastId, 77u);
    ASSERT_EQ(aLogger_Disable(logger), aErrNone);
    EXPECT_FALSE(gInCall);
    const int stopped = gCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(gCalls, stopped); // no calls once disabled
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);

    ASSERT_EQ(aLogger_Enable(logger), aErrNone); // each enable starts a new thread
    // Counting goes on from the earlier total, which is already at least 5, so the second run adds
    // calls but no lines to the log.
    waitForCalls(stopped + 2);
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
    EXPECT_FALSE(gInCall);
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(readText("log"), "before\nline 1 of 77\nline 2 of 77\nline 3 of 77\n");
}

// Disabling must wait for the writer's call in progress however long it takes,
// not only for the thread wrapper's bounded wait: the thread reads the record
// until that call returns.
TEST_F(Logger, DisableWaitsForSlowWriter) {
    aLogger* logger = aLogger_Create(1, sCountingWriter, path("log").c_str());
    ASSERT_NE(logger, nullptr);
    gSlowMs = 5600;
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    // The counter goes up before the writer sleeps, so this returns while the first call is still
    // running and the destroy below meets a call in progress. A count of 1 afterwards shows that
    // no further call was started.
    waitForCalls(1);
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_FALSE(gInCall);
    EXPECT_EQ(gCalls, 1);
}

// A writer that stops its own logger cannot wait for itself; it only asks the loop to end.
TEST_F(Logger, WriterMayDisableButNotDestroyItsLogger) {
    aLogger* logger = aLogger_Create(1, sSelfDisablingWriter, path("log").c_str());
    ASSERT_NE(logger, nullptr);
    gSelf = logger;
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    waitForCalls(1);
    // The writer raises gCalls before it disables the logger, so seeing the call does not mean the
    // result is stored; that needs a wait of its own.
    for (int i = 0; i < 2000 && gSelfResult == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(gSelfResult, aErrNone);
    ASSERT_EQ(aLogger_Enable(logger), aErrNone); // restart after the self-stop
    waitForCalls(2);
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);

    logger = aLogger_Create(1, sSelfDestroyingWriter, path("log").c_str());
    ASSERT_NE(logger, nullptr);
    // Safe to change now because the destroy above has ended the first logger's thread, so neither
    // gSelf nor the reset result is still in use there. The assignment comes before enabling so
    // that the new thread sees it.
    gSelf = logger;
    gSelfResult = -1;
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    for (int i = 0; i < 2000 && gSelfResult == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Destroying from inside the writer is refused with aErrBusy and the record stays valid, so
    // the test thread can destroy it normally afterwards.
    EXPECT_EQ(gSelfResult, aErrBusy);
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
}

} // namespace
