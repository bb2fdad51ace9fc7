// The entity base class.
#include "EntityClass.h"

#include "aUEI.h"
#include "cpp/cpp_internal.h"

using Vantrel::Orvex::EntityClass;
using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;

struct EntityClass::State {};

EntityClass::EntityClass() {}
EntityClass::EntityClass(const EntityClass&) {}
EntityClass& EntityClass::operator=(const EntityClass&) {
    return *this;
}
EntityClass::~EntityClass() = default;
void EntityClass::init(Module*, uint8_t, uint8_t) {}
uint8_t EntityClass::getIndex() const {
    return 0;
}
aErr EntityClass::getUEI8(uint8_t, uint8_t*) {
    return aErrUnimplemented;
}
aErr EntityClass::getUEI8(uint8_t, uint8_t, uint8_t*) {
    return aErrUnimplemented;
}
aErr EntityClass::getUEI16(uint8_t, uint16_t*) {
    return aErrUnimplemented;
}
aErr EntityClass::getUEI16(uint8_t, uint8_t, uint16_t*) {
    return aErrUnimplemented;
}
aErr EntityClass::getUEI32(uint8_t, uint32_t*) {
    return aErrUnimplemented;
}
aErr EntityClass::getUEI32(uint8_t, uint8_t, uint32_t*) {
    return aErrUnimplemented;
}
aErr EntityClass::setUEI8(uint8_t, uint8_t) {
    return aErrUnimplemented;
}
aErr EntityClass::setUEI8(uint8_t, uint8_t, uint8_t) {
    return aErrUnimplemented;
}
aErr EntityClass::setUEI16(uint8_t, uint16_t) {
    return aErrUnimplemented;
}
aErr EntityClass::setUEI16(uint8_t, uint8_t, uint16_t) {
    return aErrUnimplemented;
}
aErr EntityClass::setUEI32(uint8_t, uint32_t) {
    return aErrUnimplemented;
}
aErr EntityClass::setUEI32(uint8_t, uint8_t, uint32_t) {
    return aErrUnimplemented;
}
aErr EntityClass::callUEI(uint8_t) {
    return aErrUnimplemented;
}
aErr EntityClass::setUEIBytes(uint8_t, const uint8_t*, size_t) {
    return aErrUnimplemented;
}
aErr EntityClass::getUEIBytes(uint8_t, uint8_t*, size_t, size_t*) {
    return aErrUnimplemented;
}
aErr EntityClass::getUEIBytesCheck(size_t*, size_t) {
    return aErrUnimplemented;
}
bool EntityClass::getUEIBytesContinue(const aPacket* packet) {
    return aUEI_getBytesContinue(packet);
}
uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet) {
    return aUEI_getBytesSequence(packet);
}
uint8_t EntityClass::sUEIBytesFilter(const aPacket*, uei*) {
    return 0;
}
aErr EntityClass::awaitUEI32Val(uint32_t, uint32_t*, uint32_t) {
    return aErrUnimplemented;
}
aErr EntityClass::drainUEI(uint8_t) {
    return aErrUnimplemented;
}
aErr EntityClass::saveEntityToStore() {
    return aErrUnimplemented;
}
aErr EntityClass::resetEntityToFactoryDefaults() {
    return aErrUnimplemented;
}
aErr EntityClass::loadEntityFromStore() {
    return aErrUnimplemented;
}
aErr EntityClass::registerOptionCallback(uint8_t, bool, Link::streamCallback, void*) {
    return aErrUnimplemented;
}
aErr EntityClass::setStreamEnabled(uint8_t) {
    return aErrUnimplemented;
}
aErr EntityClass::getStreamStatus(Link::StreamStatusEntry*, size_t, size_t*) {
    return aErrUnimplemented;
}
aErr EntityClass::sendPacket(uint8_t, uint8_t, const uint8_t*) {
    return aErrUnimplemented;
}
aErr EntityClass::receivePacket(const uint8_t*, uint8_t*, uint8_t*) {
    return aErrUnimplemented;
}
Module* EntityClass::getModule() const {
    return nullptr;
}
Link* EntityClass::getLink() const {
    return nullptr;
}
