/* The one check a device tree passes before libfdt reads it, on both roads. */
#pragma once

#include <stdint.h>

/* The bytes readable at a tree when nobody knows: its own totalsize is the bound. */
constexpr uint32_t tree_size_unknown = 0xffffffff;

/* Returns 0 when tree is a device tree that libfdt can read and walk to its end without
 * reading outside [tree, tree + available) and without looping, or a negative libfdt
 * error code (-FDT_ERR_*). available is the number of bytes known to be readable at tree
 * (a file's size), or tree_size_unknown: the tree's totalsize is then the bound, and
 * tree + totalsize must not pass 4 GiB. No byte is read before it is known to lie inside:
 * with fewer than the header's 40 bytes available, none.
 *
 * Beyond libfdt's own rules: the tree is 4-byte aligned, its blocks start at multiples of 4
 * (where every tree writer puts them) and its reservation map at an 8-byte aligned
 * address. libfdt loads header fields and tags as words and the map's 64-bit fields as
 * doublewords (LDRD, which wants 8-byte alignment on ARMv5TE and on ARMv6 in its legacy
 * alignment mode), and with the MMU off an unaligned load faults. Versions before 16 are
 * refused: libfdt opens them into a tree that claims version 17 but keeps the old layout.
 *
 * Runs before the got is fixed up, MMU off: reaches no data, allocates nothing. */
extern "C" int check_device_tree(const void *tree, uint32_t available);
