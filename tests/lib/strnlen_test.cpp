// strnlen: the length when the NUL comes within max, max otherwise, for every alignment.
#include "tests/lib/buffers.h"
#include "tests/lib/under_test.h"

#include <cstdint>

using namespace orvak_test;

TEST(Strnlen, StopsAtTheNulOrAtMax) {
    arena<> base(10);
    for (size_t i = 0; i < base.bytes.size(); i++)
        base.bytes[i] = tricky_bytes[i % tricky_bytes.size()];
    for (size_t from = 0; from < alignments; from++)
        for (size_t n = 0; n <= 70; n++) {
            arena<> a = base;
            a.at(from)[n] = '\0';
            for (size_t max : {size_t(0), n / 2, n - (n > 0), n, n + 1, n + 9, SIZE_MAX})
                ASSERT_EQ(orvak_strnlen(a.text(from), max), max < n ? max : n)
                    << "from " << from << " n " << n << " max " << max;
        }
}
