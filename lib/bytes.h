/* 32-bit numbers read a byte at a time, for fields that stand at any address: with the MMU
 * off an unaligned word load faults, and a cast to a wider pointer lets the compiler
 * assume an alignment the data does not have. Inline and without data, so code that runs
 * before the got is fixed up may use them. */
#pragma once

#include <stdint.h>

inline uint32_t read_le32(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

inline uint32_t read_be32(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
