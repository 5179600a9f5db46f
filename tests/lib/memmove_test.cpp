// memmove against the C library's: within one buffer, the destination below and above the
// source by every small distance and a few that straddle words, every alignment and length;
// lengths up to the distance make disjoint ranges, which take memcpy's path.
#include "tests/lib/buffers.h"
#include "tests/lib/under_test.h"

#include <cstring>

using namespace orvak_test;

namespace {

constexpr ptrdiff_t shifts[] = {-65, -64, -33, -32, -31, -17, -16, -15, -9, -8, -7, -6,
                                -5,  -4,  -3,  -2,  -1,  0,   1,   2,   3,  4,  5,  6,
                                7,   8,   9,   15,  16,  17,  31,  32,  33, 64, 65};
constexpr size_t slack = 65;

} // namespace

TEST(Memmove, MovesOverlappingRangesBothWays) {
    const arena<slack> initial(3);
    for (ptrdiff_t shift : shifts)
        for (size_t from = 0; from < alignments; from++)
            for (size_t n = 0; n <= max_length; n++) {
                arena<slack> ours = initial, reference = initial;
                void *result = orvak_memmove(ours.at(from + shift), ours.at(from), n);
                memmove(reference.at(from + shift), reference.at(from), n);
                ASSERT_EQ(result, ours.at(from + shift));
                ASSERT_TRUE(same_bytes(ours, reference))
                    << "shift " << shift << " from " << from << " n " << n;
            }
}
