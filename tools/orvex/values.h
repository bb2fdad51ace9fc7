// Values of catalogue options as the tool and the dashboard show and take
// them: text on the command line, JSON in the API. Both check a value against
// its option's type before anything is sent.
#ifndef ORVEX_TOOLS_VALUES_H
#define ORVEX_TOOLS_VALUES_H

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

namespace Catalogue = Vantrel::Orvex::Catalogue;

// "u8", "u16", "u32", "i32", "bytes", "list" or "action".
const char* typeName(Catalogue::ValueType type);
// "r", "w" or "rw".
std::string accessName(uint8_t access);
// The path of a target as a user writes it: "port[3].enabled", "usb.portCurrent[2]".
std::string pathOf(const Catalogue::Target& target);

// A value read from a module: its text and its JSON form, and how people read it.
struct Shown {
    std::string text;      // the value as the module sent it ("5012000")
    nlohmann::json value;  // the same in JSON: an integer for single values
    std::string display;   // as people read it, from the catalogue's units: "5.012 V", "enabled"; else text
    std::string reading;   // display for the plain command line: a measured value rounded (readingText)
    nlohmann::json unit;   // the unit's symbol ("V"), null for an option without one
    nlohmann::json scaled; // the value in that unit (5.012), null for an option without one
};
// Significant digits a measured value shows on the plain command line: a reading that drifts between reads
// (a temperature, a current) shows what an instrument's display would, not every digit of its raw step.
constexpr int kReadingDigits = 4;
// The text people read for raw on the plain command line: formatValue's, except that a measured value (a
// read-only option with a unit) is rounded half away from zero to kReadingDigits significant digits first,
// never in the digits of its base unit or above ("34.416152 °C" reads "34.42 °C", an uptime of "12345 s" stays).
// Settings (writable options) stay exact, and so do --raw, JSON and CSV, which scripts read.
std::string readingText(const Catalogue::OptionInfo* option, int64_t raw);
// Adds "unit" and "scaled" (where the option has a unit) and "text" (as people read it) to j.
void addUnitFields(const Shown& shown, nlohmann::json* j);
// Reads target's value from module into *shown (a stale streamed value counts as read).
aErr readValue(Vantrel::Orvex::Module* module, const Catalogue::Target& target, Shown* shown);

// Room for a value being sent: Catalogue::Value points into it.
struct ValueStorage {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> list;
};
// Parses command-line text for an option of type into *v; false with *why when it does not fit the type.
// Numbers: decimal or 0x-hex; lists: comma-separated; byte sequences: text, or hex:0A0B...
bool parseValueText(Catalogue::ValueType type, const std::string& text, Catalogue::Value* v,
                    std::vector<uint8_t>* bytes, std::vector<uint32_t>* list, std::string* why);
// As parseValueText for the option's type, and also in the form people read it: a number with the option's
// unit and any prefix ("1.5 A", "500mA", "5.012V"; converted exactly, refused when it is not a whole raw value),
// or the name of one of its codes ("disabled").
bool parseValueFor(const Catalogue::OptionInfo* option, const std::string& text, Catalogue::Value* v,
                   std::vector<uint8_t>* bytes, std::vector<uint32_t>* list, std::string* why);
// The same for a JSON value: an integer for numeric types, an array of integers for lists, a string (text) or
// {"hex": "0A0B"} for byte sequences, null (or absent) for actions.
bool parseValueJson(Catalogue::ValueType type, const nlohmann::json& j, Catalogue::Value* v, ValueStorage* storage,
                    std::string* why);

} // namespace cli

#endif
