// Vantrel::Orvex::Catalogue: the entity classes and their options as data,
// for programs that name things at run time (command-line tools, scripting,
// dashboards). It is made from the same tables as the classes of
// EntityClasses.h, so a name found here reads and writes exactly what the
// method of that row does.
//
// Names:
//   - A class is named by its class name without "Class", in lower camel
//     case: "system", "port", "usb", "usbSystem", "powerDelivery", "poe",
//     "hdBaseT", "i2c", "rcServo", "uart". findClass also takes the C++
//     name ("PortClass").
//   - An option is named by its methods: the method name without its "get"
//     or "set" prefix, the leading word or acronym in lower case:
//     getEnabled/setEnabled -> "enabled", getSerialNumber ->
//     "serialNumber", getLED -> "led", getHBInterval -> "hbInterval",
//     getIPv4Address -> "ipv4Address", setPortEnable -> "portEnable".
//     Methods without such a prefix keep their name ("save", "routeToMe",
//     "requestStatus", "initiateTransferToStore"). A read and a write of the
//     same option share one name.
//   - A path names one value: "class[index].option[subindex]". The index is
//     0 to 31 and may be left out for 0 ("system.serialNumber"); the
//     subindex (0 to 255) is given exactly when the option takes one
//     ("usb.portCurrent[3]", "port[3].enabled"). Numbers are decimal or
//     0x-hexadecimal.
//
// Every table returned here is static: pointers stay valid for the life of
// the process and may be used from any thread. Nothing here throws.
//
// Valid C++17. Reached through Orvex.h when compiled as C++.
#ifndef ORVEX_CATALOGUE_H
#define ORVEX_CATALOGUE_H

#include <cstddef>
#include <cstdint>

#include "Module.h"

namespace Vantrel {
namespace Orvex {
namespace Catalogue {

// What an option's value is.
enum ValueType : uint8_t {
    kValueTypeNone = 0,    // an action without a value
    kValueTypeU8 = 1,      // unsigned 8-bit
    kValueTypeU16 = 2,     // unsigned 16-bit
    kValueTypeU32 = 3,     // unsigned 32-bit
    kValueTypeI32 = 4,     // signed 32-bit, sent as its 32-bit pattern
    kValueTypeBytes = 5,   // a byte sequence
    kValueTypeU32List = 6, // a list of unsigned 32-bit values
};

// What an option allows (bits).
enum Access : uint8_t {
    kAccessRead = 1,      // it has a get method
    kAccessWrite = 2,     // it has a set method (or an action, for kValueTypeNone)
    kAccessReadWrite = 3, // both
};

// Whether an option's methods take a subindex.
enum SubindexForm : uint8_t {
    kSubindexNone = 0,     // no subindex
    kSubindexArgument = 1, // the caller gives one (the methods' first argument)
    kSubindexFixed = 2,    // the method always sends fixedSubindex
};

// What a raw value of an option stands for (cpp/catalogue/units.def). Values on the wire and from every
// get stay raw integers; this is for showing them to people.
struct UnitInfo {
    const char* symbol;   // SI symbol of the base unit, UTF-8: "V", "A", "W", "Wh", "°C", "s", "Ω", "Hz", "Bd"
    const char* quantity; // "voltage", "current", "power", "energy", "temperature", "time", ...
    int8_t exponent;      // a raw value r stands for r x 10^exponent symbol (-6: micro-volts for "V")
    bool guessed;         // the scale follows from the option's name only; no known module's value confirms it
};

// The name of one value of a coded option, or of one bit of a bit field.
struct CodeName {
    uint32_t value;   // the value, or the bit number for a bit field
    const char* name; // "enabled", "power", ...
};

// One option of a class: one name, one option code, its methods.
struct OptionInfo {
    const char* name;      // lookup name ("enabled")
    uint8_t code;          // option code on the wire, 0-63
    uint8_t access;        // Access bits
    ValueType type;        // value type
    SubindexForm subindex; // subindex form
    uint8_t fixedSubindex; // the subindex sent when subindex is kSubindexFixed, else 0
    const char* getter;    // name of the get method ("getEnabled"), null when there is none
    const char* setter;    // name of the set or action method ("setEnabled"), null when there is none
    const UnitInfo* unit;  // its unit, null for a value without one (codes, counts, names, lists)
    const CodeName* codes; // names of its values (or bits), codeCount of them; null when it has none
    uint8_t codeCount;     // number of codes
    bool codeBits;         // the codes name bits of a bit field, not whole values
};

// One entity class.
struct ClassInfo {
    const char* name;          // lookup name ("port")
    const char* className;     // C++ class name ("PortClass")
    uint8_t command;           // command code on the wire
    const OptionInfo* options; // its options, in option-code order
    size_t optionCount;        // number of options (0 for classes whose operations are all special)
};

// Number of entity classes.
ORVEX_API size_t classCount();
// The class at position i (0 to classCount() - 1, in command order); null past the end.
ORVEX_API const ClassInfo* classAt(size_t i);
// The class with this lookup name or C++ class name; null when there is none (or for null).
ORVEX_API const ClassInfo* findClass(const char* name);
// The class with this command code; null when there is none.
ORVEX_API const ClassInfo* findClassByCommand(uint8_t command);
// The option of cls with this lookup name; null when there is none (or for null arguments).
ORVEX_API const OptionInfo* findOption(const ClassInfo* cls, const char* name);

// One value of one entity, as a path names it.
struct Target {
    const ClassInfo* cls = nullptr;     // the class
    const OptionInfo* option = nullptr; // the option
    uint8_t index = 0;                  // entity index, 0-31
    uint8_t subindex = 0;               // the subindex, when the option takes one from the caller
};

// Resolves a path ("port[3].enabled") into *target. aErrParam for null arguments, aErrParse for text
// that is not a path, aErrInvalidEntity for an unknown class, aErrInvalidOption for an unknown option,
// aErrIndexRange for an index above 31 or a subindex above 255, aErrParam for a subindex given to an
// option that takes none or missing from one that needs it. *target is written only on success.
ORVEX_API aErr resolve(const char* path, Target* target);

// A value going to or coming from the module.
//   - Single values (u8, u16, u32, i32): word holds the value; an i32 as its 32-bit pattern.
//   - Byte sequences: data points to bytes; capacity (get) or count (set) counts bytes.
//   - Lists: data points to uint32_t values; capacity and count count values.
// A get writes word, or the buffer at data and count, as the method of the row does.
struct Value {
    uint32_t word = 0;    // single values
    void* data = nullptr; // byte sequences and lists: the buffer (get) or the values to send (set)
    size_t capacity = 0;  // get: room at data
    size_t count = 0;     // get: what arrived; set: what to send
};

// Reads the target's value from module through the option's get method. aErrParam for a null module or
// value, or a target not made by resolve or findOption; aErrPermission when the option cannot be read;
// else the method's result.
ORVEX_API aErr get(Module* module, const Target& target, Value* value);
// Writes value to the target through the option's set method, or performs its action (value ignored for
// kValueTypeNone). aErrParam for a null module or a target not made by resolve or findOption;
// aErrPermission when the option cannot be written; else the method's result.
ORVEX_API aErr set(Module* module, const Target& target, const Value& value);

// ---- presentation ---------------------------------------------------------------------------------
// What people read. None of these touches a module; all take any option (null included) and never fail:
// an option without a unit or codes shows its plain integer. Texts are written snprintf-style: at most
// capacity bytes, terminated when capacity is not 0; the result is the length of the whole text.

// A single value (u8, u16, u32, i32) as a signed number: an i32's 32-bit pattern read as signed, the others
// zero-extended.
ORVEX_API int64_t rawValue(const OptionInfo* option, uint32_t word);
// The exact decimal value of raw in the option's base unit, without the symbol: "5.012" for 5012000 at
// micro-volts, "-0.0005" for -500 at micro-amperes, the integer itself without a unit. No rounding.
ORVEX_API size_t scaledText(const OptionInfo* option, int64_t raw, char* text, size_t capacity);
// The same as a double (the nearest one to the exact decimal); raw itself for an option without a unit.
ORVEX_API double scaledValue(const OptionInfo* option, int64_t raw);
// The value as a person reads it, exact, with a prefix that keeps one to three integer digits:
// "5.012 V", "152 mA", "34.5 °C", "0 A"; a code's name ("enabled"), or the number for a value without one;
// a bit field as "0x7 (power, high-speed data, super-speed data)"; else the integer.
ORVEX_API size_t formatValue(const OptionInfo* option, int64_t raw, char* text, size_t capacity);
// The name of value among the option's codes (a bit number for a bit field); null when it has none.
ORVEX_API const char* codeName(const OptionInfo* option, uint32_t value);

} // namespace Catalogue
} // namespace Orvex
} // namespace Vantrel

#endif // ORVEX_CATALOGUE_H
