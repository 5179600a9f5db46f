/* Cache and MMU routines of the ARMv6 row of cpu_cache_op_table (ARM11 parts with
 * architecture code 7). It shares v4_mmu_caches_disable; ARMv6 parts with the CPUID
 * scheme take the ARMv7 row. Every operation here has an ARMv4 encoding, so the file
 * assembles for any build. Register contract: boot/cache_ops.S. */
#include "image/asm.h"
#include "boot/arm.h"

	.syntax unified
	.arm
	.arch	armv4

/* ---------------------------------------------------------------------------------
 * v6_mmu_caches_enable: alignment checks off and the ARMv6 unaligned-access model on,
 * then everything v4_mmu_caches_enable does (which reads SCTLR afresh).
 * In:       r4 = kernel destination, r5 = offset of the self-move's copy (0 for none).
 * Out:      SCTLR |= 0x40503d, A clear.
 * Clobbers: r0-r3, r6, r9-r11, lr, flags.
 * Stack:    none.
 * State:    PL1 mode, MMU off on entry; MMU and caches on at exit.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_enable.1_v6, "ax"
func v6_mmu_caches_enable
	read_sctlr r0
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	write_sctlr r0
	b	v4_mmu_caches_enable
endfunc v6_mmu_caches_enable

/* ---------------------------------------------------------------------------------
 * v6_caches_clean: whole data cache and unified cache cleaned and invalidated, the
 * instruction cache invalidated. With caches_deferred only the instruction cache and
 * the barrier: code just copied must still not be fetched stale.
 * In:       r4 bit 0 = caches_deferred.
 * Out:      nothing.
 * Clobbers: r0, flags.
 * Stack:    none.
 * State:    PL1 mode, MMU and caches as found and left so.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_ops.4_clean_v6, "ax"
func v6_caches_clean
	mov	r0, #0
	tst	r4, #1
	dcache_clean_invalidate_all r0, eq	@ unless caches_deferred
	icache_invalidate_all r0
	ucache_clean_invalidate_all r0, eq	@ unless caches_deferred
	cp15_dsb r0
	mov	pc, lr
endfunc v6_caches_clean
