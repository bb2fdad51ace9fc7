// Every method of every entity class against the simulated module, one test
// per class: the exact request bytes (command, option byte with its flags,
// specifier, subindex, value bytes in their order) and the decoded result.
//
// The expected bytes come from vocabulary.md, a copy of the protocol's tables
// kept apart from the library's own (cpp/catalogue/*.def); the simulated
// module is made from the same copy. The methods are reached through the
// run-time catalogue, whose thunks call each row's own method, so a wrong
// option code, value width or subindex form in any row fails here by the
// method's name.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "Catalogue.h"
#include "tests/catalogue/catalogue_fixture.h"
#include "tests/catalogue/vocabulary.h"

using namespace Vantrel::Orvex;
namespace cat = Vantrel::Orvex::Catalogue;
using cattest::Bytes;
using orvex::test::operator+;

namespace {

constexpr uint8_t kIndex = 3;      // every request goes to entity index 3: specifier 0x23
constexpr uint8_t kSubindex = 5;   // and, where the method takes one, subindex 5
constexpr unsigned kSubCount = 8;  // subindexes the simulated options have
constexpr size_t kReadBytes = 30;  // a byte sequence the module holds: two chunks
constexpr size_t kReadValues = 7;  // a list the module holds: 28 bytes, two chunks
constexpr size_t kWriteBytes = 30; // a byte sequence written: two chunks
constexpr size_t kWriteValues = 5; // a list written: 20 bytes, one chunk

// Values whose bytes all differ and have their top bits set, so a value cut
// short, widened, reordered or read unsigned shows.
uint32_t sWriteValue(vocab::Width w) {
    switch (w) {
        case vocab::Width::k8: return 0xA7;
        case vocab::Width::k16: return 0xB1C2;
        default: return 0xD1E2F3A4;
    }
}
uint32_t sInitialValue(const vocab::Method& m) {
    switch (m.width) {
        case vocab::Width::k8: return 0x80u | uint32_t(m.option);
        case vocab::Width::k16: return 0x8000u | uint32_t(m.option) << 4 | 0x9;
        default: return 0x80000000u | uint32_t(m.command) << 16 | uint32_t(m.option) << 8 | 0x5A;
    }
}
Bytes sBigEndian(uint32_t v, vocab::Width w) {
    switch (w) {
        case vocab::Width::k8: return {uint8_t(v)};
        case vocab::Width::k16: return orvex::test::be16(v);
        case vocab::Width::k32: return orvex::test::be32(v);
        default: return {};
    }
}
std::string sHex(const Bytes& b) {
    std::ostringstream out;
    for (uint8_t x : b) out << std::hex << (x < 16 ? "0" : "") << int(x) << ' ';
    return out.str();
}

// One option of the simulated model, gathered from the methods that use it.
struct ModelOption {
    const vocab::Method* first = nullptr;
    bool read = false, write = false, action = false;
};

// A model text holding every class of the tables with four instances and
// every option with the type, access and subindexes the tables give it.
std::string sModelText(const vocab::Vocabulary& v) {
    std::map<std::pair<int, int>, ModelOption> options;
    std::map<int, bool> entities;
    for (const vocab::Method& m : v.methods) {
        ModelOption& o = options[{m.command, m.option}];
        if (!o.first) o.first = &m;
        o.read |= m.kind == vocab::Kind::kGet;
        o.write |= m.kind == vocab::Kind::kSet;
        o.action |= m.kind == vocab::Kind::kCall;
        entities[m.command] = true;
    }
    std::ostringstream t;
    t << "model walk 99\n";
    for (const auto& [cmd, unused] : entities) t << "entity " << cmd << " 4\n";
    for (const auto& [key, o] : options) {
        const vocab::Method& m = *o.first;
        t << "option " << key.first << ' ' << key.second << ' ';
        switch (m.width) {
            case vocab::Width::kNone: t << "none"; break;
            case vocab::Width::k8: t << "u8"; break;
            case vocab::Width::k16: t << "u16"; break;
            case vocab::Width::k32: t << (m.isSigned ? "i32" : "u32"); break;
            case vocab::Width::kBytes: t << "bytes"; break;
            case vocab::Width::kList: t << "u32list"; break;
        }
        t << ' ' << (o.action ? "a" : o.read && o.write ? "rw" : o.read ? "r" : "w");
        if (m.width == vocab::Width::kBytes || m.width == vocab::Width::kList) {
            const size_t n = m.width == vocab::Width::kBytes ? kReadBytes : kReadValues * 4;
            t << " hex:";
            for (uint8_t b : orvex::test::sequence(n, uint8_t(m.option), 7))
                t << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
            t << " bytes=64";
        } else if (m.width != vocab::Width::kNone) {
            t << ' ' << sInitialValue(m);
        }
        if (m.sub == vocab::Sub::kArgument) t << " sub=" << kSubCount;
        if (m.sub == vocab::Sub::kFixed) t << " sub=" << m.fixedSub + 1;
        t << '\n';
    }
    return t.str();
}

class CatalogueWalk : public ::testing::TestWithParam<std::string> {
  protected:
    static void SetUpTestSuite() {
        const vocab::Vocabulary& v = vocab::get();
        ASSERT_EQ(v.error, "");
        unit = new cattest::ModuleUnderTest;
        std::string error;
        ASSERT_TRUE(unit->start(sModelText(v), &error)) << error;
    }
    static void TearDownTestSuite() {
        delete unit;
        unit = nullptr;
    }

    // The catalogue target of method m, found by the method's name.
    static cat::Target sTarget(const vocab::Method& m) {
        cat::Target t;
        t.cls = cat::findClass(m.cls.c_str());
        if (!t.cls) return t;
        for (size_t i = 0; i < t.cls->optionCount; ++i) {
            const cat::OptionInfo& o = t.cls->options[i];
            const char* name = m.kind == vocab::Kind::kGet ? o.getter : o.setter;
            if (name && m.method == name) t.option = &o;
        }
        t.index = kIndex;
        t.subindex = kSubindex;
        return t;
    }

    // Checks one method: the request it sends and what it makes of the reply.
    void walk(const vocab::Method& m) {
        SCOPED_TRACE(m.label() + " (option " + std::to_string(m.option) + ", " + m.value + ")");
        const cat::Target target = sTarget(m);
        ASSERT_NE(target.option, nullptr) << "the library has no such method";
        orvexsim::Module& peer = *unit->peer();
        const uint8_t cmd = uint8_t(m.command);
        const uint8_t spec = uint8_t(kIndex | 0x20);
        unit->sim.clear();

        if (m.kind == vocab::Kind::kGet && (m.width == vocab::Width::kBytes || m.width == vocab::Width::kList)) {
            std::vector<uint8_t> held;
            std::string why;
            ASSERT_TRUE(peer.getBytes(cmd, uint8_t(m.option), kIndex, &held, &why)) << why;
            alignas(uint32_t) uint8_t buffer[64] = {};
            cat::Value value;
            value.data = buffer;
            value.capacity = m.width == vocab::Width::kBytes ? sizeof buffer : sizeof buffer / 4;
            ASSERT_EQ(cat::get(unit->module.get(), target, &value), aErrNone);
            EXPECT_EQ(unit->requests(cmd), std::vector<Bytes>({{cmd, uint8_t(m.option | 0x40), spec}}));
            EXPECT_EQ(value.count, m.width == vocab::Width::kBytes ? held.size() : held.size() / 4);
            EXPECT_EQ(Bytes(buffer, buffer + held.size()), held);
            return;
        }
        if (m.kind == vocab::Kind::kGet) {
            cat::Value value;
            value.word = 0x5A5A5A5A;
            ASSERT_EQ(cat::get(unit->module.get(), target, &value), aErrNone);
            Bytes request{cmd, uint8_t(m.option | 0x40), spec};
            if (m.sub == vocab::Sub::kArgument) request.push_back(kSubindex);
            EXPECT_EQ(unit->requests(cmd), std::vector<Bytes>({request}));
            const std::vector<Bytes> replies = unit->replies(cmd);
            ASSERT_EQ(replies.size(), 1u);
            const Bytes& reply = replies[0];
            const Bytes valueBytes(reply.begin() + 3, reply.end());
            ASSERT_EQ(valueBytes.size(), sBigEndian(0, m.width).size()) << sHex(reply);
            uint32_t expected = 0;
            for (uint8_t b : valueBytes) expected = expected << 8 | b;
            EXPECT_EQ(value.word, expected) << "reply " << sHex(reply);
            return;
        }
        if (m.width == vocab::Width::kBytes) {
            const Bytes data = orvex::test::sequence(kWriteBytes, 0x61, 3);
            cat::Value value;
            value.data = const_cast<uint8_t*>(data.data());
            value.count = data.size();
            ASSERT_EQ(cat::set(unit->module.get(), target, value), aErrNone);
            const Bytes head{cmd, uint8_t(m.option | 0x80), spec};
            const Bytes first = head + Bytes(data.begin(), data.begin() + 24) + Bytes{0x80};
            const Bytes second = head + Bytes(data.begin() + 24, data.end()) + Bytes{0x01};
            EXPECT_EQ(unit->requests(cmd), std::vector<Bytes>({first, second}));
            std::vector<uint8_t> held;
            ASSERT_TRUE(peer.getBytes(cmd, uint8_t(m.option), kIndex, &held, nullptr));
            EXPECT_EQ(held, data);
            return;
        }
        if (m.width == vocab::Width::kList) {
            const uint32_t list[kWriteValues] = {0x01020304, 0xA0B0C0D0, 7, 0xFFFFFFFF, 0x11223344};
            cat::Value value;
            value.data = const_cast<uint32_t*>(list);
            value.count = kWriteValues;
            ASSERT_EQ(cat::set(unit->module.get(), target, value), aErrNone);
            const uint8_t* raw = reinterpret_cast<const uint8_t*>(list);
            const Bytes asInMemory(raw, raw + sizeof list);
            const Bytes chunk = Bytes{cmd, uint8_t(m.option | 0x80), spec} + asInMemory + Bytes{0x00};
            EXPECT_EQ(unit->requests(cmd), std::vector<Bytes>({chunk}));
            std::vector<uint8_t> held;
            ASSERT_TRUE(peer.getBytes(cmd, uint8_t(m.option), kIndex, &held, nullptr));
            EXPECT_EQ(held, asInMemory);
            return;
        }
        // A write of a single value, an action with an argument, or an action without one.
        cat::Value value;
        value.word = sWriteValue(m.width);
        ASSERT_EQ(cat::set(unit->module.get(), target, value), aErrNone);
        Bytes request{cmd, uint8_t(m.option | 0x80), spec};
        if (m.sub == vocab::Sub::kArgument) request.push_back(kSubindex);
        if (m.sub == vocab::Sub::kFixed) request.push_back(uint8_t(m.fixedSub));
        request = request + sBigEndian(value.word, m.width);
        EXPECT_EQ(unit->requests(cmd), std::vector<Bytes>({request}));
        if (m.width != vocab::Width::kNone && m.kind == vocab::Kind::kSet) {
            const uint8_t sub = m.sub == vocab::Sub::kArgument ? kSubindex
                                : m.sub == vocab::Sub::kFixed  ? uint8_t(m.fixedSub)
                                                               : 0;
            uint32_t held = 0;
            std::string why;
            ASSERT_TRUE(peer.getSubValue(cmd, uint8_t(m.option), kIndex, sub, &held, &why)) << why;
            EXPECT_EQ(held, value.word);
        }
    }

    static cattest::ModuleUnderTest* unit;
};

cattest::ModuleUnderTest* CatalogueWalk::unit = nullptr;

TEST_P(CatalogueWalk, EveryMethodOfTheClass) {
    size_t walked = 0;
    for (const vocab::Method& m : vocab::get().methods) {
        if (m.cls != GetParam()) continue;
        walk(m);
        ++walked;
    }
    const cat::ClassInfo* cls = cat::findClass(GetParam().c_str());
    ASSERT_NE(cls, nullptr);
    size_t methods = 0;
    for (size_t i = 0; i < cls->optionCount; ++i)
        methods += (cls->options[i].getter ? 1 : 0) + (cls->options[i].setter ? 1 : 0);
    EXPECT_EQ(walked, methods) << "the library has methods the tables do not";
}

std::vector<std::string> sClassesWithTables() {
    std::vector<std::string> out;
    for (const auto& [cls, command] : vocab::get().commands) {
        for (const vocab::Method& m : vocab::get().methods) {
            if (m.cls == cls) {
                out.push_back(cls);
                break;
            }
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueWalk, ::testing::ValuesIn(sClassesWithTables()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace
