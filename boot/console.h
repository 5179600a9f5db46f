/* The Decompressor's console: every message is formed byte by byte and handed to a
 * character sink. This configuration's sink writes nothing. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Hands one byte to the sink; any sink must return and must work whatever state the
 * MMU and caches are in. */
void console_put_char(char c);

/* Hands every byte before the NUL to console_put_char, in order. */
void console_put_string(const char *text);

/* Writes the framed message and spins for ever. Also the XZ wrapper's error callback. */
[[noreturn]] void halt_with_message(const char *message);

/* The halt of the 32-bit division routines when the divisor is zero. */
[[noreturn]] void report_division_by_zero(void);

#ifdef __cplusplus
}
#endif
