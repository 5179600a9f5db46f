/* Choosing the RAM start from the bootloader's device tree. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the RAM start for the candidate (the 128 MiB block of the running code) and
 * the boot-parameter block in tree. Runs before the got fix-up: no global data. */
uint32_t choose_ram_start(uint32_t candidate, const void *tree);

#ifdef __cplusplus
}
#endif
