// strlen against the C library's: every alignment and length, string bytes that fool a
// careless zero-byte test, garbage behind the NUL.
#include "tests/lib/buffers.h"
#include "tests/lib/under_test.h"

using namespace orvak_test;

TEST(Strlen, CountsUpToTheNulForEveryAlignmentAndLength) {
    arena<> base(9);
    for (size_t i = 0; i < base.bytes.size(); i++)
        base.bytes[i] = tricky_bytes[i % tricky_bytes.size()];
    for (size_t from = 0; from < alignments; from++)
        for (size_t n = 0; n <= max_length; n++) {
            arena<> a = base;
            a.at(from)[n] = '\0';
            ASSERT_EQ(orvak_strlen(a.text(from)), n) << "from " << from;
        }
}
