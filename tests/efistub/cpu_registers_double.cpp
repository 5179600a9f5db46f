// Test double of efistub/cpu_registers.S.
#include "tests/efistub/cpu_registers_double.h"

cpu_register_values cpu_registers = {};
unsigned cpu_hsctlr_reads_outside_hyp = 0;

extern "C" {

uint32_t cpu_read_cpsr() { return cpu_registers.cpsr; }

uint32_t cpu_read_sctlr() { return cpu_registers.sctlr; }

// A read outside HYP is counted but still returns the value, so the code under test runs on and
// the test can check the count afterwards.
uint32_t cpu_read_hsctlr() {
    if ((cpu_registers.cpsr & PSR_MODE_MASK) != PSR_MODE_HYP)
        ++cpu_hsctlr_reads_outside_hyp;
    return cpu_registers.hsctlr;
}

uint32_t cpu_read_id_mmfr0() { return cpu_registers.id_mmfr0; }
}
