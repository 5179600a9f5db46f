// memchr against the C library's: the first match at every position of every alignment,
// no match, a match only beyond n, and values of c that are wider than a byte. The other
// bytes sit next to the target value in the ways that fool a careless zero-byte test.
#include "tests/lib/buffers.h"
#include "tests/lib/under_test.h"

#include <cstring>

using namespace orvak_test;

namespace {

constexpr int targets[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x1ff, -1, -0x80};
constexpr size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 65, 300};

} // namespace

TEST(Memchr, FindsTheFirstMatchAtEveryPositionAndAlignment) {
    for (int c : targets) {
        auto byte = static_cast<unsigned char>(c);
        arena<> base(8);
        // Neighbours that differ from the target in the top bit or the bottom bit only.
        const unsigned masks[] = {0x80, 0x01, 0x81, 0xff};
        for (size_t i = 0; i < base.bytes.size(); i++)
            base.bytes[i] = static_cast<unsigned char>(byte ^ masks[i % 4]);
        for (size_t from = 0; from < alignments; from++)
            for (size_t n : lengths)
                for (size_t at = 0; at <= n; at++) { // at == n: only beyond n
                    arena<> a = base;
                    unsigned char *p = a.at(from);
                    p[at] = byte;
                    if (at + 2 < n)
                        p[at + 2] = byte; // a later match must not win
                    ASSERT_EQ(orvak_memchr(p, c, n), std::memchr(p, c, n))
                        << "c " << c << " from " << from << " n " << n << " at " << at;
                }
    }
}
