/* Ends the run: PSCI where the tree describes it, semihosting elsewhere. */
#include "tests/probe/report.h"

extern "C" uint32_t probe_psci_hvc(uint32_t function);
extern "C" uint32_t probe_psci_smc(uint32_t function);
extern "C" uint32_t probe_semihosting(uint32_t operation, uint32_t argument);

namespace probe {
namespace {

constexpr uint32_t psci_system_off = 0x84000008;
constexpr uint32_t semihosting_sys_exit = 0x18;
constexpr uint32_t adp_stopped_application_exit = 0x20026;

} // namespace

// An invalid tree fails the lookup as well and so takes the semihosting path.
void power_off(const Fdt &fdt) {
    Node psci;
    if (fdt.find_path("/psci", psci)) {
        // Any other method, or none, selects the HVC call.
        if (fdt.has_string(psci, "method", "smc"))
            probe_psci_smc(psci_system_off);
        else
            probe_psci_hvc(psci_system_off);
    } else {
        probe_semihosting(semihosting_sys_exit, adp_stopped_application_exit);
    }
    // Keeps the [[noreturn]] promise if the call comes back. The volatile asm counts as a side
    // effect, so the compiler may not assume that the loop ends.
    for (;;)
        asm volatile("");
}

} // namespace probe
