// The stub's vsnprintf. Decimal digits of 64-bit values come from 16-bit groups and
// multiply-and-shift reciprocals, so the code needs neither a divide instruction nor a
// run-time division helper.
#include "efistub/print.h"

#include "lib/libc.h"

void put_dec_4(char *end, uint32_t x) {
    for (int i = 0; i < 4; ++i) {
        // 3277 = ceil(2^15 / 10): exact for every x below 16384.
        uint32_t q = (x * 3277) >> 15;
        *--end = static_cast<char>('0' + (x - q * 10));
        x = q;
    }
}

uint32_t put_dec_4_mod(char *end, uint32_t x) {
    // 3518437209 = ceil(2^45 / 10000) exceeds 2^45 / 10000 by 1168 / 10000, and
    // x * 1168 stays below 2^45 for every 32-bit x, so the quotient is exact over the
    // whole range. (The shorter 879609303 >> 43 is not: it fails from 1128869999 on.)
    uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(x) * 3518437209u) >> 45);
    put_dec_4(end, x - q * 10000);
    return q;
}

int fmt_get_int(const char **cursor, va_list *arguments) {
    const char *p = *cursor;
    if (*p == '*') {
        *cursor = p + 1;
        return va_arg(*arguments, int);
    }
    // Unsigned, so that a run of digits too long for an int wraps instead of overflowing.
    unsigned value = 0;
    while (*p >= '0' && *p <= '9')
        value = value * 10 + static_cast<unsigned>(*p++ - '0');
    *cursor = p;
    return static_cast<int>(value);
}

namespace {

constexpr unsigned flag_left = 1;
constexpr unsigned flag_plus = 2;
constexpr unsigned flag_space = 4;
constexpr unsigned flag_alternate = 8;
constexpr unsigned flag_zero = 16;

struct conversion {
    unsigned flags;
    int width;
    int precision; // -1: none
};

// Output is stored only while it fits; pos counts it all.
struct output {
    char *buffer;
    size_t size;
    size_t pos;

    void put(char c) {
        if (pos < size)
            buffer[pos] = c;
        ++pos;
    }
    void repeat(char c, int n) {
        for (; n > 0; --n)
            put(c);
    }
    // A character of several bytes is stored whole, with room for the final NUL, or not
    // at all, so a cut never falls inside a UTF-8 sequence.
    void put_multibyte(const char *bytes, unsigned n) {
        if (pos < size) {
            buffer[pos] = 0;
            if (pos + n < size)
                for (unsigned i = 0; i < n; ++i)
                    buffer[pos + i] = bytes[i];
        }
        pos += n;
    }
};

constexpr char digit_chars[] = "0123456789ABCDEF";

// Writes the decimal digits of v (not 0) backwards from end and returns the first one.
// The 16-bit groups d0..d3 of v become base-10000 groups through the base-10000 digits
// of 2^16 (6 5536), 2^32 (42 9496 7296) and 2^48 (281 4749 7671 656); every sum below
// stays under 1.2e9.
char *put_dec(char *end, uint64_t v) {
    uint32_t d0 = static_cast<uint32_t>(v) & 0xffff;
    uint32_t d1 = static_cast<uint32_t>(v) >> 16;
    uint32_t d2 = static_cast<uint32_t>(v >> 32) & 0xffff;
    uint32_t d3 = static_cast<uint32_t>(v >> 32) >> 16;
    char *p = end;
    uint32_t c = put_dec_4_mod(p, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    p -= 4;
    c = put_dec_4_mod(p, c + 6 * d1 + 9496 * d2 + 7671 * d3);
    p -= 4;
    c = put_dec_4_mod(p, c + 42 * d2 + 4749 * d3);
    p -= 4;
    c = put_dec_4_mod(p, c + 281 * d3);
    p -= 4;
    put_dec_4(p, c);
    p -= 4;
    while (*p == '0')
        ++p;
    return p;
}

// Octal (shift 3) or hexadecimal (shift 4) digits of v backwards from end; case_bit
// 0x20 turns the letters to lower case and leaves the digits as they are.
char *put_power_of_two(char *end, uint64_t v, unsigned shift, char case_bit) {
    char *p = end;
    unsigned mask = (1u << shift) - 1;
    while (v != 0) {
        *--p = static_cast<char>(digit_chars[v & mask] | case_bit);
        v >>= shift;
    }
    return p;
}

void put_integer(output &out, conversion conv, char type, uint64_t magnitude, bool negative) {
    char sign = 0;
    if (type == 'd' || type == 'i') {
        if (negative)
            sign = '-';
        else if (conv.flags & flag_plus)
            sign = '+';
        else if (conv.flags & flag_space)
            sign = ' ';
    }
    int width = conv.width;
    if (sign)
        --width;

    char digits[22]; // 22 octal digits for 64 bits
    char *end = digits + sizeof digits;
    char *first = end;
    if (magnitude != 0) {
        if (type == 'o')
            first = put_power_of_two(end, magnitude, 3, 0);
        else if (type == 'x' || type == 'p')
            first = put_power_of_two(end, magnitude, 4, 0x20);
        else if (type == 'X')
            first = put_power_of_two(end, magnitude, 4, 0);
        else
            first = put_dec(end, magnitude);
    }
    int len = static_cast<int>(end - first);

    int precision = conv.precision < 0 ? 1 : conv.precision;
    if (precision < len)
        precision = len;

    bool prefix = false;
    if (conv.flags & flag_alternate) {
        if (type == 'o') {
            if (precision == len)
                ++precision;
        } else if (type == 'x' || type == 'X' || type == 'p') {
            if (precision > 0) {
                prefix = true;
                width -= 2;
            }
        }
    }
    if ((conv.flags & flag_zero) && precision < width)
        precision = width;

    int fill = width - precision;
    if (!(conv.flags & flag_left))
        out.repeat(' ', fill);
    if (sign)
        out.put(sign);
    if (prefix) {
        out.put('0');
        out.put(type == 'X' ? 'X' : 'x');
    }
    out.repeat('0', precision - len);
    while (first < end)
        out.put(*first++);
    if (conv.flags & flag_left)
        out.repeat(' ', fill);
}

void put_string(output &out, conversion conv, const char *s) {
    if (s == nullptr)
        s = conv.precision < 0 || conv.precision >= 6 ? "(null)" : "";
    int len = static_cast<int>(
        conv.precision < 0 ? strlen(s) : strnlen(s, static_cast<size_t>(conv.precision)));
    int fill = conv.width - len;
    if (!(conv.flags & flag_left))
        out.repeat(' ', fill);
    for (int i = 0; i < len; ++i)
        out.put(s[i]);
    if (conv.flags & flag_left)
        out.repeat(' ', fill);
}

// Walks a UTF-16 string as UTF-8 and returns its byte count; writes it when out is
// given. With a precision (a byte budget, -1 for none), characters are taken while the
// whole character fits, a high surrogate is not begun with exactly three bytes left,
// and nothing is read beyond the budget: load options need not end in a 0 unit.
int walk_utf16(output *out, const char16_t *s, int precision) {
    int total = 0;
    for (;;) {
        int left = precision < 0 ? 4 : precision - total;
        if (left == 0)
            break;
        uint32_t c = *s;
        if (c == 0)
            break;
        uint32_t value = c;
        unsigned units = 1;
        unsigned n;
        if (c < 0x80) {
            n = 1;
        } else if (c < 0x800) {
            n = 2;
        } else if (c >= 0xd800 && c < 0xdc00) {
            if (left <= 3)
                break;
            uint32_t low = s[1];
            if (low >= 0xdc00 && low < 0xe000) {
                value = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                units = 2;
                n = 4;
            } else {
                value = 0xfffd;
                n = 3;
            }
        } else {
            if (c >= 0xdc00 && c < 0xe000)
                value = 0xfffd;
            n = 3;
        }
        if (static_cast<int>(n) > left)
            break;
        if (out != nullptr) {
            if (n == 1) {
                out->put(static_cast<char>(value));
            } else {
                char bytes[4];
                for (unsigned i = n - 1; i > 0; --i) {
                    bytes[i] = static_cast<char>(0x80 | (value & 0x3f));
                    value >>= 6;
                }
                constexpr unsigned char lead[5] = {0, 0, 0xc0, 0xe0, 0xf0};
                bytes[0] = static_cast<char>(lead[n] | value);
                out->put_multibyte(bytes, n);
            }
        }
        total += static_cast<int>(n);
        s += units;
    }
    return total;
}

void put_utf16_string(output &out, conversion conv, const char16_t *s) {
    if (s == nullptr) {
        put_string(out, conv, nullptr);
        return;
    }
    int len = walk_utf16(nullptr, s, conv.precision);
    int fill = conv.width - len;
    if (!(conv.flags & flag_left))
        out.repeat(' ', fill);
    walk_utf16(&out, s, conv.precision);
    if (conv.flags & flag_left)
        out.repeat(' ', fill);
}

void put_char(output &out, conversion conv, char c) {
    int fill = conv.width - 1;
    if (!(conv.flags & flag_left))
        out.repeat(' ', fill);
    out.put(c);
    if (conv.flags & flag_left)
        out.repeat(' ', fill);
}

// Length modifiers: h and hh narrow, l is the 32-bit default, ll is 64-bit.
enum length_modifier { length_hh, length_h, length_none, length_l, length_ll };

int64_t signed_argument(va_list *arguments, length_modifier length) {
    if (length == length_ll)
        return va_arg(*arguments, long long);
    int v = va_arg(*arguments, int);
    if (length == length_h)
        return static_cast<int16_t>(v);
    if (length == length_hh)
        return static_cast<int8_t>(v);
    return v;
}

uint64_t unsigned_argument(va_list *arguments, length_modifier length) {
    if (length == length_ll)
        return va_arg(*arguments, unsigned long long);
    unsigned v = va_arg(*arguments, unsigned);
    if (length == length_h)
        return static_cast<uint16_t>(v);
    if (length == length_hh)
        return static_cast<uint8_t>(v);
    return v;
}

} // namespace

int vsnprintf(char *buffer, size_t size, const char *format, va_list arguments) {
    output out{buffer, size, 0};
    va_list ap;
    va_copy(ap, arguments);
    const char *f = format;

    while (*f != 0) {
        if (*f != '%') {
            out.put(*f++);
            continue;
        }
        ++f;
        if (*f == '%') {
            out.put('%');
            ++f;
            continue;
        }

        conversion conv{0, 0, -1};
        for (;; ++f) {
            unsigned flag = *f == '-'   ? flag_left
                            : *f == '+' ? flag_plus
                            : *f == ' ' ? flag_space
                            : *f == '#' ? flag_alternate
                            : *f == '0' ? flag_zero
                                        : 0;
            if (flag == 0)
                break;
            conv.flags |= flag;
        }
        conv.width = fmt_get_int(&f, &ap);
        if (conv.width < 0) {
            conv.flags |= flag_left;
            conv.width = -conv.width;
        }
        if (conv.flags & flag_left)
            conv.flags &= ~flag_zero;
        if (*f == '.') {
            ++f;
            int precision = fmt_get_int(&f, &ap);
            // A negative precision, only possible through '*', counts as none.
            if (precision >= 0) {
                conv.precision = precision;
                conv.flags &= ~flag_zero;
            }
        }

        length_modifier length = length_none;
        if (*f == 'h' || *f == 'l') {
            char letter = *f++;
            bool twice = *f == letter;
            if (twice)
                ++f;
            length =
                letter == 'h' ? (twice ? length_hh : length_h) : (twice ? length_ll : length_l);
        }

        char type = *f;
        switch (type) {
        case 'd':
        case 'i': {
            int64_t v = signed_argument(&ap, length);
            uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            put_integer(out, conv, type, magnitude, v < 0);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            put_integer(out, conv, type, unsigned_argument(&ap, length), false);
            break;
        case 'p':
            if (conv.precision < 0)
                conv.precision = 8;
            put_integer(out, conv, type, reinterpret_cast<uintptr_t>(va_arg(ap, void *)), false);
            break;
        case 'c': {
            conv.flags &= flag_left;
            int v = va_arg(ap, int);
            if (length == length_l) {
                const char16_t unit[2] = {static_cast<char16_t>(v), 0};
                conv.precision = -1;
                put_utf16_string(out, conv, unit);
            } else {
                put_char(out, conv, static_cast<char>(v));
            }
            break;
        }
        case 's':
            conv.flags &= flag_left;
            if (length == length_l)
                put_utf16_string(out, conv, va_arg(ap, const char16_t *));
            else
                put_string(out, conv, va_arg(ap, const char *));
            break;
        default:
            // Not a conversion of this formatter: the rest of the format is dropped.
            goto finish;
        }
        ++f;
    }

finish:
    if (size != 0)
        buffer[out.pos < size - 1 ? out.pos : size - 1] = 0;
    va_end(ap);
    return static_cast<int>(out.pos);
}

int snprintf(char *buffer, size_t size, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int n = vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return n;
}
