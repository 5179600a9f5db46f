// memset against the C library's: every alignment and length, fill values whose int form
// is wider than a byte, nothing written outside the destination.
#include "tests/lib/buffers.h"
#include "tests/lib/under_test.h"

#include <cstring>

using namespace orvak_test;

TEST(Memset, FillsEveryAlignmentAndLengthWithTheLowByteOfC) {
    const arena<> initial(6);
    for (int c : {0x00, 0x5a, 0xff, 0x180, -1, -0x7f})
        for (size_t to = 0; to < alignments; to++)
            for (size_t n = 0; n <= max_length; n++) {
                arena<> ours = initial, reference = initial;
                void *result = orvak_memset(ours.at(to), c, n);
                memset(reference.at(to), c, n);
                ASSERT_EQ(result, ours.at(to));
                ASSERT_TRUE(same_bytes(ours, reference)) << "c " << c << " to " << to << " n " << n;
            }
}
