// strrchr: finds the last byte equal to (char)c in s; the NUL itself can be found.
//
// Plan: strlen's word search finds the NUL, then a byte search runs backwards from it, so
// the last match is the first one met and the scan stops there.
#include "lib/libc.h"

extern "C" char *strrchr(const char *s, int c) {
    auto byte = static_cast<char>(c);
    for (const char *p = s + strlen(s);; p--) {
        if (*p == byte)
            return const_cast<char *>(p);
        if (p == s)
            return nullptr;
    }
}
