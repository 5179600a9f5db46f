/* PL011 output without initialisation: QEMU's model and every firmware that hands over
 * a working console leave it enabled. */
#include "tests/probe/console.h"

namespace probe {
namespace {

constexpr uint32_t uart_dr = 0x00;
constexpr uint32_t uart_fr = 0x18;
constexpr uint32_t uart_fr_txff = 1u << 5;

uintptr_t uart_base;

// Volatile makes each poll in put_char read the flag register again instead of reusing an earlier
// value.
volatile uint32_t &reg(uint32_t offset) {
    return *reinterpret_cast<volatile uint32_t *>(uart_base + offset);
}

} // namespace

void console_set_base(uintptr_t base) { uart_base = base; }
bool console_ready() { return uart_base != 0; }

// Drops the character while the base is 0, so the other output helpers may be called even when no
// UART was found.
void put_char(char c) {
    if (uart_base == 0)
        return;
    while (reg(uart_fr) & uart_fr_txff) {
    }
    // The cast keeps a char of 0x80 or more from sign-extending into the register's upper bits
    // where char is signed.
    reg(uart_dr) = static_cast<uint8_t>(c);
}

void put_str(const char *s) {
    while (*s)
        put_char(*s++);
}

void put_bytes(const char *s, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        put_char(s[i]);
}

void put_hex(uint64_t value, int min_digits) {
    put_str("0x");
    int digits = 16;
    // Drops leading zeros, but keeps min_digits and at least one digit: 0x1a0 prints as 0x1a0 for
    // a minimum of 1 and as 0x000001a0 for 8. A wider value is not cut.
    while (digits > min_digits && digits > 1 && ((value >> ((digits - 1) * 4)) & 0xf) == 0)
        --digits;
    for (int i = digits - 1; i >= 0; --i)
        put_char("0123456789abcdef"[(value >> (i * 4)) & 0xf]);
}

void put_dec(uint32_t value) {
    // Subtracting powers of ten: the probe links no division routine.
    bool started = false;
    for (uint32_t power = 1000000000u; power != 0;) {
        char digit = '0';
        while (value >= power) {
            value -= power;
            ++digit;
        }
        // Zeros are held back until a nonzero digit appears, so 105 prints its inner 0; the units
        // digit is printed regardless, so 0 gives "0".
        started |= digit != '0' || power == 1;
        if (started)
            put_char(digit);
        power = power == 1 ? 0 : power / 10;
    }
}

void key_begin(const char *key) { put_str(key); }

void line_hex32(const char *key, uint32_t value) {
    put_str(key);
    put_char('=');
    put_hex(value, 8);
    put_char('\n');
}

void line_bool(const char *key, bool value) {
    put_str(key);
    put_str(value ? "=1\n" : "=0\n");
}

void line_str(const char *key, const char *value) {
    put_str(key);
    put_char('=');
    put_str(value);
    put_char('\n');
}

} // namespace probe
