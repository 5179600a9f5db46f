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

// The 32-bit EFI system table "orvak,uefi-system-table" names, or 0 when there is none
// or its signature is wrong.
uint32_t efi_system_table(const Fdt &fdt);
// The configuration table of that GUID, or 0.
uint32_t efi_config_table(const Fdt &fdt, const Guid &guid);

} // namespace probe

#pragma GCC visibility pop
