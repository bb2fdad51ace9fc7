/*
 * Checks the version query functions and the model name lookup against fixed expected values. Most
 * cases pack three numbers into a 32-bit word, then read the parts and the text back, with
 * table-driven cases for the two word layouts and hand-written words for bit patterns the packer
 * is not asked for. The remaining tests cover the library's own version, short output buffers,
 * ordering, feature queries and ownership of the feature list. The cases keep no state between
 * them, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "aVersion.h"

TEST(Version, LibraryVersion) {
    EXPECT_EQ(aVersion_GetMajor(), 2);
    EXPECT_EQ(aVersion_GetMinor(), 12);
    EXPECT_EQ(aVersion_GetPatch(), 5u);
    EXPECT_STREQ(aVersion_GetString(), "2.12.5");
}

// The first calls may race; every thread must see the finished text in the same storage.
TEST(Version, StringBuiltOnceAcrossThreads) {
    // Each thread writes only its own slot and all are joined before the slots are read, so the
    // vector needs no lock.
    std::vector<const char*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = aVersion_GetString(); });
    for (auto& t : threads) t.join();
    for (const char* s : seen) {
        // On two char pointers EXPECT_EQ compares addresses, which is the point here; the text
        // itself is compared on the next line.
        EXPECT_EQ(s, seen[0]);
        EXPECT_STREQ(s, "2.12.5");
    }
}

// The inputs and the values read back are separate fields because packing can lose bits: a minor
// of 20 in the legacy layout comes back as 4.
struct PackCase {
    uint8_t major, minor, patch;
    uint32_t word;
    bool legacy;
    uint8_t readMajor, readMinor;
    uint32_t readPatch;
    const char* text;
};

class VersionPack : public ::testing::TestWithParam<PackCase> {};

TEST_P(VersionPack, PacksAndReadsBack) {
    const PackCase& c = GetParam();
    const uint32_t w = aVersion_Pack(c.major, c.minor, c.patch);
    // Legacy words hold major and minor in the top two nibbles, so 2.12.5 gives 0x2C000005.
    // Current words start with the byte 0x2F and give each part a byte, so 2.15.1 gives
    // 0x2F020F01.
    EXPECT_EQ(w, c.word);
    EXPECT_EQ(aVersion_IsLegacyFormat(w), c.legacy);
    EXPECT_EQ(aVersion_ParseMajor(w), c.readMajor);
    EXPECT_EQ(aVersion_ParseMinor(w), c.readMinor);
    EXPECT_EQ(aVersion_ParsePatch(w), c.readPatch);
    char text[32];
    // The result is the text length without the terminating zero.
    EXPECT_EQ(aVersion_ParseString(w, text, sizeof text), static_cast<int32_t>(std::strlen(c.text)));
    EXPECT_STREQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Words, VersionPack,
    ::testing::Values(PackCase{2, 12, 5, 0x2C000005u, true, 2, 12, 5, "2.12.5"},
                      PackCase{2, 14, 255, 0x2E0000FFu, true, 2, 14, 255, "2.14.255"}, // last legacy minor
                      PackCase{2, 15, 1, 0x2F020F01u, false, 2, 15, 1, "2.15.1"},      // first current word
                      PackCase{3, 0, 7, 0x2F030007u, false, 3, 0, 7, "3.0.7"},
                      PackCase{1, 20, 3, 0x14000003u, true, 1, 4, 3, "1.4.3"}, // minor kept modulo 16
                      PackCase{0, 0, 0, 0x00000000u, true, 0, 0, 0, "0.0.0"},
                      PackCase{255, 255, 255, 0x2FFFFFFFu, false, 255, 255, 255, "255.255.255"}));

TEST(Version, ReadsForeignWords) {
    // A legacy patch has 24 bits.
    EXPECT_TRUE(aVersion_IsLegacyFormat(0x10000123u));
    EXPECT_EQ(aVersion_ParseMajor(0x10000123u), 1);
    EXPECT_EQ(aVersion_ParseMinor(0x10000123u), 0);
    EXPECT_EQ(aVersion_ParsePatch(0x10000123u), 0x123u);
    // Any top nibble above 2 is the current layout, whatever the marker byte says.
    EXPECT_FALSE(aVersion_IsLegacyFormat(0x30010203u));
    EXPECT_EQ(aVersion_ParseMajor(0x30010203u), 1);
    EXPECT_EQ(aVersion_ParsePatch(0x30010203u), 3u);
}

TEST(Version, ParseStringRefusesShortBuffers) {
    const uint32_t w = aVersion_Pack(2, 12, 5);
    char text[7];
    // The fill makes a write past the stated size of 6 visible in text[6].
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(aVersion_ParseString(w, text, 6), -1); // "2.12.5" needs 7 bytes
    EXPECT_STREQ(text, "");
    EXPECT_EQ(text[6], 'x');
    EXPECT_EQ(aVersion_ParseString(w, text, 7), 6);
    EXPECT_STREQ(text, "2.12.5");
    EXPECT_EQ(aVersion_ParseString(w, nullptr, 7), -1);
    EXPECT_EQ(aVersion_ParseString(w, text, 0), -1);
}

TEST(Version, Comparisons) {
    EXPECT_TRUE(aVersion_IsAtLeast(2, 12, 5));
    EXPECT_FALSE(aVersion_IsAtLeast(2, 12, 6));
    EXPECT_FALSE(aVersion_IsAtLeast(2, 13, 0));
    // The first differing part decides, so the 99s do not matter once the major is lower.
    EXPECT_TRUE(aVersion_IsAtLeast(1, 99, 99));
    EXPECT_TRUE(aVersion_IsAtLeast(2, 11, 255));
    EXPECT_FALSE(aVersion_IsAtLeast(3, 0, 0));
    EXPECT_TRUE(aVersion_IsAtLeastCompare(1, 2, 3, 1, 2, 3));
    EXPECT_FALSE(aVersion_IsAtLeastCompare(1, 2, 3, 1, 3, 0));
    EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 0, 0, 1, 255, 255));
    EXPECT_FALSE(aVersion_IsAtLeastCompare(1, 2, 3, 1, 2, 4));
}

TEST(Version, Features) {
    EXPECT_TRUE(aVersion_HasFeature("VERSION"));
    EXPECT_FALSE(aVersion_HasFeature("version"));
    EXPECT_FALSE(aVersion_HasFeature("VERSION "));
    EXPECT_FALSE(aVersion_HasFeature(""));
    EXPECT_FALSE(aVersion_HasFeature(nullptr));

    // The caller owns the list and hands back the address of its pointer, which lets the destroy
    // call set it to null.
    char* list = aVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    aVersion_DestroyFeatureList(&list);
    EXPECT_EQ(list, nullptr);
    aVersion_DestroyFeatureList(&list); // empty place: nothing happens
    aVersion_DestroyFeatureList(nullptr);
}

TEST(ModelName, Table) {
    const std::pair<int32_t, const char*> known[] = {
        {4, "NodeUSB"},      {5, "NodeNet"},       {13, "RackSerialIO"}, {14, "RackPower1"}, {15, "RackNodeNet"},
        {16, "RackNodeUSB"}, {17, "HubTwoByFour"}, {18, "RackRelay"},    {19, "HubPlus3"},   {20, "RackDaq1"},
        {21, "TypeCSwitch"}, {22, "RackDaq2"},     {23, "RackLoad1"},    {24, "HubTypeC3"},  {25, "TypeCSwitchPro"},
        {26, "PdMeter3"},    {27, "ExtenderC3"}};
    for (const auto& [code, name] : known) EXPECT_STREQ(aDefs_GetModelName(code), name) << code;
    // 3, 6, 12 and 28 sit right beside the known codes, and the extremes would expose a lookup
    // that indexes without a range check.
    for (int32_t code : {0, 1, 3, 6, 12, 28, -1, 255, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(aDefs_GetModelName(code), "Unknown") << code;
}
