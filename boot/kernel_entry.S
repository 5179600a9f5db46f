/* The last stretch of the road: the HYP vectors through which the final hypercall
 * reaches the kernel, the jump itself, and the EFI stub's re-entry. This stretch lies
 * inside the range the re-entry cleans before the caches go off. */
#include "image/asm.h"
#include "image/layout.h"
#include "boot/arm.h"

	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt
	.section .text.kernel_entry, "ax"
	.balign	32

/* Installed as HVBAR for the hand-over. From SVC mode the hypercall arrives at the Hyp
 * Trap slot; executed in HYP mode (UEFI road with the firmware's HYP MMU on) at the
 * Hypervisor Call slot, which first turns the HYP MMU off. */
	.global kernel_entry_hyp_vectors
	.type kernel_entry_hyp_vectors, %object
kernel_entry_hyp_vectors:
	b	.			@ 0x00 not used
	b	.			@ 0x04 undefined instruction
	b	hyp_mmu_off_jump	@ 0x08 hypervisor call from HYP mode
	b	.			@ 0x0c prefetch abort
	b	.			@ 0x10 data abort
	b	jump_to_kernel		@ 0x14 hyp trap: hypervisor call from SVC mode
	b	.			@ 0x18 IRQ
	b	.			@ 0x1c FIQ
	.size kernel_entry_hyp_vectors, . - kernel_entry_hyp_vectors

/* ---------------------------------------------------------------------------------
 * jump_to_kernel: enter the kernel in A32 state.
 * In:       r4 = kernel_destination (bit 0 clear), r7 = machine number,
 *           r8 = boot-parameter address.
 * Out:      the kernel, entered with r0 = 0, r1 = r7, r2 = r8. Never returns.
 * Clobbers: r0-r2.
 * Stack:    none.
 * State:    PL1 MMU and data cache off; SVC mode, HYP mode (through
 *           kernel_entry_hyp_vectors) or the mode the UEFI road kept, unchanged.
 * --------------------------------------------------------------------------------- */
func jump_to_kernel
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
endfunc jump_to_kernel

/* ---------------------------------------------------------------------------------
 * hyp_mmu_off_jump: reached in HYP mode through slot 0x08; turns the HYP MMU and data
 * cache off (HSCTLR.M, HSCTLR.C), then jumps to the kernel.
 * In:       r4 = kernel_destination (bit 0 clear), r7 = machine number,
 *           r8 = boot-parameter address.
 * Out:      jump_to_kernel. Never returns.
 * Clobbers: r0, and r1 and r2 in jump_to_kernel.
 * Stack:    none.
 * State:    HYP mode with the firmware's HYP MMU on (UEFI road); HYP MMU and data cache
 *           off at the jump.
 * --------------------------------------------------------------------------------- */
func hyp_mmu_off_jump
	read_hsctlr r0
	bic	r0, r0, #(HSCTLR_M | HSCTLR_C)
	write_hsctlr r0
	isb
	b	jump_to_kernel
endfunc hyp_mmu_off_jump

/* ---------------------------------------------------------------------------------
 * efi_reenter_head: the EFI stub's way back onto the start-up road, after the exit from
 * boot services. Brings the processor from the firmware's state to the join point's.
 * In:       r0 = kernel destination (2 MiB-aligned base + 0x8000), r1 = new device tree,
 *           r2 = its size.
 * Out:      fixup_clear_unpack_boot with r4 = kernel_destination (caches_deferred set when
 *           the image must turn its own MMU on), r7 = 0xffffffff, r8 = the tree, sp = top
 *           of boot_stack, SPSR = entry_psr. Never returns.
 * Clobbers: r0-r3, r5, r6, r9-r12, lr, flags.
 * Stack:    none until the join point.
 * State:    entered after the exit from boot services in any PL1 mode or HYP mode, MMU and
 *           caches on or off. Leaves in the mode and with the interrupt masks it was
 *           entered with, except that system mode becomes SVC and HYP with the HYP MMU off
 *           becomes SVC with A, I and F masked (HYP set up by hyp_mode_setup); HYP with
 *           the HYP MMU on keeps it, with HVBAR = kernel_entry_hyp_vectors. The code that
 *           runs from here to the kernel, and the tree, cleaned from the data cache.
 * --------------------------------------------------------------------------------- */
func efi_reenter_head
	mov	r4, r0
	mov	r8, r1
	mov	r5, r2			@ survives both cleans and hyp_mode_setup

	/* What runs from here to the kernel must be in memory before the caches go off. */
	adr_far	r0, cpu_cache_op_dispatch
	adr	r1, reentry_stack_word
	bl	caches_clean_range

	/* System mode has no SPSR to park entry_psr in: continue in SVC mode with the
	 * same interrupt masks. */
	mrs	r0, cpsr
	and	r1, r0, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_SYS
	biceq	r0, r0, #PSR_MODE_MASK
	orreq	r0, r0, #PSR_MODE_SVC
	msreq	cpsr_c, r0
	msr	spsr_cxsf, r0		@ entry_psr
	and	r1, r0, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	beq	1f

	/* PL1: with the firmware's MMU on, unpack under its mapping; with it off, the
	 * image builds its own page table at the join point. */
	read_sctlr r1
	tst	r1, #SCTLR_M
	orreq	r4, r4, #1		@ caches_deferred
	b	3f

1:	read_hsctlr r1
	tst	r1, #HSCTLR_M
	beq	2f
	/* HYP with the firmware's translation on: stay in HYP and keep it until the
	 * last hypercall, which lands in hyp_mmu_off_jump. */
	bic	r1, r1, #HSCTLR_TE	@ HYP exceptions in A32
	write_hsctlr r1
	adr	r1, kernel_entry_hyp_vectors
	write_hvbar r1
	isb
	b	3f

	/* HYP with its MMU off: as on the bootloader road, set HYP up and drop to SVC. */
2:	mov	r6, r4
	bl	hyp_mode_setup
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0
	adr	r1, 4f
	msr	elr_hyp, r1
	eret
4:	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0		@ entry_psr: only the mode field is read
	orr	r4, r6, #1		@ caches_deferred

3:	mov	r0, r8
	add	r1, r8, r5
	bl	caches_clean_range	@ the tree the kernel reads
	adr	r0, reentry_stack_word
	ldr	r1, [r0]
	add	sp, r0, r1
	mvn	r7, #0			@ no machine number
	b	fixup_clear_unpack_boot
endfunc efi_reenter_head

	.global reentry_stack_word
	.type reentry_stack_word, %object
reentry_stack_word:
	.long	__stack_top - reentry_stack_word
	.size reentry_stack_word, 4
