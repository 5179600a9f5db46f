// strlen: counts the bytes of s before its NUL.
//
// Plan: bytes up to a word boundary, then aligned words until one holds a zero byte, then
// bytes within that word. A word read may reach past the NUL, but never past the aligned
// word that holds it, so it cannot cross into a page or region the string does not touch.
#include "lib/libc.h"
#include "lib/word.h"

using namespace orvak::lib;

extern "C" size_t strlen(const char *s) {
    const char *p = s;
    for (; !word_aligned(p); p++)
        if (*p == '\0')
            return p - s;
    auto *pw = reinterpret_cast<const word *>(p);
    while (!has_zero_byte(*pw))
        pw++;
    for (p = reinterpret_cast<const char *>(pw); *p; p++) {
    }
    return p - s;
}
