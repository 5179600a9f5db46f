/* The memory, string and division routines of the image, with the C library's signatures
 * so that XZ Embedded and libfdt (both C) link against them unchanged. */
#pragma once

#include <stddef.h>

#if __STDC_HOSTED__ && !defined(ORVAK_LIB_RENAMED)
/* Built for the unit tests, next to the C library: its declarations stand, and these
 * routines are tested under other names (tests/lib/renamed.h). */
#include <stdlib.h>
#include <string.h>
#define ORVAK_LIBC_DECLARED_BY_C_LIBRARY 1
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ORVAK_LIBC_DECLARED_BY_C_LIBRARY
void *memcpy(void *__restrict dst, const void *__restrict src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strrchr(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
/* As the C library's, except that nothing sets errno: an overflow reads as ULLONG_MAX. */
unsigned long long strtoull(const char *__restrict s, char **__restrict end, int base);
#endif

/* The run-time ABI's 32-bit division, which the compiler calls for '/' and '%' since the
 * CPUs the image targets have no divide instruction in A32. The divmod pair returns the
 * quotient in r0 and the remainder in r1, which is how a 64-bit result comes back. */
unsigned __aeabi_uidiv(unsigned n, unsigned d);
unsigned long long __aeabi_uidivmod(unsigned n, unsigned d);
int __aeabi_idiv(int n, int d);
unsigned long long __aeabi_idivmod(int n, int d);
unsigned __udivsi3(unsigned n, unsigned d);
unsigned __umodsi3(unsigned n, unsigned d);
int __divsi3(int n, int d);
int __modsi3(int n, int d);

/* Halts with "Attempting division by 0!"; the division routines call it for a zero divisor. */
#ifdef __cplusplus
[[noreturn]]
#else
_Noreturn
#endif
void report_division_by_zero(void);

#ifdef __cplusplus
}
#endif
