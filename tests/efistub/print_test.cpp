// The stub's vsnprintf: against the C library's snprintf where the two agree, against
// expected bytes where the stub's rules differ, and the digit routines at their bounds.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "tests/efistub/under_test.h"

namespace {

// One formatting call, made either with the stub's formatter or with the C library's.
struct Call {
    std::string label;
    std::function<int(char *, size_t, bool)> format;
};

template <typename... Arguments> Call call(const char *format, Arguments... arguments) {
    std::string label = format;
    return {label, [=](char *buffer, size_t size, bool c_library) {
                if (c_library)
                    return std::snprintf(buffer, size, format, arguments...);
                return stub_snprintf(buffer, size, format, arguments...);
            }};
}

constexpr size_t guarded = 96;
constexpr char guard = '\x7e';

struct Output {
    int result;
    std::string bytes; // the whole buffer, guard bytes included
};

Output run(const Call &c, size_t size, bool c_library) {
    std::string buffer(guarded, guard);
    int result = c.format(buffer.data(), size, c_library);
    return {result, buffer};
}

// Cases where the C library and the stub must agree, output, length and truncation.
const Call agreeing[] = {
    call("%d", 0), call("%d", 42), call("%d", -42), call("%d", INT_MIN), call("%d", INT_MAX),
    call("%i", -7), call("%5d|", 42), call("%-5d|", 42), call("%05d", 42), call("%+d", 5),
    call("% d", 5), call("%+ d", 5), call("% +d", -5), call("%+5d", 0), call("%+05d", -42),
    call("%-05d|", 42), call("%05.3d", 42), call("%8.3d", -5), call("%.0d", 0), call("%5.0d|", 0),
    call("%.3d", 0), call("%.0hhu", 0), call("%.0hhu", 24), call("%--5d|", 1), call("%00-3d|", 7),
    call("%012d", -123456789),
    // Unsigned, octal and hexadecimal.
    call("%u", 0u), call("%u", UINT_MAX), call("%+u", 5u), call("% u", 5u), call("%o", 8u),
    call("%#o", 0u), call("%#o", 8u), call("%#.0o", 0u), call("%#5o|", 8u), call("%x", 255u),
    call("%X", 255u), call("%#x", 255u), call("%#X", 255u), call("%#08x", 255u), call("%#.0x", 0u),
    call("%8.4x|", 0x1fu), call("%-#8x|", 0xabcu), call("%.0x", 0u), call("%#d", 5),
    call("%#u", 5u),
    // Length modifiers.
    call("%hd", 0x18000), call("%hhu", 0x1ff), call("%hx", 0x12345), call("%hhd", 200),
    call("%hu", 70000), call("%ld", -5L), call("%lu", -1L), call("%lx", 0xdeadbeefUL),
    call("%lld", LLONG_MIN), call("%lld", LLONG_MAX), call("%llu", ULLONG_MAX),
    call("%llo", ULLONG_MAX), call("%llx", 0x123456789abcdef0ULL),
    call("%llX", 0xfedcba9876543210ULL), call("%lli", -1234567890123456789LL),
    call("%#llx", 1ULL << 63), call("%30.25llu|", 1ULL << 40),
    // Widths and precisions from the arguments.
    call("%*d|", -5, 42), call("%*d|", 6, 42), call("%.*d", 3, 7), call("%05.*d", -1, 42),
    call("%-*.*d|", 7, 4, -3),
    // Characters and strings.
    call("%c", 'A'), call("%5c|", 'A'), call("%-3c|", 'A'), call("%c", 0x141), call("%s", "hello"),
    call("%.3s", "hello"), call("%8s|", "hi"), call("%-8s|", "hi"), call("%.*s", 2, "hello"),
    call("%.10s", "hi"), call("%s", ""), call("%5s|", ""),
    // Plain text, percent signs, mixed conversions.
    call("plain"), call("%%"), call("a%%b"), call("100%% %d", 5),
    call("%d %s %x %c|", -1, "mid", 0x2au, 'z'),
    call("%lld %d %llu", -1LL, 2, 3ULL), // 64-bit slots after a 32-bit one
};

TEST(VsnprintfAgainstCLibrary, WholeOutput) {
    for (const Call &c : agreeing) {
        SCOPED_TRACE(c.label);
        Output expected = run(c, guarded, true);
        Output actual = run(c, guarded, false);
        EXPECT_EQ(actual.result, expected.result);
        EXPECT_EQ(actual.bytes, expected.bytes);
    }
}

TEST(VsnprintfAgainstCLibrary, EveryTruncation) {
    for (const Call &c : agreeing) {
        int length = run(c, guarded, true).result;
        for (size_t size = 0; size <= static_cast<size_t>(length) + 1; ++size) {
            SCOPED_TRACE(c.label + " in " + std::to_string(size) + " bytes");
            Output expected = run(c, size, true);
            Output actual = run(c, size, false);
            EXPECT_EQ(actual.result, expected.result);
            EXPECT_EQ(actual.bytes, expected.bytes);
        }
    }
}

// The division-free decimal conversion over the whole 64-bit range: powers of ten and
// their neighbours, the 16-bit group boundaries, and random values of every length.
TEST(VsnprintfAgainstCLibrary, DecimalOctalAndHexOfManyValues) {
    std::vector<unsigned long long> values;
    for (unsigned long long p = 1; p != 0 && p <= ULLONG_MAX / 10; p *= 10)
        for (unsigned long long v : {p - 1, p, p + 1, 10 * p - 1})
            values.push_back(v);
    for (int shift = 0; shift < 64; ++shift)
        for (unsigned long long v : {1ULL << shift, (1ULL << shift) - 1})
            values.push_back(v);
    std::mt19937_64 random(7);
    for (int i = 0; i < 4000; ++i)
        values.push_back(random() >> (random() % 64));

    char expected[32];
    char actual[32];
    for (unsigned long long v : values) {
        for (const char *format : {"%llu", "%llo", "%llx", "%lld"}) {
            std::snprintf(expected, sizeof expected, format, v);
            stub_snprintf(actual, sizeof actual, format, v);
            ASSERT_STREQ(actual, expected) << format << " of " << v;
        }
    }
}

// Cases where the stub's rules are its own; the expected bytes come from those rules.
struct OwnCase {
    Call call;
    std::string expected;
    int result;
};

template <typename... Arguments>
OwnCase own(std::string expected, const char *format, Arguments... arguments) {
    return {call(format, arguments...), expected, static_cast<int>(expected.size())};
}

template <typename... Arguments>
OwnCase cut_at(std::string expected, int result, const char *format, Arguments... arguments) {
    return {call(format, arguments...), expected, result};
}

const char16_t emoji[] = {0xd83d, 0xde00, 0};
const char16_t high_then_a[] = {0xd83d, u'A', 0};
const char16_t lone_low[] = {0xdc00, u'x', 0};
const char16_t h_e_acute[] = {u'h', 0xe9, 0};
const char16_t mixed[] = {u'a', 0xe9, 0x20ac, 0xd83d, 0xde00, 0};

const OwnCase own_rules[] = {
    // '#' with x of 0 keeps its prefix; %p is eight digits by default, no prefix.
    own("0x0", "%#x", 0u),
    own("00001234", "%p", reinterpret_cast<void *>(0x1234)),
    own("0x00001234", "%#p", reinterpret_cast<void *>(0x1234)),
    own("12345", "%.4p", reinterpret_cast<void *>(0x12345)),
    own("00001234", "%+p", reinterpret_cast<void *>(0x1234)),
    own("00000000", "%p", static_cast<void *>(nullptr)),
    own("  0000abcd", "%10p", reinterpret_cast<void *>(0xabcd)),
    own("00000000abcd", "%012p", reinterpret_cast<void *>(0xabcd)),
    own("00001234", "%lp", reinterpret_cast<void *>(0x1234)),
    // NULL strings: "(null)" whole or nothing.
    own("(null)", "%s", static_cast<const char *>(nullptr)),
    own("", "%.5s", static_cast<const char *>(nullptr)),
    own("(null)", "%.6s", static_cast<const char *>(nullptr)),
    own("  (null)", "%8s", static_cast<const char *>(nullptr)),
    own("(null)", "%ls", static_cast<const char16_t *>(nullptr)),
    own("", "%.3ls", static_cast<const char16_t *>(nullptr)),
    // '0' pads characters and strings with blanks.
    own("    A", "%05c", 'A'),
    own("   ab", "%05s", "ab"),
    own(std::string(1, '\0') + "x", "%cx", 0),
    own("A", "%hhc", 'A'),
    own("A", "%llc", 'A'),
    own("ab", "%lls", "ab"),
    // %lc: one UTF-16 unit.
    own("", "%lc", 0),
    own("\xef\xbf\xbd", "%lc", 0xd800),
    own("A", "%lc", 0x10041),
    own("\xc3\xa9", "%lc", 0xe9),
    own("\xe2\x82\xac", "%.1lc", 0x20ac),
    own("  \xc3\xa9", "%4lc", 0xe9),
    own("\xc3\xa9|  ", "%-lc|  ", 0xe9),
    // %ls: UTF-16 to UTF-8, the precision counted in whole output characters.
    own("\xf0\x9f\x98\x80", "%ls", emoji),
    own("", "%.3ls", emoji),
    own("", "%.3ls", high_then_a),
    own("\xef\xbf\xbd"
        "A",
        "%.4ls", high_then_a),
    own("\xef\xbf\xbd"
        "A",
        "%ls", high_then_a),
    own("\xef\xbf\xbdx", "%ls", lone_low),
    own("h", "%.2ls", h_e_acute),
    own("h\xc3\xa9", "%.3ls", h_e_acute),
    own("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "%ls", mixed),
    own("a\xc3\xa9\xe2\x82\xac", "%.9ls", mixed),
    own("   h\xc3\xa9", "%6ls", h_e_acute),
    own("h\xc3\xa9   |", "%-6ls|", h_e_acute),
    own("   h\xc3\xa9", "%06ls", h_e_acute),
    // A conversion the formatter does not know ends the output there.
    cut_at("ab", 2, "ab%zd cd", 5),
    cut_at("ab", 2, "ab%"),
    cut_at("a", 1, "a%-%b"),
    cut_at("x", 1, "x%f", 1.0),
    cut_at("x", 1, "x%e", 1.0),
    cut_at("x", 1, "x%n"),
    cut_at("x", 1, "x%jd", 1),
    cut_at("x", 1, "x%td", 1),
    cut_at("x", 1, "x%qd", 1),
    cut_at("x", 1, "x%Lf", 1.0),
    cut_at("x", 1, "x%lhd", 1),
    cut_at("5", 1, "%d%y%d", 5, 6),
};

TEST(VsnprintfOwnRules, Output) {
    for (const OwnCase &c : own_rules) {
        SCOPED_TRACE(c.call.label);
        Output out = run(c.call, guarded, false);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.bytes.substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(out.bytes[c.expected.size()], '\0');
        EXPECT_EQ(out.bytes.find_first_not_of(guard, c.expected.size() + 1), std::string::npos);
    }
}

TEST(VsnprintfOwnRules, MultiByteCharactersAreStoredWholeOrNotAtAll) {
    const char16_t e_acute[] = {0xe9, 0};
    struct {
        size_t size;
        std::string stored;
    } cases[] = {
        {0, ""},
        {1, std::string("\0", 1)},
        {2, std::string("a\0", 2)},
        {3, std::string("a\0\0", 3)}, // no room for the NUL after the character
        {4, std::string("a\xc3\xa9\0", 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::string buffer(8, guard);
        EXPECT_EQ(stub_snprintf(buffer.data(), c.size, "a%ls", e_acute), 3);
        EXPECT_EQ(buffer.substr(0, c.size), c.stored);
        EXPECT_EQ(buffer.find_first_not_of(guard, c.size), std::string::npos);
    }
}

TEST(VsnprintfOwnRules, ResultCountsTheWholeOutput) {
    char buffer[8];
    std::memset(buffer, guard, sizeof buffer);
    EXPECT_EQ(stub_snprintf(buffer, 5, "hello world"), 11);
    EXPECT_STREQ(buffer, "hell");
    std::memset(buffer, guard, sizeof buffer);
    EXPECT_EQ(stub_snprintf(buffer, 0, "hello world"), 11);
    EXPECT_EQ(buffer[0], guard);
    EXPECT_EQ(stub_snprintf(nullptr, 0, "%d", 12345), 5);
    EXPECT_EQ(stub_snprintf(buffer, 1, "hello world"), 11);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], guard);
}

// The precision of %.*ls bounds what is read: nothing past it is touched, which is how
// the command line is taken from load options that need not end in a 0 unit.
TEST(VsnprintfOwnRules, PrecisionBoundsTheReadOfUtf16) {
    const char16_t text[] = {u'a', u'b', 0xd800}; // no terminator; the last unit is never read
    char buffer[8];
    EXPECT_EQ(stub_snprintf(buffer, sizeof buffer, "%.*ls", 2, text), 2);
    EXPECT_STREQ(buffer, "ab");
}

TEST(PutDec4, EveryValueBelow10000) {
    char digits[6] = "#####";
    for (uint32_t x = 0; x < 10000; ++x) {
        put_dec_4(digits + 5, x);
        char expected[6];
        std::snprintf(expected, sizeof expected, "#%04u", static_cast<unsigned>(x));
        ASSERT_STREQ(digits, expected);
    }
}

// The formatter's sums stay below 1.13e9; the routine itself takes any 32-bit value.
TEST(PutDec4Mod, ExactOverTheWholeRange) {
    std::vector<uint32_t> values = {0,          1,          9999,       10000,      10001,
                                    99999999,   100000000,  1125899906, 1128869999, 1128870000,
                                    2147483647, 2147483648, 4294959999, 4294960000, 4294967295};
    for (uint64_t k = 1; k * 10000 <= 0xffffffffu; k += 9973) {
        values.push_back(static_cast<uint32_t>(k * 10000 - 1));
        values.push_back(static_cast<uint32_t>(k * 10000));
    }
    for (uint32_t x = 0xffffffffu; x > 0xffffffffu - 200000; --x)
        values.push_back(x);
    char digits[7];
    for (uint32_t x : values) {
        std::memcpy(digits, "######", 7);
        uint32_t q = put_dec_4_mod(digits + 5, x);
        ASSERT_EQ(q, x / 10000) << x;
        char expected[7];
        std::snprintf(expected, sizeof expected, "#%04u#", static_cast<unsigned>(x % 10000));
        ASSERT_STREQ(digits, expected) << x;
    }
}

int get_int(const char *format, const char **after, ...) {
    va_list arguments;
    va_start(arguments, after);
    *after = format;
    int value = fmt_get_int(after, &arguments);
    va_end(arguments);
    return value;
}

TEST(FmtGetInt, DigitsStarOrNothing) {
    const char *after;
    EXPECT_EQ(get_int("123x", &after), 123);
    EXPECT_STREQ(after, "x");
    EXPECT_EQ(get_int("*d", &after, -17), -17);
    EXPECT_STREQ(after, "d");
    EXPECT_EQ(get_int("d", &after), 0);
    EXPECT_STREQ(after, "d");
    EXPECT_EQ(get_int("007.", &after), 7);
    EXPECT_STREQ(after, ".");
}

} // namespace
