/* The identity section table the MMU enable routines run on, and the common last steps
 * that install it. Called with bl from the enable routines only. */
#include "image/asm.h"
#include "image/layout.h"
#include "boot/arm.h"

	.syntax unified
	.arm
	.arch	armv4
	.section .text.cache_enable.2_section_table, "ax"

/* ---------------------------------------------------------------------------------
 * mmu_enable_tail: installs the table and the control value, and returns only once the
 * new value is in force.
 * In:       r0 = SCTLR value built so far, r3 = table base.
 * Out:      SCTLR = r0 | M | C | W, TTBR0 = r3, every domain manager.
 * Clobbers: r0, r1.
 * Stack:    none.
 * State:    PL1 mode, MMU off on entry, on at exit.
 * --------------------------------------------------------------------------------- */
func mmu_enable_tail
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_ttbr0 r3			@ no walk attributes
	mvn	r1, #(~DACR_ALL_MANAGER & 0xff)
	write_dacr r1
	/* The write, the read-back and the return share one cache line, and the return
	 * address depends on the read-back: nothing after the switch is fetched through
	 * the old translation state. */
	b	1f
	.balignl 32, 0xe1a00000
1:	write_sctlr r0
	read_sctlr r0
	sub	pc, lr, r0, lsr #32	@ lr itself, once r0 has arrived
endfunc mmu_enable_tail

/* ---------------------------------------------------------------------------------
 * build_section_table: 4096 identity-mapped 1 MiB sections in the 16 KiB below the
 * kernel destination. A 256 MiB window from the 256 KiB boundary at or below the table
 * gets the cacheable attributes, every other section is uncached (and on ARMv7
 * execute-never); every section that holds the image's code, here and in the copy the
 * self-move will make, and the section after each get the cacheable attributes
 * wherever the window lies, so the image keeps running once the MMU is on.
 * In:       r4 = kernel destination, r1 = cacheable attributes (0x1e, or 0x0e on ARMv7),
 *           r5 = offset of the copy the self-move will make of the image, 0 for none.
 * Out:      r3 = table base.
 * Clobbers: r0-r2, r9-r11, flags.
 * Stack:    none; writes only the table.
 * State:    PL1 mode, MMU off; unchanged.
 * --------------------------------------------------------------------------------- */
	base	.req	r0
	inside	.req	r1
	outside	.req	r2
	offset	.req	r2
	table	.req	r3
	start	.req	r9
	end	.req	r10
	entry	.req	r11
func build_section_table
	sub	table, r4, #PAGE_TABLE_SIZE
	mov	table, table, lsr #14
	mov	table, table, lsl #14
	mov	start, table, lsr #18
	mov	start, start, lsl #18
	/* A window start at or above 0xf0000000 wraps the end round to a low address,
	 * which leaves only the code sections cacheable. */
	add	end, start, #0x10000000
	orr	inside, inside, #SECTION_AP_FULL
	mov	outside, #(SECTION_UNCACHED & 0xf00)
	orr	outside, outside, #(SECTION_UNCACHED & 0xff)
	mov	base, #0
1:	cmp	base, start
	cmphs	end, base		@ only when base >= start
	orrhi	entry, base, inside	@ start <= base < end
	orrls	entry, base, outside
	str	entry, [table, base, lsr #(SECTION_SHIFT - 2)]
	adds	base, base, #SECTION_SIZE
	bne	1b			@ until base wraps past 4 GiB

	/* Every section that holds code of the running image, or of the copy the
	 * self-move is about to make (r5 = its offset, 0 for none), and the section after
	 * each stretch get the cacheable attributes wherever the window lies: the road
	 * runs on once the MMU is on, in both copies, whichever 32-byte boundary it was
	 * loaded at. Past the last section there is no entry to write. */
	mov	offset, #0		@ offset of the stretch: the running image first
2:	adr	base, code_span_words
	ldmia	base, {start, end}
	add	start, start, base
	add	start, start, offset
	add	end, end, base
	add	end, end, offset
	mov	start, start, lsr #SECTION_SHIFT
	sub	end, end, #1
	mov	end, end, lsr #SECTION_SHIFT
	add	end, end, #1
3:	cmp	start, #SECTION_COUNT
	bhs	4f
	orr	entry, inside, start, lsl #SECTION_SHIFT
	str	entry, [table, start, lsl #2]
	add	start, start, #1
	cmp	start, end
	bls	3b
4:	teq	offset, r5
	movne	offset, r5
	bne	2b
	mov	pc, lr

code_span_words:
	.long	__text_start - code_span_words
	.long	__code_end - code_span_words
endfunc build_section_table
	.unreq	base
	.unreq	inside
	.unreq	outside
	.unreq	offset
	.unreq	table
	.unreq	start
	.unreq	end
	.unreq	entry
