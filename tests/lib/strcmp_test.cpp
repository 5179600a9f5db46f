// strcmp against the C library's: equal strings, a difference at every position, one string
// a prefix of the other, for every alignment pair; the bytes compare as unsigned, and what
// follows the NUL never counts.
#include "tests/lib/buffers.h"
#include "tests/lib/under_test.h"

#include <cstring>

using namespace orvak_test;

namespace {

int sign(int x) { return (x > 0) - (x < 0); }

struct byte_pair {
    unsigned char a, b;
};
// 0x00 on one side: the shorter string is a prefix of the longer.
constexpr byte_pair differences[] = {{0x7f, 0x80}, {0x80, 0x7f}, {0x01, 0xff}, {0x00, 0x80},
                                     {0x80, 0x00}, {0x00, 0x01}, {0x00, 0x00}};

} // namespace

TEST(Strcmp, SignOfTheFirstDifferenceForEveryAlignmentAndPosition) {
    arena<> base(11);
    for (size_t i = 0; i < base.bytes.size(); i++)
        base.bytes[i] = tricky_bytes[i % tricky_bytes.size()];
    for (size_t left = 0; left < alignments; left++)
        for (size_t right = 0; right < alignments; right++)
            for (size_t n = 0; n <= 40; n++)
                for (size_t at = 0; at <= n; at++) // at == n: equal strings
                    for (auto [x, y] : differences) {
                        arena<> a = base, b = base;
                        char *p = a.text(left), *q = b.text(right);
                        std::memcpy(q, p, n);
                        p[n] = q[n] = '\0';
                        p[n + 1] = 'x'; // behind the NUL
                        q[n + 1] = 'y';
                        if (at < n) {
                            p[at] = char(x);
                            q[at] = char(y);
                        }
                        ASSERT_EQ(sign(orvak_strcmp(p, q)), sign(std::strcmp(p, q)))
                            << "alignments " << left << " " << right << " n " << n << " at " << at
                            << " bytes " << int(x) << " " << int(y);
                    }
}
