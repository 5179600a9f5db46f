/* Which cache and MMU routines a processor gets: cpu_cache_op_dispatch and the table it
 * searches by the main ID register. The table lies right behind the dispatcher and its
 * slots are pc-relative branches, so both work from the load address and from the
 * moved copy alike. */
#include "image/asm.h"
#include "boot/arm.h"
#include "boot/cache_ops.h"

	.syntax unified
	.arm
	.arch	armv4
	.section .text.cache_ops.0_dispatch, "ax"

/* ---------------------------------------------------------------------------------
 * cpu_cache_op_dispatch: runs, in place, the slot at offset r3 of the first row with
 * ((MIDR xor id) and mask) == 0. The last row matches everything, so the walk ends.
 * In:       r3 = slot offset (8, 12 or 16), lr = the operation's caller, r0 and r11 as the
 *           operation passes them.
 * Out:      at the slot with r9 = MIDR, r12 = row address, r1 and r2 = row words.
 * Clobbers: r1, r2, r9, r12, flags.
 * Stack:    none.
 * State:    any privileged mode; unchanged.
 * --------------------------------------------------------------------------------- */
func cpu_cache_op_dispatch
	read_midr r9
	adr	r12, cpu_cache_op_table
1:	ldmia	r12, {r1, r2}		@ id, mask
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3
	add	r12, r12, #CACHE_ROW_SIZE
	b	1b
endfunc cpu_cache_op_dispatch

	/* A slot is one instruction: a branch to the routine, or a plain return for an
	 * operation the processor does without. */
	.macro	cache_slot routine
	.ifc	\routine, none
	mov	pc, lr
	.else
	b	\routine
	.endif
	.endm

	/* The dispatcher steps from row to row by CACHE_ROW_SIZE. */
	.macro	cache_row id, mask, enable, disable, clean
9:	.long	\id, \mask
	cache_slot \enable
	cache_slot \disable
	cache_slot \clean
	.if	(. - 9b) != CACHE_ROW_SIZE
	.error	"a row of cpu_cache_op_table must be CACHE_ROW_SIZE bytes"
	.endif
	.endm

/* Order decides: the specific ARM rows come before the ARM7 catch-all, the part-number
 * rows before the architecture rows, and the last row takes everything else. */
	.global cpu_cache_op_table
	.type cpu_cache_op_table, %object
cpu_cache_op_table:
	/* ARM, bits [15:12] = 0: processors before ARM7 */
	cache_row 0x41000000, 0xff00f000, none, none, none
	/* ARM7 without Thumb (ARMv3) */
	cache_row 0x41007000, 0xfff8fe00, none, none, none
	/* ARM720T */
	cache_row 0x41807200, 0xffffff00, v4_mmu_caches_enable, v4_mmu_caches_disable, none
	/* ARM740T: protection unit, ARMv3-style cache control */
	cache_row 0x41007400, 0xff00ff00, mpu3_caches_enable, mpu3_caches_disable, v3_caches_invalidate
	/* ARM940T, ARM946E-S: protection unit */
	cache_row 0x41009400, 0xff00ff00, mpu4_caches_enable, mpu4_caches_disable, mpu4_caches_clean
	/* ARM926EJ-S */
	cache_row 0x41069260, 0xff0ffff0, v4_mmu_caches_enable, v4_mmu_caches_disable, v5tej_caches_clean
	/* every other ARM7-format part, any implementer */
	cache_row 0x00007000, 0x0000f000, none, none, none
	/* StrongARM SA-110, SA-1100 */
	cache_row 0x4401a100, 0xffffffe0, v4_mmu_caches_enable, v4_mmu_caches_disable, v4_caches_clean_by_reads
	/* StrongARM SA-1110 */
	cache_row 0x6901b110, 0xfffffff0, v4_mmu_caches_enable, v4_mmu_caches_disable, v4_caches_clean_by_reads
	/* Marvell, variant 0, ARMv5TE, parts 0x690-0x69f */
	cache_row 0x56056900, 0xffffff00, v4_mmu_caches_enable, v4_mmu_caches_disable, v4_caches_clean_by_reads
	/* Marvell, variant 1, ARMv5TE, parts 0x800-0x8ff */
	cache_row 0x56158000, 0xfffff000, v4_mmu_caches_enable, v4_mmu_caches_disable, v5tej_caches_clean
	/* Marvell, ARMv5TE */
	cache_row 0x56050000, 0xff0f0000, v4_mmu_caches_enable, v4_mmu_caches_disable, v5tej_caches_clean
	/* FA526: bit 16 and bit 0 set */
	cache_row 0x66015261, 0xff01fff1, fa526_mmu_caches_enable, v4_mmu_caches_disable, fa526_caches_clean
	/* ARMv4T, any implementer */
	cache_row 0x00020000, 0x000f0000, v4_mmu_caches_enable, v4_mmu_caches_disable, v4_caches_clean_by_reads
	/* ARMv5TE */
	cache_row 0x00050000, 0x000f0000, v4_mmu_caches_enable, v4_mmu_caches_disable, v4_caches_clean_by_reads
	/* ARMv5TEJ */
	cache_row 0x00060000, 0x000f0000, v4_mmu_caches_enable, v4_mmu_caches_disable, v5tej_caches_clean
	/* ARMv6, ARM11 parts 0xb00-0xbff */
	cache_row 0x0007b000, 0x000ff000, v6_mmu_caches_enable, v4_mmu_caches_disable, v6_caches_clean
	/* CPUID scheme: ARMv7 and later, some ARMv6 */
	cache_row 0x000f0000, 0x000f0000, v7_mmu_caches_enable, v7_mmu_caches_disable, v7_caches_clean_range
	/* every other processor: no cache or MMU work */
	cache_row 0x00000000, 0x00000000, none, none, none
	.size cpu_cache_op_table, . - cpu_cache_op_table
	/* The rows are counted nowhere else: the link rules take the table's end from
	 * here, and the tests read it back. */
	.global cpu_cache_op_table_size
	.set	cpu_cache_op_table_size, . - cpu_cache_op_table
