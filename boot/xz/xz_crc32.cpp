/* The CRC-32 of the XZ format (reflected polynomial 0xEDB88320) for XZ Embedded, over
 * a table in bss that is built before every decode. */
#include <stddef.h>
#include <stdint.h>

extern "C" {
uint32_t crc32_table[256];

void xz_crc32_init(void) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value >> 1) ^ ((value & 1) ? 0xEDB88320u : 0);
        }
        crc32_table[i] = value;
    }
}

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc) {
    crc = ~crc;
    while (size-- != 0) {
        crc = crc32_table[(crc ^ *buf++) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}
}
