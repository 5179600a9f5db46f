// The image's unpacked size word, which the stub reads to size the kernel window: in
// the unit tests a word of the tests' own, set to the kernel a test needs.
#pragma once

#include <cstdint>

// The unpacked size of the image's own kernel; below the 32 MiB window.
inline constexpr uint32_t default_unpacked_size = 21578444;

// Stores size in the word, little-endian, as the payload carries it.
void set_unpacked_size(uint32_t size);
