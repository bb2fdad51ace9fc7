// The run-time catalogue (Catalogue.h): every class and option of the
// protocol's tables (vocabulary.md, kept apart from the library's tables) is
// found with its code, access, value type and subindex form; every name
// resolves to its own row; bad paths are refused with a clear result.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Catalogue.h"
#include "tests/catalogue/vocabulary.h"

using namespace Vantrel::Orvex;
namespace cat = Vantrel::Orvex::Catalogue;

namespace {

// Checks the run-time catalogue from both sides: the vocabulary's rows are looked up in the
// catalogue, then the catalogue is walked so that an entry the vocabulary lacks is noticed too.
// Three helpers turn a vocabulary row into the value type, subindex form and option the catalogue
// should hold for it. Further tests feed good and bad paths to resolve. The last one hands real
// and altered targets to get and set on a Module that is not connected, so its expected results
// need no peer.
cat::ValueType sExpectedType(const vocab::Method& m) {
    switch (m.width) {
        case vocab::Width::kNone: return cat::kValueTypeNone;
        case vocab::Width::k8: return cat::kValueTypeU8;
        case vocab::Width::k16: return cat::kValueTypeU16;
        // Only the 32-bit width looks at isSigned; 8-bit and 16-bit rows are expected as unsigned
        // whatever the flag says.
        case vocab::Width::k32: return m.isSigned ? cat::kValueTypeI32 : cat::kValueTypeU32;
        case vocab::Width::kBytes: return cat::kValueTypeBytes;
        case vocab::Width::kList: return cat::kValueTypeU32List;
    }
    return cat::kValueTypeNone;
}

// An argument subindex is written by the caller in the path, while a fixed one comes with the row;
// its value is compared separately, through fixedSubindex.
cat::SubindexForm sExpectedForm(const vocab::Method& m) {
    switch (m.sub) {
        case vocab::Sub::kNone: return cat::kSubindexNone;
        case vocab::Sub::kArgument: return cat::kSubindexArgument;
        case vocab::Sub::kFixed: return cat::kSubindexFixed;
    }
    return cat::kSubindexNone;
}

// The option of cls whose get or set method (as kind says) is named method.
const cat::OptionInfo* sByMethod(const cat::ClassInfo* cls, const std::string& method, bool getter) {
    const cat::OptionInfo* found = nullptr;
    for (size_t i = 0; i < cls->optionCount; ++i) {
        const char* name = getter ? cls->options[i].getter : cls->options[i].setter;
        // An option without this direction has a null name, and comparing a std::string with a
        // null pointer is undefined, so the pointer is tested first.
        if (name && method == name) {
            if (found) return nullptr; // two options claim one method
            found = &cls->options[i];
        }
    }
    // Still null when nothing matched, so the caller sees a missing method and a doubly claimed
    // one alike.
    return found;
}

TEST(CatalogueLookup, EveryClassOfTheTablesWithItsCommand) {
    const vocab::Vocabulary& v = vocab::get();
    // A vocabulary that failed to load could leave the loop below with nothing to check, so the
    // test stops here.
    ASSERT_EQ(v.error, "");
    EXPECT_EQ(cat::classCount(), v.commands.size());
    for (const auto& [className, command] : v.commands) {
        const cat::ClassInfo* cls = cat::findClass(className.c_str());
        ASSERT_NE(cls, nullptr) << className;
        EXPECT_STREQ(cls->className, className.c_str());
        EXPECT_EQ(int(cls->command), command) << className;
        // The short name and the command code must lead to the very row that className found;
        // comparing pointers rules out a second, equal row.
        EXPECT_EQ(cat::findClass(cls->name), cls) << className;
        EXPECT_EQ(cat::findClassByCommand(uint8_t(command)), cls) << className;
    }
    // The reverse direction: equal counts alone could hide one class missing and another added,
    // and this names the extra one.
    for (size_t i = 0; i < cat::classCount(); ++i)
        EXPECT_EQ(v.commands.count(cat::classAt(i)->className), 1u)
            << cat::classAt(i)->className << " is not in the tables";
    EXPECT_EQ(cat::classAt(cat::classCount()), nullptr);
}

// Each vocabulary row is one method, so an option with a getter and a setter is visited twice,
// once per kind. A failed ASSERT leaves the test, so the totals at the end are compared only after
// every row has found its option.
TEST(CatalogueLookup, EveryMethodOfTheTablesWithItsOption) {
    const vocab::Vocabulary& v = vocab::get();
    ASSERT_EQ(v.error, "");
    size_t methods = 0;
    for (const vocab::Method& m : v.methods) {
        SCOPED_TRACE(m.label());
        const cat::ClassInfo* cls = cat::findClass(m.cls.c_str());
        ASSERT_NE(cls, nullptr);
        const cat::OptionInfo* o = sByMethod(cls, m.method, m.kind == vocab::Kind::kGet);
        ASSERT_NE(o, nullptr) << "no single option with this method";
        EXPECT_EQ(int(o->code), m.option);
        EXPECT_EQ(int(o->type), int(sExpectedType(m))) << m.value;
        EXPECT_EQ(int(o->subindex), int(sExpectedForm(m))) << m.value;
        EXPECT_EQ(int(o->fixedSubindex), m.sub == vocab::Sub::kFixed ? m.fixedSub : 0);
        // A mask, not an equality: a read-write option carries both bits, and this row speaks for
        // one of them.
        EXPECT_TRUE(o->access & (m.kind == vocab::Kind::kGet ? cat::kAccessRead : cat::kAccessWrite));
        ++methods;
    }
    // And nothing beyond the tables: every getter and setter the lookup knows is a row there.
    size_t known = 0;
    for (size_t i = 0; i < cat::classCount(); ++i) {
        const cat::ClassInfo* cls = cat::classAt(i);
        for (size_t j = 0; j < cls->optionCount; ++j) {
            const cat::OptionInfo& o = cls->options[j];
            EXPECT_NE(o.access, 0) << cls->className << "." << o.name;
            // Access bits and method names must agree in both directions: a getter exists exactly
            // when reading is allowed, and likewise a setter for writing.
            EXPECT_EQ(o.getter != nullptr, (o.access & cat::kAccessRead) != 0) << o.name;
            EXPECT_EQ(o.setter != nullptr, (o.access & cat::kAccessWrite) != 0) << o.name;
            // A read-write option adds 2 and a one-way option adds 1, the same unit as the one row
            // per method counted above.
            known += (o.getter ? 1 : 0) + (o.setter ? 1 : 0);
        }
    }
    EXPECT_EQ(known, methods);
}

// Builds a path from each option's own name, such as usb[5].portCurrent[0x81], and expects index 5
// and subindex 129 back. Neither is 0, the value an omitted number gets, so a number lost in
// parsing would show.
TEST(CatalogueLookup, EveryNameResolvesToItsOwnRow) {
    for (size_t i = 0; i < cat::classCount(); ++i) {
        const cat::ClassInfo* cls = cat::classAt(i);
        // A fresh set for each class: two classes may share an option name, but within one class a
        // repeat would make the path ambiguous.
        std::set<std::string> names;
        for (size_t j = 0; j < cls->optionCount; ++j) {
            const cat::OptionInfo& o = cls->options[j];
            EXPECT_TRUE(names.insert(o.name).second) << cls->name << "." << o.name << " named twice";
            std::string path = std::string(cls->name) + "[5]." + o.name;
            // Only options that take an argument get a second bracket; on the others resolve would
            // answer aErrParam.
            if (o.subindex == cat::kSubindexArgument) path += "[0x81]";
            SCOPED_TRACE(path);
            cat::Target t;
            ASSERT_EQ(cat::resolve(path.c_str(), &t), aErrNone);
            EXPECT_EQ(t.cls, cls);
            // o refers into the catalogue's own table, so this compares addresses and an equal
            // copy would fail.
            EXPECT_EQ(t.option, &o);
            EXPECT_EQ(cat::findOption(cls, o.name), &o);
            EXPECT_EQ(int(t.index), 5);
            EXPECT_EQ(int(t.subindex), o.subindex == cat::kSubindexArgument ? 0x81 : 0);
        }
    }
}

// The names Catalogue.h documents, and the methods they stand for.
TEST(CatalogueLookup, DocumentedNames) {
    struct Case {
        const char* path;
        const char* getter; // null: none
        const char* setter; // null: none
        int code;
        int index;
        int subindex;
    };
    // An omitted index or subindex is expected as 0, the class may be given by its short name or
    // its className, and numbers may be hexadecimal: cc1Enable[0x10] gives 16. Index 31 and
    // subindex 255 are the highest accepted, as 32 and 256 are refused in the next test.
    const Case cases[] = {
        {"port[3].enabled", "getEnabled", "setEnabled", 5, 3, 0},
        {"system.serialNumber", "getSerialNumber", nullptr, 9, 0, 0},
        {"system.led", "getLED", "setLED", 4, 0, 0},
        {"system.hbInterval", "getHBInterval", "setHBInterval", 3, 0, 0},
        {"system.save", nullptr, "save", 10, 0, 0},
        {"SystemClass.routeToMe", nullptr, "routeToMe", 20, 0, 0},
        {"ethernet.ipv4Address", "getIPv4Address", nullptr, 6, 0, 0},
        {"ethernet.staticIPv4Address", "getStaticIPv4Address", "setStaticIPv4Address", 3, 0, 0},
        {"usb.portEnable", nullptr, "setPortEnable", 1, 0, 0},
        {"usb.portCurrent[3]", "getPortCurrent", nullptr, 7, 0, 3},
        {"usb[1].cc1Enable[0x10]", "getCC1Enable", "setCC1Enable", 27, 1, 16},
        {"pointer.initiateTransferToStore", nullptr, "initiateTransferToStore", 7, 0, 0},
        {"powerDelivery[31].requestStatus", "requestStatus", nullptr, 43, 31, 0},
        {"powerDelivery.requestDataObject", nullptr, "setRequestDataObject", 6, 0, 0},
        {"hdBaseT.usb2DeviceTree", "getUSB2DeviceTree", nullptr, 10, 0, 0},
        {"poe.pairVoltage[255]", "getPairVoltage", nullptr, 8, 0, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        cat::Target t;
        ASSERT_EQ(cat::resolve(c.path, &t), aErrNone);
        EXPECT_EQ(int(t.option->code), c.code);
        // A missing method becomes the same text on both sides, so an option without a getter
        // matches only a case that expects none.
        EXPECT_STREQ(t.option->getter ? t.option->getter : "(none)", c.getter ? c.getter : "(none)");
        EXPECT_STREQ(t.option->setter ? t.option->setter : "(none)", c.setter ? c.setter : "(none)");
        EXPECT_EQ(int(t.index), c.index);
        EXPECT_EQ(int(t.subindex), c.subindex);
    }
}

TEST(CatalogueLookup, BadPathsAreRefusedAndLeaveTheTargetAlone) {
    struct Case {
        const char* path;
        aErr result;
    };
    // The result tells the failures apart: aErrParse for a malformed path, stray spaces included;
    // aErrInvalidEntity or aErrInvalidOption for an unknown name, where case matters;
    // aErrIndexRange for a number too large, even one too long for 64 bits, which must not wrap
    // into a valid index; aErrParam for a subindex missing or not wanted.
    const Case cases[] = {
        {"", aErrParse},
        {"port", aErrParse},
        {"port.", aErrParse},
        {".enabled", aErrParse},
        {"port[3]enabled", aErrParse},
        {"port[].enabled", aErrParse},
        {"port[3.enabled", aErrParse},
        {"port[-1].enabled", aErrParse},
        {"port[0x].enabled", aErrParse},
        {"port[3].enabled ", aErrParse},
        {" port.enabled", aErrParse},
        {"port.enabled.x", aErrParse},
        {"port..enabled", aErrParse},
        {"usb.portCurrent[3", aErrParse},
        {"usb.portCurrent[3]x", aErrParse},
        {"gadget.enabled", aErrInvalidEntity},
        {"Port.enabled", aErrInvalidEntity},
        {"port.Enabled", aErrInvalidOption},
        {"port.getEnabled", aErrInvalidOption},
        {"port.bogus", aErrInvalidOption},
        {"i2c.speed", aErrInvalidOption},
        {"port[32].enabled", aErrIndexRange},
        {"port[99999999999999999999].enabled", aErrIndexRange},
        {"usb.portCurrent[256]", aErrIndexRange},
        {"usb.portCurrent", aErrParam},                       // needs a subindex
        {"port.enabled[1]", aErrParam},                       // takes none
        {"powerDelivery.requestDataObject[0x80]", aErrParam}, // its subindex is fixed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.path + "'");
        cat::Target t;
        // No path above uses index 7 and it is not the default, so finding it afterwards shows
        // that resolve wrote nothing on failure.
        t.index = 7;
        EXPECT_EQ(cat::resolve(c.path, &t), c.result);
        EXPECT_EQ(t.cls, nullptr);
        EXPECT_EQ(t.option, nullptr);
        EXPECT_EQ(int(t.index), 7);
    }
    cat::Target t;
    EXPECT_EQ(cat::resolve(nullptr, &t), aErrParam);
    EXPECT_EQ(cat::resolve("port.enabled", nullptr), aErrParam);
    EXPECT_EQ(cat::findClass(nullptr), nullptr);
    EXPECT_EQ(cat::findOption(nullptr, "enabled"), nullptr);
    EXPECT_EQ(cat::findOption(cat::findClass("port"), nullptr), nullptr);
    EXPECT_EQ(cat::findClassByCommand(92), nullptr); // the entity store command has no class
}

// Calls with targets the catalogue did not make are refused before anything is sent; so are reads of
// write-only options and writes of read-only ones.
TEST(CatalogueLookup, CallsCheckTheirTarget) {
    Module module(2, uint8_t(0));
    cat::Value value;
    cat::Target good;
    ASSERT_EQ(cat::resolve("port[2].enabled", &good), aErrNone);

    cat::Target forged = good;
    // The copy equals the real row in every field but lives at another address, so the refusal has
    // to rest on where the pointer leads, not on the contents.
    cat::OptionInfo copy = *good.option;
    forged.option = &copy;
    EXPECT_EQ(cat::get(&module, forged, &value), aErrParam);
    EXPECT_EQ(cat::set(&module, forged, value), aErrParam);

    cat::Target mismatched = good; // an option of another class
    mismatched.cls = cat::findClass("system");
    EXPECT_EQ(cat::get(&module, mismatched, &value), aErrParam);

    cat::Target unset;
    EXPECT_EQ(cat::get(&module, unset, &value), aErrParam);
    cat::Target badIndex = good;
    // resolve would never produce this index, answering aErrIndexRange instead, so it is set by
    // hand; here the call reports aErrParam.
    badIndex.index = 32;
    EXPECT_EQ(cat::get(&module, badIndex, &value), aErrParam);
    EXPECT_EQ(cat::get(nullptr, good, &value), aErrParam);
    EXPECT_EQ(cat::get(&module, good, nullptr), aErrParam);
    EXPECT_EQ(cat::set(nullptr, good, value), aErrParam);

    cat::Target readOnly, writeOnly;
    ASSERT_EQ(cat::resolve("system.serialNumber", &readOnly), aErrNone);
    ASSERT_EQ(cat::resolve("system.save", &writeOnly), aErrNone);
    // Both targets are genuine and only the direction is wrong, which is why the result is
    // aErrPermission and not aErrParam.
    EXPECT_EQ(cat::set(&module, readOnly, value), aErrPermission);
    EXPECT_EQ(cat::get(&module, writeOnly, &value), aErrPermission);

    // A good target on a module that is not connected: the method's own failure, the value untouched.
    value.word = 77;
    // Which error an unconnected module gives is left open; the test only insists that it is not
    // success.
    EXPECT_NE(cat::get(&module, good, &value), aErrNone);
    EXPECT_EQ(value.word, 77u);
}

} // namespace
