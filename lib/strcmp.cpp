// strcmp: compares two strings as unsigned char up to the first difference or NUL.
//
// Plan: when both pointers share their alignment, bytes are compared up to a word
// boundary, then aligned words while they are equal and hold no NUL (a word read never
// passes the aligned word that holds the NUL); the rest byte by byte, which finds the
// first difference or the end. Pointers of different alignment go byte by byte.
#include "lib/libc.h"
#include "lib/word.h"

using namespace orvak::lib;

extern "C" int strcmp(const char *a, const char *b) {
    auto *p = reinterpret_cast<const unsigned char *>(a);
    auto *q = reinterpret_cast<const unsigned char *>(b);

    if (same_alignment(p, q)) {
        for (; !word_aligned(p); p++, q++)
            if (*p != *q || *p == '\0')
                return *p - *q;
        auto *pw = reinterpret_cast<const word *>(p);
        auto *qw = reinterpret_cast<const word *>(q);
        while (*pw == *qw && !has_zero_byte(*pw))
            pw++, qw++;
        p = reinterpret_cast<const unsigned char *>(pw);
        q = reinterpret_cast<const unsigned char *>(qw);
    }
    for (; *p == *q && *p != '\0'; p++, q++) {
    }
    return *p - *q;
}
