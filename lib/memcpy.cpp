// memcpy: copies n bytes between buffers that do not overlap.
//
// Plan: short copies go byte by byte. Otherwise bytes are copied until the destination
// is word-aligned, so that every store after that is a whole aligned word. When the
// source is then aligned too, words are copied four at a time, then one at a time. When
// it is not, each aligned source word is read once and merged with the bytes carried
// over from the previous one by shifts (little-endian: lower addresses sit in the low
// bits). A source word is read only when all of its bytes belong to the buffer, so no
// access leaves it, and no access is unaligned. The last bytes are copied one by one.
#include "lib/libc.h"
#include "lib/word.h"

using namespace orvak::lib;

extern "C" void *memcpy(void *__restrict dst, const void *__restrict src, size_t n) {
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);

    if (n >= 2 * word_size) {
        for (; !word_aligned(d); n--)
            *d++ = *s++;

        auto *dw = reinterpret_cast<word *>(d);
        size_t offset = reinterpret_cast<uintptr_t>(s) & word_mask;
        if (offset == 0) {
            auto *sw = reinterpret_cast<const word *>(s);
            for (; n >= 4 * word_size; n -= 4 * word_size, dw += 4, sw += 4) {
                word a = sw[0], b = sw[1], c = sw[2], e = sw[3];
                dw[0] = a;
                dw[1] = b;
                dw[2] = c;
                dw[3] = e;
            }
            for (; n >= word_size; n -= word_size)
                *dw++ = *sw++;
            s = reinterpret_cast<const unsigned char *>(sw);
        } else {
            // The carry holds the bytes of the current output word that precede the next
            // aligned source word; a loop step needs that word and hands its top bytes on.
            unsigned low_bits = 8 * (word_size - offset), high_bits = 8 * offset;
            auto *sw = reinterpret_cast<const word *>(s + word_size - offset);
            uint32_t carry = 0;
            for (size_t i = 0; i < word_size - offset; i++)
                carry |= uint32_t(s[i]) << (8 * i);
            for (; n >= 2 * word_size - offset; n -= word_size) {
                uint32_t next = *sw++;
                *dw++ = carry | (next << low_bits);
                carry = next >> high_bits;
            }
            // The carried bytes are still in the source: the tail takes them from there.
            s = reinterpret_cast<const unsigned char *>(sw) - (word_size - offset);
        }
        d = reinterpret_cast<unsigned char *>(dw);
    }
    for (; n; n--)
        *d++ = *s++;
    return dst;
}
