// catalogue.def as a .def table: an includer defines only the row macros it
// needs (the others expand to nothing), and the table undefines every row
// macro at its end, so a second expansion in the same source starts clean.
// Before, an includer that left a kind undefined did not compile, and one
// that forgot an #undef saw its macro redefined by the next expansion.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "Catalogue.h"

namespace {

struct ClassRow {
    const char* className;
    uint8_t command;
};

// Only the classes: every method row must vanish.
#define ORVEX_CLASS(cls, name, command) {#cls, command},
const ClassRow kClassRows[] = {
#include "catalogue.def"
};

#if defined(ORVEX_CLASS) || defined(ORVEX_GET) || defined(ORVEX_GET_SUB) || defined(ORVEX_SET) || \
    defined(ORVEX_SET_SUB) || defined(ORVEX_SET_AT) || defined(ORVEX_CALL)
#error "catalogue.def left a row macro defined"
#endif

// Only the reads, in a second expansion of the same source: counted, and nothing else.
#define ORVEX_GET(cls, method, option, type)     +1
#define ORVEX_GET_SUB(cls, method, option, type) +1
constexpr int kReadRows = 0
#include "catalogue.def"
    ;

// Only the actions without a value.
#define ORVEX_CALL(cls, method, option) +1
constexpr int kCallRows = 0
#include "catalogue.def"
    ;

size_t sGetters(const Vantrel::Orvex::Catalogue::ClassInfo* cls) {
    size_t n = 0;
    for (size_t i = 0; i < cls->optionCount; ++i) n += cls->options[i].getter != nullptr;
    return n;
}

} // namespace

TEST(CatalogueDef, AnIncluderThatDefinesOnlyTheClassesGetsEveryClassOnce) {
    using namespace Vantrel::Orvex::Catalogue;
    const size_t n = sizeof kClassRows / sizeof kClassRows[0];
    ASSERT_EQ(n, classCount());
    for (const ClassRow& row : kClassRows) {
        const ClassInfo* cls = findClass(row.className);
        ASSERT_NE(cls, nullptr) << row.className;
        EXPECT_EQ(cls->command, row.command) << row.className;
    }
}

TEST(CatalogueDef, ExpandsAgainAfterItsOwnUndefines) {
    using namespace Vantrel::Orvex::Catalogue;
    // One read row per option with a get method: the library's own expansion saw the same rows.
    size_t getters = 0;
    for (size_t i = 0; i < classCount(); ++i) getters += sGetters(classAt(i));
    EXPECT_GT(getters, 0u);
    EXPECT_EQ(size_t(kReadRows), getters);
    EXPECT_GT(kCallRows, 0);
}
