// memmove: copies n bytes between buffers that may overlap.
//
// Plan: buffers that do not overlap (unsigned distance at least n either way) go to memcpy.
// Overlapping ones are copied upwards when the destination lies below the source and
// downwards otherwise, so every byte is read before it is overwritten. When both share
// their alignment, the copy moves bytes up to a word boundary, then aligned words, then
// the remaining bytes; when they do not, it moves bytes only: overlapping moves are rare
// (libfdt shifting the tail of a tree), so a merging loop per direction is not worth its code.
#include "lib/libc.h"
#include "lib/word.h"

using namespace orvak::lib;

namespace {

// One byte or one word from s to d, both pointers moving on: forwards past it, or
// backwards onto it. Words go through the aliasing word type.
template <bool forwards, size_t size> void move_unit(unsigned char *&d, const unsigned char *&s) {
    if constexpr (!forwards) {
        d -= size;
        s -= size;
    }
    if constexpr (size == 1)
        *d = *s;
    else
        *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
    if constexpr (forwards) {
        d += size;
        s += size;
    }
}

// n bytes in one direction: forwards from d and s, backwards from just past them. With
// the same alignment, bytes up to a word boundary of d, then words, then bytes.
template <bool forwards>
void move_bytes(unsigned char *d, const unsigned char *s, size_t n, bool words) {
    if (words) {
        for (; n && !word_aligned(d); n--)
            move_unit<forwards, 1>(d, s);
        for (; n >= word_size; n -= word_size)
            move_unit<forwards, word_size>(d, s);
    }
    for (; n; n--)
        move_unit<forwards, 1>(d, s);
}

} // namespace

extern "C" void *memmove(void *dst, const void *src, size_t n) {
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    uintptr_t distance = reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s);

    // distance and its negation both at least n: the ranges are disjoint.
    if (distance >= n && -distance >= n)
        return memcpy(dst, src, n);

    bool words = same_alignment(d, s);
    if (d < s)
        move_bytes<true>(d, s, n, words);
    else
        move_bytes<false>(d + n, s + n, n, words);
    return dst;
}
