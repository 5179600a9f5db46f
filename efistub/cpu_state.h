// The CPU check at the stub's start and the CPU-state table it leaves for the kernel.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

// The kernel finds the record in the configuration table under this GUID.
constexpr EFI_GUID CPU_STATE_RECORD_GUID = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};

// Little-endian words in one EfiLoaderData pool block; the control words are HSCTLR
// when the CPSR beside them is in HYP mode and SCTLR otherwise.
struct cpu_state_record {
    uint32_t cpsr_before_exit;
    uint32_t control_before_exit;
    uint32_t cpsr_after_exit;
    uint32_t control_after_exit;
};
static_assert(sizeof(cpu_state_record) == 16);
static_assert(offsetof(cpu_state_record, control_before_exit) == 4);
static_assert(offsetof(cpu_state_record, cpsr_after_exit) == 8);
static_assert(offsetof(cpu_state_record, control_after_exit) == 12);

// The installed record, from check_cpu_features until the stub hands over; NULL when
// no record exists.
extern cpu_state_record *cpu_state_ptr;

// Reports the entry mode and MMU state, allocates and installs the record with the
// state at entry, and refuses a CPU without LPAE. Returns EFI_SUCCESS, the status of a
// failed AllocatePool or InstallConfigurationTable, or EFI_UNSUPPORTED; on every
// failure the record is gone again. Boot services active, options not yet parsed.
EFI_STATUS check_cpu_features();

// Fills the second half of the record. Runs after ExitBootServices succeeded, so it
// calls no firmware service and prints nothing; check_cpu_features must have
// succeeded.
void record_cpu_state_after_exit();
