// The device tree handed to the kernel: built from the chosen tree or from nothing,
// completed with the "/chosen" values of the boot, and the exit from boot services.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

// The new tree's page block: the tree is opened into all of it and packed afterwards.
inline constexpr uint32_t new_fdt_block_size = 0x200000;

// Builds the new tree in a 2 MiB EfiLoaderData block below 4 GiB (its address goes to
// *new_fdt_out as soon as the block exists), leaves boot services and, unless
// opt_novamap is set, gives the runtime services their virtual map. initrd_size 0 means
// no initial RAM disk; cmdline may be NULL; fdt_addr 0 means no old tree, fdt_size 0
// skips its truncation test. The old tree is never released here.
//
// Returns EFI_SUCCESS once boot services are gone (SetVirtualAddressMap's answer does
// not count), the status of the first memory-map fetch, or EFI_LOAD_ERROR. *exit_called
// tells whether ExitBootServices was called: when it was and the result is a failure,
// nothing has been released, nothing printed, and the caller may call no boot service
// but must return the status; otherwise a failure has released everything this call
// took, and boot services remain usable.
EFI_STATUS build_fdt_and_exit_boot(EFI_HANDLE image_handle, uint32_t *new_fdt_out,
                                   uint64_t initrd_addr, uint64_t initrd_size, const char *cmdline,
                                   uint32_t fdt_addr, uint32_t fdt_size, bool *exit_called);

// Opens the old tree (fdt_addr, 0 for none; fdt_size bytes readable there, 0 when not
// known) into the 2 MiB block at new_fdt once it passes check_device_tree, or makes an
// empty tree with two address and size cells; deletes every memory reservation;
// writes the "/chosen" properties with all-ones placeholders for the final memory map;
// packs the tree. Reports each failure and returns EFI_LOAD_ERROR; boot services only.
EFI_STATUS fill_new_fdt(uint32_t fdt_addr, uint32_t fdt_size, uint32_t new_fdt,
                        uint64_t initrd_addr, uint64_t initrd_size, const char *cmdline);

// The device tree the firmware publishes as a configuration table, with its totalsize
// stored through size_out; NULL (size left alone) when there is none or it fails
// check_device_tree, the latter with a message. Boot services only.
void *fdt_from_config_table(uint32_t *size_out);
