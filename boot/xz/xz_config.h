/* What XZ Embedded asks of the program that embeds it: the decoder modes and filters
 * this image decodes, its memory helpers, and byte access without unaligned loads. */
#ifndef ORVAK_XZ_CONFIG_H
#define ORVAK_XZ_CONFIG_H

/* Single-call mode only: the output buffer is the dictionary. BCJ for ARM then LZMA2;
 * checks none and CRC32, anything else is refused as unsupported options. */
#define XZ_DEC_SINGLE
#define XZ_DEC_ARM

/* Written in the style of the C library it serves. */
/* clang-format off */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "boot/heap.h"
#ifdef ORVAK_IMAGE
#include "lib/libc.h"
#else
#include <string.h>
#endif

#define kmalloc(size, flags) heap_alloc((int)(size))
#define kfree(ptr) heap_free(ptr)
#define vmalloc(size) heap_alloc((int)(size))
#define vfree(ptr) heap_free(ptr)

#define memeq(a, b, size) (memcmp((a), (b), (size)) == 0)
#define memzero(buf, size) memset((buf), 0, (size))

#ifndef min
#define min(x, y) ((x) < (y) ? (x) : (y))
#endif
#define min_t(type, x, y) min((type)(x), (type)(y))

#define __always_inline inline __attribute__((__always_inline__))
#define noinline_for_stack __attribute__((__noinline__))
#define NOINLINE __attribute__((__noinline__))

/* Built with the MMU off, where unaligned word accesses fault: bytes only. */
static inline uint32_t get_unaligned_le32(const uint8_t *buf)
{
	return (uint32_t)buf[0] | ((uint32_t)buf[1] << 8) | ((uint32_t)buf[2] << 16) |
	       ((uint32_t)buf[3] << 24);
}

static inline uint32_t get_unaligned_be32(const uint8_t *buf)
{
	return ((uint32_t)buf[0] << 24) | ((uint32_t)buf[1] << 16) | ((uint32_t)buf[2] << 8) |
	       (uint32_t)buf[3];
}

static inline void put_unaligned_le32(uint32_t val, uint8_t *buf)
{
	buf[0] = (uint8_t)val;
	buf[1] = (uint8_t)(val >> 8);
	buf[2] = (uint8_t)(val >> 16);
	buf[3] = (uint8_t)(val >> 24);
}

static inline void put_unaligned_be32(uint32_t val, uint8_t *buf)
{
	buf[0] = (uint8_t)(val >> 24);
	buf[1] = (uint8_t)(val >> 16);
	buf[2] = (uint8_t)(val >> 8);
	buf[3] = (uint8_t)val;
}

#define get_le32 get_unaligned_le32

/* The library expects its public interface to come with the configuration. */
#include "xz.h"

/* clang-format on */
#endif
