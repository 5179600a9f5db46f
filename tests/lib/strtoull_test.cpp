// strtoull against the C library's: white space, signs, bases and their prefixes, the
// 64-bit limit, and where parsing stops.
#include "tests/lib/under_test.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct strtoull_case {
    const char *text;
    int base;
};
constexpr strtoull_case cases[] = {
    // Decimal, white space, signs.
    {"0", 10},
    {"123", 10},
    {"123abc", 10},
    {" \t\n\v\f\r42", 10},
    {"+7", 10},
    {"-1", 10},
    {"-0", 10},
    {"--1", 10},
    {"+-1", 10},
    {"- 1", 10},
    {"", 10},
    {"   ", 10},
    {"-", 10},
    {"+", 10},
    {"\xa0"
     "5",
     10},
    {"4294967295", 10},
    {"4294967296", 10},
    {"12345678901234567890", 10},
    // The 64-bit limit: the largest value, one more, far more, and negated.
    {"18446744073709551615", 10},
    {"18446744073709551616", 10},
    {"99999999999999999999999", 10},
    {"-18446744073709551615", 10},
    {"-18446744073709551616", 10},
    {"18446744073709551616x", 10},
    {"0xffffffffffffffff", 16},
    {"0x10000000000000000", 16},
    {"1777777777777777777777", 8},
    {"2000000000000000000000", 8},
    // Base 0 picks the base from the prefix.
    {"0x1f", 0},
    {"0X1F", 0},
    {"0x", 0},
    {"0xg", 0},
    {"0x 1", 0},
    {"-0x10", 0},
    {" 0x10", 0},
    {"017", 0},
    {"08", 0},
    {"09", 0},
    {"0", 0},
    {"00", 0},
    {"10", 0},
    {"0b1", 0},
    {"x1", 0},
    // Base 16 takes the prefix too; base 8 does not.
    {"ff", 16},
    {"FF", 16},
    {"0xff", 16},
    {"0Xff", 16},
    {"0x", 16},
    {"0xz", 16},
    {"xff", 16},
    {"0x10", 8},
    {"777", 8},
    {"778", 8},
    {"8", 8},
    // The other bases.
    {"1012", 2},
    {"zz", 36},
    {"ZZ", 36},
    {"z", 35},
    {"{", 36},
    {"@", 11},
    {"`", 11},
    {"[", 36},
};

} // namespace

TEST(Strtoull, AgreesWithTheCLibrary) {
    for (auto [text, base] : cases) {
        char *ours_end = nullptr, *reference_end = nullptr;
        EXPECT_EQ(orvak_strtoull(text, &ours_end, base), std::strtoull(text, &reference_end, base))
            << '"' << text << "\" base " << base;
        EXPECT_EQ(ours_end - text, reference_end - text) << '"' << text << "\" base " << base;
    }
}

TEST(Strtoull, InvalidBaseReadsNothing) {
    const char text[] = "11";
    for (int base : {-1, 1, 37, 100}) {
        char *end = nullptr;
        EXPECT_EQ(orvak_strtoull(text, &end, base), 0u) << base;
        EXPECT_EQ(end, text) << base;
    }
}

TEST(Strtoull, EndMayBeNull) { EXPECT_EQ(orvak_strtoull("0x20", nullptr, 0), 32u); }
