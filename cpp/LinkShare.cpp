// The sharing half of opening a Link: a directly opened link is wrapped in a
// sharing server and the Link talks through a client link to it, so other
// processes (and other Links of this one) can use the module at the same time;
// client specifiers (types 4 to 7) open a client link to a server found
// elsewhere.
#include "aShare.h"
#include "cpp/cpp_internal.h"

uint32_t orvex::cpp::shareDirectLink(uint32_t directId, aEtherConfig& config) {
    if (!config.sharingEnabled || directId == 0) return directId;
    uint16_t port = 0;
    uint32_t iface = config.interfaceAddress;
    uint32_t client = aLink_CreateServer(directId, &port, &iface, config.localOnly ? 1 : 0);
    if (client == 0) {
        // A failed wrap leaves the caller's hold: the direct link is released here.
        aLink_Destroy(&directId);
        return 0;
    }
    config.serverPort = port;
    config.interfaceAddress = iface;
    return client;
}

aErr orvex::cpp::openClient(const linkSpec& spec, const aEtherConfig& config, uint32_t currentId, uint32_t* id) {
    if (id) *id = 0;
    if (!config.sharingEnabled) return aErrConfiguration;
    const uint32_t got = aLink_CreateClient(spec.t.ip.ipAddress, static_cast<uint16_t>(spec.t.ip.ipPort), currentId);
    if (id) *id = got;
    return aErrNone; // a client that could not be made is reported by the caller as a missing link id
}
