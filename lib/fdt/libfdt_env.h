/* What libfdt asks of the program that embeds it: fixed-width types, big-endian
 * conversions, limits and the string routines, for the freestanding image and for the
 * unit tests alike. */
#ifndef ORVAK_LIBFDT_ENV_H
#define ORVAK_LIBFDT_ENV_H

/* Written in the style of the C library it serves. */
/* clang-format off */
#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The image, and test builds that rename the image's routines, take the project's own
 * declarations; libfdt's own sources in the tests use the C library's. */
#if defined(ORVAK_IMAGE) || defined(ORVAK_LIB_RENAMED)
#include "lib/libc.h"
#else
#include <string.h>
#endif

#ifdef __CHECKER__
#define FDT_FORCE __attribute__((force))
#define FDT_BITWISE __attribute__((bitwise))
#else
#define FDT_FORCE
#define FDT_BITWISE
#endif

typedef uint16_t FDT_BITWISE fdt16_t;
typedef uint32_t FDT_BITWISE fdt32_t;
typedef uint64_t FDT_BITWISE fdt64_t;

/* Byte by byte: tree fields may sit at any alignment once a caller casts into them,
 * and an unaligned word load faults with the MMU off. */
static inline uint16_t fdt16_to_cpu(fdt16_t x)
{
	const uint8_t *p = (const uint8_t *)&x;
	return (uint16_t)((p[0] << 8) | p[1]);
}

static inline uint32_t fdt32_to_cpu(fdt32_t x)
{
	const uint8_t *p = (const uint8_t *)&x;
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline uint64_t fdt64_to_cpu(fdt64_t x)
{
	const uint8_t *p = (const uint8_t *)&x;
	return ((uint64_t)fdt32_to_cpu(*(const fdt32_t *)p) << 32) |
	       fdt32_to_cpu(*(const fdt32_t *)(p + 4));
}

#define cpu_to_fdt16(x) ((fdt16_t)fdt16_to_cpu((fdt16_t)(x)))
#define cpu_to_fdt32(x) ((fdt32_t)fdt32_to_cpu((fdt32_t)(x)))
#define cpu_to_fdt64(x) ((fdt64_t)fdt64_to_cpu((fdt64_t)(x)))

/* clang-format on */
#endif
