// The Link class: construction, configuration, connecting, raw packets and
// the packet log.
#include "cpp/cpp_internal.h"
#include "cpp/stream_cache.h"

using Vantrel::Orvex::Link;

Link::Link(const char*) {}
Link::Link(linkSpec, const char*) {}
Link::~Link() = default;
const char* Link::getName() const {
    return "";
}
linkStatus Link::getStatus() const {
    return kLinkStatusFault;
}
bool Link::isConnected() const {
    return false;
}
aErr Link::getConfig(aEtherConfig*) const {
    return aErrUnimplemented;
}
aErr Link::setConfig(aEtherConfig) {
    return aErrUnimplemented;
}
aErr Link::getLinkSpecifier(linkSpec*) const {
    return aErrUnimplemented;
}
aErr Link::setLinkSpecifier(linkSpec) {
    return aErrUnimplemented;
}
aErr Link::connect() {
    return aErrUnimplemented;
}
aErr Link::disconnect() {
    return aErrNone;
}
aErr Link::reset() {
    return aErrNone;
}
aErr Link::discoverAndConnect(linkType, uint32_t, uint8_t) {
    return aErrNotFound;
}
aErr Link::connectThroughLinkModule(Link&) {
    return aErrUnimplemented;
}
aErr Link::sendPacket(uint8_t, uint8_t, uint8_t, const uint8_t*) {
    return aErrUnimplemented;
}
aErr Link::receivePacket(uint8_t, const uint8_t*, uint8_t*, uint8_t*) {
    return aErrUnimplemented;
}
aErr Link::getModuleAddress(uint8_t*) {
    return aErrUnimplemented;
}
aErr Link::enablePooledPackets(bool) {
    return aErrUnimplemented;
}
aErr Link::enablePacketLog(const char*) {
    return aErrUnimplemented;
}
aErr Link::disablePacketLog() {
    return aErrUnimplemented;
}
std::recursive_mutex& Link::linkCreateLock() {
    static std::recursive_mutex lock;
    return lock;
}
