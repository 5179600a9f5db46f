/* Cache routines of the protection-unit rows of cpu_cache_op_table: the ARM740T, with
 * one unified cache under ARMv3-style control, and the ARM940T and ARM946E-S, with
 * separate instruction and data sides. Region 7 is opened over the whole address space,
 * cacheable and bufferable; regions 0-6 are left as they are. Register contract:
 * boot/cache_ops.S. */
#include "image/asm.h"
#include "boot/arm.h"

	.syntax unified
	.arm
	.arch	armv4

/* ---------------------------------------------------------------------------------
 * mpu4_caches_enable: region 7 on both sides, then protection unit, caches and write
 * buffer on, the caches invalidated before and after.
 * In:       nothing.
 * Out:      SCTLR |= 0x102d.
 * Clobbers: r0.
 * Stack:    none.
 * State:    PL1 mode, protection unit off on entry; protection unit and caches on at exit.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_enable.1_mpu, "ax"
func mpu4_caches_enable
	mov	r0, #MPU_REGION_4GIB
	write_mpu_dregion7 r0
	write_mpu_iregion7 r0
	mov	r0, #MPU_REGION7
	write_mpu_dcacheable r0
	write_mpu_icacheable r0
	write_mpu_bufferable r0
	mov	r0, #MPU_AP_REGION7_FULL
	write_mpu_iaccess r0
	write_mpu_daccess r0
	mov	r0, #0
	drain_write_buffer r0
	icache_invalidate_all r0
	dcache_invalidate_all r0
	read_sctlr r0
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_D)
	orr	r0, r0, #SCTLR_I
	write_sctlr r0
	mov	r0, #0
	icache_invalidate_all r0
	dcache_invalidate_all r0
	mov	pc, lr
endfunc mpu4_caches_enable

/* ---------------------------------------------------------------------------------
 * mpu3_caches_enable: region 7, then protection unit, cache and write buffer on, the
 * cache invalidated before and after.
 * In:       nothing.
 * Out:      SCTLR |= 0xd.
 * Clobbers: r0.
 * Stack:    none.
 * State:    PL1 mode, protection unit off on entry; protection unit and cache on at exit.
 * --------------------------------------------------------------------------------- */
func mpu3_caches_enable
	mov	r0, #MPU_REGION_4GIB
	write_mpu_dregion7 r0
	mov	r0, #MPU_REGION7
	write_mpu_dcacheable r0
	write_mpu_bufferable r0
	mov	r0, #MPU_AP_REGION7_FULL
	write_mpu_daccess r0
	mov	r0, #0
	cache_invalidate_v3 r0
	read_sctlr r0
	orr	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sctlr r0
	mov	r0, #0
	cache_invalidate_v3 r0
	mov	pc, lr
endfunc mpu3_caches_enable

/* ---------------------------------------------------------------------------------
 * mpu4_caches_disable: protection unit, data cache and write buffer off, then both
 * caches invalidated. The instruction cache stays enabled.
 * In:       nothing.
 * Out:      SCTLR &= ~0xd.
 * Clobbers: r0.
 * Stack:    none.
 * State:    PL1 mode; protection unit and data cache off at exit.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_ops.2_disable_mpu, "ax"
func mpu4_caches_disable
	read_sctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sctlr r0
	mov	r0, #0
	drain_write_buffer r0
	dcache_invalidate_all r0
	icache_invalidate_all r0
	mov	pc, lr
endfunc mpu4_caches_disable

/* ---------------------------------------------------------------------------------
 * mpu3_caches_disable: protection unit, cache and write buffer off, the cache
 * invalidated.
 * In:       nothing.
 * Out:      SCTLR &= ~0xd.
 * Clobbers: r0.
 * Stack:    none.
 * State:    PL1 mode; protection unit and cache off at exit.
 * --------------------------------------------------------------------------------- */
func mpu3_caches_disable
	read_sctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
	write_sctlr r0
	mov	r0, #0
	cache_invalidate_v3 r0
	mov	pc, lr
endfunc mpu3_caches_disable

/* ---------------------------------------------------------------------------------
 * mpu4_caches_clean: every data cache line cleaned and invalidated by index (eight
 * segments of 64 lines, from the last), then both caches invalidated.
 * In:       r4 bit 0 = caches_deferred.
 * Out:      nothing.
 * Clobbers: r0-r2, flags.
 * Stack:    none.
 * State:    PL1 mode, caches as found and left so.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_ops.4_clean_mpu, "ax"
func mpu4_caches_clean
	tst	r4, #1
	movne	pc, lr
	mov	r1, #(MPU4_SEGMENT_LAST << MPU4_SEGMENT_SHIFT)
1:	mov	r0, #(MPU4_INDEX_LAST << MPU4_INDEX_SHIFT)
2:	orr	r2, r0, r1
	dcache_clean_invalidate_index r2
	subs	r0, r0, #(1 << MPU4_INDEX_SHIFT)
	bcs	2b			@ borrow once index 0 is done
	subs	r1, r1, #(1 << MPU4_SEGMENT_SHIFT)
	bcs	1b
	mov	r0, #0
	dcache_invalidate_all r0
	icache_invalidate_all r0
	drain_write_buffer r0
	mov	pc, lr
endfunc mpu4_caches_clean

/* ---------------------------------------------------------------------------------
 * v3_caches_invalidate: the ARM740T's cache writes through, so invalidating it is the
 * whole clean.
 * In:       r4 bit 0 = caches_deferred.
 * Out:      nothing.
 * Clobbers: r0, flags.
 * Stack:    none.
 * State:    PL1 mode, cache as found and left so.
 * --------------------------------------------------------------------------------- */
func v3_caches_invalidate
	tst	r4, #1
	movne	pc, lr
	mov	r0, #0
	cache_invalidate_v3 r0
	mov	pc, lr
endfunc v3_caches_invalidate
