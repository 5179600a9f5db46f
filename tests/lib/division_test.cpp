// The 32-bit division routines against the compiler's own '/' and '%' (which call the
// run-time library's in this build): every pair of edge values, pseudo-random pairs, the
// divmod register convention, INT_MIN / -1, and the halt on a zero divisor.
#include "tests/lib/under_test.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

// The image's report halts; this stand-in ends the death test's child with the message.
extern "C" void report_division_by_zero() {
    static const char message[] = "Attempting division by 0!\n";
    ssize_t written = write(2, message, sizeof message - 1);
    _exit(written > 0 ? 1 : 2);
}

namespace {

std::vector<uint32_t> edge_values() {
    std::vector<uint32_t> v = {0,          1,          2,          3,          5,
                               7,          10,         100,        0xffffffff, 0xfffffffe,
                               0x7fffffff, 0x7ffffffe, 0x80000000, 0x80000001, 0x55555555,
                               0xaaaaaaaa, 12345,      0xdeadbeef};
    for (int k = 1; k < 32; k++)
        for (uint32_t x : {(1u << k) - 1, 1u << k, (1u << k) + 1})
            v.push_back(x);
    return v;
}

std::vector<std::pair<uint32_t, uint32_t>> pairs() {
    std::vector<std::pair<uint32_t, uint32_t>> p;
    const std::vector<uint32_t> edges = edge_values();
    for (uint32_t n : edges)
        for (uint32_t d : edges)
            p.emplace_back(n, d);
    // Random magnitudes: every quotient length, not only the long ones uniform values give.
    std::mt19937 random(12);
    for (int i = 0; i < 200000; i++) {
        uint32_t n = random() >> (random() % 32), d = random() >> (random() % 32);
        p.emplace_back(n, d);
    }
    return p;
}

const std::vector<std::pair<uint32_t, uint32_t>> &all_pairs() {
    static const auto p = pairs();
    return p;
}

} // namespace

TEST(Division, UnsignedAgreesWithTheCompiler) {
    for (auto [n, d] : all_pairs()) {
        if (d == 0)
            continue;
        uint64_t both = orvak_aeabi_uidivmod(n, d);
        ASSERT_EQ(orvak_aeabi_uidiv(n, d), n / d) << n << " / " << d;
        ASSERT_EQ(orvak_udivsi3(n, d), n / d) << n << " / " << d;
        ASSERT_EQ(orvak_umodsi3(n, d), n % d) << n << " % " << d;
        ASSERT_EQ(uint32_t(both), n / d) << n << " / " << d;
        ASSERT_EQ(uint32_t(both >> 32), n % d) << n << " % " << d;
    }
}

TEST(Division, SignedAgreesWithTheCompiler) {
    for (auto [un, ud] : all_pairs()) {
        auto n = int32_t(un), d = int32_t(ud);
        if (d == 0)
            continue;
        // The ABI's answer where C++ leaves it undefined: the quotient wraps, nothing traps.
        bool wraps = n == INT_MIN && d == -1;
        int32_t q = wraps ? INT_MIN : n / d, r = wraps ? 0 : n % d;
        uint64_t both = orvak_aeabi_idivmod(n, d);
        ASSERT_EQ(orvak_aeabi_idiv(n, d), q) << n << " / " << d;
        ASSERT_EQ(orvak_divsi3(n, d), q) << n << " / " << d;
        ASSERT_EQ(orvak_modsi3(n, d), r) << n << " % " << d;
        ASSERT_EQ(int32_t(both), q) << n << " / " << d;
        ASSERT_EQ(int32_t(both >> 32), r) << n << " % " << d;
    }
}

// What a call may change besides r0 and r1 under the procedure call standard.
#define CALL_CLOBBERS                                                                              \
    "r2", "r3", "ip", "lr", "cc", "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7"

// The compiler calls the divmod routines expecting the quotient in r0 and the remainder in
// r1; call them as it does and read the registers.
TEST(Division, DivmodReturnsQuotientInR0AndRemainderInR1) {
    struct row {
        uint32_t n, d, q, r;
        bool is_signed;
    };
    const row rows[] = {{100, 7, 14, 2, false},
                        {0xffffffff, 16, 0x0fffffff, 15, false},
                        {uint32_t(-100), 7, uint32_t(-14), uint32_t(-2), true},
                        {0x80000000, uint32_t(-1), 0x80000000, 0, true}};
    for (const row &t : rows) {
        register uint32_t r0 asm("r0") = t.n;
        register uint32_t r1 asm("r1") = t.d;
        if (t.is_signed)
            asm volatile("bl orvak_aeabi_idivmod" : "+r"(r0), "+r"(r1) : : CALL_CLOBBERS);
        else
            asm volatile("bl orvak_aeabi_uidivmod" : "+r"(r0), "+r"(r1) : : CALL_CLOBBERS);
        uint32_t quotient = r0, remainder = r1;
        EXPECT_EQ(quotient, t.q) << t.n << " / " << t.d;
        EXPECT_EQ(remainder, t.r) << t.n << " % " << t.d;
    }
}

TEST(DivisionDeathTest, ZeroDivisorHalts) {
    // "threadsafe" would re-execute the binary, which only QEMU can run: fork alone works.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_DEATH(orvak_aeabi_uidiv(1, 0), "Attempting division by 0!");
    EXPECT_DEATH(orvak_aeabi_uidivmod(0, 0), "Attempting division by 0!");
    EXPECT_DEATH(orvak_aeabi_idiv(-1, 0), "Attempting division by 0!");
    EXPECT_DEATH(orvak_aeabi_idivmod(INT_MIN, 0), "Attempting division by 0!");
    EXPECT_DEATH(orvak_udivsi3(0xffffffff, 0), "Attempting division by 0!");
    EXPECT_DEATH(orvak_umodsi3(7, 0), "Attempting division by 0!");
    EXPECT_DEATH(orvak_divsi3(INT_MAX, 0), "Attempting division by 0!");
    EXPECT_DEATH(orvak_modsi3(-7, 0), "Attempting division by 0!");
}
