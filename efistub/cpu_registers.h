/* The CPU registers the stub's CPU check reads, behind one tiny accessor each, so that
 * the unit tests (user mode, where CP15 reads trap) link table-driven doubles in place
 * of cpu_registers.S. */
#pragma once

#include "boot/arm.h"

/* The lowest VMSA level of ID_MMFR0 (ID_MMFR0_VMSA_MASK, a signed field) that has the
 * long-descriptor translation format, which an LPAE kernel needs. */
#define ID_MMFR0_VMSA_LPAE 5

#ifndef __ASSEMBLER__
#include <stdint.h>

extern "C" {
/* Each returns the register's current value and touches nothing else; any mode, MMU
 * and caches as found. */
uint32_t cpu_read_cpsr();
uint32_t cpu_read_sctlr();
/* Reads HSCTLR, which exists only for HYP mode: in any other mode the read is
 * undefined, so callers test the CPSR's mode field first. */
uint32_t cpu_read_hsctlr();
uint32_t cpu_read_id_mmfr0();
}
#endif
