// The entity operations that are not rows of the catalogue tables: I2C
// transfers, power-delivery data objects, execute with a result, store slots
// and factory data.
#include <cstring>

#include "EntityClasses.h"
#include "common/core/protocol.h"

using namespace Vantrel::Orvex;
using namespace orvex;

// ---- I2CClass ----------------------------------------------------------------------------
// Requests are raw packets of command 8 (bus, address, length, speed code,
// bytes); replies repeat the leading bytes and carry a status in byte 4.

namespace {

// With the four leading bytes a full write request comes to 27 bytes, which is the size of the
// array in write(). Longer transfers are refused with aErrSize before anything is sent.
constexpr uint8_t kI2CMaxTransfer = 23; // bytes one request carries
constexpr uint8_t kI2CMaxSpeed = 3;
constexpr uint8_t kI2CPullupAddress = 1; // the bus address that selects the pull-up resistors
constexpr uint8_t kI2CStatusError = 0x80;

// The result a reply's status byte stands for. An error flag without a code
// still is an error, never a success.
aErr sI2CStatus(uint8_t status) {
    // Bit 7 alone decides failure, and the low seven bits count only when it is set: 0x05 is
    // success, 0x85 gives error code 5, and 0x80 gives aErrUnknown.
    if (!(status & kI2CStatusError)) return aErrNone;
    const uint8_t code = status & 0x7F;
    return code ? static_cast<aErr>(code) : aErrUnknown;
}

} // namespace

// The copy takes the speed the source holds at this moment; afterwards each object changes its
// own.
I2CClass::I2CClass(const I2CClass& other) : EntityClass(other), busSpeed(other.busSpeed.load()) {}

I2CClass& I2CClass::operator=(const I2CClass& other) {
    EntityClass::operator=(other);
    busSpeed.store(other.busSpeed.load());
    return *this;
}

// Sends nothing to the module. The code, 0 to 3, is kept in this object and travels as the fourth
// byte of every later read and write request, so a change affects only transfers started after it.
aErr I2CClass::setSpeed(uint8_t speed) {
    if (speed > kI2CMaxSpeed) return aErrParam;
    busSpeed.store(speed);
    return aErrNone;
}

// Answers from the stored code without an exchange, so it reports what the next transfer will ask
// for.
aErr I2CClass::getSpeed(uint8_t* speed) {
    if (!speed) return aErrParam;
    *speed = busSpeed.load();
    return aErrNone;
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
    if (length > kI2CMaxTransfer) return aErrSize;
    if (!buffer && length > 0) return aErrParam;
    const uint8_t readAddress = address | 1;
    const uint8_t request[] = {getIndex(), readAddress, length, busSpeed.load()};
    aErr err = sendPacket(core::kCmdI2C, sizeof request, request);
    if (err != aErrNone) return err;
    const uint8_t match[] = {core::kCmdI2C, getIndex(), readAddress};
    uint8_t reply[aMAX_PACKET_DATA] = {};
    uint8_t replyLength = sizeof match;
    err = receivePacket(match, &replyLength, reply);
    if (err != aErrNone) return err;
    if (replyLength < 5) return aErrPacket;
    err = sI2CStatus(reply[4]);
    if (err != aErrNone) return err;
    size_t n = reply[3];
    if (n > length) n = length;
    if (n > size_t(replyLength) - 5) n = size_t(replyLength) - 5;
    if (n > 0) std::memcpy(buffer, reply + 5, n);
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
    if (length > kI2CMaxTransfer) return aErrSize;
    if (!data && length > 0) return aErrParam;
    uint8_t request[4 + kI2CMaxTransfer] = {getIndex(), address, length, busSpeed.load()};
    if (length > 0) std::memcpy(request + 4, data, length);
    aErr err = sendPacket(core::kCmdI2C, uint8_t(4 + length), request);
    if (err != aErrNone) return err;
    const uint8_t match[] = {core::kCmdI2C, getIndex(), address, 0};
    uint8_t reply[aMAX_PACKET_DATA] = {};
    uint8_t replyLength = sizeof match;
    err = receivePacket(match, &replyLength, reply);
    if (err != aErrNone) return err;
    if (replyLength < 5) return aErrPacket;
    return sI2CStatus(reply[4]);
}

aErr I2CClass::setPullup(uint8_t enable) {
    const uint8_t request[] = {getIndex(), kI2CPullupAddress, uint8_t(enable ? 1 : 0)};
    aErr err = sendPacket(core::kCmdI2C, sizeof request, request);
    if (err != aErrNone) return err;
    const uint8_t match[] = {core::kCmdI2C, getIndex(), kI2CPullupAddress};
    uint8_t reply[aMAX_PACKET_DATA] = {};
    uint8_t replyLength = sizeof match;
    err = receivePacket(match, &replyLength, reply);
    if (err != aErrNone) return err;
    if (replyLength < 5) return aErrPacket;
    return sI2CStatus(reply[4]);
}

// ---- PowerDeliveryClass: data objects ------------------------------------------------------
// A data object's attributes byte: bit 7 power role - 1, bit 6 partner, bits 0-5 rule index.

namespace {

constexpr uint8_t kPdoOption = 1;
constexpr uint8_t kPdoEnabledOption = 3;
constexpr uint8_t kPdoCountOption = 5;
constexpr uint8_t kRdoOption = 6;
constexpr uint8_t kPdoResetOption = 15;
constexpr uint8_t kRdoAttributes = 0x80; // the request data object lives in power role 2

bool sPartnerOk(uint8_t partner) {
    return partner <= 1;
}
bool sRoleOk(uint8_t powerRole) {
    return powerRole == 1 || powerRole == 2;
}
bool sRuleOk(uint8_t ruleIndex) {
    // The rule index has six bits; 64 would spill into the partner bit.
    return ruleIndex <= 63;
}
// Checks nothing, so callers must validate each part first. Partner 1, power role 2 and rule 5
// give 0x80 + 0x40 + 5 = 0xC5.
uint8_t sAttributes(uint8_t partner, uint8_t powerRole, uint8_t ruleIndex) {
    return uint8_t(((powerRole - 1) << 7) | (partner << 6) | ruleIndex);
}

} // namespace

aErr PowerDeliveryClass::packDataObjectAttributes(uint8_t* attributes, uint8_t partner, uint8_t powerRole,
                                                  uint8_t ruleIndex) {
    if (!attributes || !sPartnerOk(partner) || !sRoleOk(powerRole) || !sRuleOk(ruleIndex)) return aErrParam;
    *attributes = sAttributes(partner, powerRole, ruleIndex);
    return aErrNone;
}

// The inverse of packDataObjectAttributes: 0xC5 yields partner 1, power role 2, rule 5. Every byte
// value decodes to parts in range, so only the pointers are checked.
aErr PowerDeliveryClass::unpackDataObjectAttributes(uint8_t attributes, uint8_t* partner, uint8_t* powerRole,
                                                    uint8_t* ruleIndex) {
    if (!partner || !powerRole || !ruleIndex) return aErrParam;
    *partner = (attributes >> 6) & 1;
    *powerRole = uint8_t((attributes >> 7) + 1);
    *ruleIndex = attributes & 0x3F;
    return aErrNone;
}

aErr PowerDeliveryClass::getNumberOfPowerDataObjects(uint8_t partner, uint8_t powerRole, uint8_t* count) {
    if (!count || !sPartnerOk(partner) || !sRoleOk(powerRole)) return aErrParam;
    // The count belongs to a partner and role as a whole, so the rule bits stay 0; partner 1 with
    // role 1 asks with 0x40.
    return getUEI8(kPdoCountOption, sAttributes(partner, powerRole, 0), count);
}

aErr PowerDeliveryClass::getPowerDataObject(uint8_t partner, uint8_t powerRole, uint8_t ruleIndex,
                                            uint32_t* dataObject) {
    uint8_t attributes = 0;
    // Packing doubles as the range check for all three parts.
    if (!dataObject || packDataObjectAttributes(&attributes, partner, powerRole, ruleIndex) != aErrNone)
        return aErrParam;
    return getUEI32(kPdoOption, attributes, dataObject);
}

aErr PowerDeliveryClass::setPowerDataObject(uint8_t powerRole, uint8_t ruleIndex, uint32_t dataObject) {
    if (!sRoleOk(powerRole) || !sRuleOk(ruleIndex)) return aErrParam;
    // Partner is fixed at 0 here and in the enable and reset calls, so none of them can address
    // the partner's objects.
    return setUEI32(kPdoOption, sAttributes(0, powerRole, ruleIndex), dataObject);
}

aErr PowerDeliveryClass::getPowerDataObjectEnabled(uint8_t powerRole, uint8_t ruleIndex, uint8_t* enabled) {
    if (!enabled || !sRoleOk(powerRole) || !sRuleOk(ruleIndex)) return aErrParam;
    return getUEI8(kPdoEnabledOption, sAttributes(0, powerRole, ruleIndex), enabled);
}

aErr PowerDeliveryClass::setPowerDataObjectEnabled(uint8_t powerRole, uint8_t ruleIndex, uint8_t enabled) {
    if (!sRoleOk(powerRole) || !sRuleOk(ruleIndex)) return aErrParam;
    return setUEI8(kPdoEnabledOption, sAttributes(0, powerRole, ruleIndex), enabled);
}

aErr PowerDeliveryClass::resetPowerDataObjectToDefault(uint8_t powerRole, uint8_t ruleIndex) {
    if (!sRoleOk(powerRole) || !sRuleOk(ruleIndex)) return aErrParam;
    // The data object travels as the value here, not as a subindex.
    return setUEI8(kPdoResetOption, sAttributes(0, powerRole, ruleIndex));
}

aErr PowerDeliveryClass::getRequestDataObject(uint8_t partner, uint32_t* requestDataObject) {
    if (!requestDataObject || !sPartnerOk(partner)) return aErrParam;
    // Gives 0x80 for partner 0 and 0xC0 for partner 1. The check above matters because partner 2
    // would shift onto the role bit and pass as partner 0.
    return getUEI32(kRdoOption, uint8_t(kRdoAttributes | (partner << 6)), requestDataObject);
}

// ---- AppClass --------------------------------------------------------------------------------

namespace {
constexpr uint8_t kAppParameterOption = 1;
constexpr uint8_t kAppResultOption = 2; // the module sends the result on its own, flags clear
} // namespace

// The order is fixed: drain old results, send the parameter, then wait. A failure in either of the
// first two steps returns without waiting, and timeoutMs is handed only to the wait.
aErr AppClass::execute(uint32_t parameter, uint32_t* result, uint32_t timeoutMs) {
    if (!result) return aErrParam;
    // A result an earlier run left queued would otherwise be taken for this run's.
    aErr err = drainUEI(kAppResultOption);
    if (err != aErrNone) return err;
    err = setUEI32(kAppParameterOption, parameter);
    if (err != aErrNone) return err;
    return awaitUEI32Val(kAppResultOption, result, timeoutMs);
}

// ---- StoreClass: slot transfers ------------------------------------------------------------

aErr StoreClass::getSlotCapacity(uint8_t slot, size_t* capacity) {
    Link* link = getLink();
    // Without a link the call ends here, before getModule() is dereferenced; the other slot and
    // factory methods do the same.
    if (!link) return aErrResource;
    return link->storeSlotCapacity(getModule()->getModuleAddress(), getIndex(), slot, capacity);
}

aErr StoreClass::getSlotSize(uint8_t slot, size_t* size) {
    Link* link = getLink();
    if (!link) return aErrResource;
    return link->storeSlotSize(getModule()->getModuleAddress(), getIndex(), slot, size);
}

aErr StoreClass::loadSlot(uint8_t slot, const uint8_t* data, uint16_t length) {
    Link* link = getLink();
    if (!link) return aErrResource;
    return link->loadStoreSlot(getModule()->getModuleAddress(), getIndex(), slot, data, length);
}

aErr StoreClass::unloadSlot(uint8_t slot, size_t capacity, uint8_t* buffer, size_t* count) {
    Link* link = getLink();
    if (!link) return aErrResource;
    // The link takes buffer before capacity, the reverse of this method's own order.
    return link->unloadStoreSlot(getModule()->getModuleAddress(), getIndex(), slot, buffer, capacity, count);
}

// ---- FactoryClass ------------------------------------------------------------------------------

aErr FactoryClass::getFactoryData(uint8_t code, uint8_t* buffer, size_t capacity, size_t* length) {
    Link* link = getLink();
    if (!link) return aErrResource;
    // Factory data is addressed by module and code alone; unlike the store slots, the entity index
    // is not passed.
    return link->getFactoryData(getModule()->getModuleAddress(), code, buffer, capacity, length);
}

aErr FactoryClass::setFactoryData(uint8_t code, uint8_t length, const uint8_t* data) {
    Link* link = getLink();
    if (!link) return aErrResource;
    // Data and length change places here, as the link expects the pointer first.
    return link->setFactoryData(getModule()->getModuleAddress(), code, data, length);
}
