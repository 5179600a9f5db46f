/* Cache and MMU control, chosen per processor from cpu_cache_op_table. The three
 * operations are entered with bl; each entry point puts its slot offset in r3 and
 * goes to the dispatcher, whose chosen routine returns straight to the caller.
 *
 * Register contract (no routine uses a stack):
 *   mmu_caches_enable   takes r4 = kernel_destination (bit 0 clear)
 *                       keeps r4, r5, r7, r8, sp; destroys r0-r3, r6, r9-r12, lr
 *   mmu_caches_disable  keeps r4-r8, r10, r11, sp; destroys r0-r3, r9, r12
 *   caches_clean_range  takes r0 = start, r1 = end (exclusive), r4 bit 0 =
 *                       caches_deferred; keeps r4-r8, sp; destroys r0-r3, r9-r12
 * A routine starts with r3 = slot offset, r9 = MIDR, r12 = its table row, r11 = end
 * (clean only), lr = the caller's return address. */
#include "image/asm.h"

	.syntax unified
	.arm

#define SLOT_ENABLE 8
#define SLOT_DISABLE 12
#define SLOT_CLEAN 16

	.section .text.cache_enable, "ax"

func mmu_caches_enable
	mov	r3, #SLOT_ENABLE
	b	cpu_cache_op_dispatch
endfunc mmu_caches_enable

	.section .text.cache_ops, "ax"
	.balign	32

func cpu_cache_op_dispatch
	mrc	p15, 0, r9, c0, c0, 0	@ MIDR
	adr	r12, cpu_cache_op_table
1:	ldmia	r12, {r1, r2}		@ id, mask
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3		@ run the row's slot in place
	add	r12, r12, #20
	b	1b
endfunc cpu_cache_op_dispatch

/* Rows of five words: id, mask, then one instruction for each operation (a branch to
 * the routine, or a plain return). The first row whose masked id matches wins. */
	.type cpu_cache_op_table, %object
cpu_cache_op_table:
	/* every other processor: no cache or MMU work */
	.long	0x00000000, 0x00000000
	mov	pc, lr
	mov	pc, lr
	mov	pc, lr
	.size cpu_cache_op_table, . - cpu_cache_op_table

func mmu_caches_disable
	mov	r3, #SLOT_DISABLE
	b	cpu_cache_op_dispatch
endfunc mmu_caches_disable

func caches_clean_range
	mov	r11, r1
	mov	r3, #SLOT_CLEAN
	b	cpu_cache_op_dispatch
endfunc caches_clean_range

	/* End of the cache stretch: no-op fill up to the HYP vectors that follow. */
	.balignl 32, 0xe1a00000
