// strstr against the C library's: a table of edge cases, and every haystack and needle
// over a two-letter alphabet up to a length, which covers each way a partial match can fail.
#include "tests/lib/under_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct strstr_case {
    const char *haystack, *needle;
};
constexpr strstr_case cases[] = {
    {"", ""},
    {"abc", ""},
    {"", "a"},
    {"abc", "abc"},
    {"abc", "abcd"},
    {"aaab", "aab"},
    {"abcabd", "abd"},
    {"xyz", "z"},
    {"xyz", "x"},
    {"quiet", "et"},
    {"a\x80\xff", "\xff"},
    {"a\x80\xff", "\x80\xff"},
    {"ab\xff", "b\x7f"},
    {"efi=debug", "debug"},
};

std::vector<std::string> all_words(size_t max_length) {
    std::vector<std::string> words{""};
    for (size_t i = 0; i < words.size(); i++)
        if (words[i].size() < max_length)
            for (char c : {'a', 'b'})
                words.push_back(words[i] + c);
    return words;
}

} // namespace

TEST(Strstr, EdgeCases) {
    for (auto [haystack, needle] : cases)
        EXPECT_EQ(orvak_strstr(haystack, needle), std::strstr(haystack, needle))
            << '"' << haystack << "\" \"" << needle << '"';
}

TEST(Strstr, EveryHaystackAndNeedleOverTwoLetters) {
    for (const std::string &haystack : all_words(9))
        for (const std::string &needle : all_words(4))
            ASSERT_EQ(orvak_strstr(haystack.c_str(), needle.c_str()),
                      std::strstr(haystack.c_str(), needle.c_str()))
                << '"' << haystack << "\" \"" << needle << '"';
}
