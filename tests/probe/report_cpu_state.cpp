/* The CPU-state record the EFI stub left as a configuration table: the CPSR and the
 * control register of the mode, read once at the stub's entry and once after the exit
 * from boot services. */
#include "tests/probe/bytes.h"
#include "tests/probe/console.h"
#include "tests/probe/report.h"
#include "tests/probe/uefi.h"

namespace probe {
namespace {

constexpr Guid cpu_state_guid = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};

} // namespace

void report_cpu_state(const Fdt &fdt) {
    if (efi_system_table(fdt) == 0)
        return;
    uint32_t t = efi_config_table(fdt, cpu_state_guid);
    line_bool("cpu_state", t != 0);
    if (t == 0)
        return;
    line_hex32("cpu_state.cpsr_before", le32(t));
    line_hex32("cpu_state.control_before", le32(t + 4));
    line_hex32("cpu_state.cpsr_after", le32(t + 8));
    line_hex32("cpu_state.control_after", le32(t + 12));
    line_hex32("cpu_state.mem_type", efi_memory_type(fdt, t));
}

} // namespace probe
