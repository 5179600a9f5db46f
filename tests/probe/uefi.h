/* The firmware tables the EFI stub leaves for the kernel, found through the "/chosen"
 * properties of the tree: the system table, its configuration tables and the final
 * memory map. Shared by the report sections that read one table each. */
#pragma once
#include <stdint.h>

#include "tests/probe/fdt.h"

#pragma GCC visibility push(hidden)

namespace probe {

struct Guid {
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
};

// A 4- or 8-byte number property of "/chosen".
bool chosen_number(const Fdt &fdt, const char *name, uint64_t &value);

// After SetVirtualAddressMap the firmware's own pointers (the configuration table array
// among them) hold virtual addresses; the final memory map's runtime descriptors give
// them back as physical ones. Any other address comes back unchanged.
uint32_t efi_physical(const Fdt &fdt, uint32_t address);

// The 32-bit EFI system table "orvak,uefi-system-table" names, or 0 when there is none
// or its signature is wrong.
uint32_t efi_system_table(const Fdt &fdt);
// The configuration table of that GUID, or 0.
uint32_t efi_config_table(const Fdt &fdt, const Guid &guid);
// The memory type of the final memory map's descriptor that holds address, or
// 0xffffffff when none does (or the tree names no map): where the firmware was asked to
// keep a table decides whether the kernel may reuse its memory.
uint32_t efi_memory_type(const Fdt &fdt, uint64_t address);

} // namespace probe

#pragma GCC visibility pop
