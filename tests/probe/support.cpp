/* The memory routines the compiler may call on its own for copies and clears. */
#include <stddef.h>

#pragma GCC visibility push(hidden)

extern "C" void *memset(void *dest, int c, size_t n) {
    auto *d = static_cast<volatile unsigned char *>(dest);
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<unsigned char>(c);
    return dest;
}

extern "C" void *memcpy(void *dest, const void *src, size_t n) {
    auto *d = static_cast<volatile unsigned char *>(dest);
    const auto *s = static_cast<const unsigned char *>(src);
    for (size_t i = 0; i < n; ++i)
        d[i] = s[i];
    return dest;
}
