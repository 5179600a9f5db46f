// memcmp against the C library's: a single differing byte at every position, for every
// alignment pair, with byte pairs on both sides of 0x80 (the bytes compare as unsigned).
#include "tests/lib/buffers.h"
#include "tests/lib/under_test.h"

#include <cstring>

using namespace orvak_test;

namespace {

int sign(int x) { return (x > 0) - (x < 0); }

struct byte_pair {
    unsigned char a, b;
};
constexpr byte_pair differences[] = {
    {0x00, 0xff}, {0x7f, 0x80}, {0x80, 0x7f}, {0x01, 0x00}, {0xfe, 0xff}};
constexpr size_t lengths[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12,
                              13, 15, 16, 17, 31, 32, 33, 63, 64, 65, 300};

} // namespace

TEST(Memcmp, SignOfTheFirstDifferenceForEveryAlignmentAndPosition) {
    const arena<> base(7);
    for (size_t left = 0; left < alignments; left++)
        for (size_t right = 0; right < alignments; right++)
            for (size_t n : lengths)
                for (size_t at = 0; at <= n; at++) // at == n: equal within n
                    for (auto [x, y] : differences) {
                        // Only n bytes count: the first difference behind them comes right
                        // after them, or a word further on.
                        size_t behind = at % 2 ? 0 : 8;
                        arena<> a = base, b = base;
                        unsigned char *p = a.at(left), *q = b.at(right);
                        std::memcpy(q, p, n + behind);
                        q[n + behind] = static_cast<unsigned char>(~p[n + behind]);
                        if (at < n) {
                            p[at] = x;
                            q[at] = y;
                        }
                        if (at + 1 < n) { // a later difference of the other sign must not win
                            p[n - 1] = y;
                            q[n - 1] = x;
                        }
                        ASSERT_EQ(sign(orvak_memcmp(p, q, n)), sign(std::memcmp(p, q, n)))
                            << "alignments " << left << " " << right << " n " << n << " at " << at
                            << " bytes " << int(x) << " " << int(y);
                    }
}
