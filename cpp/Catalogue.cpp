// The run-time catalogue: the rows of cpp/catalogue/*.def as data, with one
// thunk per row that binds a temporary entity of the row's class and calls
// the row's own method, so a lookup does exactly what the method does.
//
// The tables are built once, on first use, into fixed static storage (no
// heap, nothing that can throw) and never change afterwards.
#include "Catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "EntityClasses.h"

using namespace Vantrel::Orvex;
using namespace Vantrel::Orvex::Catalogue;

namespace {

using GetThunk = aErr (*)(Module* module, uint8_t index, uint8_t subindex, Value* value);
using SetThunk = aErr (*)(Module* module, uint8_t index, uint8_t subindex, const Value& value);

// ---- calling one method with a Value, by the method's signature -----------------------------

template <class C, class T>
aErr sCallGet(C& e, aErr (C::*m)(T*), uint8_t, Value* v) {
    // x starts at zero and is copied out only on success or on a stale stream, so after any other
    // error v->word keeps what the caller had in it. A signed result is stored as its bit pattern,
    // for example -1 as 0xFFFFFFFF, which rawValue turns back for an I32 option.
    T x{};
    const aErr err = (e.*m)(&x);
    if (err == aErrNone || err == aErrStreamStale) v->word = static_cast<uint32_t>(x);
    return err;
}
template <class C, class T>
aErr sCallGet(C& e, aErr (C::*m)(uint8_t, T*), uint8_t subindex, Value* v) {
    T x{};
    const aErr err = (e.*m)(subindex, &x);
    if (err == aErrNone || err == aErrStreamStale) v->word = static_cast<uint32_t>(x);
    return err;
}
template <class C>
aErr sCallGet(C& e, aErr (C::*m)(uint8_t*, size_t, size_t*), uint8_t, Value* v) {
    // The method fills the caller's own buffer directly: data and capacity must be set before the
    // call, and count is written by the method itself, whatever error it returns.
    return (e.*m)(static_cast<uint8_t*>(v->data), v->capacity, &v->count);
}
template <class C>
aErr sCallGet(C& e, aErr (C::*m)(uint32_t*, size_t, size_t*), uint8_t, Value* v) {
    return (e.*m)(static_cast<uint32_t*>(v->data), v->capacity, &v->count);
}

template <class C, class T>
aErr sCallSet(C& e, aErr (C::*m)(T), uint8_t, const Value& v) {
    // The word is converted to the parameter type of the method, so the pattern 0xFFFFFFFF reaches
    // an int32_t setter as -1.
    return (e.*m)(static_cast<T>(v.word));
}
template <class C, class T>
aErr sCallSet(C& e, aErr (C::*m)(uint8_t, T), uint8_t subindex, const Value& v) {
    return (e.*m)(subindex, static_cast<T>(v.word));
}
template <class C>
aErr sCallSet(C& e, aErr (C::*m)(const uint8_t*, size_t), uint8_t, const Value& v) {
    return (e.*m)(static_cast<const uint8_t*>(v.data), v.count);
}
template <class C>
aErr sCallSet(C& e, aErr (C::*m)(const uint32_t*, size_t), uint8_t, const Value& v) {
    return (e.*m)(static_cast<const uint32_t*>(v.data), v.count);
}
// Takes the methods without arguments, the rows made by ORVEX_CALL. The value is ignored, so a
// caller may pass an empty one.
template <class C>
aErr sCallSet(C& e, aErr (C::*m)(), uint8_t, const Value&) {
    return (e.*m)();
}

// The method is a template argument, so each row gets a function of its own with the plain
// GetThunk type, which is what lets methods of unrelated classes share one table. The type of M
// picks the sCallGet overload at compile time; a method signature without a matching overload does
// not compile.
template <class C, auto M>
aErr sGetThunk(Module* module, uint8_t index, uint8_t subindex, Value* value) {
    C entity;
    // The entity lives for this one call, so nothing about the module or index is kept between
    // lookups.
    entity.init(module, index);
    return sCallGet(entity, M, subindex, value);
}
template <class C, auto M>
aErr sSetThunk(Module* module, uint8_t index, uint8_t subindex, const Value& value) {
    C entity;
    entity.init(module, index);
    return sCallSet(entity, M, subindex, value);
}

// ---- the rows -------------------------------------------------------------------------------

struct ClassRow {
    const char* name;
    // Compared as text with the className of the method, unit and code rows; this is the only tie
    // between those tables.
    const char* className;
    uint8_t command;
};

// One row is one method, not one option: a getter and a setter with the same option name and code
// become a single OptionInfo when Tables is built.
struct MethodRow {
    const char* className;
    const char* method;
    uint8_t option;
    ValueType type;
    SubindexForm form;
    // Has a meaning only with kSubindexFixed; the other row macros write 0.
    uint8_t fixedSubindex;
    GetThunk get; // exactly one of get and set is set
    SetThunk set;
};

// The row macros paste kType and the type word of a row together, so these names must match the
// words used in the .def file letter for letter.
constexpr ValueType kTypeU8 = kValueTypeU8;
constexpr ValueType kTypeU16 = kValueTypeU16;
constexpr ValueType kTypeU32 = kValueTypeU32;
constexpr ValueType kTypeI32 = kValueTypeI32;
constexpr ValueType kTypeBYTES = kValueTypeBytes;
constexpr ValueType kTypeLIST = kValueTypeU32List;

// The row's method, as a pointer of exactly the signature its kind declares.
#define ORVEX_GETTER(cls, method, ...) static_cast<aErr (cls::*)(__VA_ARGS__)>(&cls::method)

// clang-format off
#define ORVEX_GET(cls, method, option, type)                                                        \
    {#cls, #method, option, kType##type, kSubindexNone, 0,                                          \
     &sGetThunk<cls, ORVEX_GETTER(cls, method, ORVEX_CATALOGUE_GET_ARGS_##type)>, nullptr},
// The cast to the exact signature picks the right overload of a method and stops the build when a
// row's type and the method disagree.
#define ORVEX_GET_SUB(cls, method, option, type)                                                    \
    {#cls, #method, option, kType##type, kSubindexArgument, 0,                                      \
     &sGetThunk<cls, ORVEX_GETTER(cls, method, uint8_t subindex, ORVEX_CATALOGUE_GET_ARGS_##type)>, \
     nullptr},
#define ORVEX_SET(cls, method, option, type)                                                        \
    {#cls, #method, option, kType##type, kSubindexNone, 0, nullptr,                                 \
     &sSetThunk<cls, ORVEX_GETTER(cls, method, ORVEX_CATALOGUE_SET_ARGS_##type)>},
#define ORVEX_SET_SUB(cls, method, option, type)                                                    \
    {#cls, #method, option, kType##type, kSubindexArgument, 0, nullptr,                             \
     &sSetThunk<cls, ORVEX_GETTER(cls, method, uint8_t subindex, ORVEX_CATALOGUE_SET_ARGS_##type)>},
// The fixed subindex is only recorded as data. The method's signature has no subindex parameter,
// so the thunk does not pass the number on.
#define ORVEX_SET_AT(cls, method, option, type, subindex)                                           \
    {#cls, #method, option, kType##type, kSubindexFixed, subindex, nullptr,                         \
     &sSetThunk<cls, ORVEX_GETTER(cls, method, ORVEX_CATALOGUE_SET_ARGS_##type)>},
// The empty argument gives a pointer to a method with no parameters. The row is stored as a setter
// without a value, so such a method is run through Catalogue::set and its option counts as
// writable.
#define ORVEX_CALL(cls, method, option)                                                             \
    {#cls, #method, option, kValueTypeNone, kSubindexNone, 0, nullptr,                              \
     &sSetThunk<cls, ORVEX_GETTER(cls, method, )>},
// clang-format on

const MethodRow kMethods[] = {
#include "catalogue.def"
};

// The macro takes the class first, but the row stores the lookup name first; keep the two orders
// apart when adding a field.
#define ORVEX_CLASS(cls, name, command) {#name, #cls, command},
const ClassRow kClasses[] = {
#include "catalogue.def"
};

#undef ORVEX_GETTER

// ---- units and codes (units.def) -------------------------------------------------------------------

struct UnitRow {
    const char* className;
    const char* getter;
    // Options point at this member instead of copying it, so the rows must stay in static storage.
    UnitInfo unit;
};

struct CodeRow {
    const char* className;
    const char* getter;
    CodeName code;
    // True when code.value is a bit position, false when it is a whole value of the option.
    bool bit;
};

// The basis word of a unit row is pasted onto kGuessed, so only checked, named and guess compile.
// Just the last one marks the unit as guessed.
constexpr bool kGuessedchecked = false;
constexpr bool kGuessednamed = false;
constexpr bool kGuessedguess = true;

// Each row names a get method; taking its address makes a misspelt row a compile error.
#define ORVEX_UNIT_METHOD(cls, getter) (static_cast<void>(sizeof(&cls::getter)), #getter)

#define ORVEX_UNIT(cls, getter, symbol, exponent, quantity, basis) \
    {#cls, ORVEX_UNIT_METHOD(cls, getter), {symbol, quantity, exponent, kGuessed##basis}},
// units.def is read twice, since one list feeds two arrays of different types. In this pass the
// code and bit rows expand to nothing; in the next one the unit rows do.
#define ORVEX_CODE(cls, getter, value, name)
#define ORVEX_BIT(cls, getter, bit, name)
const UnitRow kUnitRows[] = {
#include "units.def"
};
#undef ORVEX_UNIT
#undef ORVEX_CODE
#undef ORVEX_BIT

#define ORVEX_UNIT(cls, getter, symbol, exponent, quantity, basis)
#define ORVEX_CODE(cls, getter, value, name) {#cls, ORVEX_UNIT_METHOD(cls, getter), {value, name}, false},
#define ORVEX_BIT(cls, getter, bit, name)    {#cls, ORVEX_UNIT_METHOD(cls, getter), {bit, name}, true},
const CodeRow kCodeRows[] = {
#include "units.def"
};
#undef ORVEX_UNIT
#undef ORVEX_CODE
#undef ORVEX_BIT
#undef ORVEX_UNIT_METHOD

constexpr size_t kCodeRowCount = sizeof kCodeRows / sizeof kCodeRows[0];

constexpr size_t kClassCount = sizeof kClasses / sizeof kClasses[0];
constexpr size_t kMethodCount = sizeof kMethods / sizeof kMethods[0];
constexpr size_t kNameMax = 48; // longest option name plus its terminator

// ---- option names -----------------------------------------------------------------------------

bool sUpper(char c) {
    // Plain ASCII comparisons, so names and paths are read the same way under every C locale.
    return c >= 'A' && c <= 'Z';
}
bool sLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool sDigit(char c) {
    return c >= '0' && c <= '9';
}
char sToLower(char c) {
    return sUpper(c) ? char(c - 'A' + 'a') : c;
}

// The lookup name of a method (see Catalogue.h): without a get/set prefix,
// its leading word or acronym lowered. out has room for kNameMax bytes.
void sOptionName(const char* method, char* out) {
    const char* s = method;
    // The capital after the prefix is required, so "getVoltage" loses its prefix while a name such
    // as "settle" stays whole.
    if ((std::strncmp(s, "get", 3) == 0 || std::strncmp(s, "set", 3) == 0) && sUpper(s[3])) s += 3;
    size_t caps = 0;
    while (sUpper(s[caps])) ++caps;
    // Number of leading characters to lower. "Voltage" has one capital and gives "voltage".
    // "HBInterval" has three, the last of which is given back, so two are lowered: "hbInterval".
    // "IPv4Address" keeps both: "ipv4Address".
    size_t lower = caps;
    // "HBInterval": the last capital starts the next word; "IPv4Address": an
    // acronym with its version letter stays one word.
    if (caps > 1 && sLower(s[caps]) && !(s[caps] == 'v' && sDigit(s[caps + 1]))) lower = caps - 1;
    size_t i = 0;
    // Copies at most 47 characters, so the terminator always fits; a longer name would be cut
    // here.
    for (; s[i] && i + 1 < kNameMax; ++i) out[i] = i < lower ? sToLower(s[i]) : s[i];
    out[i] = '\0';
}

// ---- the tables, built once -------------------------------------------------------------------

struct Thunks {
    GetThunk get = nullptr;
    SetThunk set = nullptr;
};

// Must not be copied or moved: classes, options and names point into one another's arrays. The
// arrays are sized by the row counts, which is enough only while no class name stands twice in
// kClasses, since a repeated class would take its method rows in a second time.
struct Tables {
    ClassInfo classes[kClassCount] = {};
    // Every class's options lie in one run of these arrays, in row order.
    OptionInfo options[kMethodCount] = {};
    // Parallel to options: thunks[i] belongs to options[i]. A null pointer here is what makes get
    // or set answer aErrPermission.
    Thunks thunks[kMethodCount] = {};
    char names[kMethodCount][kNameMax] = {};
    size_t optionCount = 0;

    Tables() {
        for (size_t c = 0; c < kClassCount; ++c) {
            // Start of this class's run. Going through all method rows once per class keeps the
            // run unbroken even if the rows of a class are scattered, and searching from here
            // keeps equal option names of different classes apart.
            const size_t first = optionCount;
            for (const MethodRow& row : kMethods) {
                if (std::strcmp(row.className, kClasses[c].className) != 0) continue;
                char name[kNameMax];
                sOptionName(row.method, name);
                size_t at = first;
                while (at < optionCount && !(std::strcmp(names[at], name) == 0 && options[at].code == row.option)) ++at;
                // No entry with this name and code exists yet. Both must match: two rows with one
                // name but different codes stay two options, and findOption returns the earlier
                // one.
                if (at == optionCount) {
                    std::memcpy(names[at], name, kNameMax);
                    // Type and subindex form come from the first row of an option; a later row
                    // that joins it adds only its access bit, method name and thunk.
                    OptionInfo& o = options[at];
                    o.name = names[at];
                    o.code = row.option;
                    o.type = row.type;
                    o.subindex = row.form;
                    o.fixedSubindex = row.fixedSubindex;
                    ++optionCount;
                }
                OptionInfo& o = options[at];
                if (row.get) {
                    o.access |= kAccessRead;
                    // Unit and code rows find their option through this name, so an option without
                    // a getter can have neither.
                    o.getter = row.method;
                    thunks[at].get = row.get;
                } else {
                    o.access |= kAccessWrite;
                    o.setter = row.method;
                    thunks[at].set = row.set;
                }
            }
            // The count is what was added since first; a class without method rows gets an empty
            // run.
            classes[c] = {kClasses[c].name, kClasses[c].className, kClasses[c].command, options + first,
                          optionCount - first};
        }
        // Runs only after the class loop, because byGetter needs the finished option runs in
        // classes. A row that matches no option is passed over.
        for (const UnitRow& row : kUnitRows)
            if (OptionInfo* o = byGetter(row.className, row.getter)) o->unit = &row.unit;
        // Each option's codes are gathered into one run of codes[], in table order.
        size_t used = 0;
        // With rows for options A, B, A, the first step gathers both A rows into codes[0] and
        // codes[1], the second puts B into codes[2], and the third is skipped because A already
        // has its run. Each row is copied at most once, so codes cannot overflow.
        for (size_t i = 0; i < kCodeRowCount; ++i) {
            OptionInfo* o = byGetter(kCodeRows[i].className, kCodeRows[i].getter);
            if (!o || o->codes) continue;
            o->codes = &codes[used];
            // The first row decides for the whole run whether its values are bit positions, so
            // ORVEX_CODE and ORVEX_BIT rows must not be mixed for one getter.
            o->codeBits = kCodeRows[i].bit;
            for (size_t j = i; j < kCodeRowCount; ++j)
                if (byGetter(kCodeRows[j].className, kCodeRows[j].getter) == o) {
                    codes[used++] = kCodeRows[j].code;
                    ++o->codeCount;
                }
        }
    }

    // An option holds no link to its class, so the class is recognised by whether the option's
    // address falls inside that class's run.
    OptionInfo* byGetter(const char* className, const char* getter) {
        for (size_t i = 0; i < optionCount; ++i)
            if (options[i].getter && std::strcmp(options[i].getter, getter) == 0) {
                // The same getter name is found in the class the row names.
                for (const ClassInfo& c : classes)
                    if (std::strcmp(c.className, className) == 0 && &options[i] >= c.options &&
                        &options[i] < c.options + c.optionCount)
                        return &options[i];
            }
        return nullptr;
    }

    // Though declared below the constructor, the array is already zeroed when the constructor's
    // body runs, as all members are initialised first.
    CodeName codes[kCodeRowCount] = {}; // every option's codes, one run each
};

const Tables& sTables() {
    // The language guarantees that threads arriving together on the first call wait until one of
    // them has finished building.
    static const Tables tables;
    return tables;
}

// The thunks of a target's option, or null when the target's pointers are not this table's.
const Thunks* sThunksOf(const Target& target) {
    const Tables& t = sTables();
    // std::less orders pointers even when they belong to different arrays, where the built-in <
    // promises nothing. A target's pointers may come from anywhere, so they are compared this way
    // before being followed.
    const std::less<const void*> before;
    if (!target.cls || before(target.cls, t.classes) || !before(target.cls, t.classes + kClassCount)) return nullptr;
    const ClassInfo& cls = *target.cls;
    if (!target.option || before(target.option, cls.options) || !before(target.option, cls.options + cls.optionCount))
        return nullptr;
    // The distance from the start of options is also the index into thunks.
    return &t.thunks[target.option - t.options];
}

// ---- paths ---------------------------------------------------------------------------------------

constexpr uint32_t kNumberTooBig = 0x10000; // any number at or past this is out of every range

bool sIdentChar(char c) {
    return sUpper(c) || sLower(c) || sDigit(c);
}

// Reads an identifier at *p into out (kNameMax bytes); false when there is none or it is too long.
bool sParseIdent(const char*& p, char* out) {
    size_t n = 0;
    while (sIdentChar(p[n])) {
        // Leaves room for the terminator: 47 characters pass, 48 are refused. p moves only on
        // success.
        if (n + 1 >= kNameMax) return false;
        out[n] = p[n];
        ++n;
    }
    if (n == 0) return false;
    out[n] = '\0';
    p += n;
    return true;
}

// Reads "[number]" at *p; false when the text is not one. Large numbers come
// back as kNumberTooBig.
bool sParseBracket(const char*& p, uint32_t* value) {
    if (*p != '[') return false;
    const char* q = p + 1;
    uint32_t v = 0;
    size_t digits = 0;
    // q[1] is read only after q[0] proved to be '0', so the test never looks past the end of the
    // text.
    const bool hex = q[0] == '0' && (q[1] == 'x' || q[1] == 'X');
    if (hex) q += 2;
    for (;; ++q, ++digits) {
        unsigned d;
        if (sDigit(*q))
            d = unsigned(*q - '0');
        else if (hex && *q >= 'a' && *q <= 'f')
            d = unsigned(*q - 'a' + 10);
        else if (hex && *q >= 'A' && *q <= 'F')
            d = unsigned(*q - 'A' + 10);
        else
            break;
        v = v * (hex ? 16 : 10) + d;
        // Clamping after every digit keeps v from wrapping: the largest product is 0x10000 * 16 +
        // 15, well within 32 bits. "[99999999999]" therefore parses as 0x10000, and resolve
        // refuses it as out of range.
        if (v >= kNumberTooBig) v = kNumberTooBig;
    }
    // The digit count rejects "[]" and "[0x]", which would otherwise read as 0.
    if (digits == 0 || *q != ']') return false;
    *value = v;
    p = q + 1;
    return true;
}

} // namespace

size_t Vantrel::Orvex::Catalogue::classCount() {
    return kClassCount;
}

const ClassInfo* Vantrel::Orvex::Catalogue::classAt(size_t i) {
    // Null past the end, so a caller can also walk the classes until null comes back.
    return i < kClassCount ? &sTables().classes[i] : nullptr;
}

const ClassInfo* Vantrel::Orvex::Catalogue::findClass(const char* name) {
    if (!name) return nullptr;
    // Accepts the lookup name or the C++ class name, case-sensitively; the first match in table
    // order wins.
    for (const ClassInfo& c : sTables().classes)
        if (std::strcmp(c.name, name) == 0 || std::strcmp(c.className, name) == 0) return &c;
    return nullptr;
}

const ClassInfo* Vantrel::Orvex::Catalogue::findClassByCommand(uint8_t command) {
    for (const ClassInfo& c : sTables().classes)
        if (c.command == command) return &c;
    return nullptr;
}

const OptionInfo* Vantrel::Orvex::Catalogue::findOption(const ClassInfo* cls, const char* name) {
    if (!cls || !name) return nullptr;
    for (size_t i = 0; i < cls->optionCount; ++i)
        if (std::strcmp(cls->options[i].name, name) == 0) return &cls->options[i];
    return nullptr;
}

aErr Vantrel::Orvex::Catalogue::resolve(const char* path, Target* target) {
    // Accepts class.option with an optional [index] after the class and an optional [subindex]
    // after the option. Syntax is checked over the whole path before any name is looked up, and
    // *target is written only on success.
    if (!path || !target) return aErrParam;
    const char* p = path;
    char className[kNameMax], optionName[kNameMax];
    uint32_t index = 0, subindex = 0;
    bool hasSubindex = false;
    if (!sParseIdent(p, className)) return aErrParse;
    // Without brackets the index stays 0, so "name.option" means the same as "name[0].option".
    if (*p == '[' && !sParseBracket(p, &index)) return aErrParse;
    if (*p++ != '.') return aErrParse;
    if (!sParseIdent(p, optionName)) return aErrParse;
    if (*p == '[') {
        if (!sParseBracket(p, &subindex)) return aErrParse;
        hasSubindex = true;
    }
    if (*p != '\0') return aErrParse;

    const ClassInfo* cls = findClass(className);
    if (!cls) return aErrInvalidEntity;
    const OptionInfo* option = findOption(cls, optionName);
    if (!option) return aErrInvalidOption;
    if (index > 31 || subindex > 255) return aErrIndexRange;
    // Brackets must be there exactly when the option takes its subindex as an argument. An option
    // with a fixed subindex or none refuses even "[0]".
    if (hasSubindex != (option->subindex == kSubindexArgument)) return aErrParam;
    target->cls = cls;
    target->option = option;
    target->index = uint8_t(index);
    target->subindex = uint8_t(subindex);
    return aErrNone;
}

aErr Vantrel::Orvex::Catalogue::get(Module* module, const Target& target, Value* value) {
    // Target is a plain struct a caller can fill by hand, so its pointers and index are checked
    // again here and not taken as resolve left them. A target outside the tables gives aErrParam;
    // a known option without a getter gives aErrPermission.
    if (!module || !value) return aErrParam;
    const Thunks* thunks = sThunksOf(target);
    if (!thunks || target.index > 31) return aErrParam;
    if (!thunks->get) return aErrPermission;
    return thunks->get(module, target.index, target.subindex, value);
}

aErr Vantrel::Orvex::Catalogue::set(Module* module, const Target& target, const Value& value) {
    if (!module) return aErrParam;
    const Thunks* thunks = sThunksOf(target);
    if (!thunks || target.index > 31) return aErrParam;
    if (!thunks->set) return aErrPermission;
    return thunks->set(module, target.index, target.subindex, value);
}

// ---- presentation -------------------------------------------------------------------------------------

namespace {

// Appends to a bounded text, snprintf-style: counts every byte, writes what fits.
struct Text {
    char* out;
    size_t capacity;
    size_t length = 0;

    void put(char c) {
        // Keeps one byte back for the terminator. With a capacity of 4, "12.5" stores "12." while
        // length still reaches 4.
        if (capacity && length + 1 < capacity) out[length] = c;
        ++length;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
    size_t finish() {
        // A returned length equal to or above the capacity tells the caller that the text was cut.
        // With a capacity of 0 nothing is written, so out may then be null.
        if (capacity) out[length < capacity ? length : capacity - 1] = '\0';
        return length;
    }
};

// raw x 10^shift, written exactly: no exponent, no trailing zeros after the point.
void sDecimal(Text& t, int64_t raw, int shift) {
    // Negating as unsigned gives the right magnitude even for INT64_MIN, which has no positive
    // int64_t counterpart.
    const uint64_t magnitude = raw < 0 ? 0 - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
    char digits[24];
    int n = 0;
    for (uint64_t m = magnitude; n == 0 || m; m /= 10) digits[n++] = char('0' + m % 10); // least significant first
    if (raw < 0) t.put('-');
    if (shift >= 0) {
        for (int i = n - 1; i >= 0; --i) t.put(digits[i]);
        // Zero takes no padding, so 0 with shift 3 is "0" and not "0000".
        if (magnitude)
            for (int i = 0; i < shift; ++i) t.put('0');
        return;
    }
    const int fraction = -shift; // digits after the point
    // For raw 1500 and shift -3 the two low zeros are skipped, last becomes 2, and the result is
    // "1.5".
    int last = 0;                // lowest digit that is not a trailing zero of the fraction
    while (last < fraction && last < n && digits[last] == '0') ++last;
    if (last >= n) last = fraction; // all digits are zero: nothing after the point
    // Positions the number lacks are filled with zeros, and at least one integer digit is written:
    // raw 5 with shift -3 gives "0.005".
    for (int i = (n > fraction ? n : fraction + 1) - 1; i >= fraction; --i) t.put(i < n ? digits[i] : '0');
    if (last < fraction) {
        t.put('.');
        for (int i = fraction - 1; i >= last; --i) t.put(i < n ? digits[i] : '0');
    }
}

int sDigitCount(int64_t raw) {
    // Counts as sDecimal writes: 0 has one digit, and the sign is not counted.
    uint64_t m = raw < 0 ? 0 - static_cast<uint64_t>(raw) : static_cast<uint64_t>(raw);
    int n = 1;
    while (m >= 10) {
        m /= 10;
        ++n;
    }
    return n;
}

// The prefixes a unit takes: none for degrees Celsius, none above the base for seconds (people read
// 3600 s, not 3.6 ks).
void sPrefixRange(const UnitInfo& unit, int* lowest, int* highest) {
    *lowest = -9;
    *highest = 6;
    // The symbol is compared byte for byte, so units.def must spell it in the same encoding as
    // this file.
    if (std::strcmp(unit.symbol, "°C") == 0) *lowest = *highest = 0;
    if (std::strcmp(unit.symbol, "s") == 0) *highest = 0;
}

const char* sPrefix(int exponent) {
    switch (exponent) {
        case -9: return "n";
        case -6: return "µ";
        case -3: return "m";
        case 3: return "k";
        case 6: return "M";
        default: return "";
    }
}

} // namespace

int64_t Vantrel::Orvex::Catalogue::rawValue(const OptionInfo* option, uint32_t word) {
    // The word 0xFFFFFFFF becomes -1 for an I32 option and 4294967295 for any other type or a null
    // option.
    if (option && option->type == kValueTypeI32) return static_cast<int32_t>(word);
    return word;
}

size_t Vantrel::Orvex::Catalogue::scaledText(const OptionInfo* option, int64_t raw, char* text, size_t capacity) {
    Text t{text, capacity};
    sDecimal(t, raw, option && option->unit ? option->unit->exponent : 0);
    return t.finish();
}

double Vantrel::Orvex::Catalogue::scaledValue(const OptionInfo* option, int64_t raw) {
    // Parsing the exact decimal text gives the double nearest to it, where multiplying by a power
    // of ten could add a rounding error. The text must fit the 48 bytes, which limits how large a
    // unit's exponent may be.
    char text[48];
    scaledText(option, raw, text, sizeof text);
    return std::strtod(text, nullptr);
}

const char* Vantrel::Orvex::Catalogue::codeName(const OptionInfo* option, uint32_t value) {
    if (!option) return nullptr;
    // For an option with codeBits the value asked for is a bit position, not the option's whole
    // value.
    for (size_t i = 0; i < option->codeCount; ++i)
        if (option->codes[i].value == value) return option->codes[i].name;
    return nullptr;
}

size_t Vantrel::Orvex::Catalogue::formatValue(const OptionInfo* option, int64_t raw, char* text, size_t capacity) {
    Text t{text, capacity};
    // The unit is tried first, then bit names, then a name for the whole value, and last the bare
    // number; an option with a unit therefore never shows its code names.
    if (option && option->unit) {
        const UnitInfo& unit = *option->unit;
        int lowest, highest;
        sPrefixRange(unit, &lowest, &highest);
        // The power of ten of the leading digit, and the prefix that leaves one to three integer digits.
        const int lead = sDigitCount(raw) - 1 + unit.exponent;
        // Rounds down to a multiple of three, also below zero, where plain division would round
        // up. Raw 25 with exponent -3 has lead -2, so the prefix is -3 and the text "25 m" plus
        // the symbol. Raw 12345678 with exponent -3 has lead 4, prefix 3, and gives "12.345678 k"
        // plus the symbol.
        int prefix = raw == 0 ? 0 : (lead >= 0 ? lead / 3 : -((-lead + 2) / 3)) * 3;
        // A clamped prefix may leave more than three integer digits or leading zeros; the value
        // stays exact because the shift below is taken from the clamped prefix.
        if (prefix < lowest) prefix = lowest;
        if (prefix > highest) prefix = highest;
        sDecimal(t, raw, unit.exponent - prefix);
        t.put(' ');
        t.put(sPrefix(prefix));
        t.put(unit.symbol);
        return t.finish();
    }
    if (option && option->codeCount && option->codeBits) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(raw));
        t.put(hex);
        t.put(" (");
        bool any = false;
        // Raw 5 with only bit 0 named gives "0x5 (", that name, then ", bit 2)"; raw 0 gives "0x0
        // (none)".
        for (unsigned bit = 0; bit < 32; ++bit) {
            if (!((static_cast<uint32_t>(raw) >> bit) & 1)) continue;
            if (any) t.put(", ");
            any = true;
            if (const char* name = codeName(option, bit)) {
                t.put(name);
            } else {
                char other[16];
                std::snprintf(other, sizeof other, "bit %u", bit);
                t.put(other);
            }
        }
        t.put(any ? ")" : "none)");
        return t.finish();
    }
    if (option && raw >= 0 && raw <= UINT32_MAX)
        if (const char* name = codeName(option, static_cast<uint32_t>(raw))) {
            t.put(name);
            return t.finish();
        }
    // Without a unit or a matching name the raw number is shown unscaled.
    sDecimal(t, raw, 0);
    return t.finish();
}
