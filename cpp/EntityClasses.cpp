// The entity classes' table methods: every row of cpp/catalogue/*.def becomes
// one method here, through the one pattern of its kind below. The operations
// that follow no row (I2C, data objects, slots, factory data, execute with a
// result) are in EntitySpecial.cpp.
#include "EntityClasses.h"

#include <cstdint>
#include <limits>

#include "common/core/protocol.h"
#include "cpp/pd_logger_internal.h"

using namespace Vantrel::Orvex;

namespace {

// ---- the patterns, one per kind of row ------------------------------------------------

// Reads of single values: the entity base does the exchange. A signed value
// travels as its 32-bit pattern.
aErr sGet(EntityClass& e, uint8_t option, uint8_t* value) {
    return e.getUEI8(option, value);
}
aErr sGet(EntityClass& e, uint8_t option, uint16_t* value) {
    return e.getUEI16(option, value);
}
aErr sGet(EntityClass& e, uint8_t option, uint32_t* value) {
    return e.getUEI32(option, value);
}
aErr sGet(EntityClass& e, uint8_t option, int32_t* value) {
    if (!value) return aErrParam;
    uint32_t raw = 0;
    const aErr err = e.getUEI32(option, &raw);
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
    return err;
}

aErr sGetSub(EntityClass& e, uint8_t option, uint8_t subindex, uint8_t* value) {
    return e.getUEI8(option, subindex, value);
}
aErr sGetSub(EntityClass& e, uint8_t option, uint8_t subindex, uint16_t* value) {
    return e.getUEI16(option, subindex, value);
}
aErr sGetSub(EntityClass& e, uint8_t option, uint8_t subindex, uint32_t* value) {
    return e.getUEI32(option, subindex, value);
}
aErr sGetSub(EntityClass& e, uint8_t option, uint8_t subindex, int32_t* value) {
    if (!value) return aErrParam;
    uint32_t raw = 0;
    const aErr err = e.getUEI32(option, subindex, &raw);
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
    return err;
}

// A byte sequence: count in bytes.
aErr sGet(EntityClass& e, uint8_t option, uint8_t* buffer, size_t capacity, size_t* count) {
    const aErr err = e.getUEIBytes(option, buffer, capacity, count);
    if (err != aErrNone) return err;
    return EntityClass::getUEIBytesCheck(count, 1);
}

// A list of 32-bit values: read as bytes into the caller's array, counted in
// whole values whatever the outcome, so a caller that trusts the count never
// reads a value that was not filled.
aErr sGet(EntityClass& e, uint8_t option, uint32_t* list, size_t capacity, size_t* count) {
    if (!list || !count || capacity == 0) return aErrParam;
    *count = 0;
    const size_t maxValues = std::numeric_limits<size_t>::max() / sizeof(uint32_t);
    const size_t byteCapacity = (capacity > maxValues ? maxValues : capacity) * sizeof(uint32_t);
    size_t bytes = 0;
    aErr err = e.getUEIBytes(option, reinterpret_cast<uint8_t*>(list), byteCapacity, &bytes);
    if (err == aErrNone) err = EntityClass::getUEIBytesCheck(&bytes, sizeof(uint32_t));
    if (err == aErrNone)
        *count = bytes;
    else
        *count = bytes / sizeof(uint32_t);
    return err;
}

aErr sSet(EntityClass& e, uint8_t option, uint8_t value) {
    return e.setUEI8(option, value);
}
aErr sSet(EntityClass& e, uint8_t option, uint16_t value) {
    return e.setUEI16(option, value);
}
aErr sSet(EntityClass& e, uint8_t option, uint32_t value) {
    return e.setUEI32(option, value);
}
aErr sSet(EntityClass& e, uint8_t option, int32_t value) {
    return e.setUEI32(option, static_cast<uint32_t>(value));
}

aErr sSetSub(EntityClass& e, uint8_t option, uint8_t subindex, uint8_t value) {
    return e.setUEI8(option, subindex, value);
}
aErr sSetSub(EntityClass& e, uint8_t option, uint8_t subindex, uint16_t value) {
    return e.setUEI16(option, subindex, value);
}
aErr sSetSub(EntityClass& e, uint8_t option, uint8_t subindex, uint32_t value) {
    return e.setUEI32(option, subindex, value);
}
aErr sSetSub(EntityClass& e, uint8_t option, uint8_t subindex, int32_t value) {
    return e.setUEI32(option, subindex, static_cast<uint32_t>(value));
}

aErr sSet(EntityClass& e, uint8_t option, const uint8_t* data, size_t length) {
    return e.setUEIBytes(option, data, length);
}

aErr sSet(EntityClass& e, uint8_t option, const uint32_t* list, size_t count) {
    if (count > std::numeric_limits<size_t>::max() / sizeof(uint32_t)) return aErrParam;
    return e.setUEIBytes(option, reinterpret_cast<const uint8_t*>(list), count * sizeof(uint32_t));
}

} // namespace

// ---- the names the patterns take, by the row's type --------------------------------------

#define ORVEX_NAMES_GET_U8    value
#define ORVEX_NAMES_GET_U16   value
#define ORVEX_NAMES_GET_U32   value
#define ORVEX_NAMES_GET_I32   value
#define ORVEX_NAMES_GET_BYTES buffer, capacity, count
#define ORVEX_NAMES_GET_LIST  list, capacity, count
#define ORVEX_NAMES_SET_U8    value
#define ORVEX_NAMES_SET_U16   value
#define ORVEX_NAMES_SET_U32   value
#define ORVEX_NAMES_SET_I32   value
#define ORVEX_NAMES_SET_BYTES data, length
#define ORVEX_NAMES_SET_LIST  list, count

// ---- every row, expanded -------------------------------------------------------------------

#define ORVEX_CLASS(cls, name, command)             \
    cls::cls() = default;                           \
    cls::~cls() = default;                          \
    void cls::init(Module* module, uint8_t index) { \
        EntityClass::init(module, command, index);  \
    }
#define ORVEX_GET(cls, method, option, type)                \
    aErr cls::method(ORVEX_CATALOGUE_GET_ARGS_##type) {     \
        return sGet(*this, option, ORVEX_NAMES_GET_##type); \
    }
#define ORVEX_GET_SUB(cls, method, option, type)                          \
    aErr cls::method(uint8_t subindex, ORVEX_CATALOGUE_GET_ARGS_##type) { \
        return sGetSub(*this, option, subindex, ORVEX_NAMES_GET_##type);  \
    }
#define ORVEX_SET(cls, method, option, type)                \
    aErr cls::method(ORVEX_CATALOGUE_SET_ARGS_##type) {     \
        return sSet(*this, option, ORVEX_NAMES_SET_##type); \
    }
#define ORVEX_SET_SUB(cls, method, option, type)                          \
    aErr cls::method(uint8_t subindex, ORVEX_CATALOGUE_SET_ARGS_##type) { \
        return sSetSub(*this, option, subindex, ORVEX_NAMES_SET_##type);  \
    }
#define ORVEX_SET_AT(cls, method, option, type, subindex)                \
    aErr cls::method(ORVEX_CATALOGUE_SET_ARGS_##type) {                  \
        return sSetSub(*this, option, subindex, ORVEX_NAMES_SET_##type); \
    }
#define ORVEX_CALL(cls, method, option) \
    aErr cls::method() {                \
        return callUEI(option);         \
    }

namespace Vantrel {
namespace Orvex {
#include "catalogue.def"
} // namespace Orvex
} // namespace Vantrel

// The commands that other layers spell themselves (the sharing server's model question, I2C transfers,
// factory data, the power-delivery logger) must be the catalogue's: a wrong one fails to compile here.
namespace {
#define ORVEX_CLASS(cls, name, command) constexpr uint8_t kCommandOf##cls = command;
#include "catalogue.def"
static_assert(kCommandOfSystemClass == orvex::core::kCmdSystem, "the system command");
static_assert(kCommandOfI2CClass == orvex::core::kCmdI2C, "the I2C command");
static_assert(kCommandOfFactoryClass == orvex::core::kCmdFactory, "the factory command");
static_assert(kCommandOfPowerDeliveryClass == orvex::cpp::kPdCommand, "the power-delivery logger's command");
} // namespace
