/* Cache and MMU routines of the ARMv4 and ARMv5 rows of cpu_cache_op_table (ARM720T,
 * ARM926EJ-S, StrongARM, Marvell, FA526 and the architecture rows). The ARMv6 row
 * shares the enable and disable routines. Plain ARMv4 code: the routines run on every
 * processor these rows name. Register contract: boot/cache_ops.S. */
#include "image/asm.h"
#include "boot/arm.h"

	.syntax unified
	.arm
	.arch	armv4

/* ---------------------------------------------------------------------------------
 * v4_mmu_caches_enable: section table with cacheable attributes 0x1e, then MMU,
 * caches, write buffer and round-robin replacement on.
 * In:       r4 = kernel destination, r5 = offset of the self-move's copy (0 for none).
 * Out:      SCTLR |= 0x503d.
 * Clobbers: r0-r3, r6, r9-r11, lr, flags.
 * Stack:    none.
 * State:    PL1 mode, MMU off on entry; MMU and caches on at exit.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_enable.1_v4, "ax"
func v4_mmu_caches_enable
	mov	r6, lr
	mov	r1, #SECTION_ATTRS_V4
	bl	build_section_table
	mov	r0, #0
	drain_write_buffer r0		@ the table is in memory
	tlb_invalidate_all r0
	read_sctlr r0
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_P | SCTLR_D)
	bl	mmu_enable_tail
	mov	r0, #0
	tlb_invalidate_all r0
	mov	pc, r6
endfunc v4_mmu_caches_enable

/* ---------------------------------------------------------------------------------
 * fa526_mmu_caches_enable: as v4_mmu_caches_enable, but the caches are invalidated
 * before the switch and only I is added beside M, C and W.
 * In:       r4 = kernel destination, r5 = offset of the self-move's copy (0 for none).
 * Out:      SCTLR |= 0x100d.
 * Clobbers: r0-r3, r6, r9-r11, lr, flags.
 * Stack:    none.
 * State:    PL1 mode, MMU off on entry; MMU and caches on at exit.
 * --------------------------------------------------------------------------------- */
func fa526_mmu_caches_enable
	mov	r6, lr
	mov	r1, #SECTION_ATTRS_V4
	bl	build_section_table
	mov	r0, #0
	idcache_invalidate_all r0
	drain_write_buffer r0
	tlb_invalidate_all r0
	read_sctlr r0
	orr	r0, r0, #SCTLR_I
	bl	mmu_enable_tail
	mov	r0, #0
	tlb_invalidate_all r0
	mov	pc, r6
endfunc fa526_mmu_caches_enable

/* ---------------------------------------------------------------------------------
 * v4_mmu_caches_disable: MMU, data cache and write buffer off, then the caches and TLB
 * invalidated. The instruction cache stays enabled.
 * In:       nothing.
 * Out:      SCTLR &= ~0xd.
 * Clobbers: r0.
 * Stack:    none.
 * State:    PL1 mode; MMU and data cache off at exit.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_ops.2_disable_v4, "ax"
func v4_mmu_caches_disable
	read_sctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sctlr r0
	mov	r0, #0
	idcache_invalidate_all r0
	tlb_invalidate_all r0
	mov	pc, lr
endfunc v4_mmu_caches_disable

/* ---------------------------------------------------------------------------------
 * v4_caches_clean_by_reads: for caches without a clean operation. Reading twice the
 * data cache's size from the image's own code, one word a line, displaces every line
 * and so writes the dirty ones back.
 * In:       r4 bit 0 = caches_deferred, r9 = MIDR.
 * Out:      nothing.
 * Clobbers: r0-r3, flags.
 * Stack:    none.
 * State:    PL1 mode, MMU and caches as found and left so.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_ops.4_clean_v4, "ax"
func v4_caches_clean_by_reads
	tst	r4, #1
	movne	pc, lr
	mov	r1, #0x10000		@ bytes to read when the size is unknown
	mov	r2, #32			@ bytes per read
	/* A processor without a cache type register answers with the MIDR. */
	read_ctr r3
	teq	r3, r9
	beq	1f
	mov	r0, r3, lsr #CTR_V4_DSIZE_SHIFT
	and	r0, r0, #CTR_V4_DSIZE_MASK
	mov	r1, #1024
	mov	r1, r1, lsl r0
	tst	r3, #CTR_V4_DM
	addne	r1, r1, r1, lsr #1
	mov	r0, r3, lsr #CTR_V4_DLEN_SHIFT
	and	r0, r0, #CTR_V4_DLEN_MASK
	mov	r2, #8
	mov	r2, r2, lsl r0
1:	adr	r0, v4_caches_clean_by_reads
	bic	r0, r0, #0x3f
	/* Counted down in bytes, so the walk cannot stop early at the top of memory. */
2:	ldr	r3, [r0], r2
	subs	r1, r1, r2
	bhi	2b
	mov	r0, #0
	icache_invalidate_all r0
	dcache_invalidate_all r0
	drain_write_buffer r0
	mov	pc, lr
endfunc v4_caches_clean_by_reads

/* ---------------------------------------------------------------------------------
 * v5tej_caches_clean: the test, clean and invalidate operation until no dirty line is
 * left, then the instruction cache invalidated.
 * In:       r4 bit 0 = caches_deferred.
 * Out:      nothing.
 * Clobbers: r0, flags.
 * Stack:    none.
 * State:    PL1 mode, MMU and caches as found and left so.
 * --------------------------------------------------------------------------------- */
func v5tej_caches_clean
	tst	r4, #1
	movne	pc, lr
1:	dcache_test_clean_invalidate	@ Z set once the data cache is clean
	bne	1b
	mov	r0, #0
	icache_invalidate_all r0
	drain_write_buffer r0
	mov	pc, lr
endfunc v5tej_caches_clean

/* ---------------------------------------------------------------------------------
 * fa526_caches_clean: whole data cache cleaned and invalidated, instruction cache
 * invalidated.
 * In:       r4 bit 0 = caches_deferred.
 * Out:      nothing.
 * Clobbers: r0, flags.
 * Stack:    none.
 * State:    PL1 mode, MMU and caches as found and left so.
 * --------------------------------------------------------------------------------- */
func fa526_caches_clean
	tst	r4, #1
	movne	pc, lr
	mov	r0, #0
	dcache_clean_invalidate_all r0
	icache_invalidate_all r0
	drain_write_buffer r0
	mov	pc, lr
endfunc fa526_caches_clean
