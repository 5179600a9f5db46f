// strncmp against the C library's: the limit before, at and after the first difference or
// NUL, for every alignment pair, with the bytes compared as unsigned.
#include "tests/lib/buffers.h"
#include "tests/lib/under_test.h"

#include <cstdint>
#include <cstring>

using namespace orvak_test;

namespace {

// Only the sign of the result is specified, so both results are reduced to -1, 0 or 1.
int sign(int x) { return (x > 0) - (x < 0); }

struct strncmp_case {
    const char *a, *b;
    size_t n;
};
// "abc" and "abd" are equal for n 2 but differ for n 3; the last pair stays equal for n 5 because
// the NUL at index 3 ends the comparison.
constexpr strncmp_case cases[] = {
    {"", "", 0},
    {"", "", 5},
    {"a", "b", 0},
    {"abc", "abd", 2},
    {"abc", "abd", 3},
    {"abc", "abd", 9},
    {"abc", "ab", 2},
    {"abc", "ab", 3},
    {"ab", "abc", 3},
    {"ab", "abc", 2},
    {"efifb:", "efifb", 6},
    {"efifb:x", "efifb:", 6},
    {"\x80", "\x7f", 1},
    {"\x7f", "\x80", 1},
    {"a\xff", "a", 2},
    {"abc", "abc", SIZE_MAX},
    {"abc", "abd", SIZE_MAX},
    {"abc\0x", "abc\0y", 5},
};

struct byte_pair {
    unsigned char a, b;
};
constexpr byte_pair differences[] = {
    {0x7f, 0x80}, {0x80, 0x7f}, {0x00, 0x80}, {0x01, 0x00}, {0x00, 0x00}};

} // namespace

TEST(Strncmp, EdgeCases) {
    for (auto [a, b, n] : cases)
        EXPECT_EQ(sign(orvak_strncmp(a, b, n)), sign(std::strncmp(a, b, n)))
            << '"' << a << "\" \"" << b << "\" " << n;
}

TEST(Strncmp, LimitAroundTheFirstDifferenceForEveryAlignment) {
    arena<> base(13);
    // None of these bytes is zero, so the strings end only where the loops below write a NUL.
    for (size_t i = 0; i < base.bytes.size(); i++)
        base.bytes[i] = tricky_bytes[i % tricky_bytes.size()];
    for (size_t left = 0; left < alignments; left++)
        for (size_t right = 0; right < alignments; right++)
            for (size_t length = 0; length <= 24; length++)
                for (size_t at = 0; at <= length; at++)
                    for (auto [x, y] : differences) {
                        arena<> a = base, b = base;
                        char *p = a.text(left), *q = b.text(right);
                        // Unequal offsets start at different points of the pattern; the copy makes
                        // the prefixes equal.
                        std::memcpy(q, p, length);
                        p[length] = q[length] = '\0';
                        // At at == length this overwrites the terminator, yet the comparison still
                        // ends there: every pair either differs or is two NULs.
                        p[at] = char(x);
                        q[at] = char(y);
                        // For length 5 and at 3 the limits are 3, just short of the pair, then 4,
                        // 7 and SIZE_MAX, which include it.
                        for (size_t n : {at, at + 1, length + 2, SIZE_MAX})
                            ASSERT_EQ(sign(orvak_strncmp(p, q, n)), sign(std::strncmp(p, q, n)))
                                << "alignments " << left << " " << right << " length " << length
                                << " at " << at << " n " << n;
                    }
}
