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

extern "C" void *memmove(void *dst, const void *src, size_t n) {
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    uintptr_t distance = reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s);

    // distance and its negation both at least n: the ranges are disjoint.
    if (distance >= n && -distance >= n)
        return memcpy(dst, src, n);

    bool words = same_alignment(d, s);
    if (d < s) {
        if (words) {
            for (; n && !word_aligned(d); n--)
                *d++ = *s++;
            auto *dw = reinterpret_cast<word *>(d);
            auto *sw = reinterpret_cast<const word *>(s);
            for (; n >= word_size; n -= word_size)
                *dw++ = *sw++;
            d = reinterpret_cast<unsigned char *>(dw);
            s = reinterpret_cast<const unsigned char *>(sw);
        }
        for (; n; n--)
            *d++ = *s++;
    } else {
        d += n;
        s += n;
        if (words) {
            for (; n && !word_aligned(d); n--)
                *--d = *--s;
            auto *dw = reinterpret_cast<word *>(d);
            auto *sw = reinterpret_cast<const word *>(s);
            for (; n >= word_size; n -= word_size)
                *--dw = *--sw;
            d = reinterpret_cast<unsigned char *>(dw);
            s = reinterpret_cast<const unsigned char *>(sw);
        }
        for (; n; n--)
            *--d = *--s;
    }
    return dst;
}
