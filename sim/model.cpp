// Model texts: parsing, validation and the built-in names.
#include "sim/model.h"

#include "sim/load.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>

namespace orvexsim {

// Turns the text of a model into a checked Model, either from a built-in name or from a file.
// Control runs from loadModel through parseModel to Parser::run, which cuts each line into tokens
// and passes them to the handler its keyword names in a table. Handlers append to the one Model
// under construction and look up what earlier statements declared, so declarations must come
// before their uses. A handler that refuses a statement puts the reason in why; run adds the
// source name and line number, and the half-built Model is dropped. Callers therefore get either a
// complete model or a null pointer.
unsigned valueWidth(ValueType t) {
    switch (t) {
        case ValueType::U8: return 1;
        case ValueType::U16: return 2;
        case ValueType::U32: return 4;
        default: return 0;
    }
}

// These two types keep their initial values in initialBytes rather than initial, and option() and
// effect() use this test to pick the rules that apply.
bool isByteSequence(ValueType t) {
    return t == ValueType::Bytes || t == ValueType::U32List;
}

// A linear search that returns a pointer into the vector. Adding another entity may move the
// elements, so the pointer is for use before the next push_back, not for keeping.
const EntityDef* Model::findEntity(uint8_t cmd) const {
    for (const auto& e : entities)
        if (e.cmd == cmd) return &e;
    return nullptr;
}

// An option is identified by the pair of command and code; the same code may exist under several
// commands. option() refuses a second declaration of a pair, so the first match is the only one in
// a parsed model.
const OptionDef* Model::findOption(uint8_t cmd, uint8_t code) const {
    for (const auto& o : options)
        if (o.cmd == cmd && o.code == code) return &o;
    return nullptr;
}

// store() uses this to refuse duplicates and slot() to find the limits its content must respect.
const StoreDef* Model::findStore(uint8_t store) const {
    for (const auto& s : stores)
        if (s.store == store) return &s;
    return nullptr;
}

uint32_t packVersion(uint8_t major, uint8_t minor, uint8_t patch) {
    // The compact form below puts major and minor in one byte, and 2.15 would make that byte 0x2F.
    // That value marks the wide form instead, with a full byte for each part: 2.15.1 becomes
    // 0x2F020F01.
    if (major > 2 || (major == 2 && minor >= 15))
        return (0x2Fu << 24) | (uint32_t(major) << 16) | (uint32_t(minor) << 8) | patch;
    // One nibble each for major and minor, then the patch in the low byte: 2.14.3 becomes
    // 0x2E000003.
    return (uint32_t((major << 4) | (minor & 0x0F)) << 24) | patch;
}

namespace {

// One word of a statement. The tokens 12 and "12" have the same text and differ only in quoted,
// which is how sNumber can refuse the second and sBytes can take it as two characters.
struct Token {
    std::string text;
    bool quoted = false; // a "text" token; its contents are taken literally
};

// Splits a line into tokens; '#' outside quotes ends the line. Answers false
// with a reason for an unterminated quote or a bad escape.
bool sTokenize(const std::string& line, std::vector<Token>& out, std::string& why) {
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // The carriage return counts as a blank, so texts with CRLF line ends parse the same way.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') break;
        Token t;
        // A quote opens a text only at the start of a token; inside a bare word it is an ordinary
        // character.
        if (c == '"') {
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\') {
                    // A backslash as the last character has nothing to escape. Leaving the loop
                    // with closed still false reports it as an unterminated text.
                    if (i >= line.size()) break;
                    char e = line[i++];
                    if (e == 'n')
                        t.text += '\n';
                    else if (e == '\\' || e == '"')
                        t.text += e;
                    else {
                        why = "unknown escape \\" + std::string(1, e) + " in text";
                        return false;
                    }
                } else {
                    t.text += d;
                }
            }
            if (!closed) {
                why = "unterminated text";
                return false;
            }
        } else {
            // A bare word also ends at '#', so abc#def yields the token abc and the rest is a
            // comment.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#')
                t.text += line[i++];
        }
        // An empty pair of quotes still yields a token, which lets a statement give empty content
        // on purpose.
        out.push_back(std::move(t));
    }
    return true;
}

// A number: decimal, 0x-hexadecimal, optionally negative (stored as its
// 32-bit pattern). Refuses anything outside [lo, hi] (checked on the signed value).
bool sNumber(const Token& t, int64_t lo, int64_t hi, int64_t& out) {
    if (t.quoted || t.text.empty()) return false;
    const char* s = t.text.c_str();
    bool neg = false;
    if (*s == '-') {
        neg = true;
        ++s;
    }
    // strtoull takes a sign of its own, so a second sign after the minus, or a leading plus, has
    // to be refused before the call.
    if (*s == '\0' || *s == '-' || *s == '+') return false;
    // The base is 10 unless 0x is written; a leading zero does not mean octal, so 010 is ten.
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
        if (*s == '\0') return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, base);
    // The magnitude is held to 32 bits before the sign is applied, so the conversion to int64_t
    // can't overflow. Trailing characters, as in 12ms, make the number invalid.
    if (errno != 0 || end == s || *end != '\0' || v > 0xFFFFFFFFull) return false;
    int64_t r = neg ? -int64_t(v) : int64_t(v);
    // The range applies to the signed value: -1 passes only if lo is negative. A caller that then
    // casts to uint32_t gets the pattern 0xFFFFFFFF.
    if (r < lo || r > hi) return false;
    out = r;
    return true;
}

bool sHexNibble(char c, uint8_t& v) {
    if (c >= '0' && c <= '9') {
        v = uint8_t(c - '0');
        return true;
    }
    if (c >= 'a' && c <= 'f') {
        v = uint8_t(c - 'a' + 10);
        return true;
    }
    if (c >= 'A' && c <= 'F') {
        v = uint8_t(c - 'A' + 10);
        return true;
    }
    return false;
}

// A byte text: "quoted" or hex:0a0b...
bool sBytes(const Token& t, std::vector<uint8_t>& out) {
    // out is emptied first and filled digit pair by digit pair, so after a failure it may hold the
    // bytes decoded so far. The handlers give up the statement in that case.
    out.clear();
    if (t.quoted) {
        out.assign(t.text.begin(), t.text.end());
        return true;
    }
    if (t.text.rfind("hex:", 0) != 0) return false;
    std::string h = t.text.substr(4);
    // Two digits make one byte, so an odd count is refused. hex: with nothing after it is valid
    // and gives no bytes.
    if (h.size() % 2 != 0) return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        uint8_t a, b;
        if (!sHexNibble(h[i], a) || !sHexNibble(h[i + 1], b)) return false;
        out.push_back(uint8_t((a << 4) | b));
    }
    return true;
}

// Looks at the form only. hex:0g passes here and fails in sBytes, which does the decoding.
bool sIsByteText(const Token& t) {
    return t.quoted || t.text.rfind("hex:", 0) == 0;
}

// Parses one model text. The object carries the source name and the running line number for
// messages, so parseModel makes a new one for each text.
class Parser {
  public:
    Parser(const std::string& source) : source_(source) {}

    std::shared_ptr<Model> run(const std::string& text, std::string* error) {
        auto m = std::make_shared<Model>();
        std::istringstream in(text);
        std::string line;
        bool sawModel = false;
        while (std::getline(in, line)) {
            // Counted before anything can fail and for blank and comment lines too, so the number
            // in a message matches the line in the text.
            ++lineNo_;
            std::vector<Token> tok;
            std::string why;
            if (!sTokenize(line, tok, why)) return fail(error, why);
            if (tok.empty()) continue;
            const std::string& kw = tok[0].text;
            // Without this test a quoted "model" would pass as the keyword, since kw holds the
            // text without its quotes.
            if (tok[0].quoted) return fail(error, "a statement must start with a keyword");
            if (kw == "model") {
                if (sawModel) return fail(error, "a second 'model' statement");
                int64_t code;
                if (tok.size() != 3 || tok[1].quoted || !sNumber(tok[2], 0, 255, code))
                    return fail(error, "expected: model <name> <model code 0-255>");
                m->name = tok[1].text;
                m->modelCode = uint32_t(code);
                sawModel = true;
                continue;
            }
            // The handlers run only after the model line, so each of them works on a Model that
            // already has its name and code.
            if (!sawModel) return fail(error, "the first statement must be 'model <name> <code>'");
            if (!statement(*m, tok, why)) return fail(error, why);
        }
        // Also reached for a text that is empty or holds only comments. With no line read, lineNo_
        // is 0 and fail() leaves the number out.
        if (!sawModel) return fail(error, "no 'model' statement");
        return m;
    }

  private:
    // Returns a null pointer in every case, so run() can report and leave in one expression. error
    // may be null when the caller doesn't want the reason.
    std::shared_ptr<Model> fail(std::string* error, const std::string& why) {
        if (error) {
            std::ostringstream s;
            s << source_;
            if (lineNo_ > 0) s << ":" << lineNo_;
            s << ": " << why;
            *error = s.str();
        }
        return nullptr;
    }

    // For statements with exactly one operand; a missing or extra word fails just like a bad
    // number.
    static bool scalar(const std::vector<Token>& tok, int64_t lo, int64_t hi, int64_t& v) {
        return tok.size() == 2 && sNumber(tok[1], lo, hi, v);
    }

    // One statement after the model line: the handler its keyword names.
    bool statement(Model& m, const std::vector<Token>& tok, std::string& why);

    using Handler = bool (Parser::*)(Model&, const std::vector<Token>&, std::string&);
    // Pairs a word with a member function. The two tables get their size only where they are
    // defined after the class, and a range-for needs that size, so statement() and rig() are
    // defined below their tables.
    struct Keyword {
        const char* name;
        Handler handle;
    };
    // Every keyword a model text may use after its model line, with the handler of its statement.
    static const Keyword kKeywords[];
    // The same for the words after rig.
    static const Keyword kRigKeywords[];

    bool serial(Model& m, const std::vector<Token>& tok, std::string& why) {
        int64_t v = 0;
        if (!scalar(tok, 0, 0xFFFFFFFFll, v)) {
            why = "expected: serial <32-bit number>";
            return false;
        }
        m.defaultSerial = uint32_t(v);
        return true;
    }

    bool firmware(Model& m, const std::vector<Token>& tok, std::string& why) {
        if (tok.size() != 2) {
            why = "expected: firmware <major>.<minor>.<patch> or a packed word";
            return false;
        }
        int64_t v = 0;
        unsigned a, b, c;
        char tail;
        // The final %c catches anything behind the third number. 2.15.1 converts three items,
        // 2.15.1x converts four and is refused, and a packed word such as 0x2F020F01 stops after
        // the first and is left to sNumber.
        if (!tok[1].quoted && std::sscanf(tok[1].text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) == 3) {
            // The parts must fit a byte before the casts below, or 256 would silently turn into 0.
            if (a > 255 || b > 255 || c > 255) {
                why = "version parts must be 0-255";
                return false;
            }
            m.firmwareVersion = packVersion(uint8_t(a), uint8_t(b), uint8_t(c));
        } else if (sNumber(tok[1], 0, 0xFFFFFFFFll, v)) {
            m.firmwareVersion = uint32_t(v);
        } else {
            why = "expected: firmware <major>.<minor>.<patch> or a packed word";
            return false;
        }
        return true;
    }

    bool build(Model& m, const std::vector<Token>& tok, std::string& why) {
        int64_t v = 0;
        if (!scalar(tok, 0, 0xFFFFFFFFll, v)) {
            why = "expected: build <32-bit number>";
            return false;
        }
        m.build = uint32_t(v);
        return true;
    }

    // <keyword> <milliseconds>: a period of at least lo ms and at most an hour, stored in field.
    static bool period(const std::vector<Token>& tok, int64_t lo, uint32_t& field, std::string& why) {
        int64_t v = 0;
        // The upper limit is 3600000 ms, one hour, so the cast to uint32_t below loses nothing.
        if (!scalar(tok, lo, 3600000, v)) {
            why = "expected: " + tok[0].text + " <milliseconds>";
            return false;
        }
        field = uint32_t(v);
        return true;
    }

    bool streamRate(Model& m, const std::vector<Token>& tok, std::string& why) {
        return period(tok, 1, m.streamRateMs, why);
    }

    bool pdLog(Model& m, const std::vector<Token>& tok, std::string& why) {
        return period(tok, 1, m.pdLogIntervalMs, why);
    }

    // Zero is allowed here, unlike for the two periods above, which start at 1 ms.
    bool appDelay(Model& m, const std::vector<Token>& tok, std::string& why) {
        return period(tok, 0, m.appDelayMs, why);
    }

    bool store(Model& m, const std::vector<Token>& tok, std::string& why) {
        int64_t s, n, cap;
        // The size test stands first because the later terms index tok; the || chain stops before
        // it can read past the end. The other handlers rely on the same order.
        if (tok.size() != 4 || !sNumber(tok[1], 0, 255, s) || !sNumber(tok[2], 1, 255, n) ||
            !sNumber(tok[3], 1, 65535, cap)) {
            why = "expected: store <store 0-255> <slots 1-255> <capacity 1-65535>";
            return false;
        }
        // Lookups return the first match, so a second declaration of a store would never take
        // effect; it is refused instead.
        if (m.findStore(uint8_t(s))) {
            why = "store " + std::to_string(s) + " declared twice";
            return false;
        }
        m.stores.push_back({uint8_t(s), uint8_t(n), uint16_t(cap)});
        return true;
    }

    bool slot(Model& m, const std::vector<Token>& tok, std::string& why) {
        int64_t s, n;
        SlotDef d;
        // Slot numbers end at 254 because a store has at most 255 slots, counted from 0. sBytes
        // fills d.data as part of the test.
        if (tok.size() != 4 || !sNumber(tok[1], 0, 255, s) || !sNumber(tok[2], 0, 254, n) || !sBytes(tok[3], d.data)) {
            why = "expected: slot <store> <slot> <text>";
            return false;
        }
        const StoreDef* st = m.findStore(uint8_t(s));
        if (!st) {
            why = "slot of undeclared store " + std::to_string(s);
            return false;
        }
        // A store declared with 4 slots takes slots 0 to 3.
        if (n >= st->slots) {
            why = "slot " + std::to_string(n) + " beyond the store's slots";
            return false;
        }
        if (d.data.size() > st->capacity) {
            why = "slot content larger than the store's capacity";
            return false;
        }
        // The narrowing casts are exact, since both numbers were held to a byte's range above.
        d.store = uint8_t(s);
        d.slot = uint8_t(n);
        m.slots.push_back(std::move(d));
        return true;
    }

    bool factory(Model& m, const std::vector<Token>& tok, std::string& why) {
        int64_t code;
        FactoryDef d;
        if (tok.size() != 3 || !sNumber(tok[1], 0, 15, code) || !sBytes(tok[2], d.data)) {
            why = "expected: factory <code 0-15> <text>";
            return false;
        }
        if (d.data.size() > 4096) {
            why = "factory block larger than 4096 bytes";
            return false;
        }
        // code is still an int64_t here; the stored codes widen for the comparison.
        for (const auto& f : m.factory)
            if (f.code == code) {
                why = "factory code " + std::to_string(code) + " declared twice";
                return false;
            }
        d.code = uint8_t(code);
        m.factory.push_back(std::move(d));
        return true;
    }

    bool i2c(Model& m, const std::vector<Token>& tok, std::string& why) {
        int64_t bus, addr;
        I2CDeviceDef d;
        // The fifth token is optional. Without it d.initial stays empty, and the memory gets no
        // initial content from the model text.
        if (tok.size() < 4 || tok.size() > 5 || !sNumber(tok[1], 0, 31, bus) || !sNumber(tok[2], 2, 254, addr) ||
            tok[3].quoted || tok[3].text != "eeprom" || (tok.size() == 5 && !sBytes(tok[4], d.initial))) {
            why = "expected: i2c <bus> <even address 2-254> eeprom [<text>]";
            return false;
        }
        if (addr % 2 != 0) {
            why = "I2C addresses are even (the low bit selects reading)";
            return false;
        }
        // The count of entity 8 is the number of buses: after 'entity 8 2' the buses are 0 and 1.
        // The entity statement must therefore come before the devices on it.
        const EntityDef* e = m.findEntity(8);
        if (!e || bus >= e->count) {
            why = "i2c bus " + std::to_string(bus) + " needs 'entity 8 <buses>' first";
            return false;
        }
        if (d.initial.size() > 256) {
            why = "memory content larger than 256 bytes";
            return false;
        }
        // The same address may appear on different buses; only the pair of bus and address must be
        // unique.
        for (const auto& o : m.i2cDevices)
            if (o.bus == bus && o.address == addr) {
                why = "two devices at one I2C address";
                return false;
            }
        d.bus = uint8_t(bus);
        d.address = uint8_t(addr);
        m.i2cDevices.push_back(std::move(d));
        return true;
    }

    bool entity(Model& m, const std::vector<Token>& tok, std::string& why) {
        int64_t cmd, count;
        if (tok.size() < 3 || !sNumber(tok[1], 0, 255, cmd) || !sNumber(tok[2], 1, 32, count)) {
            why = "expected: entity <cmd> <count 1-32> [sub=<n>] [group=<n>]";
            return false;
        }
        if (cmd == 92 || cmd == 93) {
            why = "commands 92 and 93 are built into every module";
            return false;
        }
        // option() and the rig statements find an entity by its command alone, so each command may
        // be declared once.
        if (m.findEntity(uint8_t(cmd))) {
            why = "entity " + std::to_string(cmd) + " declared twice";
            return false;
        }
        EntityDef e;
        e.cmd = uint8_t(cmd);
        e.count = uint8_t(count);
        for (size_t i = 3; i < tok.size(); ++i) {
            int64_t v;
            // Tried first because a name is not a number, while the two attributes below are.
            if (nameValue(tok[i], e.name)) continue;
            // At most one of the two calls can match the key, and v then holds its number; the
            // assignment after it looks at the prefix again to choose the field. A number out of
            // range, such as sub=300, is reported as an unknown attribute too.
            if (!keyValue(tok[i], "sub", 0, 255, v) && !keyValue(tok[i], "group", 0, 255, v)) {
                why = "unknown entity attribute '" + tok[i].text + "'";
                return false;
            }
            (tok[i].text.rfind("sub=", 0) == 0 ? e.subCount : e.group) = uint8_t(v);
        }
        m.entities.push_back(e);
        return true;
    }

    // name=<identifier>: letters and digits, starting with a letter.
    static bool nameValue(const Token& t, std::string& name) {
        // The prefix has five characters, so a size below 6 means an empty name, and n[0] below is
        // then sure to exist.
        if (t.quoted || t.text.rfind("name=", 0) != 0 || t.text.size() < 6) return false;
        const std::string n = t.text.substr(5);
        // The character functions are undefined for negative values, which a plain char above 127
        // may be; hence the cast.
        if (!std::isalpha(static_cast<unsigned char>(n[0]))) return false;
        for (char c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) return false;
        name = n;
        return true;
    }

    // <key>=<option code>[:<bits>]
    static bool optionBits(const Token& t, const char* key, uint8_t& code, uint32_t& bits, bool needBits) {
        std::string k = std::string(key) + "=";
        if (t.quoted || t.text.rfind(k, 0) != 0) return false;
        std::string rest = t.text.substr(k.size());
        const size_t colon = rest.find(':');
        Token a, b;
        // Without a colon, substr takes the whole rest. gate=5:0x2 gives code 5 and bits 2;
        // voltage=3 gives code 3 and bits 0.
        a.text = rest.substr(0, colon);
        int64_t c = 0, m = 0;
        // Code 0 is refused because rigPort uses 0 to mean that an attribute was not given.
        if (!sNumber(a, 1, 63, c)) return false;
        if (colon != std::string::npos) {
            b.text = rest.substr(colon + 1);
            if (!sNumber(b, 1, 0xFFFFFFFFll, m)) return false;
        } else if (needBits) {
            return false;
        }
        // code and bits are written only once everything has matched. rigPort tries one key after
        // another on the same token and relies on failed tries leaving its fields alone.
        code = uint8_t(c);
        bits = uint32_t(m);
        return true;
    }

    // rig <what> ...: the handler its second word names.
    bool rig(Model& m, const std::vector<Token>& tok, std::string& why);

    bool rigSupply(Model& m, const std::vector<Token>& tok, std::string& why) {
        RigDef& r = m.rig;
        int64_t v = 0, w = 0;
        // The upper bound keeps the microvolts within the positive range of a signed 32-bit
        // number. w starts at 0, so a supply without rise= has a rise of 0 ms.
        if (tok.size() < 3 || tok.size() > 4 || !sNumber(tok[2], 0, 0x7FFFFFFF, v) ||
            (tok.size() == 4 && !keyValue(tok[3], "rise", 0, 3600000, w))) {
            why = "expected: rig supply <uV> [rise=<ms>]";
            return false;
        }
        r.supplyMicrovolts = uint32_t(v);
        r.riseMs = uint32_t(w);
        return true;
    }

    bool rigPort(Model& m, const std::vector<Token>& tok, std::string& why) {
        RigDef& r = m.rig;
        int64_t v = 0;
        RigPortDef p;
        // The entity must exist already. Command 0 is outside the accepted range here even though
        // entity() allows it.
        if (tok.size() < 4 || !sNumber(tok[2], 1, 255, v) || !m.findEntity(uint8_t(v))) {
            why = "expected: rig port <declared cmd> [sub] voltage=<opt> current=<opt> ...";
            return false;
        }
        p.cmd = uint8_t(v);
        for (size_t i = 3; i < tok.size(); ++i) {
            const Token& t = tok[i];
            uint8_t code = 0;
            uint32_t bits = 0;
            // The chain stops at the first key that matches, and that call has already stored the
            // value, so its branch has nothing left to do. state= and error= must name their bits,
            // for which true is passed.
            if (t.text == "sub" && !t.quoted) {
                p.sub = true;
            } else if (optionBits(t, "voltage", p.voltage, bits, false) ||
                       optionBits(t, "current", p.current, bits, false) ||
                       optionBits(t, "power", p.power, bits, false) || optionBits(t, "limit", p.limit, bits, false) ||
                       optionBits(t, "setpoint", p.setpoint, bits, false) ||
                       optionBits(t, "state", p.state, p.stateBits, true) ||
                       optionBits(t, "error", p.error, p.errorBits, true) ||
                       optionBits(t, "off", p.off, p.offBits, false)) {
            } else if (optionBits(t, "gate", code, bits, false)) {
                // The other attributes hold one value and a repeat replaces it, whereas every
                // gate= adds an entry.
                p.gates.emplace_back(code, bits);
            } else {
                why = "unknown rig port attribute '" + t.text + "'";
                return false;
            }
        }
        // Checked after the loop, when all attributes are known. Zeros are attributes not given
        // and are skipped; any other code must belong to an option declared above this statement.
        for (uint8_t code : {p.voltage, p.current, p.power, p.limit, p.setpoint, p.state, p.error, p.off}) {
            if (code && !m.findOption(p.cmd, code)) {
                why = "rig port names option " + std::to_string(code) + " that entity " + std::to_string(p.cmd) +
                      " does not declare";
                return false;
            }
        }
        for (const auto& g : p.gates)
            if (!m.findOption(p.cmd, g.first)) {
                why = "rig port gate " + std::to_string(g.first) + " is not declared";
                return false;
            }
        if (!p.voltage || !p.current) {
            why = "a rig port needs voltage=<opt> and current=<opt>";
            return false;
        }
        r.ports.push_back(std::move(p));
        return true;
    }

    bool rigLoad(Model& m, const std::vector<Token>& tok, std::string& why) {
        RigDef& r = m.rig;
        int64_t v = 0;
        if (tok.size() < 4) {
            why = "expected: rig load <port>|* <load words...>";
            return false;
        }
        // -1 stands for *, which can't clash with a port number since those start at 0.
        int port = -1;
        if (tok[2].text != "*") {
            if (!sNumber(tok[2], 0, 255, v)) {
                why = "rig load: port is a number or *";
                return false;
            }
            port = int(v);
        }
        std::string text;
        // Load::parse takes one string, so the tokens are joined again with single blanks.
        // Comments and extra blanks are gone by now.
        for (size_t i = 3; i < tok.size(); ++i) text += (i > 3 ? " " : "") + tok[i].text;
        Load check;
        // A trial parse: the result is dropped and only the text is kept in the model. A bad load
        // thus fails here with its line number, and so does a csv recording that can't be read at
        // this moment.
        if (!Load::parse(text, &check, &why)) return false;
        r.loads.emplace_back(port, text);
        return true;
    }

    bool rigInput(Model& m, const std::vector<Token>& tok, std::string& why) {
        RigDef& r = m.rig;
        int64_t v = 0, w = 0;
        int64_t own = 0;
        // Terms run from left to right, so v and w have been set by the time findOption uses them.
        // own= is required.
        if (tok.size() != 5 || !sNumber(tok[2], 1, 255, v) || !sNumber(tok[3], 1, 63, w) ||
            !keyValue(tok[4], "own", 0, 0x7FFFFFFF, own) || !m.findOption(uint8_t(v), uint8_t(w))) {
            why = "expected: rig input <cmd> <declared opt> own=<uA>";
            return false;
        }
        r.inputCmd = uint8_t(v);
        r.inputCurrent = uint8_t(w);
        r.ownMicroamps = uint32_t(own);
        return true;
    }

    bool rigTemperature(Model& m, const std::vector<Token>& tok, std::string& why) {
        RigDef& r = m.rig;
        int64_t v = 0, w = 0;
        if (tok.size() != 4 || !sNumber(tok[2], 1, 255, v) || !sNumber(tok[3], 1, 63, w) ||
            !m.findOption(uint8_t(v), uint8_t(w))) {
            why = "expected: rig temperature <cmd> <declared opt>";
            return false;
        }
        // Each statement adds one more pair, so a model may have several temperature options.
        r.temperatures.emplace_back(uint8_t(v), uint8_t(w));
        return true;
    }

    bool rigHeating(Model& m, const std::vector<Token>& tok, std::string& why) {
        RigDef& r = m.rig;
        int64_t v = 0, w = 0;
        // The factor may be negative. tau must be at least 1 ms when it is written.
        if (tok.size() < 3 || tok.size() > 4 || !sNumber(tok[2], -100000000, 100000000, v) ||
            (tok.size() == 4 && !keyValue(tok[3], "tau", 1, 3600000, w))) {
            why = "expected: rig heating <microdegrees per W> [tau=<ms>]";
            return false;
        }
        r.microdegreesPerWatt = int32_t(v);
        // Without tau= the value already in the rig stays; writing w here unconditionally would
        // set it to 0.
        if (tok.size() == 4) r.temperatureTauMs = uint32_t(w);
        return true;
    }

    bool rigMeter(Model& m, const std::vector<Token>& tok, std::string& why) {
        RigDef& r = m.rig;
        int64_t v = 0, w = 0;
        RigMeterDef mt;
        // The meter is put together in a local and copied into the rig at the end, so a later rig
        // meter statement replaces the earlier one as a whole.
        mt.present = true;
        if (tok.size() < 4 || !sNumber(tok[2], 1, 255, v) || !sNumber(tok[3], 0, 31, w)) {
            why = "expected: rig meter <cmd> <index> voltage=<opt> current=<opt> channel=<index>";
            return false;
        }
        mt.cmd = uint8_t(v);
        mt.index = uint8_t(w);
        for (size_t i = 4; i < tok.size(); ++i) {
            uint32_t bits = 0;
            int64_t ch = 0;
            if (optionBits(tok[i], "voltage", mt.voltage, bits, false) ||
                optionBits(tok[i], "current", mt.current, bits, false))
                continue;
            if (keyValue(tok[i], "channel", 0, 31, ch)) {
                mt.channel = uint8_t(ch);
                continue;
            }
            why = "unknown rig meter attribute '" + tok[i].text + "'";
            return false;
        }
        // Both options are looked up after the loop, because the attributes may come in either
        // order.
        if (!m.findOption(mt.cmd, mt.voltage) || !m.findOption(mt.cmd, mt.current)) {
            why = "rig meter names options its entity does not declare";
            return false;
        }
        r.meter = mt;
        return true;
    }

    static bool keyValue(const Token& t, const char* key, int64_t lo, int64_t hi, int64_t& v) {
        std::string k = std::string(key) + "=";
        if (t.quoted || t.text.rfind(k, 0) != 0) return false;
        Token n;
        n.text = t.text.substr(k.size());
        // A wrong key and a bad or out-of-range number both give false, so callers can't tell them
        // apart. The sign and 0x rules of sNumber apply: rise=0x10 is 16.
        return sNumber(n, lo, hi, v);
    }

    bool option(Model& m, const std::vector<Token>& tok, std::string& why) {
        int64_t cmd, code;
        if (tok.size() < 5 || !sNumber(tok[1], 0, 255, cmd) || !sNumber(tok[2], 0, 63, code)) {
            why = "expected: option <cmd> <code 0-63> <type> <access> [initial values...]";
            return false;
        }
        // Kept for its instance count, which limits the initial values below. Only m.options grows
        // in this method, so the pointer stays valid.
        const EntityDef* e = m.findEntity(uint8_t(cmd));
        if (!e) {
            why = "option of undeclared entity " + std::to_string(cmd) + " (declare 'entity' first)";
            return false;
        }
        // The entity may exist to be counted, but its packets are not option requests.
        if (isNotUEICommand(static_cast<uint8_t>(cmd))) {
            why = "command " + std::to_string(cmd) + " carries no options";
            return false;
        }
        if (m.findOption(uint8_t(cmd), uint8_t(code))) {
            why = "option " + std::to_string(cmd) + " " + std::to_string(code) + " declared twice";
            return false;
        }
        OptionDef o;
        o.cmd = uint8_t(cmd);
        o.code = uint8_t(code);
        bool isSigned = false;
        const std::string& ty = tok[3].text;
        if (ty == "none")
            o.type = ValueType::None;
        else if (ty == "u8")
            o.type = ValueType::U8;
        else if (ty == "u16")
            o.type = ValueType::U16;
        else if (ty == "u32")
            o.type = ValueType::U32;
        else if (ty == "i32") {
            // There is no signed value type: an i32 is a U32 whose range is compared as signed,
            // which signedRange passes on.
            o.type = ValueType::U32;
            isSigned = true;
        } else if (ty == "bytes")
            o.type = ValueType::Bytes;
        else if (ty == "u32list")
            o.type = ValueType::U32List;
        else {
            why = "unknown value type '" + ty + "' (none u8 u16 u32 i32 bytes u32list)";
            return false;
        }
        const std::string& ac = tok[4].text;
        if (ac == "r")
            o.access = kAccessRead;
        else if (ac == "w")
            o.access = kAccessWrite;
        else if (ac == "rw")
            o.access = kAccessRead | kAccessWrite;
        else if (ac == "a")
            o.access = kAccessAction;
        else if (ac == "s")
            o.access = kAccessStream;
        else {
            why = "unknown access '" + ac + "' (r w rw a s)";
            return false;
        }
        // An option without a value can't be read, written or streamed, only triggered.
        if (o.type == ValueType::None && o.access != kAccessAction) {
            why = "a value of type none must be an action (a)";
            return false;
        }
        if (isByteSequence(o.type) && o.access == kAccessAction) {
            why = "byte sequences cannot be actions";
            return false;
        }

        // Signed values may be written negative or as their 32-bit pattern.
        int64_t width = valueWidth(o.type);
        // For i32 the accepted numbers run from -2147483648 to 0xFFFFFFFF, which covers both ways
        // of writing it: -1 and 0xFFFFFFFF store the same word.
        int64_t lo = isSigned ? -2147483648ll : 0;
        // A u8 has width 1, so hi is (1 << 8) - 1 = 255; a u16 gives 65535. Width 0 means no
        // single number, and takes the 32-bit limit like width 4.
        int64_t hi = (width == 0 || width == 4) ? 0xFFFFFFFFll : (int64_t(1) << (8 * width)) - 1;
        o.maxValue = uint32_t(hi);
        bool haveMin = false, haveMax = false;
        int64_t minV = 0, maxV = 0;
        for (size_t i = 5; i < tok.size(); ++i) {
            const Token& t = tok[i];
            int64_t v;
            // Quoted tokens skip this branch, so a text such as "a=b" is an initial value and not
            // an attribute. Attributes and initial values may be mixed freely.
            if (!t.quoted && t.text.find('=') != std::string::npos) {
                if (nameValue(t, o.name))
                    continue;
                else if (keyValue(t, "sub", 1, 256, v))
                    o.subCount = uint16_t(v);
                else if (keyValue(t, "min", lo, hi, v)) {
                    minV = v;
                    haveMin = true;
                } else if (keyValue(t, "max", lo, hi, v)) {
                    maxV = v;
                    haveMax = true;
                } else if (keyValue(t, "bytes", 0, 4096, v))
                    o.maxBytes = uint16_t(v);
                else {
                    why = "bad option attribute '" + t.text + "' (sub=1-256 min= max= bytes=0-4096)";
                    return false;
                }
                continue;
            }
            if (isByteSequence(o.type)) {
                std::vector<uint8_t> b;
                if (!sIsByteText(t) || !sBytes(t, b)) {
                    why = "initial value of a byte sequence must be \"text\" or hex:...";
                    return false;
                }
                o.initialBytes.push_back(std::move(b));
            } else if (o.type == ValueType::None) {
                why = "an action without a value has no initial value";
                return false;
            } else {
                if (!sNumber(t, lo, hi, v)) {
                    why = "initial value '" + t.text + "' does not fit type " + ty;
                    return false;
                }
                // The cast stores a negative number as its 32-bit pattern.
                o.initial.push_back(uint32_t(v));
            }
        }
        // Values belong to the instances of the entity, so there may be fewer than count but not
        // more.
        if (o.initial.size() > e->count || o.initialBytes.size() > e->count) {
            why = "more initial values than the entity has instances";
            return false;
        }
        // These checks wait until the loop is over because sub= and bytes= may stand after the
        // values they limit.
        if (isByteSequence(o.type)) {
            if (o.subCount) {
                why = "byte sequences take no subindex";
                return false;
            }
            for (const auto& b : o.initialBytes) {
                if (b.size() > o.maxBytes) {
                    why = "initial value longer than bytes=" + std::to_string(o.maxBytes);
                    return false;
                }
                // Each list element takes 4 bytes, so hex:01020304 is one element and hex:0102 is
                // refused.
                if (o.type == ValueType::U32List && b.size() % 4 != 0) {
                    why = "a u32list holds a multiple of 4 bytes";
                    return false;
                }
            }
        }
        if (isSigned) {
            // Without min= or max= a signed option gets the full int32 range, replacing the
            // unsigned maximum set above. The lower end is stored as 0x80000000.
            o.minValue = uint32_t(haveMin ? minV : -2147483648ll);
            o.maxValue = uint32_t(haveMax ? maxV : 2147483647ll);
        } else {
            if (haveMin) o.minValue = uint32_t(minV);
            if (haveMax) o.maxValue = uint32_t(maxV);
        }
        o.signedRange = isSigned;
        // The bounds must be compared in the option's own signedness. min=-5 is stored as
        // 0xFFFFFFFB, which as an unsigned number would be above max=10.
        if (isSigned ? int32_t(o.minValue) > int32_t(o.maxValue) : o.minValue > o.maxValue) {
            why = "min is above max";
            return false;
        }
        m.options.push_back(std::move(o));
        return true;
    }

    bool effect(Model& m, const std::vector<Token>& tok, std::string& why) {
        int64_t c, o, tc, to, operand;
        // The operand's range joins the signed and unsigned 32-bit ranges, so a value for an i32
        // target can be written as negative.
        if (tok.size() != 7 || !sNumber(tok[1], 0, 255, c) || !sNumber(tok[2], 0, 63, o) ||
            !sNumber(tok[3], 0, 255, tc) || !sNumber(tok[4], 0, 63, to) ||
            !sNumber(tok[6], -2147483648ll, 0xFFFFFFFFll, operand)) {
            why = "expected: effect <cmd> <code> <target cmd> <target code> set|or|clear <value>";
            return false;
        }
        EffectDef d;
        const std::string& op = tok[5].text;
        if (op == "set")
            d.op = EffectDef::Op::Set;
        else if (op == "or")
            d.op = EffectDef::Op::Or;
        else if (op == "clear")
            d.op = EffectDef::Op::Clear;
        else {
            why = "unknown effect '" + op + "' (set or clear)";
            return false;
        }
        const OptionDef* src = m.findOption(uint8_t(c), uint8_t(o));
        const OptionDef* dst = m.findOption(uint8_t(tc), uint8_t(to));
        if (!src || !dst) {
            why = "effect between undeclared options";
            return false;
        }
        // A read-only or streaming option gives no occasion for the effect to happen.
        if (!(src->access & (kAccessWrite | kAccessAction))) {
            why = "the source of an effect must be writable or an action";
            return false;
        }
        if (isByteSequence(src->type) || isByteSequence(dst->type)) {
            why = "effects work on single values only";
            return false;
        }
        // Neither lookup can be null: src and dst were found, and option() accepts an option only
        // after its entity. The count test leaves a target instance for each source instance.
        if (m.findEntity(uint8_t(tc))->count < m.findEntity(uint8_t(c))->count) {
            why = "the target entity has fewer instances than the source";
            return false;
        }
        d.cmd = uint8_t(c);
        d.code = uint8_t(o);
        d.targetCmd = uint8_t(tc);
        d.targetCode = uint8_t(to);
        d.operand = uint32_t(operand);
        m.effects.push_back(d);
        return true;
    }

    // Only used as the start of messages; it need not be a path.
    std::string source_;
    // Counts from 1 once reading begins; 0 means that no line has been read.
    int lineNo_ = 0;
};

// A new statement needs a handler and a row here. The order of the rows doesn't matter as long as
// the names differ.
const Parser::Keyword Parser::kKeywords[] = {
    {"serial", &Parser::serial},         // serial <number>
    {"firmware", &Parser::firmware},     // firmware <major>.<minor>.<patch> | <packed word>
    {"build", &Parser::build},           // build <number>
    {"streamrate", &Parser::streamRate}, // streamrate <ms>
    {"pdlog", &Parser::pdLog},           // pdlog <ms>
    {"appdelay", &Parser::appDelay},     // appdelay <ms>
    {"entity", &Parser::entity},         // entity <cmd> <count> [attributes]
    {"option", &Parser::option},         // option <cmd> <code> <type> <access> [values] [attributes]
    {"effect", &Parser::effect},         // effect <cmd> <code> <target cmd> <target code> <op> <value>
    {"store", &Parser::store},           // store <store> <slots> <capacity>
    {"slot", &Parser::slot},             // slot <store> <slot> <text>
    {"factory", &Parser::factory},       // factory <code> <text>
    {"rig", &Parser::rig},               // rig <what> ... (kRigKeywords)
    {"i2c", &Parser::i2c},               // i2c <bus> <address> eeprom [<text>]
};

bool Parser::statement(Model& m, const std::vector<Token>& tok, std::string& why) {
    const std::string& kw = tok[0].text;
    for (const Keyword& k : kKeywords) {
        // k.handle is a pointer to a member function, so it needs this object for the call; its
        // result and its why go straight back to run().
        if (kw == k.name) return (this->*k.handle)(m, tok, why);
    }
    why = "unknown statement '" + kw + "'";
    return false;
}

// The message at the end of rig() lists these words by hand, so a new row needs a change there
// too.
const Parser::Keyword Parser::kRigKeywords[] = {
    {"supply", &Parser::rigSupply},           // rig supply <uV> [rise=<ms>]
    {"port", &Parser::rigPort},               // rig port <cmd> [sub] voltage=<opt> current=<opt> ...
    {"load", &Parser::rigLoad},               // rig load <port>|* <load words...>
    {"input", &Parser::rigInput},             // rig input <cmd> <opt> own=<uA>
    {"temperature", &Parser::rigTemperature}, // rig temperature <cmd> <opt>
    {"heating", &Parser::rigHeating},         // rig heating <udeg per W> [tau=<ms>]
    {"meter", &Parser::rigMeter},             // rig meter <cmd> <index> voltage=<opt> current=<opt> channel=<n>
};

bool Parser::rig(Model& m, const std::vector<Token>& tok, std::string& why) {
    // A lone 'rig' has no second word; the empty string matches no row and ends in the message
    // below.
    const std::string what = tok.size() > 1 ? tok[1].text : std::string();
    for (const Keyword& k : kRigKeywords) {
        if (what == k.name) return (this->*k.handle)(m, tok, why);
    }
    why = "unknown rig statement '" + what + "' (supply port load input temperature heating meter)";
    return false;
}

} // namespace

// Commands whose packets are not entity requests; an entity may be declared
// for some of them (to answer the class-quantity question) but never options.
bool isNotUEICommand(uint8_t cmd) {
    // Command 8 shows both sides of the rule: i2c() demands that entity 8 be declared, while
    // option() refuses options for it.
    switch (cmd) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 8:
        case 9:
        case 23:
        case 24:
        case 73:
        case 94:
        case 95:
        case 173:
        case 175: return true;
        default: return false;
    }
}

std::shared_ptr<const Model> parseModel(const std::string& text, const std::string& sourceName, std::string* error) {
    // Parser reports bad text by return value. What is caught here are exceptions of the library,
    // such as running out of memory, which become a message without a line number.
    try {
        Parser p(sourceName);
        return p.run(text, error);
    } catch (const std::exception& e) {
        if (error) *error = sourceName + ": " + e.what();
        return nullptr;
    }
}

std::shared_ptr<const Model> loadModel(const std::string& nameOrPath, std::string* error) {
    try {
        std::string text = builtinModelText(nameOrPath);
        // Built-in names come first, so a file with the same name is not opened unless its path is
        // written differently, for example with ./ in front.
        if (!text.empty()) return parseModel(text, nameOrPath + ".model", error);
        std::ifstream f(nameOrPath, std::ios::binary);
        if (!f) {
            if (error) {
                std::string names;
                // The message lists the names that would have worked, joined by commas.
                for (const auto& n : builtinModels()) names += (names.empty() ? "" : ", ") + n;
                *error = "'" + nameOrPath + "' is neither a built-in model (" + names + ") nor a readable file";
            }
            return nullptr;
        }
        std::ostringstream s;
        s << f.rdbuf();
        // The limit is tested on the text already read: 1048576 bytes still pass, one more is
        // refused before any parsing. An empty file passes too and fails in run() for want of a
        // model statement.
        if (s.str().size() > (1u << 20)) {
            if (error) *error = nameOrPath + ": larger than 1 MiB, not a model file";
            return nullptr;
        }
        return parseModel(s.str(), nameOrPath, error);
    } catch (const std::exception& e) {
        if (error) *error = nameOrPath + ": " + e.what();
        return nullptr;
    }
}

} // namespace orvexsim
