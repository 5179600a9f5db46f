// strrchr against the C library's: the last match, the NUL itself, no match, and values of
// c that are wider than a char.
#include "tests/lib/under_test.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct strrchr_case {
    const char *s;
    int c;
};
constexpr strrchr_case cases[] = {
    {"", 0},
    {"", 'a'},
    {"abc", 0},
    {"a", 'a'},
    {"abcabc", 'a'},
    {"abcabc", 'c'},
    {"abcabc", 'x'},
    {"a/b/c", '/'},
    {"\xff\x80\xff", 0xff},
    {"\xff\x80", -1},
    {"xax", 0x100 + 'a'},
    {"dtb=a=b", '='},
};

} // namespace

TEST(Strrchr, FindsTheLastMatch) {
    for (auto [s, c] : cases)
        EXPECT_EQ(orvak_strrchr(s, c), std::strrchr(s, c)) << '"' << s << "\" " << c;
}

TEST(Strrchr, FindsTheLastMatchAtEveryPositionAndAlignment) {
    alignas(8) char buffer[80];
    for (size_t from = 0; from < 8; from++)
        for (size_t n = 1; n < 64; n++)
            for (size_t at = 0; at < n; at++) {
                std::memset(buffer, 'a', sizeof buffer);
                char *s = buffer + from;
                s[n] = '\0';
                s[at] = '/';
                if (at > 0)
                    s[0] = '/'; // an earlier match must not win
                ASSERT_EQ(orvak_strrchr(s, '/'), s + at) << "from " << from << " n " << n;
            }
}
