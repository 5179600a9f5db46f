// Test double of the unpacked size word that image/payload.S places after the XZ stream.
#include "tests/efistub/size_word_double.h"

extern "C" {
uint8_t unpacked_size_word[4] = {
    default_unpacked_size & 0xff,
    default_unpacked_size >> 8 & 0xff,
    default_unpacked_size >> 16 & 0xff,
    default_unpacked_size >> 24,
};
}

void set_unpacked_size(uint32_t size) {
    for (int i = 0; i < 4; ++i)
        unpacked_size_word[i] = static_cast<uint8_t>(size >> (8 * i));
}
