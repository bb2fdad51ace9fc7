// The entity classes of Vantrel::Orvex: one class per kind of function a
// module offers, each with one method per option it reads, writes or
// performs. The methods of every class are listed, one row each, in
// cpp/catalogue/<Class>.def (installed beside this header); read those tables
// as the vocabulary of a class. Catalogue.h looks the same rows up by name at
// run time.
//
// Rules for every class:
//   - Bind an object with init(module, index) before use: it then talks to
//     that module with the class's command code and that index (0-31). An
//     unbound object answers aErrResource. Copies are bound like their source.
//   - Every method answers an aErr and never throws. A module-reported error
//     is the result; aErrTimeout when no reply came in time (1000 ms).
//   - A get (a pointer to the result) writes the result only when the answer
//     is aErrNone or aErrStreamStale, and aErrParam for a null pointer. A
//     method with a subindex takes it first.
//   - i32 values travel as their 32-bit pattern; the getter returns int32_t.
//   - Byte sequences: a get fills buffer with at most capacity bytes and
//     sets *count to the bytes received (aErrParam for null pointers or a
//     capacity of 0; aErrMemory, with the bytes that fitted kept, when the
//     module sends more). A set sends length bytes in chunks.
//   - Lists of 32-bit values: a get fills list with at most capacity values
//     and sets *count to whole values received, also when it fails; the
//     bytes are the module's as they came (aUEI_ModifyIntBuffer turns
//     big-endian values into host values). aErrMemory when the module sends
//     more than capacity values or a byte count that is not a whole number of
//     values. A set sends count values as they lie in memory.
//   - The classes add no virtual operations and no state of their own,
//     except I2CClass's bus speed.
//
// Valid C++17. Reached through Orvex.h when compiled as C++.
#ifndef ORVEX_ENTITYCLASSES_H
#define ORVEX_ENTITYCLASSES_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "EntityClass.h"

// What a row's method takes, by the row's type (catalogue.def): the result of
// a get, the value of a set. Kept defined: the library's definitions and any
// tool that expands the tables itself spell the signatures with them.
// clang-format off
#define ORVEX_CATALOGUE_GET_ARGS_U8    uint8_t* value
#define ORVEX_CATALOGUE_GET_ARGS_U16   uint16_t* value
#define ORVEX_CATALOGUE_GET_ARGS_U32   uint32_t* value
#define ORVEX_CATALOGUE_GET_ARGS_I32   int32_t* value
#define ORVEX_CATALOGUE_GET_ARGS_BYTES uint8_t* buffer, size_t capacity, size_t* count
#define ORVEX_CATALOGUE_GET_ARGS_LIST  uint32_t* list, size_t capacity, size_t* count
#define ORVEX_CATALOGUE_SET_ARGS_U8    uint8_t value
#define ORVEX_CATALOGUE_SET_ARGS_U16   uint16_t value
#define ORVEX_CATALOGUE_SET_ARGS_U32   uint32_t value
#define ORVEX_CATALOGUE_SET_ARGS_I32   int32_t value
#define ORVEX_CATALOGUE_SET_ARGS_BYTES const uint8_t* data, size_t length
#define ORVEX_CATALOGUE_SET_ARGS_LIST  const uint32_t* list, size_t count
// clang-format on

// Every class: a default constructor (unbound), the destructor, and init,
// which binds the object to module with the class's command code and index.
#define ORVEX_ENTITY_CLASS_BASICS(cls) \
    cls();                             \
    ~cls() override;                   \
    void init(Module* module, uint8_t index);

// The rows of a class's table become its method declarations.
#define ORVEX_CLASS(cls, name, command)
#define ORVEX_GET(cls, method, option, type)              aErr method(ORVEX_CATALOGUE_GET_ARGS_##type);
#define ORVEX_GET_SUB(cls, method, option, type)          aErr method(uint8_t subindex, ORVEX_CATALOGUE_GET_ARGS_##type);
#define ORVEX_SET(cls, method, option, type)              aErr method(ORVEX_CATALOGUE_SET_ARGS_##type);
#define ORVEX_SET_SUB(cls, method, option, type)          aErr method(uint8_t subindex, ORVEX_CATALOGUE_SET_ARGS_##type);
#define ORVEX_SET_AT(cls, method, option, type, subindex) aErr method(ORVEX_CATALOGUE_SET_ARGS_##type);
#define ORVEX_CALL(cls, method, option)                   aErr method();

namespace Vantrel {
namespace Orvex {

// SystemClass, command 3. The module as a whole: its identity, address, LED, power input, name; save and reset.
class ORVEX_API SystemClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(SystemClass)
#include "SystemClass.def"
};

// AppClass, command 5. An application the module runs from one of its stores.
class ORVEX_API AppClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(AppClass)
#include "AppClass.def"
    // Runs the application with parameter and waits for its result: first drops a result left queued
    // by an earlier run, then writes the parameter (option 1) and waits timeoutMs (0: 1000 ms) for the
    // result the module sends on its own (option 2). aErrParam for a null result (nothing is sent),
    // the write's error, or aErrTimeout when no result came. The one-argument execute does not wait.
    aErr execute(uint32_t parameter, uint32_t* result, uint32_t timeoutMs);
};

// MuxClass, command 6. A signal multiplexer.
class ORVEX_API MuxClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(MuxClass)
#include "MuxClass.def"
};

// PointerClass, command 7. A pointer into a store, read and written one value at a time.
class ORVEX_API PointerClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(PointerClass)
#include "PointerClass.def"
};

// I2CClass, command 8. An I2C bus. Its transfers are raw packets of their own (command 8), not UEI requests.
class ORVEX_API I2CClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(I2CClass)
#include "I2CClass.def"
    // Stores the bus speed code (0-3) that read and write send; nothing is sent. aErrParam above 3,
    // the stored code unchanged.
    aErr setSpeed(uint8_t speed);
    // Writes the stored bus speed code (0 after construction). aErrParam for null.
    aErr getSpeed(uint8_t* speed);
    // Reads length bytes (at most 23) from the device at the 8-bit bus address (its read bit is set here)
    // into buffer; never writes more than length bytes nor more than the reply carries. aErrSize above 23
    // bytes (nothing sent), aErrParam for a null buffer, aErrPacket for a reply of fewer than 5 bytes, the
    // bus's status code when it reports one (a status of 0x80, the error flag without a code, answers
    // aErrUnknown: it is still an error), aErrTimeout without a reply (1000 ms).
    aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    // Writes length bytes (at most 23) to the device at the 8-bit bus address. Fails as read.
    aErr write(uint8_t address, uint8_t length, const uint8_t* data);
    // Turns the bus's pull-up resistors on (nonzero) or off. Fails as read.
    aErr setPullup(uint8_t enable);

    // Copies are bound like their source and keep its bus speed.
    I2CClass(const I2CClass& other);
    I2CClass& operator=(const I2CClass& other);

  private:
    std::atomic<uint8_t> busSpeed{0}; // set by setSpeed, read by read and write; any thread
};

// RCServoClass, command 13. A hobby-servo output.
class ORVEX_API RCServoClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(RCServoClass)
#include "RCServoClass.def"
};

// SignalClass, command 14. A digital signal generator.
class ORVEX_API SignalClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(SignalClass)
#include "SignalClass.def"
};

// EqualizerClass, command 15. A signal equalizer; its receivers are subindexes.
class ORVEX_API EqualizerClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(EqualizerClass)
#include "EqualizerClass.def"
};

// USBClass, command 18. A USB hub; its downstream ports are subindexes.
class ORVEX_API USBClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(USBClass)
#include "USBClass.def"
};

// AnalogClass, command 30. An analog input or output.
class ORVEX_API AnalogClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(AnalogClass)
#include "AnalogClass.def"
};

// DigitalClass, command 31. A digital input or output.
class ORVEX_API DigitalClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(DigitalClass)
#include "DigitalClass.def"
};

// RailClass, command 32. A power rail or electronic load.
class ORVEX_API RailClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(RailClass)
#include "RailClass.def"
};

// TemperatureClass, command 33. A temperature sensor.
class ORVEX_API TemperatureClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(TemperatureClass)
#include "TemperatureClass.def"
};

// RelayClass, command 34. A relay.
class ORVEX_API RelayClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(RelayClass)
#include "RelayClass.def"
};

// UARTClass, command 35. A serial port.
class ORVEX_API UARTClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(UARTClass)
#include "UARTClass.def"
};

// PowerDeliveryClass, command 36. A USB power-delivery port.
class ORVEX_API PowerDeliveryClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(PowerDeliveryClass)
#include "PowerDeliveryClass.def"
    // ---- power-delivery data objects ------------------------------------------------------------
    // A data object is addressed by an attributes byte: bit 7 the power role - 1 (role 1 or 2), bit 6
    // partner (0 this port, 1 its partner), bits 0-5 the rule index (0-63). Every operation below answers
    // aErrParam for an argument outside those ranges (or a null pointer) before anything is sent.

    // Packs partner, power role and rule index into *attributes.
    static aErr packDataObjectAttributes(uint8_t* attributes, uint8_t partner, uint8_t powerRole, uint8_t ruleIndex);
    // Unpacks an attributes byte into its partner, power role and rule index.
    static aErr unpackDataObjectAttributes(uint8_t attributes, uint8_t* partner, uint8_t* powerRole,
                                           uint8_t* ruleIndex);
    // Number of data objects of this port or its partner in that power role (option 5).
    aErr getNumberOfPowerDataObjects(uint8_t partner, uint8_t powerRole, uint8_t* count);
    // One data object of this port or its partner (option 1).
    aErr getPowerDataObject(uint8_t partner, uint8_t powerRole, uint8_t ruleIndex, uint32_t* dataObject);
    // Writes one of this port's data objects (option 1).
    aErr setPowerDataObject(uint8_t powerRole, uint8_t ruleIndex, uint32_t dataObject);
    // Whether one of this port's data objects is offered (option 3).
    aErr getPowerDataObjectEnabled(uint8_t powerRole, uint8_t ruleIndex, uint8_t* enabled);
    // Offers (nonzero) or withdraws one of this port's data objects (option 3).
    aErr setPowerDataObjectEnabled(uint8_t powerRole, uint8_t ruleIndex, uint8_t enabled);
    // Returns one of this port's data objects to its default (option 15).
    aErr resetPowerDataObjectToDefault(uint8_t powerRole, uint8_t ruleIndex);
    // The request data object of this port or its partner (option 6); setRequestDataObject writes this
    // port's.
    aErr getRequestDataObject(uint8_t partner, uint32_t* requestDataObject);
};

// PortClass, command 37. One USB port of a hub or switch.
class ORVEX_API PortClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(PortClass)
#include "PortClass.def"
};

// USBSystemClass, command 38. The USB system of a hub or switch: the upstream choice and per-port lists.
class ORVEX_API USBSystemClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(USBSystemClass)
#include "USBSystemClass.def"
};

// EthernetClass, command 39. An Ethernet interface. Addresses are byte sequences (4 bytes for IPv4, 6 for a MAC address).
class ORVEX_API EthernetClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(EthernetClass)
#include "EthernetClass.def"
};

// PoEClass, command 40. A power-over-Ethernet port; its pairs are subindexes.
class ORVEX_API PoEClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(PoEClass)
#include "PoEClass.def"
};

// HDBaseTClass, command 41. An HDBaseT extender link.
class ORVEX_API HDBaseTClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(HDBaseTClass)
#include "HDBaseTClass.def"
};

// StoreClass, command 77. A store of slots (programs, saved settings); the store number is the entity index.
class ORVEX_API StoreClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(StoreClass)
#include "StoreClass.def"
    // ---- slot transfers (store = this entity's index) ---------------------------------------------
    // Each answers aErrResource without a link, else as the Link operation named.

    // The slot's capacity in bytes (Link::storeSlotCapacity).
    aErr getSlotCapacity(uint8_t slot, size_t* capacity);
    // The size of the slot's content in bytes (Link::storeSlotSize).
    aErr getSlotSize(uint8_t slot, size_t* size);
    // Writes length bytes into the slot (Link::loadStoreSlot).
    aErr loadSlot(uint8_t slot, const uint8_t* data, uint16_t length);
    // Reads the slot into buffer, at most capacity bytes; *count the bytes read (Link::unloadStoreSlot).
    aErr unloadSlot(uint8_t slot, size_t capacity, uint8_t* buffer, size_t* count);
};

// TimerClass, command 79. A timer.
class ORVEX_API TimerClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(TimerClass)
#include "TimerClass.def"
};

// ClockClass, command 83. The real-time clock.
class ORVEX_API ClockClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(ClockClass)
#include "ClockClass.def"
};

// FactoryClass, command 94. The factory data blocks of a module, each selected by a code of 0 to 15.
class ORVEX_API FactoryClass : public EntityClass {
  public:
    ORVEX_ENTITY_CLASS_BASICS(FactoryClass)
#include "FactoryClass.def"
    // Reads factory block code into buffer, at most capacity bytes; *length the bytes read
    // (Link::getFactoryData). aErrResource without a link.
    aErr getFactoryData(uint8_t code, uint8_t* buffer, size_t capacity, size_t* length);
    // Writes length bytes as factory block code (Link::setFactoryData). aErrResource without a link.
    aErr setFactoryData(uint8_t code, uint8_t length, const uint8_t* data);
};
} // namespace Orvex
} // namespace Vantrel

#undef ORVEX_CLASS
#undef ORVEX_GET
#undef ORVEX_GET_SUB
#undef ORVEX_SET
#undef ORVEX_SET_SUB
#undef ORVEX_SET_AT
#undef ORVEX_CALL
#undef ORVEX_ENTITY_CLASS_BASICS

#endif // ORVEX_ENTITYCLASSES_H
