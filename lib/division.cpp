// The run-time ABI's 32-bit division routines, and the older names the compiler may call.
//
// Plan: one unsigned shift-and-subtract core. The divisor is shifted up until its top bit
// lines up with the dividend's, so the loop runs once per quotient bit that can be set
// rather than 32 times; signed division divides the magnitudes and then fixes the signs
// (quotient towards zero, remainder with the dividend's sign). The core uses no '/' or '%',
// which the compiler would turn back into a call of these very routines. INT_MIN / -1 does
// not trap: its magnitude 2^31 reads back as INT_MIN, remainder 0, as the ABI expects.
#include "lib/libc.h"

#include <stdint.h>

namespace {

// The result of every divmod: quotient in the low word, remainder in the high word, which
// is how a 64-bit value comes back in r0 and r1.
using quotient_remainder = unsigned long long;

constexpr quotient_remainder pack(uint32_t quotient, uint32_t remainder) {
    return uint64_t(remainder) << 32 | quotient;
}
constexpr uint32_t quotient(quotient_remainder r) { return uint32_t(r); }
constexpr uint32_t remainder(quotient_remainder r) { return uint32_t(r >> 32); }

int leading_zeros(uint32_t x) {
#if defined(__ARM_FEATURE_CLZ)
    return __builtin_clz(x);
#else
    // ARMv4 has no CLZ, and __builtin_clz would call the run-time library the image lacks.
    int n = 0;
    for (int step = 16; step; step >>= 1)
        if (x < (1u << (32 - step))) {
            n += step;
            x <<= step;
        }
    return n;
#endif
}

quotient_remainder divide(uint32_t n, uint32_t d) {
    if (d == 0)
        report_division_by_zero();
    uint32_t q = 0;
    if (n >= d) {
        int shift = leading_zeros(d) - leading_zeros(n);
        d <<= shift;
        for (uint32_t bit = 1u << shift; bit; bit >>= 1, d >>= 1)
            if (n >= d) {
                n -= d;
                q |= bit;
            }
    }
    return pack(q, n);
}

uint32_t magnitude(int32_t x) { return x < 0 ? -uint32_t(x) : uint32_t(x); }

quotient_remainder divide_signed(int32_t n, int32_t d) {
    quotient_remainder r = divide(magnitude(n), magnitude(d));
    uint32_t q = quotient(r), m = remainder(r);
    return pack((n < 0) != (d < 0) ? -q : q, n < 0 ? -m : m);
}

} // namespace

extern "C" {

unsigned __aeabi_uidiv(unsigned n, unsigned d) { return quotient(divide(n, d)); }
unsigned long long __aeabi_uidivmod(unsigned n, unsigned d) { return divide(n, d); }
int __aeabi_idiv(int n, int d) { return int32_t(quotient(divide_signed(n, d))); }
unsigned long long __aeabi_idivmod(int n, int d) { return divide_signed(n, d); }

unsigned __udivsi3(unsigned n, unsigned d) { return quotient(divide(n, d)); }
unsigned __umodsi3(unsigned n, unsigned d) { return remainder(divide(n, d)); }
int __divsi3(int n, int d) { return int32_t(quotient(divide_signed(n, d))); }
int __modsi3(int n, int d) { return int32_t(remainder(divide_signed(n, d))); }

} // extern "C"
