// Feeds arbitrary datagrams to the two parsers of answers that come from the
// network: the TCP/IP discovery reply (any size, each in a buffer of exactly
// its size, so a read past it is caught) and the beacon answers of one
// discovery. Checks that only well-formed answers pass, each field is read
// from its offset, a server is passed on once, and every record passed on is
// terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/discovery/discovery_internal.h"

using namespace orvex;

namespace {

void sCheck(bool ok) {
    if (!ok) __builtin_trap();
}

uint32_t sLittle32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void sTcpipReply(const uint8_t* data, size_t size, uint32_t from) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(exact.get(), data, size);
    linkSpec s;
    const bool ok = discovery::specFromTcpipReply(size ? exact.get() : nullptr, size, from, &s);
    sCheck(ok == (size >= discovery::kTcpipReplyMinSize));
    if (!ok) {
        sCheck(s.type == 0);
        return;
    }
    sCheck(s.type == kLinkTypeTCPIP);
    sCheck(s.moduleAddress == data[1] && s.routerAddress == data[1]);
    sCheck(s.t.ip.ipPort == (uint32_t(data[2]) | uint32_t(data[3]) << 8));
    sCheck(s.serialNumber == sLittle32(data + 4) && s.routerSerialNumber == s.serialNumber);
    sCheck(s.model == (size > 12 ? data[12] : 255u));
    sCheck(s.t.ip.ipAddress == from);
}

} // namespace

// Input: one flag byte (bit 0: local only; bit 1: this host's address known), then datagrams, each a
// two-byte length (big-endian, cut to what is left) and its bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool localOnly = data[0] & 1;
    const uint32_t host = (data[0] & 2) ? 0x0100000Au : 0;
    discovery::BeaconAnswers answers(localOnly, host);
    std::vector<linkSpec> passed;
    size_t at = 1;
    while (at + 2 <= size) {
        size_t n = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        const uint8_t* d = data + at;
        at += n;

        sTcpipReply(d, n, 0x0900000Au);

        std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
        if (n) std::memcpy(exact.get(), d, n);
        linkSpec s;
        if (!answers.consider(n ? exact.get() : nullptr, n, &s)) continue;
        sCheck(n == sizeof(linkSpec));
        sCheck(s.type >= kLinkTypeClient && s.type <= kLinkTypeClientSerial);
        sCheck(reinterpret_cast<const uint8_t*>(&s)[sizeof s - 1] == 0);
        sCheck(std::memcmp(&s, d, sizeof s - 1) == 0);
        if (localOnly) sCheck(s.t.ip.ipAddress == 0x0100007Fu || (host && s.t.ip.ipAddress == host));
        for (const linkSpec& p : passed) {
            sCheck(!(p.type == s.type && p.serialNumber == s.serialNumber && p.t.ip.ipAddress == s.t.ip.ipAddress &&
                     p.t.ip.ipPort == s.t.ip.ipPort));
        }
        passed.push_back(s);
        sCheck(answers.passedOn() == passed.size());
    }
    return 0;
}
