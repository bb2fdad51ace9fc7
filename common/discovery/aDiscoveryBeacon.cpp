// Beacon discovery of sharing servers (the client types 4 to 7): the checks
// every answer heard must pass, and the discovery loop on the sharing
// family's beacon (our own on loopback, zbeacon on a named interface).
#include <cstring>
#include <string>
#include <vector>

#include "aDiscovery.h"
#include "aNetInterface.h"
#include "common/discovery/discovery_internal.h"
#include "common/share/share_internal.h"
#include "platform/net.h"
#include "platform/udp.h"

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

uint8_t orvex::discovery::findLinkSpecsBeacon(bool localOnly, aDiscoveryCallback callback, void* ref) {
    // Opened under the beacon interface lock, which the caller holds: the beacon reads the setting.
    std::unique_ptr<share::Beacon> beacon = share::Beacon::open(share::kBeaconPort);
    if (!beacon) return 0;
    uint32_t hostNet = 0;
    if (!plat::ipv4FromText(beacon->host().c_str(), &hostNet)) hostNet = 0;
    beacon->publish(reinterpret_cast<const uint8_t*>(share::kDiscoveryTopic), share::kDiscoveryTopicLength,
                    share::kBeaconIntervalMs);
    beacon->subscribe(nullptr, 0);
    BeaconAnswers answers(localOnly, hostNet);
    Reporter reporter(callback, ref);
    // Every attempt counts, whether it times out, brings a repeat or brings something new: the discovery
    // ends after at most kBeaconAttempts x kBeaconIntervalMs, however busy the network is.
    for (uint32_t attempt = 0; attempt < kBeaconAttempts; ++attempt) {
        std::string sender;
        std::vector<uint8_t> payload;
        if (!beacon->receive(share::kBeaconIntervalMs, &sender, &payload)) continue;
        linkSpec spec;
        if (!answers.consider(payload.data(), payload.size(), &spec)) continue;
        if (!reporter.report(spec)) break;
    }
    beacon.reset(); // silences, unsubscribes and ends the beacon
    return reporter.count();
}

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryCallback callback, void* ref, uint32_t networkInterface) {
    if (!callback) return 0;
    const bool specific = networkInterface != 0 && networkInterface != kLoopbackNet;
    uint32_t interfaces[discovery::kBeaconMaxInterfaces];
    const uint32_t count = aDiscovery_GetIPv4Interfaces(interfaces, discovery::kBeaconMaxInterfaces);
    char text[32];
    bool localOnly = !specific;
    if (specific && count > 0 && aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) > 0) {
        localOnly = false;
    } else {
        std::strcpy(text, "127.0.0.1");
    }
    // The lock is held for the whole discovery: servers starting meanwhile wait, and the setting the
    // discovery chose cannot change under its beacon.
    if (!zBeaconInterface_backupSetAndLock(text)) return 0;
    const uint8_t found = discovery::findLinkSpecsBeacon(localOnly, callback, ref);
    zBeaconInterface_restoreAndUnlock();
    return found;
}
