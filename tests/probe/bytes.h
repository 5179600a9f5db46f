/* Little-endian reads byte by byte, for firmware records whose fields stand at any
 * address: an unaligned word load faults with the MMU off. */
#pragma once
#include <stdint.h>

#pragma GCC visibility push(hidden)

namespace probe {

inline uint8_t le8(uint32_t address) {
    return *reinterpret_cast<const volatile uint8_t *>(address);
}

inline uint16_t le16(uint32_t address) {
    return static_cast<uint16_t>(le8(address) | le8(address + 1) << 8);
}

inline uint32_t le32(uint32_t address) {
    return uint32_t{le16(address)} | uint32_t{le16(address + 2)} << 16;
}

inline uint64_t le64(uint32_t address) { return uint64_t{le32(address + 4)} << 32 | le32(address); }

// 32-bit FNV-1a over [first, last): one multiply a byte, cheap enough for megabytes under
// TCG, and a single misplaced or missing byte changes it.
inline uint32_t fnv1a(uint32_t first, uint32_t last) {
    uint32_t hash = 0x811c9dc5;
    for (uint32_t a = first; a != last; ++a)
        hash = (hash ^ le8(a)) * 0x01000193;
    return hash;
}

} // namespace probe

#pragma GCC visibility pop
