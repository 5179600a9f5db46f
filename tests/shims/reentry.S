/* A stand-in for the EFI stub's last act: it calls efi_reenter_head in an image that a
 * firmware would have loaded, with r0 = kernel destination, r1 = device tree and r2 =
 * its size, from the processor state a firmware may leave behind. Started by QEMU's
 * generic loader in the CPU's reset mode (SVC, or HYP on virt with virtualization=on,
 * MMU off either way), it first builds what the case asks for:
 *   - an identity translation of its own with caches on: short-descriptor sections at
 *     PL1, long-descriptor blocks for HYP (HSCTLR.I and TE set as well, so that the
 *     test sees which bits the re-entry keeps and which it clears);
 *   - the mode and interrupt masks to call with (System mode only from PL1).
 * What it set goes to the PL011 as "shim.KEY=0x..." lines before the call, for the test
 * to compare with the probe's report; the call never returns.
 *
 * The test writes the parameter block at SHIM_PARAMS, since the call's target and
 * arguments come from the image's symbols and the tree it loaded:
 *   +0 r0   +4 r1   +8 r2   +12 run address of efi_reenter_head
 *   +16 CPSR mode and A, I, F bits to call with   +20 flags (bit 0: translation on) */
	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt
	.text

#include "tests/shims/shim_report.h"

#ifndef SHIM_PARAMS
#error "SHIM_PARAMS: where the test put the call's target and arguments"
#endif


#define PSR_MODE_MASK 0x1f
#define PSR_MODE_HYP 0x1a
#define PSR_AIF_MODE 0x1df

#define FLAG_TRANSLATION 1

/* virt: devices below 1 GiB, RAM from 1 GiB (the tests give it 1 GiB). */
#define RAM_BASE 0x40000000
#define RAM_END 0x80000000

#define SCTLR_M (1 << 0)
#define SCTLR_C (1 << 2)
#define SCTLR_I (1 << 12)
#define HSCTLR_TE (1 << 30)

/* Short-descriptor sections, full access, domain 0: RAM write-back cacheable, the rest
 * strongly ordered and execute-never. */
#define SECTION_RAM 0xc0e
#define SECTION_DEVICE 0xc12
#define DACR_ALL_CLIENT 0x55555555

/* Long-descriptor 1 GiB blocks: AF, AP[1] (which HYP requires set), attribute index 0
 * (normal, inner shareable) or 1 (device). */
#define BLOCK_RAM 0x741
#define BLOCK_DEVICE 0x445
#define HMAIR0_NORMAL_DEVICE 0x04ff	/* attr0 write-back, attr1 device */
/* T0SZ 0, walks inner shareable and write-back; bits 31 and 23 read as one. */
#define HTCR_VALUE 0x80803500


	.global _start
	.type _start, %function
_start:
	ldr	r4, =SHIM_PARAMS
	ldr	r5, [r4, #20]
	mrs	r6, cpsr
	and	r6, r6, #PSR_MODE_MASK
	tst	r5, #FLAG_TRANSLATION
	beq	2f
	teq	r6, #PSR_MODE_HYP
	beq	1f
	bl	pl1_translation_on
	b	2f
1:	bl	hyp_translation_on

2:	ldr	r0, [r4, #16]
	teq	r6, #PSR_MODE_HYP
	/* HYP keeps its mode: msr may change only the masks there. */
	biceq	r0, r0, #PSR_MODE_MASK
	orreq	r0, r0, #PSR_MODE_HYP
	ldr	r2, =PSR_AIF_MODE
	and	r0, r0, r2
	mrs	r1, cpsr
	bic	r1, r1, r2
	orr	r0, r0, r1
	/* System mode shares r0-r12 with SVC mode: the parameters in r4 and r6 survive
	 * the switch, and nothing here needs a stack. */
	msr	cpsr_cx, r0

	mrs	r5, cpsr
	report	"shim.cpsr", r5
	mrc	p15, 0, r5, c1, c0, 0
	report	"shim.sctlr", r5
	teq	r6, #PSR_MODE_HYP
	bne	3f
	mrc	p15, 4, r5, c1, c0, 0
	report	"shim.hsctlr", r5

3:	ldmia	r4, {r0-r3}
	blx	r3
	b	.			@ the re-entry never returns
	.size _start, . - _start

/* ---------------------------------------------------------------------------------
 * pl1_translation_on: identity sections over 4 GiB from pl1_table, MMU, data and
 * instruction caches on. Clobbers r0-r3, r12. Stack: none.
 * --------------------------------------------------------------------------------- */
	.type pl1_translation_on, %function
pl1_translation_on:
	ldr	r3, =pl1_table
	ldr	r1, =SECTION_RAM
	ldr	r2, =SECTION_DEVICE
	mov	r0, #0
1:	cmp	r0, #RAM_BASE
	rsbshs	r12, r0, #RAM_END
	orrhi	r12, r0, r1		@ RAM_BASE <= r0 < RAM_END
	orrls	r12, r0, r2
	str	r12, [r3, r0, lsr #18]
	adds	r0, r0, #(1 << 20)
	bne	1b
	dsb
	mov	r0, #0
	mcr	p15, 0, r0, c2, c0, 2	@ TTBCR: short descriptors, TTBR0 only
	mcr	p15, 0, r3, c2, c0, 0	@ TTBR0
	ldr	r0, =DACR_ALL_CLIENT
	mcr	p15, 0, r0, c3, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c8, c7, 0	@ TLBIALL
	mcr	p15, 0, r0, c7, c5, 0	@ ICIALLU
	dsb
	isb
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #(SCTLR_M | SCTLR_C)
	orr	r0, r0, #SCTLR_I
	mcr	p15, 0, r0, c1, c0, 0
	isb
	bx	lr
	.size pl1_translation_on, . - pl1_translation_on

/* ---------------------------------------------------------------------------------
 * hyp_translation_on: identity 1 GiB blocks from hyp_table, HYP MMU and caches on,
 * HSCTLR.I and TE set. Clobbers r0-r3, r12. Stack: none.
 * --------------------------------------------------------------------------------- */
	.type hyp_translation_on, %function
hyp_translation_on:
	ldr	r3, =hyp_table
	mov	r0, #0
	mov	r2, #0			@ upper words: output below 4 GiB, executable
1:	cmp	r0, #RAM_BASE
	orreq	r1, r0, #(BLOCK_RAM & 0xff)
	orreq	r1, r1, #(BLOCK_RAM & 0xf00)
	orrne	r1, r0, #(BLOCK_DEVICE & 0xff)
	orrne	r1, r1, #(BLOCK_DEVICE & 0xf00)
	add	r12, r3, r0, lsr #27
	stmia	r12, {r1, r2}
	adds	r0, r0, #RAM_BASE	@ the next 1 GiB
	bne	1b
	dsb
	ldr	r0, =HMAIR0_NORMAL_DEVICE
	mcr	p15, 4, r0, c10, c2, 0	@ HMAIR0
	ldr	r0, =HTCR_VALUE
	mcr	p15, 4, r0, c2, c0, 2	@ HTCR
	mov	r1, #0
	mcrr	p15, 4, r3, r1, c2	@ HTTBR
	mcr	p15, 4, r1, c8, c7, 0	@ TLBIALLH
	mcr	p15, 0, r1, c7, c5, 0	@ ICIALLU
	dsb
	isb
	mrc	p15, 4, r0, c1, c0, 0
	orr	r0, r0, #(SCTLR_M | SCTLR_C)
	orr	r0, r0, #SCTLR_I
	orr	r0, r0, #HSCTLR_TE
	mcr	p15, 4, r0, c1, c0, 0
	isb
	bx	lr
	.size hyp_translation_on, . - hyp_translation_on


	.ltorg

	.bss
/* Both tables as the architecture wants them aligned: 16 KiB for TTBR0 with N = 0,
 * and well past the 32 bytes a four-entry HTTBR table needs. */
	.balign	16384
pl1_table:
	.space	16384
	.balign	4096
hyp_table:
	.space	4 * 8
