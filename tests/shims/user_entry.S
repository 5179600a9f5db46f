/* A stand-in bootloader that enters the image in user mode: it installs vectors whose
 * SVC handler plays the semihosting monitor's part for the one call the image makes
 * there (enter SVC mode), then drops to user mode and jumps to the image's first byte.
 * Loaded and started by QEMU's generic loader; addresses come from the build. */
	.syntax unified
	.arm
	.arch	armv7-a
	.text

#ifndef SHIM_IMAGE
#error "SHIM_IMAGE: where the loader put the image"
#endif
#ifndef SHIM_TREE
#error "SHIM_TREE: where the loader put the device tree"
#endif
#ifndef SHIM_MACHINE
#error "SHIM_MACHINE: the machine number handed over in r1"
#endif

#define SCTLR_V (1 << 13)
#define SEMIHOSTING_ENTER_SVC 0x17

	.global _start
	.type _start, %function
_start:
	adr	r0, vectors
	mcr	p15, 0, r0, c12, c0, 0	@ VBAR
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_V	@ vectors at VBAR, not the high address
	mcr	p15, 0, r0, c1, c0, 0
	isb
	ldr	lr, =SHIM_IMAGE
	ldr	r1, =SHIM_MACHINE
	ldr	r2, =SHIM_TREE
	mov	r0, #0
	msr	spsr_cxsf, #0xd0	@ user mode, IRQ and FIQ masked
	movs	pc, lr
	.size _start, . - _start

	.balign	32
vectors:
	b	.			@ reset
	b	.			@ undefined instruction
	b	svc_handler
	b	.			@ prefetch abort
	b	.			@ data abort
	b	.
	b	.			@ IRQ
	b	.			@ FIQ

/* Only "enter SVC mode" through svc 0x123456 is answered: it returns to the caller in
 * SVC mode with IRQ and FIQ masked and every register but r0 and sp_svc as they were.
 * Anything else stops here, which the test sees as a hang. sp_svc, unused by the
 * image before it sets its own stack, is the only scratch register. */
svc_handler:
	ldr	sp, [lr, #-4]
	bic	sp, sp, #0xff000000	@ the SVC's comment field
	eor	sp, sp, #0x120000
	eor	sp, sp, #0x3400
	teq	sp, #0x56
	bne	.
	teq	r0, #SEMIHOSTING_ENTER_SVC
	bne	.
	mrs	sp, spsr
	bic	sp, sp, #0x1f
	orr	sp, sp, #0xd3		@ SVC, IRQ and FIQ masked; the caller's flags kept
	msr	spsr_cxsf, sp
	mov	r0, #0
	movs	pc, lr

	.ltorg
