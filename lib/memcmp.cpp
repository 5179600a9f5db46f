// memcmp: compares n bytes as unsigned char; the sign of the result is that of the first
// differing byte of a minus that of b.
//
// Plan: when both pointers share their alignment, bytes are compared up to a word
// boundary, then aligned words while they are equal; the first unequal word, and all that
// remains, is compared byte by byte, which finds the differing byte in memory order.
// Pointers of different alignment are compared byte by byte. No word is read unless all of
// its bytes lie within n.
#include "lib/libc.h"
#include "lib/word.h"

using namespace orvak::lib;

extern "C" int memcmp(const void *a, const void *b, size_t n) {
    auto *p = static_cast<const unsigned char *>(a);
    auto *q = static_cast<const unsigned char *>(b);

    if (same_alignment(p, q)) {
        for (; n && !word_aligned(p); n--, p++, q++)
            if (*p != *q)
                return *p - *q;
        auto *pw = reinterpret_cast<const word *>(p);
        auto *qw = reinterpret_cast<const word *>(q);
        for (; n >= word_size && *pw == *qw; n -= word_size)
            pw++, qw++;
        p = reinterpret_cast<const unsigned char *>(pw);
        q = reinterpret_cast<const unsigned char *>(qw);
    }
    for (; n; n--, p++, q++)
        if (*p != *q)
            return *p - *q;
    return 0;
}
