/* The probe's first instructions: record what the caller handed over before anything
 * disturbs it, then run the report on a stack inside the probe's own image. */
#include "tests/probe/layout.h"

	.syntax unified
	.arm
	.section .text.entry, "ax"

	.global probe_start
	.type probe_start, %function
probe_start:
	b	1f
	/* Patched by the post-build step; scratch offsets equal link addresses (link at 0). */
	.ascii	"OPRB"
	.long	0			@ image size
	.long	0			@ checksum
	.long	__scratch_start
	.long	__scratch_end

/* ---------------------------------------------------------------------------------
 * In:      r0-r2 as the caller left them, any mode, MMU and caches as they are.
 * Out:     never returns; probe_main(entry_state) runs on the scratch stack.
 * Clobbers everything. Stack: none until probe_main.
 * --------------------------------------------------------------------------------- */
1:	mrs	r3, cpsr		@ before any instruction that sets flags
	adr	r4, probe_start

	/* The scratch window is zeros in the file and excluded from the checksum: prove it
	 * arrived as zeros before the first store into it. */
	ldr	r6, [r4, #PROBE_HDR_SCRATCH_START]
	ldr	r7, [r4, #PROBE_HDR_SCRATCH_END]
	add	r6, r6, r4
	add	r7, r7, r4
	mov	r8, r6
	mov	r5, #1
2:	ldr	r9, [r6], #4
	cmp	r9, #0
	movne	r5, #0
	cmp	r6, r7
	blo	2b

	stmia	r8, {r0-r5}		@ r0, r1, r2, cpsr, entry, scratch_zero
	mov	r2, #0			@ flags

	/* CP15 traps in user mode; the monitor that let us run there owns it. */
	and	r0, r3, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_USR
	beq	4f
	mrc	p15, 0, r0, c0, c0, 0	@ MIDR
	mrc	p15, 0, r1, c1, c0, 0	@ SCTLR
	str	r0, [r8, #STATE_MIDR]
	str	r1, [r8, #STATE_SCTLR]
	orr	r2, r2, #STATE_FLAG_CP15

	/* ID_PFR1 exists only under the CPUID scheme (MIDR architecture field 0xf). */
	and	r0, r0, #0xf0000
	cmp	r0, #0xf0000
	bne	3f
	mrc	p15, 0, r0, c0, c1, 1	@ ID_PFR1
	tst	r0, #0xf0000		@ generic timer field
	beq	3f
	bl	probe_read_cntvct
	str	r0, [r8, #STATE_TIMER_LO]
	str	r1, [r8, #STATE_TIMER_HI]
	orr	r2, r2, #STATE_FLAG_TIMER

3:	and	r0, r3, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	4f
	bl	probe_read_hyp_regs
	str	r0, [r8, #STATE_HVBAR]
	str	r1, [r8, #STATE_HCR]
	str	r12, [r8, #STATE_HSCTLR]
	orr	r2, r2, #STATE_FLAG_HYP

4:	str	r2, [r8, #STATE_FLAGS]
	ldr	sp, [r4, #PROBE_HDR_SCRATCH_END]
	add	sp, sp, r4
	mov	r0, r8
	bl	probe_main
5:	b	5b
	.size probe_start, . - probe_start
