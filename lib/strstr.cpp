// strstr: finds the first occurrence of needle in haystack; an empty needle is found at
// the start.
//
// Plan: at each position whose byte equals the needle's first byte, strncmp compares the
// rest, and stops at the haystack's NUL. That is quadratic in the worst case, which is
// fine for the short command lines and property names searched here, and it reads nothing
// beyond either string.
#include "lib/libc.h"

extern "C" char *strstr(const char *haystack, const char *needle) {
    size_t n = strlen(needle);
    if (n == 0)
        return const_cast<char *>(haystack);
    for (const char *p = haystack; *p; p++)
        if (*p == *needle && strncmp(p + 1, needle + 1, n - 1) == 0)
            return const_cast<char *>(p);
    return nullptr;
}
