// UTF-8 to UTF-16 console output through a small stack buffer.
#include "efistub/console.h"

#include "efistub/globals.h"

EFI_STATUS console_out_utf16(const CHAR16 *string) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = system_table->ConOut;
    return out->OutputString(out, string);
}

namespace {

// 127 units and the terminating 0 per firmware call.
constexpr unsigned console_buffer_units = 128;
// Flushing once more than this many units are held keeps room for the largest
// character: a surrogate pair, or a carriage return and a line feed.
constexpr unsigned console_flush_threshold = 125;

unsigned leading_ones(unsigned char byte) {
    unsigned n = 0;
    while (n < 8 && (byte & (0x80u >> n)) != 0)
        ++n;
    return n;
}

// Decodes the UTF-8 character at s. Returns the number of bytes it takes and stores its
// value, or returns 0 when s does not start a valid, shortest-form sequence. Stops at
// the first byte that is not a continuation byte, so it never reads past the NUL.
unsigned decode_utf8(const unsigned char *s, uint32_t *value) {
    unsigned n = leading_ones(s[0]);
    if (n < 2 || n > 4)
        return 0;
    uint32_t v = s[0] & (0x7fu >> n);
    for (unsigned i = 1; i < n; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        v = (v << 6) | (s[i] & 0x3fu);
    }
    uint32_t shortest = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (v < shortest || v >= 0x110000 || (v >= 0xd800 && v <= 0xdfff))
        return 0;
    *value = v;
    return n;
}

} // namespace

void console_puts(const char *text) {
    CHAR16 buffer[console_buffer_units];
    unsigned count = 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);

    while (*s != 0) {
        if (*s == '\n')
            buffer[count++] = u'\r';
        uint32_t value;
        unsigned length = decode_utf8(s, &value);
        if (length == 0) {
            buffer[count++] = *s;
            s += 1;
        } else if (value < 0x10000) {
            buffer[count++] = static_cast<CHAR16>(value);
            s += length;
        } else {
            value -= 0x10000;
            buffer[count++] = static_cast<CHAR16>(0xd800 + (value >> 10));
            buffer[count++] = static_cast<CHAR16>(0xdc00 + (value & 0x3ff));
            s += length;
        }
        if (count > console_flush_threshold || *s == 0) {
            buffer[count] = 0;
            console_out_utf16(buffer);
            count = 0;
        }
    }
}
