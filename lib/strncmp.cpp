// strncmp: compares at most n bytes of two strings as unsigned char, stopping at the first
// difference or NUL.
//
// Plan: byte by byte. Its callers compare short prefixes of command-line words, where
// setting up a word loop would cost more than it saves, and bytes never read past a NUL.
#include "lib/libc.h"

extern "C" int strncmp(const char *a, const char *b, size_t n) {
    auto *p = reinterpret_cast<const unsigned char *>(a);
    auto *q = reinterpret_cast<const unsigned char *>(b);
    for (; n; n--, p++, q++)
        if (*p != *q || *p == '\0')
            return *p - *q;
    return 0;
}
