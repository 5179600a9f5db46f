// Word-at-a-time helpers shared by the memory and string routines.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orvak::lib {

// Buffers are reached as words through this type only: it may alias any object, so the
// compiler keeps the word accesses in order with the byte accesses around them.
using word = uint32_t __attribute__((__may_alias__));

constexpr size_t word_size = sizeof(word);
constexpr uintptr_t word_mask = word_size - 1;
constexpr uint32_t ones = 0x01010101u;
constexpr uint32_t highs = 0x80808080u;

// Nonzero exactly when some byte of w is zero. A byte above 0x80 next to a zero byte can
// set a spurious high bit only above the true zero byte, so "there is one" stays exact.
constexpr uint32_t has_zero_byte(uint32_t w) { return (w - ones) & ~w & highs; }

inline bool word_aligned(const void *p) {
    return (reinterpret_cast<uintptr_t>(p) & word_mask) == 0;
}

inline bool same_alignment(const void *a, const void *b) {
    return ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) & word_mask) == 0;
}

} // namespace orvak::lib
