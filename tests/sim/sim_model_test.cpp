// Model texts: the shipped files and the built-in models are the same, good
// texts parse into what they say, bad texts fail with the line and the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "sim/model.h"
#include "sim/module.h"

using namespace orvexsim;

namespace {

// The root is whatever stands before the last "/tests/" in this source's path:
// /a/tests/sim/sim_model_test.cpp gives /a/sim/models/. The compiler must therefore be given a
// path that contains "/tests/".
std::string sModelsDir() {
    std::string f = __FILE__; // .../tests/sim/sim_model_test.cpp
    return f.substr(0, f.rfind("/tests/")) + "/sim/models/";
}

// A file that cannot be opened gives an empty string and no error, so callers have to check for
// that. Binary mode keeps the bytes as they are on disk.
std::string sReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scripted conversation that touches every part of a module.
std::vector<std::vector<uint8_t>> sScript(Module& m) {
    // Most requests follow the layout command, option with flag bits, index with 0x20, then a
    // value if any. {3, 0x49, 0x20}, for instance, reads option 9, index 0 of entity 3.
    std::vector<std::vector<uint8_t>> requests = {
        {73, 255},
        {73, 4, 3},
        {73, 4, 18},
        {73, 4, 36},
        {73, 4, 32},
        {73, 5, 18, 0},
        {3, 0x49, 0x20},
        {3, 0x48, 0x20},
        {3, 0x47, 0x20},
        {3, 0x60, 0x20},
        {3, 0x84, 0x20, 0},
        {18, 0x47, 0x20, 1},
        {18, 0x62, 0x20, 0},
        {32, 0x41, 0x21},
        {36, 0x42, 0x20},
        {37, 0x41, 0x20},
        {4, 1, 0, 0},
        {94, 0x40},
        {94, 0x20, 0, 0},
        {8, 0, 0xA1, 8, 0},
        {93, 0x81, 0x20, 255, 255, 255, 255},
        {5, 0x81, 0x20, 0, 0, 0, 1},
        {36, 0xAD, 0x20, 1},
    };
    std::vector<std::vector<uint8_t>> seen;
    std::vector<Packet> out;
    // Time is passed in as a number, so the script needs no real waiting and runs the same each
    // time. All requests happen at time 0; the 21 ticks from 0 to 1000 in steps of 50 then let
    // timed output appear. The script changes the module, so a comparison needs a fresh module for
    // each run.
    m.tick(0, out);
    for (const auto& r : requests) m.handle(Packet{m.address(), r}, out);
    for (uint64_t t = 0; t <= 1000; t += 50) m.tick(t, out);
    for (const auto& p : out) seen.push_back(p.data);
    return seen;
}

// The built-in models are compiled from the shipped files at build time: every
// file is a built-in model of its name, each parses, and a module made from
// the built-in text answers exactly as one made from the file.
TEST(SimModel, ShippedFilesAreTheBuiltInModels) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(sModelsDir())) {
        if (entry.path().extension() == ".model") files.push_back(entry.path().stem().string());
    }
    std::vector<std::string> builtins = builtinModels();
    // Directory entries come in no particular order, so both lists are sorted before they are
    // compared.
    std::sort(files.begin(), files.end());
    std::sort(builtins.begin(), builtins.end());
    EXPECT_EQ(builtins, files);
    for (const auto& name : builtinModels()) {
        SCOPED_TRACE(name);
        std::string path = sModelsDir() + name + ".model";
        std::string file = sReadFile(path);
        ASSERT_FALSE(file.empty()) << path;
        std::string err;
        EXPECT_TRUE(parseModel(builtinModelText(name), name + ".model", &err)) << err;
        // loadModel takes either the name of a built-in model or the path of a file; the two calls
        // here go through one way each.
        auto fromName = loadModel(name, &err);
        ASSERT_TRUE(fromName) << err;
        auto fromFile = loadModel(path, &err);
        ASSERT_TRUE(fromFile) << err;
        EXPECT_EQ(fromFile->name, name);
        // Address and serial argument are the same for both, so any difference in the answers must
        // come from the model texts.
        Module a(fromName, 6, 0), b(fromFile, 6, 0);
        auto ra = sScript(a);
        // Guards the comparison below: two modules that hardly answer would also be equal.
        EXPECT_GT(ra.size(), 20u);
        EXPECT_EQ(ra, sScript(b));
    }
}

TEST(SimModel, BuiltInModelCodes) {
    struct {
        const char* name;
        uint32_t code;
    } want[] = {{"hub8", 17}, {"typec-switch", 21}, {"pd-meter", 26}, {"power-rail", 14}};
    for (const auto& w : want) {
        std::string err;
        auto m = loadModel(w.name, &err);
        ASSERT_TRUE(m) << err;
        EXPECT_EQ(m->modelCode, w.code) << w.name;
        // With 0 as the serial number the module takes the model's default, which the last check
        // relies on.
        Module mod(m, 2, 0);
        EXPECT_EQ(mod.modelCode(), w.code);
        EXPECT_EQ(mod.serialNumber(), m->defaultSerial);
    }
}

TEST(SimModel, GoodTextSaysWhatItMeans) {
    const char* t =
        "# a comment line\n"
        "model mine 23   # trailing comment\n"
        "serial 0x00ABCDEF\n"
        "firmware 2.15.1\n"
        "build 77\n"
        "streamrate 25\n"
        "entity 34 3 sub=2 group=1\n"
        "option 34 1 u8 rw 1 0 max=1\n"
        "option 34 2 i32 rw -5 min=-10 max=10\n"
        "option 34 3 bytes rw \"a \\\"q\\\" b\" hex:00ff bytes=8\n"
        "option 34 4 u8 a\n"
        "effect 34 4 34 1 set 1\n"
        "\n"
        "entity 8 2\n"
        "i2c 1 0xA0 eeprom hex:0102\n"
        "store 0 2 100\n"
        "slot 0 1 \"prog\"\n"
        "factory 15 \"f\"\n";
    std::string err;
    auto m = parseModel(t, "mine.model", &err);
    ASSERT_TRUE(m) << err;
    EXPECT_EQ(m->name, "mine");
    EXPECT_EQ(m->modelCode, 23u);
    EXPECT_EQ(m->defaultSerial, 0x00ABCDEFu);
    // 2.15.1 packs into the bytes 2F 02 0F 01: a fixed 2F, then major, minor and patch.
    EXPECT_EQ(m->firmwareVersion, 0x2F020F01u);
    EXPECT_EQ(m->build, 77u);
    EXPECT_EQ(m->streamRateMs, 25u);
    const EntityDef* e = m->findEntity(34);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->count, 3);
    EXPECT_EQ(e->subCount, 2);
    EXPECT_EQ(e->group, 1);
    const OptionDef* o = m->findOption(34, 1);
    ASSERT_TRUE(o);
    // The entity has three instances but the option lists only two values. Fewer is allowed, more
    // is an error; the stored list keeps the two as written, and the third instance is filled when
    // a module is made.
    EXPECT_EQ(o->initial, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(o->maxValue, 1u);
    o = m->findOption(34, 2);
    ASSERT_TRUE(o);
    // An i32 option is compared as signed. Its values are still stored as unsigned words, which is
    // why the checks below cast them back: -5 is held as 0xFFFFFFFB.
    EXPECT_TRUE(o->signedRange);
    EXPECT_EQ(int32_t(o->initial.at(0)), -5);
    EXPECT_EQ(int32_t(o->minValue), -10);
    o = m->findOption(34, 3);
    ASSERT_TRUE(o);
    ASSERT_EQ(o->initialBytes.size(), 2u);
    // After C++ has removed its own escapes the model text reads "a \"q\" b", and the parser then
    // turns \" into a plain quote. Text and hex values may be mixed in one option, one value per
    // instance.
    EXPECT_EQ(std::string(o->initialBytes[0].begin(), o->initialBytes[0].end()), "a \"q\" b");
    EXPECT_EQ(o->initialBytes[1], (std::vector<uint8_t>{0x00, 0xFF}));
    EXPECT_EQ(o->maxBytes, 8);
    EXPECT_EQ(m->effects.size(), 1u);
    ASSERT_EQ(m->i2cDevices.size(), 1u);
    EXPECT_EQ(m->i2cDevices[0].bus, 1);
    EXPECT_EQ(m->slots.size(), 1u);
    EXPECT_EQ(m->factory.at(0).code, 15);

    // Per-index initial values, the last one repeating; signed range checks.
    Module mod(m, 2, 0);
    // Starts at 9 so that the expected 0 can only come from getValue. Index 2 is the third
    // instance, and the list 1 0 repeats its last value there.
    uint32_t v = 9;
    ASSERT_TRUE(mod.getValue(34, 1, 2, &v, &err)) << err;
    EXPECT_EQ(v, 0u);
    std::vector<Packet> out;
    mod.handle(Packet{2, {34, 0x82, 0x20, 0xFF, 0xFF, 0xFF, 0xF5}}, out); // -11
    mod.handle(Packet{2, {34, 0x82, 0x20, 0xFF, 0xFF, 0xFF, 0xF6}}, out); // -10
    ASSERT_EQ(out.size(), 2u);
    // -11 is below the minimum of -10 and is refused with 0x80 and a code; -10 is just inside and
    // comes back with its value. Compared as unsigned words, -10 would lie far above the maximum
    // of 10 and be refused too.
    EXPECT_EQ(out[0].data, (std::vector<uint8_t>{34, 0xC2, 0x80, 13}));
    EXPECT_EQ(out[1].data, (std::vector<uint8_t>{34, 0xC2, 0, 0xFF, 0xFF, 0xFF, 0xF6}));
}

// Two layouts are in use. 2.12.5 puts major and minor into one nibble each and the patch into the
// low 24 bits, giving 0x2C000005. 2.15.1 and 3.0.7 start with 0x2F and give each part a whole
// byte. A change to the packing must keep both.
TEST(SimModel, VersionWordsPackAsModulesReportThem) {
    EXPECT_EQ(packVersion(2, 12, 5), 0x2C000005u);
    EXPECT_EQ(packVersion(2, 15, 1), 0x2F020F01u);
    EXPECT_EQ(packVersion(3, 0, 7), 0x2F030007u);
    EXPECT_EQ(packVersion(1, 20, 3), 0x14000003u);
}

struct BadText {
    const char* text;
    const char* error; // expected part of the message, line number included
};

class SimModelBad : public ::testing::TestWithParam<BadText> {};

TEST_P(SimModelBad, FailsWithLineAndReason) {
    std::string err;
    auto m = parseModel(GetParam().text, "bad.model", &err);
    EXPECT_FALSE(m);
    // The expected text may stand anywhere in the message, so a row can name the line, the reason
    // or both. The message itself is printed when the search fails.
    EXPECT_NE(err.find(GetParam().error), std::string::npos) << err;
}

const BadText kBad[] = {
    {"", "bad.model: no 'model' statement"},
    {"# only comments\n", "no 'model' statement"},
    {"entity 3 1\n", "bad.model:1: the first statement must be 'model"},
    {"model a 1\nmodel b 2\n", ":2: a second 'model'"},
    {"model a 256\n", ":1: expected: model <name> <model code 0-255>"},
    {"model a 1\nfrobnicate 3\n", ":2: unknown statement 'frobnicate'"},
    {"model a 1\nentity 3 0\n", ":2: expected: entity"},
    {"model a 1\nentity 3 33\n", ":2: expected: entity"},
    {"model a 1\nentity 3 1\nentity 3 2\n", ":3: entity 3 declared twice"},
    {"model a 1\nentity 93 1\n", "built into every module"},
    {"model a 1\nentity 3 1 colour=red\n", "unknown entity attribute 'colour=red'"},
    {"model a 1\noption 3 1 u8 r 0\n", ":2: option of undeclared entity 3"},
    {"model a 1\nentity 3 1\noption 3 64 u8 r\n", ":3: expected: option"},
    {"model a 1\nentity 3 1\noption 3 1 u7 r\n", "unknown value type 'u7'"},
    {"model a 1\nentity 3 1\noption 3 1 u8 rx\n", "unknown access 'rx'"},
    {"model a 1\nentity 3 1\noption 3 1 u8 r 256\n", "initial value '256' does not fit type u8"},
    {"model a 1\nentity 3 1\noption 3 1 u16 r -1\n", "does not fit type u16"},
    {"model a 1\nentity 3 1\noption 3 1 u8 r 1 2\n", "more initial values than the entity has instances"},
    {"model a 1\nentity 3 1\noption 3 1 u8 r 1\noption 3 1 u8 r 1\n", ":4: option 3 1 declared twice"},
    {"model a 1\nentity 3 1\noption 3 1 none r\n", "must be an action"},
    {"model a 1\nentity 3 1\noption 3 1 bytes r 5\n", "must be \"text\" or hex"},
    {"model a 1\nentity 3 1\noption 3 1 bytes r \"toolong\" bytes=3\n", "longer than bytes=3"},
    {"model a 1\nentity 3 1\noption 3 1 u32list r hex:010203\n", "multiple of 4"},
    {"model a 1\nentity 3 1\noption 3 1 u8 r min=5 max=4\n", "min is above max"},
    {"model a 1\nentity 3 1\noption 3 1 u8 r sub=0\n", "bad option attribute 'sub=0'"},
    {"model a 1\nentity 8 1\noption 8 1 u8 r\n", "command 8 carries no options"},
    {"model a 1\nentity 3 1\noption 3 1 bytes r \"unterminated\n", ":3: unterminated text"},
    {"model a 1\nentity 3 1\noption 3 1 bytes r \"bad \\q\"\n", "unknown escape"},
    {"model a 1\nentity 3 1\noption 3 1 bytes r hex:0g\n", "must be \"text\" or hex"},
    {"model a 1\nentity 3 1\noption 3 1 u8 r\neffect 3 1 3 2 set 1\n", "effect between undeclared options"},
    {"model a 1\nentity 3 1\noption 3 1 u8 r\noption 3 2 u8 r\neffect 3 1 3 2 set 1\n", "must be writable"},
    {"model a 1\nentity 3 1\noption 3 1 u8 a\noption 3 2 u8 r\neffect 3 1 3 2 toggle 1\n", "unknown effect 'toggle'"},
    {"model a 1\nstore 0 0 10\n", "expected: store"},
    {"model a 1\nstore 0 2 10\nstore 0 2 10\n", "store 0 declared twice"},
    {"model a 1\nslot 0 0 \"x\"\n", "slot of undeclared store 0"},
    {"model a 1\nstore 0 2 3\nslot 0 2 \"x\"\n", "beyond the store's slots"},
    {"model a 1\nstore 0 2 3\nslot 0 1 \"xyzw\"\n", "larger than the store's capacity"},
    {"model a 1\nfactory 16 \"x\"\n", "expected: factory <code 0-15>"},
    {"model a 1\nfactory 1 \"x\"\nfactory 1 \"y\"\n", "factory code 1 declared twice"},
    {"model a 1\ni2c 0 0xA0 eeprom\n", "needs 'entity 8"},
    {"model a 1\nentity 8 1\ni2c 0 0xA1 eeprom\n", "I2C addresses are even"},
    {"model a 1\nentity 8 1\ni2c 0 0xA0 flash\n", "expected: i2c"},
    {"model a 1\nentity 8 1\ni2c 0 0xA0 eeprom\ni2c 0 0xA0 eeprom\n", "two devices at one I2C address"},
    {"model a 1\nfirmware 2.x.1\n", "expected: firmware"},
    {"model a 1\nfirmware 256.1.1\n", "version parts must be 0-255"},
    {"model a 1\nserial 0x1FFFFFFFF\n", "expected: serial"},
    {"model a 1\nstreamrate 0\n", "expected: streamrate <milliseconds>"},
    {"model a 1\nserial 12abc\n", "expected: serial"},
    {"model a 1\n\"model\" x\n", "must start with a keyword"},
};

// The cases are numbered by their place in the table, so a row inserted in the middle renames
// those after it. New rows at the end keep the existing names.
INSTANTIATE_TEST_SUITE_P(Texts, SimModelBad, ::testing::ValuesIn(kBad));

TEST(SimModel, LoadModelNamesWhatItCannotLoad) {
    std::string err;
    EXPECT_FALSE(loadModel("no-such-model", &err));
    // The message spells out the built-in models in this order, so adding, removing or reordering
    // one means changing this text as well.
    EXPECT_NE(err.find("'no-such-model' is neither a built-in model (hub8, typec-switch, pd-meter, power-rail)"),
              std::string::npos)
        << err;
    EXPECT_FALSE(loadModel("/nonexistent/dir/x.model", nullptr)); // no error text wanted: no crash either

    // A file with a fault names the file and the line.
    char path[] = "/tmp/sim_model_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char bad[] = "model x 1\nentity 3 1\noption 3 1 u8 r 1000\n";
    // One less than sizeof leaves out the terminating zero byte, which would otherwise become part
    // of the model text.
    ASSERT_EQ(write(fd, bad, sizeof bad - 1), ssize_t(sizeof bad - 1));
    close(fd);
    EXPECT_FALSE(loadModel(path, &err));
    EXPECT_NE(err.find(std::string(path) + ":3: initial value '1000'"), std::string::npos) << err;
    std::remove(path);

    // A directory is not a model.
    EXPECT_FALSE(loadModel("/tmp", &err));
}

TEST(SimModel, BinaryGarbageNeverCrashesTheParser) {
    std::string g;
    // A small generator with a fixed start makes the same texts in every run. It carries on from
    // one round to the next, so the rounds differ; its overflow is harmless because unsigned
    // arithmetic wraps.
    uint32_t x = 12345;
    for (int round = 0; round < 200; ++round) {
        g.clear();
        // A good beginning lets the garbage get past the check for the first statement, and with
        // entity 3 declared some of the option lines may even be accepted.
        g += "model g 1\nentity 3 4\n";
        for (int i = 0; i < 300; ++i) {
            x = x * 1103515245u + 12345u;
            static const char alphabet[] = "option 3 1 u8 rw sub=4 max=2 \"x\\ hex:0a #\n-0x9";
            // The upper half of the number picks the character, as the low bits of such a
            // generator repeat after short cycles. One less than sizeof keeps the terminating zero
            // out of the choice.
            g += alphabet[(x >> 16) % (sizeof alphabet - 1)];
        }
        std::string err;
        auto m = parseModel(g, "g", &err);
        // Either result is fine. A text that parses must yield a module that survives a read and a
        // tick, whatever it answers; one that fails must say why.
        if (m) {
            Module mod(m, 2, 0);
            std::vector<Packet> out;
            mod.handle(Packet{2, {3, 0x41, 0x20}}, out);
            mod.tick(0, out);
        } else {
            EXPECT_FALSE(err.empty());
        }
    }
}

} // namespace
