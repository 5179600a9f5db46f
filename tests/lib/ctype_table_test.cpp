// The character classes: the C locale's in ASCII, the image's own white space (which adds
// the no-break space 0xa0), and a Latin-1 upper half whose classes do not contradict.
#include "tests/lib/under_test.h"

#include <gtest/gtest.h>

#include <cctype>

TEST(CtypeTable, AsciiAgreesWithTheCLocale) {
    for (int c = 0; c < 0x80; c++) {
        auto b = static_cast<unsigned char>(c);
        EXPECT_EQ(is_upper(b), bool(std::isupper(c))) << c;
        EXPECT_EQ(is_lower(b), bool(std::islower(c))) << c;
        EXPECT_EQ(is_alpha(b), bool(std::isalpha(c))) << c;
        EXPECT_EQ(is_digit(b), bool(std::isdigit(c))) << c;
        EXPECT_EQ(is_xdigit(b), bool(std::isxdigit(c))) << c;
        EXPECT_EQ(is_alnum(b), bool(std::isalnum(c))) << c;
        EXPECT_EQ(is_space(b), bool(std::isspace(c))) << c;
        EXPECT_EQ(is_cntrl(b), bool(std::iscntrl(c))) << c;
        EXPECT_EQ(is_punct(b), bool(std::ispunct(c))) << c;
        EXPECT_EQ(is_graph(b), bool(std::isgraph(c))) << c;
        EXPECT_EQ(is_print(b), bool(std::isprint(c))) << c;
        EXPECT_EQ(to_lower(b), std::tolower(c)) << c;
        EXPECT_EQ(to_upper(b), std::toupper(c)) << c;
    }
}

TEST(CtypeTable, WhiteSpaceIsExactlyTheSevenBytes) {
    for (int c = 0; c < 0x100; c++) {
        bool expected = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0;
        EXPECT_EQ(is_space(static_cast<unsigned char>(c)), expected) << c;
    }
}

TEST(CtypeTable, UpperHalfIsConsistent) {
    for (int c = 0x80; c < 0x100; c++) {
        auto b = static_cast<unsigned char>(c);
        EXPECT_FALSE(is_digit(b) || is_xdigit(b)) << c; // digits are ASCII only
        // Each byte is exactly one of: control, white space, punctuation, letter.
        EXPECT_EQ(int(is_cntrl(b)) + int(is_space(b)) + int(is_punct(b)) + int(is_alpha(b)), 1)
            << c;
        EXPECT_EQ(is_print(b), !is_cntrl(b)) << c;
        if (is_upper(b)) {
            EXPECT_TRUE(is_lower(to_lower(b))) << c;
            EXPECT_EQ(to_upper(to_lower(b)), b) << c;
        } else {
            EXPECT_EQ(to_lower(b), b) << c;
        }
        if (is_lower(b) && to_upper(b) != b) {
            EXPECT_EQ(to_lower(to_upper(b)), b) << c;
        }
    }
}
