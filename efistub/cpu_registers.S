/* Register accessors of the stub's CPU check: one read each, called from C++. */
#include "image/asm.h"
#include "efistub/cpu_registers.h"

	.syntax unified
	.arm
	/* The stub only ever runs on ARMv7 or later; the HYP register needs its encoding. */
	.arch	armv7-a
	.section .text.cpu_registers, "ax"

/* ---------------------------------------------------------------------------------
 * cpu_read_cpsr, cpu_read_sctlr, cpu_read_hsctlr, cpu_read_id_mmfr0: AAPCS leaf calls.
 * In:       nothing.
 * Out:      r0 = the register's value.
 * Clobbers: r0 only.
 * Stack:    none.
 * State:    any mode, MMU and caches as found and left so; cpu_read_hsctlr only in
 *           HYP mode (elsewhere the encoding is undefined and traps).
 * --------------------------------------------------------------------------------- */
func cpu_read_cpsr
	mrs	r0, cpsr
	bx	lr
endfunc cpu_read_cpsr

func cpu_read_sctlr
	read_sctlr r0
	bx	lr
endfunc cpu_read_sctlr

func cpu_read_hsctlr
	read_hsctlr r0
	bx	lr
endfunc cpu_read_hsctlr

func cpu_read_id_mmfr0
	read_id_mmfr0 r0
	bx	lr
endfunc cpu_read_id_mmfr0
