// The stub's formatter: a bounded vsnprintf with integer (64-bit included), character
// and string conversions, and UTF-16 to UTF-8 conversion for %ls and %lc.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Formats into buffer (size bytes; nothing is written when size is 0), always
// NUL-terminated when size is not 0, and returns the length of the whole output,
// whether or not it fitted. A conversion character it does not know ends the
// output there.
int vsnprintf(char *buffer, size_t size, const char *format, va_list arguments);
int snprintf(char *buffer, size_t size, const char *format, ...);

// The decimal digit routines under vsnprintf: no division instruction, no runtime
// helper. put_dec_4 writes the four digits of x (below 10000) into the four bytes
// before end; put_dec_4_mod does that for x mod 10000 and returns x div 10000.
void put_dec_4(char *end, uint32_t x);
uint32_t put_dec_4_mod(char *end, uint32_t x);

// Reads a field width or precision at *cursor: a run of decimal digits (advancing past
// them), '*' (advancing past it and taking the next int argument), else 0.
int fmt_get_int(const char **cursor, va_list *arguments);
