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
 * hyp_mode_setup: puts HYP mode into a known state and installs hyp_call_vectors, so
 * that code running in SVC mode can still move the HYP vector base and, at the end,
 * return to HYP mode for the kernel. Outside HYP mode it returns at once.
 * In:       nothing.
 * Out:      r4 = CPSR mode field; still in the mode it was called in.
 * Clobbers: r4, r7, flags; nothing else.
 * Stack:    none.
 * State:    any mode, MMU as found; outside HYP mode nothing changes. In HYP mode HYP's
 *           MMU and caches are off on return and its traps clear.
 * --------------------------------------------------------------------------------- */
func hyp_mode_setup
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	teq	r4, #PSR_MODE_HYP
	movne	pc, lr

	adr	r7, hyp_call_vectors
	write_hvbar r7
	mov	r7, #0
	write_hcr r7			@ no traps, no virtualisation
	write_hcptr r7
	write_hstr r7
	write_hsctlr r7			@ HYP MMU and caches off, A32, little-endian
	read_hdcr r7			@ keep only HPMN, the counters PL1 may use
	and	r7, r7, #HDCR_HPMN_MASK
	write_hdcr r7

	/* PL1 may use the CP15 barriers; no ARMv8 IT/SETEND disables and no
	 * write-implies-never that the bootloader left for its own purposes. */
	read_sctlr r7
	orr	r7, r7, #SCTLR_CP15BEN
	bic	r7, r7, #(SCTLR_ITD | SCTLR_SED)
	bic	r7, r7, #(SCTLR_WXN | SCTLR_UWXN)
	write_sctlr r7

	/* PL1 sees the real processor identity. */
	read_midr r7
	write_vpidr r7
	read_mpidr r7
	write_vmpidr r7

	/* With a GIC system-register interface, let lower levels use it and keep the
	 * virtual interface off. */
	read_id_pfr1 r7
	tst	r7, #ID_PFR1_GIC_MASK
	moveq	pc, lr
	read_icc_hsre r7
	orr	r7, r7, #(ICC_SRE_SRE | ICC_SRE_ENABLE)
	write_icc_hsre r7
	isb				@ HYP mode: the instruction, not the CP15 form
	read_icc_hsre r7
	tst	r7, #ICC_SRE_SRE
	movne	r7, #0
	write_ich_hcr r7, ne
	mov	pc, lr
endfunc hyp_mode_setup

/* ---------------------------------------------------------------------------------
 * hypcall_set_vectors: HVBAR := r0 through hypercall 0.
 * In:       r0 = HYP vector table.
 * Out:      r0 = 0.
 * Clobbers: r1.
 * Stack:    none.
 * State:    PL1 mode with hyp_call_vectors as HVBAR (the image was entered in HYP mode);
 *           unchanged. Called in HYP mode with kernel_entry_hyp_vectors installed (UEFI
 *           road, HYP MMU on), the hypercall enters the kernel through hyp_mmu_off_jump
 *           instead.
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
 * hyp_call_handler: the hypercalls of the image's own PL1 code. Every exception at the
 * Hyp Trap slot counts as a hypercall; the syndrome is not read.
 * In:       r0 = call number (0: set HVBAR, 1: jump), r1 = its argument.
 * Out:      call 0: HVBAR = r1, r0 = 0; call 1: continues at r1 in HYP mode; any other:
 *           r0 = 0x0badca11. All but call 1 return to the caller by eret.
 * Clobbers: r0 only; the caller's flags come back with its CPSR.
 * Stack:    none.
 * State:    HYP mode, entered through the Hyp Trap slot of hyp_call_vectors; back in the
 *           caller's mode on return.
 * --------------------------------------------------------------------------------- */
func hyp_call_handler
	teq	r0, #HYP_CALL_SET_HVBAR
	write_hvbar r1, eq
	moveq	r0, #0
	beq	1f
	teq	r0, #HYP_CALL_JUMP
	bxeq	r1
	ldr	r0, =HYP_BAD_CALL_RESULT
1:	eret
endfunc hyp_call_handler
