// memchr: finds the first byte equal to (unsigned char)c among the first n bytes of s.
//
// Plan: bytes are searched up to a word boundary, then aligned words, each XORed with the
// byte repeated in a word so that a match reads as a zero byte; the word that holds one,
// and the bytes after the last whole word, are searched byte by byte. No word is read
// unless all of its bytes lie within n.
#include "lib/libc.h"
#include "lib/word.h"

using namespace orvak::lib;

extern "C" void *memchr(const void *s, int c, size_t n) {
    auto *p = static_cast<const unsigned char *>(s);
    auto byte = static_cast<unsigned char>(c);

    for (; n && !word_aligned(p); n--, p++)
        if (*p == byte)
            return const_cast<unsigned char *>(p);
    auto *pw = reinterpret_cast<const word *>(p);
    uint32_t pattern = byte * ones;
    for (; n >= word_size && !has_zero_byte(*pw ^ pattern); n -= word_size)
        pw++;
    for (p = reinterpret_cast<const unsigned char *>(pw); n; n--, p++)
        if (*p == byte)
            return const_cast<unsigned char *>(p);
    return nullptr;
}
