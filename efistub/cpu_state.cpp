// CPU check and CPU-state table.
#include "efistub/cpu_state.h"

#include "efistub/cpu_registers.h"
#include "efistub/globals.h"
#include "efistub/log.h"
#include "lib/libc.h"

cpu_state_record *cpu_state_ptr = nullptr;

namespace {

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP; }

// HSCTLR exists only for HYP mode; every other mode runs under SCTLR.
uint32_t read_control(uint32_t cpsr) {
    return in_hyp_mode(cpsr) ? cpu_read_hsctlr() : cpu_read_sctlr();
}

// ARM ID fields are signed where a larger value means more features; a negative value
// (8 to 15) is no promise of LPAE.
bool has_lpae(uint32_t id_mmfr0) {
    uint32_t field = id_mmfr0 & ID_MMFR0_VMSA_MASK;
    int32_t vmsa = static_cast<int32_t>(field ^ 0x8) - 0x8; // sign-extends the 4 bits
    return vmsa >= ID_MMFR0_VMSA_LPAE;
}

} // namespace

EFI_STATUS check_cpu_features() {
    uint32_t cpsr = cpu_read_cpsr();
    uint32_t control = read_control(cpsr);
    // Both M bits are bit 0, so one test serves SCTLR and HSCTLR.
    static_assert(SCTLR_M == HSCTLR_M);
    log_printf(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
               (control & SCTLR_M) != 0 ? "en" : "dis");

    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    void *block = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_state_record), &block);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: allocate_pool() failed\n");
        return status;
    }
    // The after-exit words are written only at the very end; until then they must not
    // hand whatever the pool held to the kernel.
    memset(block, 0, sizeof(cpu_state_record));
    cpu_state_ptr = static_cast<cpu_state_record *>(block);
    cpu_state_ptr->cpsr_before_exit = cpsr;
    cpu_state_ptr->control_before_exit = control;

    status = bs->InstallConfigurationTable(&CPU_STATE_RECORD_GUID, cpu_state_ptr);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: install_configuration_table() failed\n");
        bs->FreePool(cpu_state_ptr);
        cpu_state_ptr = nullptr;
        return status;
    }

    if (!has_lpae(cpu_read_id_mmfr0())) {
        log_printf(LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
        // Out of the table before the block is freed, so that the table never points
        // at freed memory. A failed removal changes nothing that could be done here.
        bs->InstallConfigurationTable(&CPU_STATE_RECORD_GUID, nullptr);
        bs->FreePool(cpu_state_ptr);
        cpu_state_ptr = nullptr;
        return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
}

void record_cpu_state_after_exit() {
    uint32_t cpsr = cpu_read_cpsr();
    cpu_state_ptr->cpsr_after_exit = cpsr;
    cpu_state_ptr->control_after_exit = read_control(cpsr);
}
