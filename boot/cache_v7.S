/* Cache and MMU routines of the ARMv7 row of cpu_cache_op_table: every processor with
 * the CPUID scheme, which includes ARMv6 parts such as the ARM1176. Those have no
 * barrier instructions, so the routines use the CP15 forms and ARMv4 encodings
 * throughout, with two exceptions that only ARMv7 reaches: the ISB instruction right
 * after CP15BEN is set (on ARMv6 the bit reads as one and the set is never needed), and
 * the barrier instructions in HYP mode, where SCTLR.CP15BEN does not enable the CP15
 * forms and HSCTLR.CP15BEN is left clear. Register contract: boot/cache_ops.S. */
#include "image/asm.h"
#include "boot/arm.h"

	.syntax unified
	.arm
	.arch	armv4

/* ---------------------------------------------------------------------------------
 * v7_mmu_caches_enable: with a VMSA, a section table with cacheable attributes 0x0e
 * (executable) and the MMU on, domain 0 a client; without one, caches on and M clear.
 * In:       r4 = kernel destination, r5 = offset of the self-move's copy (0 for none).
 * Out:      SCTLR: A and TRE clear; C, bits 3 and 4, CP15BEN, I, RR, U set; M with VMSA.
 * Clobbers: r0-r3, r6, r9-r12, lr, flags.
 * Stack:    none.
 * State:    PL1 mode (the road never enables in HYP mode), MMU off on entry; caches on at
 *           exit, and the MMU with a VMSA.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_enable.1_v7, "ax"
	vmsa	.req	r12
func v7_mmu_caches_enable
	mov	r6, lr
	read_sctlr r0
	tst	r0, #SCTLR_CP15BEN
	bne	1f
	orr	r0, r0, #SCTLR_CP15BEN
	write_sctlr r0
	.arch	armv7-a
	isb				@ the CP15 form works only once this is done
	.arch	armv4

1:	read_id_mmfr0 vmsa
	ands	vmsa, vmsa, #ID_MMFR0_VMSA_MASK
	movne	r1, #SECTION_ATTRS_V7
	blne	build_section_table	@ r3 = table base

	mov	r1, #0
	cp15_dsb r1			@ the table is in memory
	teq	vmsa, #0
	tlb_invalidate_all r1, ne

	read_sctlr r0
	bic	r0, r0, #(SCTLR_TRE | SCTLR_A)
	orr	r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_CP15BEN)
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #SCTLR_U
	teq	vmsa, #0
	beq	2f
	orr	r0, r0, #SCTLR_M
	write_ttbr0 r3			@ no walk attributes
	mvn	r1, #(~DACR_D0_CLIENT & 0xff)
	write_dacr r1
	/* Short descriptors, all addresses through TTBR0, walks allowed; the other
	 * bits as found. */
	read_ttbcr r1
	bic	r1, r1, #TTBCR_EAE
	bic	r1, r1, #(TTBCR_N_MASK | TTBCR_PD0)
	write_ttbcr r1

2:	mov	r1, #0
	cp15_isb r1
	write_sctlr r0
	read_sctlr r0
	cp15_isb r1			@ nothing later runs under the old state
	mov	pc, r6
endfunc v7_mmu_caches_enable
	.unreq	vmsa

/* ---------------------------------------------------------------------------------
 * v7_mmu_caches_disable: PL1 MMU and data cache off, TLB and branch predictor
 * invalidated. CP15BEN was set by the clean that the caller ran first.
 * In:       nothing.
 * Out:      SCTLR &= ~0x5.
 * Clobbers: r0, r1, flags.
 * Stack:    none.
 * State:    PL1 or HYP mode; PL1 MMU and data cache off at exit, HYP's own control
 *           register not touched.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_ops.2_disable_v7, "ax"
func v7_mmu_caches_disable
	read_sctlr r0
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	write_sctlr r0
	mov	r0, #0
	tlb_invalidate_all r0
	bp_invalidate_all r0
	mrs	r1, cpsr
	and	r1, r1, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	beq	1f
	cp15_dsb r0
	cp15_isb r0
	mov	pc, lr
	.arch	armv7-a
1:	dsb
	isb
	.arch	armv4
	mov	pc, lr
endfunc v7_mmu_caches_disable

/* ---------------------------------------------------------------------------------
 * v7_caches_clean_range: data cache cleaned and invalidated, as a whole where the
 * processor offers it, else line by line over [r0, r11); then the instruction cache
 * invalidated. With caches_deferred the data cache is left alone, but CP15BEN is still
 * set and the instruction cache still invalidated.
 * In:       r0 = first address, r11 = end, r4 bit 0 = caches_deferred.
 * Out:      nothing.
 * Clobbers: r0-r3, r11, r12, flags.
 * Stack:    none.
 * State:    PL1 or HYP mode, MMU and caches as found and left so; SCTLR.CP15BEN set on
 *           exit.
 * --------------------------------------------------------------------------------- */
	.section .text.cache_ops.4_clean_v7, "ax"
	line	.req	r2
	last	.req	r11
	mode	.req	r12
func v7_caches_clean_range
	read_sctlr r1
	tst	r1, #SCTLR_CP15BEN
	bne	1f
	orr	r1, r1, #SCTLR_CP15BEN
	write_sctlr r1
	.arch	armv7-a
	isb				@ the CP15 forms work only once this is done
	.arch	armv4
1:	mrs	mode, cpsr
	and	mode, mode, #PSR_MODE_MASK
	tst	r4, #1
	bne	4f

	read_id_mmfr1 r1
	tst	r1, #ID_MMFR1_L1_HVD_MASK
	movne	r1, #0
	dcache_clean_invalidate_all r1, ne
	bne	4f

	read_ctr r1
	mov	r1, r1, lsr #CTR_DMINLINE_SHIFT
	and	r1, r1, #CTR_DMINLINE_MASK
	mov	line, #4
	mov	line, line, lsl r1	@ bytes per line
	sub	r3, line, #1
	bic	r0, r0, r3
	sub	last, last, #1		@ in 32 bits: an end of 0 means the top line
	bic	last, last, r3
	cmp	r0, last
	bhi	4f			@ empty: end - 1 lies in a line below the first
	/* The line at last ends the walk, so it cannot wrap past the top of memory. */
2:	dcache_clean_invalidate_line r0
	cmp	r0, last
	add	r0, r0, line
	bne	2b

4:	mov	r1, #0
	teq	mode, #PSR_MODE_HYP
	beq	5f
	cp15_dsb r1
	icache_invalidate_all r1
	cp15_dsb r1
	cp15_isb r1
	mov	pc, lr
	.arch	armv7-a
5:	dsb
	icache_invalidate_all r1
	dsb
	isb
	.arch	armv4
	mov	pc, lr
endfunc v7_caches_clean_range
	.unreq	line
	.unreq	last
	.unreq	mode
