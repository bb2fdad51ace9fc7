// Beacon discovery of sharing servers (the client types 4 to 7): the checks
// every answer heard must pass, and the discovery loop. The loop runs on the
// sharing family's beacons; until they are part of the library no server is
// found.
#include <cstring>

#include "aDiscovery.h"
#include "common/discovery/discovery_internal.h"

using namespace orvex;

namespace {

constexpr uint32_t kLoopbackNet = 0x0100007Fu; // 127.0.0.1 in network byte order on this little-endian host

bool sSameServer(const linkSpec& a, const linkSpec& b) {
    return a.type == b.type && a.serialNumber == b.serialNumber && a.t.ip.ipAddress == b.t.ip.ipAddress &&
           a.t.ip.ipPort == b.t.ip.ipPort;
}

} // namespace

bool orvex::discovery::BeaconAnswers::consider(const uint8_t* payload, size_t size, linkSpec* spec) {
    if (!spec) return false;
    std::memset(spec, 0, sizeof *spec);
    if (!payload || size != kBeaconAnswerSize) return false;
    linkSpec answer;
    std::memcpy(&answer, payload, sizeof answer);
    if (answer.type < kLinkTypeClient || answer.type > kLinkTypeClientSerial) return false;
    if (localOnly_ && answer.t.ip.ipAddress != kLoopbackNet && (hostNet_ == 0 || answer.t.ip.ipAddress != hostNet_)) {
        return false;
    }
    for (const linkSpec& s : seen_) {
        if (sSameServer(s, answer)) return false;
    }
    answer.t.raw[sizeof answer.t.raw - 1] = 0;
    seen_.push_back(answer);
    *spec = answer;
    return true;
}

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryCallback callback, void* ref, uint32_t networkInterface) {
    (void)callback;
    (void)ref;
    (void)networkInterface;
    return 0;
}
