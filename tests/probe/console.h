/* The probe's only output: polled writes to a PL011, and the key=value line helpers
 * the report is made of. */
#pragma once
#include <stdint.h>

#pragma GCC visibility push(hidden)

namespace probe {

// Selects the UART; 0 leaves output off (no UART was found).
void console_set_base(uintptr_t base);
bool console_ready();

void put_char(char c);
void put_str(const char *s);
void put_bytes(const char *s, uint32_t length);
void put_hex(uint64_t value, int min_digits);
void put_dec(uint32_t value);

// One report line each: "<key>=<value>\n".
void line_hex32(const char *key, uint32_t value);
void line_bool(const char *key, bool value);
void line_str(const char *key, const char *value);
void key_begin(const char *key); // writes "<key>": the caller adds the rest and '='

} // namespace probe

#pragma GCC visibility pop
