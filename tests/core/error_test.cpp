/*
 * Checks the name and description lookups for error codes: a table of plain ints cast to aErr
 * reaches values outside the named codes, and two more tests cover pointer stability and clashing
 * names.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "aError.h"

struct ErrorCase {
    int value;
    const char* name;
    const char* description;
};

class ErrorTextTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTextTest, NameAndDescription) {
    const ErrorCase& c = GetParam();
    EXPECT_STREQ(aError_GetErrorText(static_cast<aErr>(c.value)), c.name);
    EXPECT_STREQ(aError_GetErrorDescription(static_cast<aErr>(c.value)), c.description);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorTextTest,
    ::testing::Values(ErrorCase{0, "aErrNone", "Success, no error"}, ErrorCase{18, "aErrTimeout", "Timeout occurred"},
                      ErrorCase{27, "aErrShortCommand", "Orvex command to short"},
                      ErrorCase{33, "aErrStreamStale", "Stream value is stale"},
                      ErrorCase{34, "aErrUnknown", "Unknown error"}, ErrorCase{35, "aErrUnknown", "Unknown error"},
                      ErrorCase{1000, "aErrUnknown", "Unknown error"},
                      ErrorCase{INT_MAX, "aErrUnknown", "Unknown error"}, ErrorCase{-1, "aErrUnknown", "Unknown error"},
                      ErrorCase{INT_MIN, "aErrUnknown", "Unknown error"}));

TEST(ErrorText, SameStorageEveryCall) {
    // EXPECT_EQ on two const char* compares addresses, not text, so both calls must return the
    // very same pointer.
    EXPECT_EQ(aError_GetErrorText(aErrIO), aError_GetErrorText(aErrIO));
    EXPECT_EQ(aError_GetErrorDescription(aErrIO), aError_GetErrorDescription(aErrIO));
}

TEST(ErrorText, EveryCodeHasDistinctName) {
    // b starts at a + 1, so each pair is compared once and no code with itself. aErrUnknown is in
    // the range, so no lower code may share its name.
    for (int a = 0; a <= aErrUnknown; ++a)
        for (int b = a + 1; b <= aErrUnknown; ++b)
            EXPECT_STRNE(aError_GetErrorText(static_cast<aErr>(a)), aError_GetErrorText(static_cast<aErr>(b)));
}
