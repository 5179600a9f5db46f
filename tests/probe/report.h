/* The sections of the probe's report, in the order probe_main writes them. Each later
 * addition (firmware tables, RAM disk, seed, event log) is one more section here. */
#pragma once
#include <stdint.h>

#include "tests/probe/fdt.h"
#include "tests/probe/layout.h"

#pragma GCC visibility push(hidden)

namespace probe {

// The UART: "/chosen" "stdout-path", else the first PL011 in the tree, else the board
// the machine number names. 0 when none is known.
uintptr_t find_uart(const Fdt &fdt, uint32_t machine);

void report_entry_state(const EntryState &state);
void report_integrity(const EntryState &state);
// dtb=, the memory nodes and every "/chosen" property.
void report_tree(const Fdt &fdt);
// Without a tree: the ATAG list r2 points at, if it is one.
void report_tags(uint32_t address);
// The first-level page table below the entry, when "bootargs" asks for it.
void report_page_table(const EntryState &state, const Fdt &fdt);

// The word is one of the space-separated words of "/chosen" "bootargs".
bool bootargs_has_word(const Fdt &fdt, const char *word);

// The EFI system table, its configuration tables and the final memory map, when the
// tree names them (the UEFI road).
void report_uefi(const EntryState &state, const Fdt &fdt);
// The configuration tables the EFI stub installs for the kernel, one section each; all
// silent unless the tree names a system table.
void report_display(const Fdt &fdt);
void report_ramfb(const Fdt &fdt);
void report_seed(const Fdt &fdt);
void report_tpm_log(const Fdt &fdt);
void report_cpu_state(const Fdt &fdt);
// The initial RAM disk "/chosen" "orvak,initrd-start" and "-end" delimit.
void report_initrd(const Fdt &fdt);
// The functions behind the generic PCI host bridge, when "bootargs" asks for them.
void report_pci(const Fdt &fdt);

// PSCI SYSTEM_OFF when the tree has "/psci", else semihosting SYS_EXIT; spins if the
// machine stays on.
[[noreturn]] void power_off(const Fdt &fdt);

} // namespace probe

#pragma GCC visibility pop
