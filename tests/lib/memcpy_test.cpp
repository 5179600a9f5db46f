// memcpy against the C library's: every alignment pair, every length up to max_length,
// nothing written outside the destination and nothing to the source.
#include "tests/lib/buffers.h"
#include "tests/lib/under_test.h"

#include <cstring>

using namespace orvak_test;

TEST(Memcpy, CopiesEveryAlignmentPairAndLengthExactly) {
    const arena<> source(1), initial(2);
    for (size_t to = 0; to < alignments; to++)
        for (size_t from = 0; from < alignments; from++)
            for (size_t n = 0; n <= max_length; n++) {
                arena<> src = source, ours = initial, reference = initial;
                void *result = orvak_memcpy(ours.at(to), src.at(from), n);
                memcpy(reference.at(to), src.at(from), n);
                ASSERT_EQ(result, ours.at(to));
                ASSERT_TRUE(same_bytes(ours, reference))
                    << "to " << to << " from " << from << " n " << n;
                ASSERT_TRUE(same_bytes(src, source)) << "source changed";
            }
}
