/* Choosing the RAM start from the bootloader's device tree. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the RAM start: the candidate (the 128 MiB block of the running code) when a
 * memory region of the tree holds it, or when there is no tree, a tree that fails
 * check_device_tree, or no usable region; otherwise the lowest region base rounded up to
 * 2 MiB. Called from the start-up road before the got fix-up and the bss clear, MMU off,
 * on boot_stack: it and everything it calls reach no global data. Never fails. */
uint32_t choose_ram_start(uint32_t candidate, const void *tree);

/* The first cell of the root node's property name, or 1 when the root, the property or
 * its first four bytes are missing. */
uint32_t root_cell_count(const void *tree, const char *name);

#ifdef __cplusplus
}
#endif
