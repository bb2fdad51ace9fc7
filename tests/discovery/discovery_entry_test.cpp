// Discovery without a network: the TCP/IP reply read field by field and
// never past its end, the types that answer at once, and the multicast
// family's results for missing endpoints.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aDiscovery.h"
#include "aMulticast.h"
#include "common/discovery/discovery_internal.h"

using namespace orvex;

namespace {

uint32_t sNet(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

// A 16-byte reply as a module sends it: address 6, port 0x1234, serial 0x01020304, model 0x13.
std::vector<uint8_t> sReply() {
    return {0xEE, 6, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01, 0xEE, 0xEE, 0xEE, 0xEE, 0x13, 0xEE, 0xEE, 0xEE};
}

TEST(TcpipReply, FieldsAtTheirOffsets) {
    const std::vector<uint8_t> r = sReply();
    linkSpec s;
    ASSERT_TRUE(discovery::specFromTcpipReply(r.data(), r.size(), sNet(192, 0, 2, 7), &s));
    EXPECT_EQ(s.type, uint32_t{kLinkTypeTCPIP});
    EXPECT_EQ(s.serialNumber, 0x01020304u);
    EXPECT_EQ(s.routerSerialNumber, 0x01020304u);
    EXPECT_EQ(s.moduleAddress, 6u);
    EXPECT_EQ(s.routerAddress, 6u);
    EXPECT_EQ(s.model, 0x13u);
    EXPECT_EQ(s.t.ip.ipAddress, sNet(192, 0, 2, 7));
    EXPECT_EQ(s.t.ip.ipPort, 0x1234u);
    // Nothing else of the reply leaks into the record.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&s);
    for (size_t i = 32; i < sizeof s; ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
}

// Each length from 0 to 16 is read from a buffer of exactly that length (ASan catches a read past it).
TEST(TcpipReply, EveryLengthReadsOnlyWhatIsThere) {
    const std::vector<uint8_t> full = sReply();
    for (size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> r(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        r.shrink_to_fit();
        linkSpec s;
        std::memset(&s, 0xAA, sizeof s);
        const bool ok = discovery::specFromTcpipReply(n ? r.data() : nullptr, n, 0, &s);
        if (n < discovery::kTcpipReplyMinSize) {
            // No serial number in it: passed over, and the record is left clean.
            EXPECT_FALSE(ok);
            EXPECT_EQ(s.type, 0u);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(s.serialNumber, 0x01020304u);
        EXPECT_EQ(s.model, n >= 13 ? 0x13u : 255u);
    }
}

bool sCountCalls(const linkSpec*, bool* success, void* ref) {
    ++*static_cast<int*>(ref);
    *success = true;
    return true;
}

// Types that cannot be discovered answer at once, without a callback call.
TEST(DiscoveryEntry, UndiscoverableTypesAnswerNothing) {
    for (uint32_t t : {0u, 3u, 8u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(t);
        int calls = 0;
        EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(t), sCountCalls, &calls, 0), 0);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(aDiscovery_FindModule(static_cast<linkType>(t), 1234, 0), nullptr);
        EXPECT_EQ(aDiscovery_FindFirstModule(static_cast<linkType>(t), 0), nullptr);
    }
    for (uint32_t t = 1; t <= 7; ++t)
        EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(t), nullptr, nullptr, 0), 0);
}

// The reporter counts the modules the callback accepted, and stops at 255 rather than wrapping to "none".
TEST(DiscoveryEntry, AcceptedCountSaturates) {
    struct Ref {
        int calls = 0;
    } ref;
    auto acceptOdd = [](const linkSpec*, bool* success, void* r) {
        *success = (++static_cast<Ref*>(r)->calls % 2) == 1;
        return true;
    };
    discovery::Reporter rep(acceptOdd, &ref);
    linkSpec s{};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(rep.report(s));
    EXPECT_EQ(rep.count(), 2);
    discovery::Reporter all(sCountCalls, &ref.calls);
    for (int i = 0; i < 300; ++i) all.report(s);
    EXPECT_EQ(all.count(), 255);
}

TEST(Multicast, MissingEndpoints) {
    uint8_t b[4] = {};
    EXPECT_EQ(aMulticast_Send(nullptr, b, sizeof b), aMULTICAST_NO_ENDPOINT);
    EXPECT_EQ(aMulticast_Receive(nullptr, b, sizeof b), aMULTICAST_NO_ENDPOINT);
    aMulticast* none = nullptr;
    EXPECT_EQ(aMulticast_Destroy(&none), aMULTICAST_NO_ENDPOINT);
    EXPECT_EQ(aMulticast_Destroy(nullptr), aMULTICAST_NO_ENDPOINT);
}

} // namespace
