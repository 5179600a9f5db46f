/* A stand-in bootloader that does not boot the image but calls its HYP routines one by
 * one and reports what they did. Started by QEMU's generic loader in the CPU's reset
 * mode: HYP on virt with virtualization=on, SVC without.
 *
 * In HYP mode: every register hyp_mode_setup writes is first given a value unlike the
 * one it must leave, r0-r12 and sp are filled with patterns, and the set-up is called;
 * then, from SVC mode, the hypercalls the installed handler answers. In SVC mode: only
 * the set-up's early return, which must leave SCTLR and all but r4 and r7 alone.
 *
 * The findings go to the PL011 as key=value lines between probe-begin and probe-end,
 * values as 32-bit words; the run ends with PSCI SYSTEM_OFF. The run address of
 * hyp_mode_setup is a word at SHIM_PARAMS, written by the test, which reads the image's
 * symbols. */
	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt
	.arch_extension sec
	.text

#include "tests/shims/shim_report.h"

#ifndef SHIM_PARAMS
#error "SHIM_PARAMS: where the test put the run address of hyp_mode_setup"
#endif

#define PSCI_SYSTEM_OFF 0x84000008

#define PSR_MODE_MASK 0x1f
#define PSR_MODE_SVC 0x13
#define PSR_MODE_HYP 0x1a
#define PSR_AIF 0x1c0

#define SCTLR_CP15BEN (1 << 5)
#define SCTLR_ITD (1 << 7)
#define SCTLR_SED (1 << 8)
#define SCTLR_WXN (1 << 19)
#define SCTLR_UWXN (1 << 20)
#define ID_PFR1_GIC_MASK 0xf0000000

/* Before the set-up: non-zero where it writes 0, and an HDCR with HPMN = 6 and every
 * other bit it must clear set. None of them disturbs what the shim does before the
 * set-up overwrites them: the traps concern PL1, which is not entered until then. */
#define PRESET_HCR ((1 << 13) | (1 << 14) | (1 << 19))	/* TWI, TWE, TSC */
#define PRESET_HCPTR ((1 << 10) | (1 << 11))		/* TCP10, TCP11 */
#define PRESET_HSTR ((1 << 9) | (1 << 15))		/* T9, T15 */
#define PRESET_HSCTLR ((1 << 12) | (1 << 5))		/* I, CP15BEN */
#define PRESET_HDCR (0xfe0 | 6)
#define PRESET_VPIDR 0x12345678
#define PRESET_VMPIDR 0x80000f0f
#define PRESET_ICH_HCR ((1 << 10) | (1 << 11) | (1 << 12))	/* TC, TALL0, TALL1 */
#define PATTERN_SP 0x5afe0d0d


/* report_cp15: a CP15 register by its encoding. */
.macro report_cp15 key, opc1, crn, crm, opc2
	mrc	p15, \opc1, r1, \crn, \crm, \opc2
	report	"\key", r1
.endm

/* The HYP and PL1 registers hyp_mode_setup writes, under the prefix p. */
.macro report_written p
	report_cp15 "\p\()hcr", 4, c1, c1, 0
	report_cp15 "\p\()hcptr", 4, c1, c1, 2
	report_cp15 "\p\()hstr", 4, c1, c1, 3
	report_cp15 "\p\()hsctlr", 4, c1, c0, 0
	report_cp15 "\p\()hdcr", 4, c1, c1, 1
	report_cp15 "\p\()sctlr", 0, c1, c0, 0
	report_cp15 "\p\()vpidr", 4, c0, c0, 0
	report_cp15 "\p\()vmpidr", 4, c0, c0, 5
.endm

/* fill_patterns: r0-r12 and sp from the pattern table. */
.macro fill_patterns
	ldr	sp, =PATTERN_SP
	ldr	r12, =patterns
	ldmia	r12, {r0-r12}
.endm

/* save_regs: r0-r12, sp and the CPSR to saved_regs; r0 := the mask of the registers
 * that no longer hold their pattern. */
.macro save_regs
	ldr	lr, =saved_regs
	stmia	lr, {r0-r12}
	str	sp, [lr, #(13 * 4)]
	mrs	r0, cpsr
	str	r0, [lr, #(14 * 4)]
	bl	changed_mask
.endm

/* call_setup: hyp_mode_setup (its run address at SHIM_PARAMS) with every register
 * holding its pattern, then which registers it changed, its r4 and the CPSR after it. */
.macro call_setup
	ldr	lr, =SHIM_PARAMS
	ldr	lr, [lr]
	fill_patterns
	blx	lr
	save_regs
	report	"setup.changed", r0
	ldr	r4, =saved_regs
	ldr	r1, [r4, #(4 * 4)]
	report	"setup.r4", r1
	ldr	r1, [r4, #(14 * 4)]
	report	"setup.cpsr", r1
.endm

	.global _start
	.type _start, %function
_start:
	mrs	r5, cpsr
	ldr	r0, =entry_cpsr
	str	r5, [r0]
	ldr	r0, =begin_line
	bl	put_line
	report	"entry.cpsr", r5
	and	r5, r5, #PSR_MODE_MASK
	teq	r5, #PSR_MODE_HYP
	bne	svc_run

	/* HYP mode: presets, read back, so the test sees what each write overturns. */
	ldr	r0, =PRESET_HCR
	mcr	p15, 4, r0, c1, c1, 0
	ldr	r0, =PRESET_HCPTR
	mcr	p15, 4, r0, c1, c1, 2
	ldr	r0, =PRESET_HSTR
	mcr	p15, 4, r0, c1, c1, 3
	ldr	r0, =PRESET_HSCTLR
	mcr	p15, 4, r0, c1, c0, 0
	ldr	r0, =PRESET_HDCR
	mcr	p15, 4, r0, c1, c1, 1
	ldr	r0, =PRESET_VPIDR
	mcr	p15, 4, r0, c0, c0, 0
	ldr	r0, =PRESET_VMPIDR
	mcr	p15, 4, r0, c0, c0, 5
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_CP15BEN
	orr	r0, r0, #(SCTLR_ITD | SCTLR_SED)
	orr	r0, r0, #(SCTLR_WXN | SCTLR_UWXN)
	mcr	p15, 0, r0, c1, c0, 0
	mrc	p15, 0, r0, c0, c1, 1	@ ID_PFR1: GIC system registers?
	tst	r0, #ID_PFR1_GIC_MASK
	ldrne	r0, =PRESET_ICH_HCR
	mcrne	p15, 4, r0, c12, c11, 0
	isb
	report_written "preset."
	mrc	p15, 0, r0, c0, c1, 1
	tst	r0, #ID_PFR1_GIC_MASK
	beq	1f
	report_cp15 "preset.icc_hsre", 4, c12, c9, 5
	report_cp15 "preset.ich_hcr", 4, c12, c11, 0

1:	call_setup

	report_cp15 "hvbar", 4, c12, c0, 0
	report_written ""
	report_cp15 "midr", 0, c0, c0, 0
	report_cp15 "mpidr", 0, c0, c0, 5
	report_cp15 "id_pfr1", 0, c0, c1, 1
	mrc	p15, 0, r0, c0, c1, 1
	tst	r0, #ID_PFR1_GIC_MASK
	beq	2f
	report_cp15 "icc_hsre", 4, c12, c9, 5
	report_cp15 "ich_hcr", 4, c12, c11, 0

	/* To SVC, from where hypercalls reach the image's handler. */
2:	mov	r0, #(PSR_MODE_SVC | PSR_AIF)
	msr	spsr_cxsf, r0
	adr	r0, svc_calls
	msr	elr_hyp, r0
	eret

svc_calls:
	mrs	r1, cpsr
	report	"svc.cpsr", r1

	/* An unknown number: answered in r0, nothing else changed. */
	fill_patterns
	mov	r0, #2
	hvc	#0
	save_regs
	report	"call2.changed", r0
	ldr	r1, =saved_regs
	ldr	r1, [r1]
	report	"call2.r0", r1

	/* Jumps: each routine reports in HYP mode and returns to the next instruction
	 * with the return state the hypercall's exception entry saved. */
	mov	r0, #1
	ldr	r1, =jump_arm
	hvc	#0
	mov	r0, #1
	ldr	r1, =jump_thumb		@ a Thumb function: bit 0 set
	hvc	#0
	ldr	r4, =thumb_state
	ldr	r1, [r4]
	report	"thumb.cpsr", r1
	ldr	r1, [r4, #4]
	report	"thumb.pc", r1

	/* HVBAR to the shim's own table; the next hypercall must arrive there. */
	mov	r0, #0
	ldr	r1, =own_vectors
	hvc	#0
	report	"call0.r0", r0
	mov	r0, #2
	hvc	#0
	report	"returned.r0", r0	@ the image's handler still answered
	b	finish
	.size _start, . - _start

/* SVC mode: the set-up must return at once. */
	.type svc_run, %function
svc_run:
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_CP15BEN
	orr	r0, r0, #(SCTLR_WXN | SCTLR_UWXN)
	mcr	p15, 0, r0, c1, c0, 0
	isb
	report_cp15 "preset.sctlr", 0, c1, c0, 0
	call_setup
	report_cp15 "sctlr", 0, c1, c0, 0
	b	finish
	.size svc_run, . - svc_run

/* Reached through hypercall 1, in HYP mode. */
	.type jump_arm, %function
jump_arm:
	mrs	r1, cpsr
	report	"jump.cpsr", r1
	report_cp15 "jump.hvbar", 4, c12, c0, 0
	eret
	.size jump_arm, . - jump_arm

	.thumb
	.type jump_thumb, %function
	.thumb_func
jump_thumb:
	mov	r2, pc			@ 4 ahead in Thumb state, 8 in ARM state
	mrs	r1, cpsr		@ its T bit reads as 0 in either state
	ldr	r0, =thumb_state
	stmia	r0, {r1, r2}
	eret
	.ltorg
	.size jump_thumb, . - jump_thumb
	.arm

	.balign	32
	.global own_vectors
	.type own_vectors, %object
own_vectors:
	b	.			@ 0x00 not used
	b	.			@ 0x04 undefined instruction
	b	.			@ 0x08 hypervisor call from HYP mode
	b	.			@ 0x0c prefetch abort
	b	.			@ 0x10 data abort
	b	own_trap		@ 0x14 hyp trap
	b	.			@ 0x18 IRQ
	b	.			@ 0x1c FIQ
	.size own_vectors, . - own_vectors

	.type own_trap, %function
own_trap:
	mov	r4, r0
	report	"own.r0", r4
	mrs	r1, cpsr
	report	"own.cpsr", r1
	report_cp15 "own.hvbar", 4, c12, c0, 0
	b	finish
	.size own_trap, . - own_trap

/* probe-end, then power off through the conduit the machine's PSCI uses: smc where
 * the CPU has HYP mode (QEMU's PSCI then sits at the secure level), hvc otherwise. */
	.type finish, %function
finish:
	ldr	r0, =end_line
	bl	put_line
	ldr	r1, =entry_cpsr
	ldr	r1, [r1]
	and	r1, r1, #PSR_MODE_MASK
	ldr	r0, =PSCI_SYSTEM_OFF
	teq	r1, #PSR_MODE_HYP
	smceq	#0
	hvcne	#0
	b	.
	.size finish, . - finish

/* ---------------------------------------------------------------------------------
 * changed_mask: Out: r0 = bit n set where word n of saved_regs (r0-r12, sp) differs
 * from word n of patterns. Clobbers r1-r3, r12. Stack: none.
 * --------------------------------------------------------------------------------- */
	.type changed_mask, %function
changed_mask:
	mov	r0, #0
	mov	r1, #0
	mov	r12, #1
1:	ldr	r2, =saved_regs
	ldr	r2, [r2, r1]
	ldr	r3, =patterns
	ldr	r3, [r3, r1]
	teq	r2, r3
	orrne	r0, r0, r12
	lsl	r12, r12, #1
	add	r1, r1, #4
	cmp	r1, #(14 * 4)
	blo	1b
	bx	lr
	.size changed_mask, . - changed_mask

/* ---------------------------------------------------------------------------------
 * put_line: r0 = NUL-terminated text; writes it and a newline.
 * Clobbers r0-r3, r12. Stack: none, so that it serves every mode without a set-up.
 * --------------------------------------------------------------------------------- */

	.type put_line, %function
put_line:
	ldr	r2, =UART_BASE
	put_text r12
	mov	r3, #'\n'
	putc	r3, r12
	bx	lr
	.size put_line, . - put_line

	.ltorg

	.section .rodata, "a"
begin_line:
	.asciz	"probe-begin"
end_line:
	.asciz	"probe-end"

/* Register n holds 0xc0de0000 + n: no value the set-up could produce by chance. */
	.balign	4
patterns:
	.long	0xc0de0000, 0xc0de0001, 0xc0de0002, 0xc0de0003, 0xc0de0004
	.long	0xc0de0005, 0xc0de0006, 0xc0de0007, 0xc0de0008, 0xc0de0009
	.long	0xc0de000a, 0xc0de000b, 0xc0de000c, PATTERN_SP

	.data
	.balign	4
saved_regs:
	.space	15 * 4
entry_cpsr:
	.long	0
thumb_state:
	.long	0, 0			@ CPSR, pc as read by jump_thumb
