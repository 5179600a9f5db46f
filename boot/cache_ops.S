/* The three cache operations the road calls. Each entry point puts its slot offset in
 * r3 and goes on to cpu_cache_op_dispatch without a call, so the routine that the
 * processor's table row names returns straight to the caller.
 *
 * Register contract. No routine of the cache code touches a stack: the self-move cleans
 * its copy when the copy may already lie over the old stack, and the EFI stub's
 * re-entry cleans before it has set one.
 *   mmu_caches_enable   takes r4 = kernel_destination (bit 0 clear), r5 = offset of the
 *                       self-move's copy (0 for none)
 *                       keeps r4, r5, r7, r8, sp; destroys r0-r3, r6, r9-r12, lr, flags
 *   mmu_caches_disable  keeps r4-r8, r10, r11, sp; destroys r0-r3, r9, r12, flags
 *   caches_clean_range  takes r0 = start, r1 = end (exclusive), r4 bit 0 =
 *                       caches_deferred; keeps r4-r8, sp; destroys r0-r3, r9-r12, flags
 * The dispatcher loads the row words into r1 and r2, so neither survives an operation.
 * A routine starts with r3 = slot offset, r9 = MIDR, r12 = its table row, r0 as the
 * caller left it, r11 = end (clean only) and lr = the caller's return address. */
#include "image/asm.h"
#include "boot/cache_ops.h"

	.syntax unified
	.arm
	.arch	armv4

/* ---------------------------------------------------------------------------------
 * mmu_caches_enable: caches on; on MMU processors behind a section table built in the
 * 16 KiB below r4, on protection-unit processors behind one region over everything.
 * In:       r4 = kernel_destination, bit 0 clear; the 32 KiB below it free. r5 = offset of
 *           the copy the self-move will make, 0 for none (its code stays executable too).
 * Out:      nothing.
 * Clobbers: r0-r3, r6, r9-r12, lr, flags.
 * Stack:    none.
 * State:    PL1 mode, MMU off on entry; MMU (where the row has one) and caches on.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_enable.0_entry, "ax"
func mmu_caches_enable
	mov	r3, #CACHE_ROW_ENABLE
	b	cpu_cache_op_dispatch
endfunc mmu_caches_enable

/* ---------------------------------------------------------------------------------
 * mmu_caches_disable: PL1 MMU (or protection unit) and data cache off. Every clean
 * the caller needs must come first: this does not clean.
 * In:       nothing.
 * Out:      nothing.
 * Clobbers: r0-r3, r9, r12, flags.
 * Stack:    none.
 * State:    PL1 or HYP mode; on exit SCTLR.M and SCTLR.C clear where the row names a
 *           routine, the instruction cache as the enable routine left it.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_ops.1_disable, "ax"
func mmu_caches_disable
	mov	r3, #CACHE_ROW_DISABLE
	b	cpu_cache_op_dispatch
endfunc mmu_caches_disable

/* ---------------------------------------------------------------------------------
 * caches_clean_range: write dirty data back (the range on ARMv7 parts without whole-
 * cache operations, the whole data cache elsewhere) and invalidate the instruction
 * cache; with caches_deferred set no data-cache work is done.
 * In:       r0 = first address, r1 = address past the range, r4 bit 0 = caches_deferred.
 * Out:      nothing.
 * Clobbers: r0-r3, r9-r12, flags.
 * Stack:    none.
 * State:    PL1 or HYP mode, MMU and caches as found; unchanged on exit.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_ops.3_clean, "ax"
func caches_clean_range
	mov	r11, r1			@ the dispatcher overwrites r1
	mov	r3, #CACHE_ROW_CLEAN
	b	cpu_cache_op_dispatch
endfunc caches_clean_range
