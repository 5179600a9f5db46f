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
 * In:      r4 = kernel_destination (bit 0 clear), r7 = machine number, r8 = boot
 *          parameters. Out: kernel entered with r0 = 0, r1 = r7, r2 = r8. Stack: none.
 * --------------------------------------------------------------------------------- */
func jump_to_kernel
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
endfunc jump_to_kernel

/* ---------------------------------------------------------------------------------
 * hyp_mmu_off_jump: reached in HYP mode through slot 0x08; turns the HYP MMU and data
 * cache off (HSCTLR.M, HSCTLR.C), then jumps to the kernel. Stack: none.
 * --------------------------------------------------------------------------------- */
func hyp_mmu_off_jump
	mrc	p15, 4, r0, c1, c0, 0	@ HSCTLR
	bic	r0, r0, #(HSCTLR_M | HSCTLR_C)
	mcr	p15, 4, r0, c1, c0, 0
	isb
	b	jump_to_kernel
endfunc hyp_mmu_off_jump

/* ---------------------------------------------------------------------------------
 * efi_reenter_head: called by the EFI stub after the exit from boot services.
 * In:      r0 = kernel destination, r1 = device tree, r2 = its size. Never returns.
 * --------------------------------------------------------------------------------- */
func efi_reenter_head
	b	.
endfunc efi_reenter_head

	.global reentry_stack_word
	.type reentry_stack_word, %object
reentry_stack_word:
	.long	__stack_top - reentry_stack_word
	.size reentry_stack_word, 4
