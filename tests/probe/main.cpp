/* The probe kernel: reports the state it was entered in over the UART, then powers
 * the machine off. */
#include "tests/probe/console.h"
#include "tests/probe/report.h"

#pragma GCC visibility push(hidden)

// Called by entry.S on the scratch stack; never returns.
extern "C" [[noreturn]] void probe_main(const probe::EntryState *state);

extern "C" void probe_main(const probe::EntryState *state) {
    using namespace probe;
    Fdt fdt(state->r2);
    console_set_base(find_uart(fdt, state->r1));
    // A bootloader's last line need not end in a newline.
    put_str("\nprobe-begin\n");
    report_entry_state(*state);
    report_integrity(*state);
    if (fdt.valid()) {
        report_tree(fdt);
        report_uefi(*state, fdt);
        report_display(fdt);
        report_ramfb(fdt);
        report_initrd(fdt);
        report_seed(fdt);
        report_tpm_log(fdt);
        report_cpu_state(fdt);
        report_pci(fdt);
    } else
        report_tags(state->r2);
    report_page_table(*state, fdt);
    put_str("probe-end\n");
    power_off(fdt);
}
