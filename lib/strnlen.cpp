// strnlen: counts the bytes of s before its NUL, looking at most at max bytes.
//
// Plan: memchr's word search for the NUL, which reads nothing beyond max bytes (a string
// that fills its buffer without a NUL is allowed).
#include "lib/libc.h"

extern "C" size_t strnlen(const char *s, size_t max) {
    auto *nul = static_cast<const char *>(memchr(s, '\0', max));
    return nul ? static_cast<size_t>(nul - s) : max;
}
