// strtoull: reads an unsigned 64-bit number as the C library does: leading white space, an
// optional sign ('-' negates modulo 2^64), then digits of base 2-36, where base 0 picks 16
// after "0x" or "0X", 8 after a leading '0' and 10 otherwise, and base 16 accepts the "0x"
// too. end receives the first byte not read; without digits it is s itself, or the 'x' of
// a "0x" that no hexadecimal digit follows. An overflow reads as ULLONG_MAX and consumes
// all the digits; there is no errno to report it.
//
// Plan: the value is kept as two 32-bit halves and each digit folds in with two 32x32->64
// multiplications, so the overflow test is exact and needs neither a 64-bit division nor a
// run-time library routine.
#include "lib/libc.h"

#include <stdint.h>

namespace {

// The digit value of c in bases up to 36, or 36 for a byte that is no digit in any base.
unsigned digit_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c |= 0x20; // ASCII small letter from capital
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return 36;
}

// The C locale's white space, which unlike ctype_table's does not include 0xa0.
bool c_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

} // namespace

extern "C" unsigned long long strtoull(const char *__restrict s, char **__restrict end, int base) {
    auto *p = reinterpret_cast<const unsigned char *>(s);
    const char *stop = s;
    uint64_t value = 0;

    if (base >= 0 && base != 1 && base <= 36) {
        while (c_space(*p))
            p++;
        bool negative = *p == '-';
        if (*p == '-' || *p == '+')
            p++;
        // A "0x" without a hexadecimal digit behind it is the number 0 followed by an 'x'.
        if ((base == 0 || base == 16) && p[0] == '0' && (p[1] | 0x20) == 'x' &&
            digit_value(p[2]) < 16) {
            p += 2;
            base = 16;
        } else if (base == 0) {
            base = *p == '0' ? 8 : 10;
        }

        const unsigned char *digits = p;
        uint32_t high = 0, low = 0;
        bool overflow = false;
        for (unsigned digit; (digit = digit_value(*p)) < unsigned(base); p++) {
            uint64_t low_product = uint64_t(low) * unsigned(base) + digit;
            uint64_t high_product = uint64_t(high) * unsigned(base) + (low_product >> 32);
            overflow |= (high_product >> 32) != 0;
            high = uint32_t(high_product);
            low = uint32_t(low_product);
        }
        if (p != digits) {
            stop = reinterpret_cast<const char *>(p);
            value = uint64_t(high) << 32 | low;
            value = overflow ? ~uint64_t(0) : negative ? -value : value;
        }
    }
    if (end)
        *end = const_cast<char *>(stop);
    return value;
}
