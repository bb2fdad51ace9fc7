// Values of catalogue options: shown as text and JSON, taken from the command
// line and from the dashboard's API, checked against the option's type first.
#include "values.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

using Vantrel::Orvex::Module;
using json = nlohmann::json;

namespace cli {

namespace {
// The two limits count different things: this one bytes, the next one list entries of four bytes
// each, which is why readValue multiplies only the second by 4 when it sizes its buffer.
constexpr size_t kBytesCapacity = 4096; // largest byte sequence a get takes
constexpr size_t kListCapacity = 1024;  // largest list of 32-bit values a get takes
} // namespace

const char* typeName(Catalogue::ValueType type) {
    switch (type) {
        case Catalogue::kValueTypeNone: return "action";
        case Catalogue::kValueTypeU8: return "u8";
        case Catalogue::kValueTypeU16: return "u16";
        case Catalogue::kValueTypeU32: return "u32";
        case Catalogue::kValueTypeI32: return "i32";
        case Catalogue::kValueTypeBytes: return "bytes";
        case Catalogue::kValueTypeU32List: return "list";
    }
    return "unknown";
}

// Read is tested before write, so an option with both bits gives "rw", never "wr"; with neither
// bit set the result is an empty string.
std::string accessName(uint8_t access) {
    std::string s;
    if (access & Catalogue::kAccessRead) s += "r";
    if (access & Catalogue::kAccessWrite) s += "w";
    return s;
}

// The path of a target as the user would write it.
std::string pathOf(const Catalogue::Target& t) {
    std::string p = t.cls->name;
    // Index 0 is left out of the path, so the first instance of a class reads as the bare class
    // name, while index 3 gives "port[3]".
    if (t.index != 0) p += "[" + std::to_string(t.index) + "]";
    p += std::string(".") + t.option->name;
    if (t.option->subindex == Catalogue::kSubindexArgument) p += "[" + std::to_string(t.subindex) + "]";
    return p;
}

namespace {
// Fills only text and value; readValue adds display, reading, unit and scaled afterwards. The
// result holds copies, so it stays valid once the buffer behind v.data is gone.
Shown sShowValue(Catalogue::ValueType type, const Catalogue::Value& v) {
    Shown s;
    switch (type) {
        case Catalogue::kValueTypeI32: {
            int32_t i = static_cast<int32_t>(v.word);
            s.text = std::to_string(i);
            s.value = i;
            break;
        }
        case Catalogue::kValueTypeBytes: {
            const uint8_t* b = static_cast<const uint8_t*>(v.data);
            std::string hex;
            // An empty sequence does not count as printable: it shows as "hex:" and gets no "text"
            // key in JSON.
            bool printable = v.count > 0;
            for (size_t i = 0; i < v.count; ++i) {
                char two[4];
                std::snprintf(two, sizeof two, "%02X", b[i]);
                hex += two;
                // Zero bytes are let through so that zero-padded text still shows as text. The
                // bytes 41 42 00 become "AB" (hex:414200): the text stops at the first zero, the
                // hex form keeps all three bytes.
                if (b[i] != 0 && (b[i] < 0x20 || b[i] > 0x7E)) printable = false;
            }
            // The bytes need not end in a zero, so strnlen stops at v.count at the latest.
            std::string text(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), v.count));
            s.text = printable ? "\"" + text + "\" (hex:" + hex + ")" : "hex:" + hex;
            s.value = json{{"hex", hex}};
            if (printable) s.value["text"] = text;
            break;
        }
        case Catalogue::kValueTypeU32List: {
            const uint32_t* l = static_cast<const uint32_t*>(v.data);
            s.value = json::array();
            for (size_t i = 0; i < v.count; ++i) {
                // List values arrive as the module sent them: big-endian.
                uint32_t x = l[i];
                const uint8_t* b = reinterpret_cast<const uint8_t*>(&x);
                // Putting the number together from its bytes in address order gives the same
                // result whatever the host's byte order: 00 00 01 F4 becomes 500. parseValueText
                // does the reverse for lists being sent.
                uint32_t host = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
                if (i) s.text += ",";
                s.text += std::to_string(host);
                s.value.push_back(host);
            }
            break;
        }
        default: s.text = std::to_string(v.word); s.value = v.word;
    }
    return s;
}

} // namespace

std::string readingText(const Catalogue::OptionInfo* option, int64_t raw) {
    // A null option, one without a unit and a writable one all skip the rounding and go to
    // formatValue with raw unchanged.
    if (option && option->unit && !(option->access & Catalogue::kAccessWrite)) {
        // The sign is removed in unsigned arithmetic because negating the lowest int64_t as a
        // signed number would overflow.
        uint64_t magnitude = raw < 0 ? 0 - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
        int digits = 0;
        for (uint64_t m = magnitude; m; m /= 10) ++digits;
        // The rounding step in raw units: below the kept digits, and no coarser than one base unit.
        uint64_t step = 1;
        // Each digit beyond kReadingDigits makes the step ten times coarser, until it reaches one
        // base unit. With exponent -6, raw 34416152 has 8 digits, so the step grows to 10000. With
        // exponent -3, raw 12345678 stops at a step of 1000 and becomes 12346000: five digits
        // stay, because they are whole units.
        for (int i = kReadingDigits; i < digits && (option->unit->exponent + (i - kReadingDigits + 1)) <= 0; ++i)
            step *= 10;
        if (step > 1) {
            // Adding half a step before the truncating division rounds halves up. Since this works
            // on the magnitude and the sign returns afterwards, negative values round away from
            // zero too: with a step of 10, -12345 becomes -12350.
            magnitude = (magnitude + step / 2) / step * step;
            raw = raw < 0 ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
        }
    }
    char text[96];
    Catalogue::formatValue(option, raw, text, sizeof text);
    return text;
}

// Reads target into *shown.
aErr readValue(Module* module, const Catalogue::Target& target, Shown* shown) {
    // One buffer serves both kinds of sequence, so it takes the larger of the two sizes in bytes.
    // It must live until sShowValue has copied the data out of it.
    std::vector<uint8_t> buffer(kBytesCapacity > kListCapacity * 4 ? kBytesCapacity : kListCapacity * 4);
    Catalogue::Value v;
    if (target.option->type == Catalogue::kValueTypeBytes) {
        v.data = buffer.data();
        v.capacity = kBytesCapacity;
    } else if (target.option->type == Catalogue::kValueTypeU32List) {
        v.data = buffer.data();
        // Capacity is counted in 32-bit entries here, not in bytes as for a byte sequence.
        v.capacity = kListCapacity;
    }
    aErr err = Catalogue::get(module, target, &v);
    // A stale value is shown like a fresh one. On any other error *shown keeps what it held before
    // the call.
    if (err == aErrNone || err == aErrStreamStale) {
        *shown = sShowValue(target.option->type, v);
        // Byte sequences and lists keep these plain forms; the block below replaces them for
        // single values only.
        shown->display = shown->text;
        shown->reading = shown->text;
        const Catalogue::ValueType type = target.option->type;
        if (type == Catalogue::kValueTypeU8 || type == Catalogue::kValueTypeU16 || type == Catalogue::kValueTypeU32 ||
            type == Catalogue::kValueTypeI32) {
            // A signed 64-bit raw has room for the whole u32 range as well as for negative i32
            // values, so one path formats all four numeric types.
            const int64_t raw = Catalogue::rawValue(target.option, v.word);
            char text[96];
            Catalogue::formatValue(target.option, raw, text, sizeof text);
            shown->display = text;
            shown->reading = readingText(target.option, raw);
            if (target.option->unit) {
                shown->unit = target.option->unit->symbol;
                shown->scaled = Catalogue::scaledValue(target.option, raw);
            }
        }
    }
    // Callers get aErrNone for a stale value and so cannot tell it from a fresh one.
    return err == aErrStreamStale ? aErrNone : err;
}

void addUnitFields(const Shown& shown, json* j) {
    // readValue sets unit and scaled together, so testing unit alone decides both keys.
    if (!shown.unit.is_null()) {
        (*j)["unit"] = shown.unit;
        (*j)["scaled"] = shown.scaled;
    }
    (*j)["text"] = shown.display;
}

// Parses VALUE for an option of type; false with *why set when it does not fit.
bool parseValueText(Catalogue::ValueType type, const std::string& text, Catalogue::Value* v,
                    std::vector<uint8_t>* bytes, std::vector<uint32_t>* list, std::string* why) {
    uint64_t n = 0;
    switch (type) {
        case Catalogue::kValueTypeU8:
        case Catalogue::kValueTypeU16:
        case Catalogue::kValueTypeU32: {
            uint64_t max = type == Catalogue::kValueTypeU8    ? 0xFF
                           : type == Catalogue::kValueTypeU16 ? 0xFFFF
                                                              : 0xFFFFFFFFu;
            // The limit passed is the widest possible, so that a number too large for the type
            // reaches the range message below: 300 for a u8 option is reported as outside 0 to
            // 255, not as "not a number".
            if (!parseNumber(text, UINT64_MAX, &n)) {
                *why = "not a number: " + text;
                return false;
            }
            if (n > max) {
                *why = "value out of range for a " + std::string(typeName(type)) + " option (0 to " +
                       std::to_string(max) + "): " + text;
                return false;
            }
            v->word = static_cast<uint32_t>(n);
            return true;
        }
        case Catalogue::kValueTypeI32: {
            bool negative = !text.empty() && text[0] == '-';
            if (!parseNumber(negative ? text.substr(1) : text, UINT64_MAX, &n)) {
                *why = "not a number: " + text;
                return false;
            }
            // The sign was split off, so each side has its own limit: 2147483647 upwards and
            // 2147483648 downwards. The check must come before the casts below, which rely on a
            // magnitude this small.
            if ((!negative && n > 0x7FFFFFFFu) || (negative && n > 0x80000000u)) {
                *why = "value out of range for an i32 option: " + text;
                return false;
            }
            int64_t s = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
            // The word carries the two's complement bits, so -1 is stored as 0xFFFFFFFF;
            // sShowValue casts it back to signed.
            v->word = static_cast<uint32_t>(static_cast<int32_t>(s));
            return true;
        }
        case Catalogue::kValueTypeBytes: {
            // The prefix is tested first, so text that itself begins with "hex:" is read as hex
            // digits. "hex:" alone gives an empty sequence.
            if (text.rfind("hex:", 0) == 0) {
                std::string hex = text.substr(4);
                if (hex.size() % 2) {
                    *why = "hex: needs two digits a byte";
                    return false;
                }
                for (size_t i = 0; i < hex.size(); i += 2) {
                    uint64_t b = 0;
                    if (!parseNumber("0x" + hex.substr(i, 2), 0xFF, &b)) {
                        *why = "not hex: " + hex.substr(i, 2);
                        return false;
                    }
                    // The hex form appends while plain text replaces the contents, so callers pass
                    // an empty vector.
                    bytes->push_back(static_cast<uint8_t>(b));
                }
            } else {
                bytes->assign(text.begin(), text.end());
            }
            // The pointer is taken only after the last byte is stored, since growing the vector
            // can move its contents. The caller must keep bytes alive and unchanged for as long as
            // v is used.
            v->data = bytes->data();
            v->count = bytes->size();
            return true;
        }
        case Catalogue::kValueTypeU32List: {
            size_t start = 0;
            // Empty text gives an empty list. The test is <= so that a trailing comma is not
            // skipped: for "1," start becomes 2, the text's length, and an empty item goes to
            // parseNumber.
            while (start <= text.size() && !text.empty()) {
                size_t comma = text.find(',', start);
                std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (!parseNumber(item, 0xFFFFFFFFu, &n)) {
                    *why = "not a 32-bit number: " + item;
                    return false;
                }
                // Lists travel as they lie in memory: put them in the module's order.
                uint32_t x = static_cast<uint32_t>(n);
                // 500 becomes the bytes 00 00 01 F4 in memory on any host. The copy into wire
                // keeps that order, so wire is not a number to calculate with.
                uint8_t b[4] = {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)};
                uint32_t wire;
                std::memcpy(&wire, b, 4);
                list->push_back(wire);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            v->data = list->data();
            v->count = list->size();
            return true;
        }
        case Catalogue::kValueTypeNone: return true;
    }
    return false;
}

namespace {

// "1.5 mA" for an option whose unit is A: the raw value, exactly; false with *why when the text is not a number
// with this unit or does not come to a whole raw value.
bool sParseWithUnit(const Catalogue::OptionInfo* option, const std::string& text, std::string* raw, std::string* why) {
    // The caller must have checked that the option has a unit. A false return with *why untouched
    // means the text is not in this form at all; a message in *why means it is, but the value
    // cannot be taken.
    const Catalogue::UnitInfo& unit = *option->unit;
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::string digits;
    int fraction = -1; // digits after the point, -1 without one
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            // The point is dropped and only its position remembered: "1.5" gives digits "15" with
            // fraction 1. Working on decimal digits instead of floating point keeps the conversion
            // exact.
            digits += c;
            if (fraction >= 0) ++fraction;
        } else if (c == '.' && fraction < 0) {
            // A second point ends the number and is left in the suffix, to be compared with the
            // unit.
            fraction = 0;
        } else {
            break;
        }
    }
    if (digits.empty()) return false;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string suffix = text.substr(i);
    // Case matters: "m" is a thousandth and "M" a million. The whole suffix has to equal prefix
    // plus symbol, so trailing characters make the match fail.
    static const std::pair<const char*, int> kPrefixes[] = {{"n", -9}, {"µ", -6}, {"u", -6}, {"m", -3},
                                                            {"", 0},   {"k", 3},  {"M", 6}};
    int prefix = 0;
    bool matched = false;
    for (const auto& [p, e] : kPrefixes)
        if (suffix == std::string(p) + unit.symbol) {
            prefix = e;
            matched = true;
        }
    if (!matched) return false;
    // digits x 10^(prefix - fraction) in the unit; the raw value is that x 10^-exponent.
    int shift = prefix - (fraction > 0 ? fraction : 0) - unit.exponent;
    // For "1.5 mA" with exponent -6 the shift is -3 - 1 + 6 = 2, so "15" becomes "1500".
    if (shift >= 0) {
        digits += std::string(static_cast<size_t>(shift), '0');
    } else {
        size_t cut = static_cast<size_t>(-shift);
        std::string dropped = cut >= digits.size() ? digits : digits.substr(digits.size() - cut);
        // Only zeros may be cut off. With exponent -3, "1.5000 A" loses one zero and gives 1500,
        // but "1.5 mA" would lose its 5 and is refused rather than rounded.
        if (dropped.find_first_not_of('0') != std::string::npos) {
            *why = "'" + text + "' is finer than the module's step for " + option->name + " (1 = 10^" +
                   std::to_string(unit.exponent) + " " + unit.symbol + ")";
            return false;
        }
        // When the cut covers all the digits, the check above has shown that they are zeros, so
        // the value is 0.
        digits = cut >= digits.size() ? "0" : digits.substr(0, digits.size() - cut);
    }
    size_t nonzero = digits.find_first_not_of('0');
    // Leading zeros go first, so that the length test below measures the size of the number and
    // not how it was typed.
    digits = nonzero == std::string::npos ? "0" : digits.substr(nonzero);
    // This is a coarse bound: the largest 32-bit value has ten digits, and parseValueText applies
    // the exact range of the type later.
    if (digits.size() > 12) {
        *why = "value out of range: " + text;
        return false;
    }
    *raw = (negative && digits != "0" ? "-" : "") + digits;
    return true;
}

// The types whose value sits in v.word; only for these does parseValueFor try code names and
// units.
bool sSingle(Catalogue::ValueType type) {
    return type == Catalogue::kValueTypeU8 || type == Catalogue::kValueTypeU16 || type == Catalogue::kValueTypeU32 ||
           type == Catalogue::kValueTypeI32;
}

} // namespace

bool parseValueFor(const Catalogue::OptionInfo* option, const std::string& text, Catalogue::Value* v,
                   std::vector<uint8_t>* bytes, std::vector<uint32_t>* list, std::string* why) {
    uint64_t plain = 0;
    // A bare number is taken as the raw value, before names or units are tried. With unit A and
    // exponent -3, "5" means raw 5, while "5 A" means raw 5000. The result in plain is not used;
    // parseValueText parses the text again.
    const bool number = parseNumber(text, UINT64_MAX, &plain) ||
                        (text.size() > 1 && text[0] == '-' && parseNumber(text.substr(1), UINT64_MAX, &plain));
    if (sSingle(option->type) && !number) {
        for (size_t i = 0; i < option->codeCount && !option->codeBits; ++i) {
            std::string name = option->codes[i].name;
            // The lengths are compared first because this form of std::equal reads as many
            // characters from text as name has. The casts matter because tolower is undefined for
            // negative char values.
            if (name.size() == text.size() && std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                }))
                return parseValueText(option->type, std::to_string(option->codes[i].value), v, bytes, list, why);
        }
        std::string raw;
        if (option->unit) {
            if (sParseWithUnit(option, text, &raw, why)) {
                // A negative zero does not end up here: sParseWithUnit returns it as "0", so "-0
                // A" is accepted for unsigned types too.
                if (raw[0] == '-' && option->type != Catalogue::kValueTypeI32) {
                    *why = std::string(option->name) + " takes no negative value: " + text;
                    return false;
                }
                return parseValueText(option->type, raw, v, bytes, list, why);
            }
            // A message already in *why is the more precise one, such as a value finer than the
            // raw step, and is kept. This works only if callers pass *why in empty.
            if (!why->empty()) return false;
            *why = "not a number or a " + std::string(option->unit->quantity) + " in " + option->unit->symbol + ": " +
                   text;
            return false;
        }
        // Options with a unit have returned by now, so this list of names appears only for options
        // without one.
        if (option->codeCount && !option->codeBits) {
            // Say which names it takes ("on" for an option whose codes are disabled and enabled).
            std::string names;
            for (size_t i = 0; i < option->codeCount; ++i) names += std::string(i ? ", " : "") + option->codes[i].name;
            *why = "not a number or one of " + names + ": " + text;
            return false;
        }
    }
    return parseValueText(option->type, text, v, bytes, list, why);
}

// Takes the type alone, not the option, so code names and units are not accepted here: a number in
// JSON is the raw value.
bool parseValueJson(Catalogue::ValueType type, const json& j, Catalogue::Value* v, ValueStorage* storage,
                    std::string* why) {
    switch (type) {
        case Catalogue::kValueTypeNone:
            if (!j.is_null()) {
                *why = "an action takes no value";
                return false;
            }
            return true;
        case Catalogue::kValueTypeU8:
        case Catalogue::kValueTypeU16:
        case Catalogue::kValueTypeU32:
        case Catalogue::kValueTypeI32: {
            // The test is on how the number is stored, so 5.0 is refused although its value is
            // whole.
            if (!j.is_number_integer()) {
                *why = std::string("a ") + typeName(type) + " option takes an integer";
                return false;
            }
            // Through the text form, so that both paths apply the same ranges.
            std::string text =
                j.is_number_unsigned() ? std::to_string(j.get<uint64_t>()) : std::to_string(j.get<int64_t>());
            return parseValueText(type, text, v, &storage->bytes, &storage->list, why);
        }
        case Catalogue::kValueTypeBytes:
            if (j.is_string()) {
                const std::string& s = j.get_ref<const std::string&>();
                // The string is taken byte for byte: "hex:0A" here means those six characters,
                // unlike on the command line. Hex digits need the object form.
                storage->bytes.assign(s.begin(), s.end());
            } else if (j.is_object() && j.size() == 1 && j.contains("hex") && j["hex"].is_string()) {
                return parseValueText(type, "hex:" + j["hex"].get<std::string>(), v, &storage->bytes, &storage->list,
                                      why);
            } else {
                *why = "a byte sequence is a string or {\"hex\": \"...\"}";
                return false;
            }
            v->data = storage->bytes.data();
            v->count = storage->bytes.size();
            return true;
        case Catalogue::kValueTypeU32List: {
            if (!j.is_array() || j.size() > 1024) {
                *why = "a list is an array of at most 1024 integers";
                return false;
            }
            std::string text;
            for (const json& item : j) {
                // Non-negative integers can be stored as signed when the JSON was built in code,
                // so both kinds are accepted. The upper limit is left to parseValueText, which
                // refuses items above 4294967295.
                if (!item.is_number_unsigned() && !(item.is_number_integer() && item.get<int64_t>() >= 0)) {
                    *why = "list items are integers from 0 to 4294967295";
                    return false;
                }
                text += (text.empty() ? "" : ",") + std::to_string(item.get<uint64_t>());
            }
            // Only an array without items leaves text empty, as each item adds at least one digit.
            if (text.empty()) {
                v->data = storage->list.data();
                v->count = 0;
                return true;
            }
            return parseValueText(type, text, v, &storage->bytes, &storage->list, why);
        }
    }
    *why = "unknown value type";
    return false;
}

} // namespace cli
