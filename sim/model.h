// Models of simulated modules as data: which entities a module has, which
// options each offers with which value type and access, the initial values,
// and the few module-wide facts (model code, serial number, firmware).
//
// A model is read from a small line-oriented text (see parseModel below and
// the examples in sim/models/). Built-in models are the same texts compiled in.
//
// Written independently of the library: nothing here includes a library header.
#ifndef ORVEX_SIM_MODEL_H
#define ORVEX_SIM_MODEL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/module.h"

namespace orvexsim {

enum class ValueType : uint8_t {
    None, // an action without a value
    U8,
    U16,
    U32,
    Bytes,   // a byte sequence, sent in chunks
    U32List, // a byte sequence whose length is a whole number of 32-bit values
};

// Access bits of an option.
enum : uint8_t {
    kAccessRead = 1,
    kAccessWrite = 2,
    kAccessAction = 4, // performed, not stored; cannot be read back
    kAccessStream = 8, // pushed by the module's own logic only (never periodically sampled, not readable)
};

// Width in bytes of a single value of this type on the wire (0 for none/bytes).
unsigned valueWidth(ValueType t);
bool isByteSequence(ValueType t);

struct OptionDef {
    uint8_t cmd = 0;
    uint8_t code = 0; // option code, 0..63
    ValueType type = ValueType::U32;
    uint8_t access = kAccessRead;
    uint16_t subCount = 0; // 0: no subindex; else subindexes 0..subCount-1
    uint32_t minValue = 0; // writes outside [minValue, maxValue] are refused
    uint32_t maxValue = 0xFFFFFFFFu;
    bool signedRange = false;                       // i32: the limits and values compare as signed numbers
    uint16_t maxBytes = 256;                        // capacity of a byte-sequence value
    std::vector<uint32_t> initial;                  // per index; the last entry repeats; empty means 0
    std::vector<std::vector<uint8_t>> initialBytes; // per index for byte sequences; the last repeats
    std::string name;                               // catalogue name for control commands ("vbusVoltage"); may be empty
};

struct EntityDef {
    uint8_t cmd = 0;
    uint8_t count = 1;    // instances, indexes 0..count-1 (at most 32)
    uint8_t subCount = 0; // answer to the subclass-quantity question
    uint8_t group = 0;    // answer to the entity-group question
    std::string name;     // catalogue name for control commands ("port"); may be empty
};

// How a module's measured values follow its own state (the "rig" statements):
// one RigPortDef per view of the module's supplied ports. Port n of a view is
// index n of the entity, or subindex n of index 0 when the view is subindexed;
// every view of one module names the same physical ports, so port n is powered
// while the gates of every view are on.
struct RigPortDef {
    uint8_t cmd = 0;
    bool sub = false;
    uint8_t voltage = 0, current = 0, power = 0;     // 0: the view has no such value
    uint8_t limit = 0;                               // current limit in uA; above it the port trips
    uint8_t setpoint = 0;                            // supply voltage in uV per port (0: the rig's supply)
    std::vector<std::pair<uint8_t, uint32_t>> gates; // option, mask (0: any nonzero value opens the gate)
    uint8_t state = 0;                               // bits stateBits set while powered, clear while not
    uint32_t stateBits = 0;
    uint8_t error = 0; // bits errorBits set by a trip (cleared by whoever clears the option)
    uint32_t errorBits = 0;
    uint8_t off = 0; // gate a trip switches off: offBits cleared, or the value set to 0 when offBits is 0
    uint32_t offBits = 0;
};

// A power-delivery meter's view of the port it sits behind: its port entity's
// voltage and current follow that port, and its power-delivery channel logs
// the negotiation when the port's power comes on.
struct RigMeterDef {
    bool present = false;
    uint8_t cmd = 37, index = 0, voltage = 1, current = 2;
    uint8_t channel = 0; // power-delivery entity index that logs and samples
};

struct RigDef {
    std::vector<RigPortDef> ports;
    uint32_t supplyMicrovolts = 5000000;            // VBUS of a powered port
    uint32_t riseMs = 0;                            // time VBUS takes from 0 to the supply after power comes on
    std::vector<std::pair<int, std::string>> loads; // port (-1: every port), load text (see sim/load.h)
    uint8_t inputCmd = 0, inputCurrent = 0;         // module input current: own plus the ports' loads
    uint32_t ownMicroamps = 0;
    std::vector<std::pair<uint8_t, uint8_t>> temperatures; // values that follow the load slowly
    int32_t microdegreesPerWatt = 0; // settled rise per watt drawn above the model's starting load
    uint32_t temperatureTauMs = 30000;
    RigMeterDef meter;
    bool active() const { return !ports.empty() || meter.present; }
};

// When a write or action on (cmd, code) succeeds on index i with argument a,
// the value (targetCmd, targetCode) of index i at subindex a (0 when the target
// has no subindex) is changed: set to, or'ed with, or cleared by `operand`.
struct EffectDef {
    enum class Op : uint8_t { Set, Or, Clear };
    uint8_t cmd = 0;
    uint8_t code = 0;
    uint8_t targetCmd = 0;
    uint8_t targetCode = 0;
    Op op = Op::Set;
    uint32_t operand = 0;
};

struct StoreDef {
    uint8_t store = 0;
    uint8_t slots = 0;
    uint16_t capacity = 0;
};

struct SlotDef {
    uint8_t store = 0;
    uint8_t slot = 0;
    std::vector<uint8_t> data;
};

struct FactoryDef {
    uint8_t code = 0; // 0..15
    std::vector<uint8_t> data;
};

struct I2CDeviceDef {
    uint8_t bus = 0;
    uint8_t address = 0;          // 8-bit bus address with the read bit clear
    std::vector<uint8_t> initial; // the first bytes of the 256-byte memory
};

struct Model {
    std::string name;
    uint32_t modelCode = 0;
    uint32_t defaultSerial = 0x10000001u;
    uint32_t firmwareVersion = 0; // packed version word, as the module reports it
    uint32_t build = 1;
    uint32_t streamRateMs = 100;    // period of streamed values enabled by the host
    uint32_t pdLogIntervalMs = 200; // period of power-delivery log entries while logging is on
    uint32_t appDelayMs = 0;        // time an application takes before it answers

    std::vector<EntityDef> entities;
    std::vector<OptionDef> options;
    std::vector<EffectDef> effects;
    std::vector<StoreDef> stores;
    std::vector<SlotDef> slots;
    std::vector<FactoryDef> factory;
    std::vector<I2CDeviceDef> i2cDevices;
    RigDef rig;

    const EntityDef* findEntity(uint8_t cmd) const;
    const OptionDef* findOption(uint8_t cmd, uint8_t code) const;
    const StoreDef* findStore(uint8_t store) const;
};

// Packs a firmware version the way modules report it: major.minor.patch with
// the marker byte 0x2F in the top byte when the version is 2.15 or later,
// else major in bits 28-31, minor in bits 24-27 and patch in the low 24 bits.
uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch);

// Parses a model text. sourceName only appears in error messages
// ("hub8.model:12: unknown value type 'u7'"). Returns null with the reason in
// *error (when error is not null) on the first bad line.
//
// The format, one statement per line, '#' starts a comment, numbers are
// decimal or 0x-hexadecimal, texts are in double quotes or hex:0a0b...:
//   model <name> <model code>
//   serial <number>                     default serial number
//   firmware <major>.<minor>.<patch>    or: firmware <packed word>
//   build <number>
//   streamrate <ms>                     period of values the host asks to stream
//   pdlog <ms>                          period of power-delivery log entries
//   appdelay <ms>                       how long an application runs
//   entity <cmd> <count> [sub=<n>] [group=<n>]
//   option <cmd> <code> <type> <access> [initial values...] [sub=<n>] [min=<n>] [max=<n>] [bytes=<n>]
//       type: none u8 u16 u32 i32 bytes u32list; access: r w rw a s
//       initial values: one per index, the last repeats (texts for bytes)
//   effect <cmd> <code> <target cmd> <target code> set|or|clear <value>
//   store <store> <slots> <capacity>
//   slot <store> <slot> <text>          initial slot content
//   factory <code> <text>               factory data block
//   i2c <bus> <address> eeprom [<text>] a 256-byte memory on an I2C bus
//   entity and option lines take name=<catalogue name> for control commands by name
//   rig supply <uV> [rise=<ms>]         VBUS of a powered port and its rise time
//   rig port <cmd> [sub] voltage=<opt> current=<opt> [power=<opt>] [limit=<opt>]
//       [setpoint=<opt>] [gate=<opt>[:<mask>]]... [state=<opt>:<bits>]
//       [error=<opt>:<bits>] [off=<opt>[:<bits>]]
//                                       one view of the supplied ports (see RigPortDef)
//   rig load <port>|* <load words...>   a port's load at start (see sim/load.h)
//   rig input <cmd> <opt> own=<uA>      input current: own plus every port's current
//   rig temperature <cmd> <opt>         a value that follows the drawn power slowly
//   rig heating <udeg per W> [tau=<ms>] how far and how fast temperatures follow
//   rig meter <cmd> <index> voltage=<opt> current=<opt> channel=<pd index>
//                                       a meter's view of the port it sits behind
std::shared_ptr<const Model> parseModel(const std::string& text, const std::string& sourceName, std::string* error);

// True for the commands whose packets are not entity requests (link traffic,
// echo, slots, I2C, module information, factory data, ...): a model may
// declare an entity for them (to answer the class-quantity question) but
// never options, and a module never treats them as entity requests.
bool isNotUEICommand(uint8_t cmd);

// The text of a built-in model (the file sim/models/<name>.model, compiled in
// at build time), empty when there is none of that name.
std::string builtinModelText(const std::string& name);

} // namespace orvexsim

#endif
