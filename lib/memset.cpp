// memset: fills n bytes with the byte value of c.
//
// Plan: short fills go byte by byte. Otherwise bytes are stored until the destination is
// word-aligned, then the byte repeated in a word is stored four words at a time, then one
// word at a time, and the last bytes one by one. Every store is aligned.
#include "lib/libc.h"
#include "lib/word.h"

using namespace orvak::lib;

extern "C" void *memset(void *dst, int c, size_t n) {
    auto *d = static_cast<unsigned char *>(dst);
    auto byte = static_cast<unsigned char>(c);

    if (n >= 2 * word_size) {
        for (; !word_aligned(d); n--)
            *d++ = byte;
        auto *dw = reinterpret_cast<word *>(d);
        uint32_t fill = byte * ones;
        for (; n >= 4 * word_size; n -= 4 * word_size, dw += 4) {
            dw[0] = fill;
            dw[1] = fill;
            dw[2] = fill;
            dw[3] = fill;
        }
        for (; n >= word_size; n -= word_size)
            *dw++ = fill;
        d = reinterpret_cast<unsigned char *>(dw);
    }
    for (; n; n--)
        *d++ = byte;
    return dst;
}
