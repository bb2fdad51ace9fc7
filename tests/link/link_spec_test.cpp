// Link specifiers: the 128-byte wire layout, independent copies, destroy of
// an empty place, and the check that refuses a record with an unknown type or
// a port name without its terminating zero (it would be read past its end).
#include <gtest/gtest.h>

#include <cstring>

#include "common/link/link_internal.h"
#include "aLinkSpec.h"

using namespace orvex;

namespace {

TEST(LinkSpec, CreateSetsOnlyTheType) {
    linkSpec* s = aLinkSpec_Create(kLinkTypeSerial);
    ASSERT_NE(s, nullptr);
    uint8_t bytes[128];
    memcpy(bytes, s, sizeof bytes);
    EXPECT_EQ(bytes[0], 3);
    for (size_t i = 1; i < sizeof bytes; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(aLinkSpec_Destroy(&s), aErrNone);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aLinkSpec_Destroy(&s), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aLinkSpec_Copy(nullptr), nullptr);
}

TEST(LinkSpec, WireLayout) {
    linkSpec s;
    memset(&s, 0, sizeof s);
    s.type = kLinkTypeClientTCPIP;
    s.serialNumber = 0x11223344;
    s.model = 0x55;
    const uint8_t ip[4] = {127, 0, 0, 1};
    memcpy(&s.t.ip.ipAddress, ip, 4);
    s.t.ip.ipPort = 8080;
    uint8_t b[128];
    memcpy(b, &s, sizeof b);
    EXPECT_EQ(b[0], 6);
    EXPECT_EQ((std::vector<uint8_t>(b + 4, b + 8)), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(b[20], 0x55);
    EXPECT_EQ((std::vector<uint8_t>(b + 24, b + 28)), (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ((std::vector<uint8_t>(b + 28, b + 32)), (std::vector<uint8_t>{0x90, 0x1F, 0, 0}));
    strcpy(s.t.serial.portName, "/dev/ttyS0");
    memcpy(b, &s, sizeof b);
    EXPECT_EQ(b[28], '/');
}

TEST(LinkSpec, CopyIsIndependent) {
    linkSpec* a = aLinkSpec_Create(kLinkTypeSerial);
    ASSERT_NE(a, nullptr);
    strcpy(a->t.serial.portName, "/dev/ttyUSB0");
    a->t.serial.baudRate = 115200;
    linkSpec* b = aLinkSpec_Copy(a);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(memcmp(a, b, sizeof *a), 0);
    strcpy(b->t.serial.portName, "/dev/ttyUSB1");
    EXPECT_STREQ(a->t.serial.portName, "/dev/ttyUSB0");
    aLinkSpec_Destroy(&a);
    aLinkSpec_Destroy(&b);
}

struct CheckCase {
    const char* name;
    uint32_t type;
    bool terminated;
    aErr expected;
};

// Pins the refusal of records that would be read past their end or name no transport.
class LinkSpecCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LinkSpecCheck, Answers) {
    linkSpec s;
    memset(&s, GetParam().terminated ? 0 : 'x', sizeof s);
    s.type = GetParam().type;
    if (GetParam().terminated) strcpy(s.t.serial.portName, "/dev/ttyS1");
    EXPECT_EQ(link::checkSpec(&s), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkSpecCheck,
    ::testing::Values(CheckCase{"None", 0, true, aErrMode}, CheckCase{"USB", 1, true, aErrNone},
                      CheckCase{"TCPIP", 2, true, aErrNone}, CheckCase{"Serial", 3, true, aErrNone},
                      CheckCase{"SerialUnterminated", 3, false, aErrParam},
                      CheckCase{"TCPIPBytesAnything", 2, false, aErrNone}, // portName is not read for TCP/IP
                      CheckCase{"ClientSerial", 7, true, aErrNone}, CheckCase{"Eight", 8, true, aErrMode},
                      CheckCase{"Huge", 0xFFFFFFFFu, true, aErrMode}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

TEST(LinkSpec, CheckOfNullIsParam) {
    EXPECT_EQ(link::checkSpec(nullptr), aErrParam);
}

} // namespace
