/* The report the shims write to -M virt's PL011, in the probe's own "key=0x%08x" form so
 * that the harness reads both alike. No stack: it serves every mode without a set-up. */
#pragma once

#define UART_BASE 0x09000000
#define UART_FR 0x18
#define UART_FR_TXFF (1 << 5)

/* putc: the byte in \c to the UART (r2 = UART base); \t is a scratch register. */
.macro putc c, t
97:	ldr	\t, [r2, #UART_FR]
	tst	\t, #UART_FR_TXFF
	bne	97b
	str	\c, [r2]
.endm

/* put_text: the NUL-terminated text at r0 to the UART (r2 = UART base); r0 ends past
 * the NUL. \t is a scratch register; r3 is clobbered. */
.macro put_text t
98:	ldrb	r3, [r0], #1
	teq	r3, #0
	beq	99f
	putc	r3, \t
	b	98b
99:
.endm

/* report: "key=0x<value of reg>". Clobbers r0-r3, r12, lr. */
.macro report key, reg
	.pushsection .rodata.keys, "a"
.Lkey\@: .asciz "\key"
	.popsection
	mov	r1, \reg
	ldr	r0, =.Lkey\@
	bl	put_pair
.endm

/* ---------------------------------------------------------------------------------
 * put_pair: r0 = NUL-terminated key, r1 = value; writes "key=0x%08x\n".
 * Clobbers r0-r3, r12. Stack: none.
 * --------------------------------------------------------------------------------- */
	.pushsection .text.shim_report, "ax"
	.type put_pair, %function
put_pair:
	ldr	r2, =UART_BASE
	put_text r12
	mov	r3, #'='
	putc	r3, r12
	mov	r3, #'0'
	putc	r3, r12
	mov	r3, #'x'
	putc	r3, r12
	mov	r12, #8
3:	lsr	r3, r1, #28
	cmp	r3, #10
	addlo	r3, r3, #'0'
	addhs	r3, r3, #('a' - 10)
	putc	r3, r0
	lsl	r1, r1, #4
	subs	r12, r12, #1
	bne	3b
	mov	r3, #'\n'
	putc	r3, r12
	bx	lr
	.size put_pair, . - put_pair
	.ltorg
	.popsection
