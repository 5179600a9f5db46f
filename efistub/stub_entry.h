// The EFI stub's entry point, the runtime-mapping policy it sets for the exit from boot
// services, and the Decompressor entry it ends in.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

// The firmware's call of the image as an EFI application. Returns a status only when
// a step the kernel cannot do without fails before the exit from boot services;
// otherwise it ends in efi_reenter_head.
extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table);

// The Decompressor's re-entry (assembly): r0 = kernel address, r1 = the new device
// tree, r2 = its packed size. Called after the exit from boot services; never returns.
extern "C" [[noreturn]] void efi_reenter_head(uint32_t kernel, uint32_t fdt, uint32_t fdt_size);

// The highest address the initial RAM disk may reach: 512 MiB above the kernel's 4 MiB
// block, saturating at the top of the address space.
uint32_t initrd_hard_limit(uint32_t image_addr);

// 1 when the firmware asks that runtime regions keep their physical addresses as
// virtual ones (set by stub_entry, read by the runtime map).
extern uint8_t flat_virtual_mapping;
// The first virtual address for the packed runtime regions.
extern uint64_t runtime_virt_base;

// An empty memory-reservation list left for the kernel as a configuration table.
struct memreserve_record {
    uint32_t first;
    uint32_t second;
    uint64_t third;
};
static_assert(sizeof(memreserve_record) == 16);

constexpr EFI_GUID MEMRESERVE_CONFIG_TABLE_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
