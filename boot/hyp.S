/* Hypervisor mode: the set-up run at entry in HYP mode, and the minimal hypercall
 * handler through which SVC code moves the HYP vector base or jumps in HYP mode. */
#include "image/asm.h"
#include "boot/arm.h"

	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt
	.text

#define HYP_CALL_SET_HVBAR 0
#define HYP_CALL_JUMP 1
#define HYP_BAD_CALL_RESULT 0x0badca11

/* ---------------------------------------------------------------------------------
 * hyp_mode_setup: outside HYP mode returns at once.
 * Out:     r4 = CPSR mode field. Clobbers r4, r7 only. Stack: none.
 * --------------------------------------------------------------------------------- */
func hyp_mode_setup
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	mov	pc, lr
endfunc hyp_mode_setup

/* ---------------------------------------------------------------------------------
 * hypcall_set_vectors: HVBAR := r0 through hypercall 0.
 * In:      r0 = HYP vector table. Out: r0 = 0. Clobbers r1. Stack: none.
 * --------------------------------------------------------------------------------- */
func hypcall_set_vectors
	mov	r1, r0
	mov	r0, #HYP_CALL_SET_HVBAR
	hvc	#0
	mov	pc, lr
endfunc hypcall_set_vectors

	.balignl 32, 0xe1a00000
	.global hyp_call_vectors
	.type hyp_call_vectors, %object
hyp_call_vectors:
	b	.			@ 0x00 not used
	b	.			@ 0x04 undefined instruction
	b	.			@ 0x08 hypervisor call from HYP mode
	b	.			@ 0x0c prefetch abort
	b	.			@ 0x10 data abort
	b	hyp_call_handler	@ 0x14 hyp trap: hypervisor call from PL1
	b	.			@ 0x18 IRQ
	b	.			@ 0x1c FIQ
	.size hyp_call_vectors, . - hyp_call_vectors

/* ---------------------------------------------------------------------------------
 * hyp_call_handler: r0 = call number, r1 = argument. Every exception at the Hyp Trap
 * slot counts as a hypercall; the syndrome is not read. Stack: none.
 * --------------------------------------------------------------------------------- */
func hyp_call_handler
	teq	r0, #HYP_CALL_SET_HVBAR
	mcreq	p15, 4, r1, c12, c0, 0	@ HVBAR
	moveq	r0, #0
	beq	1f
	teq	r0, #HYP_CALL_JUMP
	bxeq	r1
	ldr	r0, =HYP_BAD_CALL_RESULT
1:	eret
endfunc hyp_call_handler
