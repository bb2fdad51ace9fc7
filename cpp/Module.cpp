// The Module class.
#include "Module.h"

#include "cpp/cpp_internal.h"

using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;

struct Module::State {};

Module::Module(uint8_t, uint8_t) {}
Module::Module(uint8_t, bool, uint8_t) {}
Module::~Module() = default;
aErr Module::connect(linkType, uint32_t) {
    return aErrUnimplemented;
}
aErr Module::discoverAndConnect(linkType, uint32_t) {
    return aErrUnimplemented;
}
aErr Module::connectFromSpec(linkSpec) {
    return aErrUnimplemented;
}
aErr Module::reconnect() {
    return aErrUnimplemented;
}
aErr Module::connectThroughLinkModule(Module*) {
    return aErrUnimplemented;
}
aErr Module::disconnect() {
    return aErrUnimplemented;
}
bool Module::isConnected() const {
    return false;
}
linkStatus Module::getStatus() const {
    return kLinkStatusFault;
}
Link* Module::getLink() const {
    return nullptr;
}
uint8_t Module::getModuleAddress() const {
    return 0;
}
void Module::setModuleAddress(uint8_t) {}
void Module::setNetworkingMode(bool) {}
aErr Module::getConfig(aEtherConfig*) const {
    return aErrUnimplemented;
}
aErr Module::setConfig(aEtherConfig) {
    return aErrUnimplemented;
}
aErr Module::getLinkSpecifier(linkSpec*) const {
    return aErrUnimplemented;
}
aErr Module::enablePacketLog(const char*) {
    return aErrUnimplemented;
}
aErr Module::disablePacketLog() {
    return aErrUnimplemented;
}
aErr Module::classQuantity(uint8_t, uint8_t*) {
    return aErrUnimplemented;
}
aErr Module::subClassQuantity(uint8_t, uint8_t, uint8_t*) {
    return aErrUnimplemented;
}
aErr Module::entityGroup(uint8_t, uint8_t, uint8_t*) {
    return aErrUnimplemented;
}
aErr Module::hasUEI(uint8_t, uint8_t, uint8_t, uint8_t) {
    return aErrUnimplemented;
}
aErr Module::getBuild(uint32_t*) {
    return aErrUnimplemented;
}
aErr Module::debug(const uint8_t*, uint8_t) {
    return aErrUnimplemented;
}
aErr Module::_autoNetwork() {
    return aErrNone;
}
