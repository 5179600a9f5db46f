// What the CPU register accessors return in the unit tests, where the real reads would
// trap: a test sets the values, and the double notes a read the hardware would refuse.
#pragma once

#include <cstdint>

#include "efistub/cpu_registers.h"

struct cpu_register_values {
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    uint32_t id_mmfr0;
};

extern cpu_register_values cpu_registers;
// HSCTLR reads made while cpu_registers.cpsr was not in HYP mode.
extern unsigned cpu_hsctlr_reads_outside_hyp;
