// Opening the engine link from a specifier: the transports, the sharing
// wrap and client links. USB links and sharing are not built yet: a USB open
// finds no module, the wrap leaves a direct link as it is (as with sharing
// off), and client specifiers are refused as with sharing off.
#include "cpp/cpp_internal.h"

uint32_t orvex::cpp::openUSB(uint32_t) {
    return 0;
}

uint32_t orvex::cpp::shareDirectLink(uint32_t directId, aEtherConfig&) {
    return directId;
}

aErr orvex::cpp::openClient(const linkSpec&, const aEtherConfig&, uint32_t, uint32_t* id) {
    if (id) *id = 0;
    return aErrConfiguration;
}
