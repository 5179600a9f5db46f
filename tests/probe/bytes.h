/* Little-endian reads byte by byte, for firmware records whose fields stand at any
 * address: an unaligned word load faults with the MMU off. */
#pragma once
#include <stdint.h>

#pragma GCC visibility push(hidden)

namespace probe {

inline uint8_t le8(uint32_t address) { return *reinterpret_cast<const volatile uint8_t *>(address); }

inline uint16_t le16(uint32_t address) {
    return static_cast<uint16_t>(le8(address) | le8(address + 1) << 8);
}

inline uint32_t le32(uint32_t address) {
    return uint32_t{le16(address)} | uint32_t{le16(address + 2)} << 16;
}

inline uint64_t le64(uint32_t address) { return uint64_t{le32(address + 4)} << 32 | le32(address); }

} // namespace probe

#pragma GCC visibility pop
