/* ARM architectural constants used by assembly and C++ alike, and for assembly the CP15
 * registers and the cache, TLB and barrier operations by name. */
#pragma once

#define PSR_MODE_MASK 0x1f
#define PSR_MODE_USR 0x10
#define PSR_MODE_SVC 0x13
#define PSR_MODE_HYP 0x1a
#define PSR_MODE_SYS 0x1f
#define PSR_F_BIT (1 << 6)
#define PSR_I_BIT (1 << 7)
#define PSR_A_BIT (1 << 8)

#define SCTLR_M (1 << 0)
#define SCTLR_A (1 << 1)
#define SCTLR_C (1 << 2)
#define SCTLR_W (1 << 3)
#define SCTLR_CP15BEN (1 << 5)
#define SCTLR_I (1 << 12)

#define SCTLR_ITD (1 << 7)
#define SCTLR_SED (1 << 8)
#define SCTLR_WXN (1 << 19)
#define SCTLR_UWXN (1 << 20)

#define HDCR_HPMN_MASK 0x1f
#define ID_PFR1_GIC_MASK 0xf0000000
#define ICC_SRE_SRE (1 << 0)
#define ICC_SRE_ENABLE (1 << 3)

#define HSCTLR_M (1 << 0)
#define HSCTLR_C (1 << 2)
#define HSCTLR_TE (1 << 30)

/* ARM semihosting: the call, and the operation that asks the monitor for SVC mode. */
#define SEMIHOSTING_SVC 0x123456
#define SEMIHOSTING_ENTER_SVC 0x17

/* Cache and MMU control (cache_*.S, section_table.S). On ARMv4 to ARMv6 bits 4 and 5 of
 * SCTLR are the old P and D bits, which must read as one; on ARMv7 bit 5 is CP15BEN. */
#define SCTLR_P (1 << 4)
#define SCTLR_D (1 << 5)
#define SCTLR_RR (1 << 14)
#define SCTLR_U (1 << 22)
#define SCTLR_TRE (1 << 28)

#define TTBCR_N_MASK 0x7
#define TTBCR_PD0 (1 << 4)
#define TTBCR_EAE 0x80000000

#define DACR_ALL_MANAGER 0xffffffff
/* Domain 0, which every section uses, a client (permissions enforced), 1-15 manager. */
#define DACR_D0_CLIENT 0xfffffffd

#define ID_MMFR0_VMSA_MASK 0xf
/* L1 Harvard cache: whole-cache maintenance operations present. */
#define ID_MMFR1_L1_HVD_MASK 0x000f0000
#define CTR_DMINLINE_SHIFT 16
#define CTR_DMINLINE_MASK 0xf

/* Pre-ARMv7 cache type register, data side: size, M (size x 1.5), line length. */
#define CTR_V4_DSIZE_SHIFT 18
#define CTR_V4_DSIZE_MASK 0x7
#define CTR_V4_DM (1 << 14)
#define CTR_V4_DLEN_SHIFT 12
#define CTR_V4_DLEN_MASK 0x3

/* First-level section descriptors of the short-descriptor format. */
#define SECTION_SHIFT 20
#define SECTION_SIZE (1 << SECTION_SHIFT)
#define SECTION_COUNT 4096 /* 1 MiB sections in 4 GiB */
#define SECTION_TYPE 0x2
#define SECTION_B (1 << 2)
#define SECTION_C (1 << 3)
#define SECTION_BIT4 (1 << 4) /* XN on ARMv7, set by the older routines */
#define SECTION_XN SECTION_BIT4
#define SECTION_AP_FULL 0xc00
/* Cacheable attributes handed to build_section_table. */
#define SECTION_ATTRS_V4 (SECTION_BIT4 | SECTION_C | SECTION_B | SECTION_TYPE)
#define SECTION_ATTRS_V7 (SECTION_C | SECTION_B | SECTION_TYPE)
#define SECTION_UNCACHED (SECTION_AP_FULL | SECTION_XN | SECTION_TYPE)

/* Protection units: region 7 over all 4 GiB (size field 31, enabled), cacheable,
 * bufferable and with full access; every other region's fields 0. */
#define MPU_REGION_4GIB 0x3f
#define MPU_REGION7 (1 << 7)
#define MPU_AP_REGION7_FULL 0xc000
/* Index word of the clean-by-index operation: line index and segment. */
#define MPU4_INDEX_SHIFT 26
#define MPU4_INDEX_LAST 63
#define MPU4_SEGMENT_SHIFT 5
#define MPU4_SEGMENT_LAST 7

#ifdef __ASSEMBLER__
/* clang-format off */
/* CP15 by name: each register and operation is named here once with its encoding
 * (opc1, CRn, CRm, opc2), and the routines use only the names.
 *   read_REG rt[, cond]     mrc: rt := the register
 *   write_REG rt[, cond]    mcr: the register := rt
 *   OPERATION rt[, cond]    mcr: the operation, rt its operand (an address, an index, or
 *                           a should-be-zero value the caller has set to 0)
 * cond is a condition code (eq, ne, ...) for the conditional forms. Each name expands to
 * exactly one mrc or mcr, which every architecture from ARMv4 on assembles, so the names
 * work on either side of an .arch switch. The ARMv7 barrier instructions (dsb, isb) are
 * instructions of their own and keep their mnemonics. */
	/* From NAME, opc1, CRn, CRm, opc2: cp15_operation makes the operation NAME,
	 * cp15_id_register makes read_NAME, cp15_register read_NAME and write_NAME. */
	.macro	cp15_operation name, opc1, crn, crm, opc2
	.macro	\name rt, cond
	mcr\cond	p15, \opc1, \rt, \crn, \crm, \opc2
	.endm
	.endm

	.macro	cp15_id_register name, opc1, crn, crm, opc2
	.macro	read_\name rt, cond
	mrc\cond	p15, \opc1, \rt, \crn, \crm, \opc2
	.endm
	.endm

	.macro	cp15_register name, opc1, crn, crm, opc2
	cp15_id_register \name, \opc1, \crn, \crm, \opc2
	cp15_operation write_\name, \opc1, \crn, \crm, \opc2
	.endm

	/* Identification, read only. */
	cp15_id_register midr, 0, c0, c0, 0
	cp15_id_register ctr, 0, c0, c0, 1	/* where absent, reads as the MIDR */
	cp15_id_register mpidr, 0, c0, c0, 5
	cp15_id_register id_pfr1, 0, c0, c1, 1
	cp15_id_register id_mmfr0, 0, c0, c1, 4
	cp15_id_register id_mmfr1, 0, c0, c1, 5

	/* PL1 control and translation. */
	cp15_register sctlr, 0, c1, c0, 0
	cp15_register ttbr0, 0, c2, c0, 0
	cp15_register ttbcr, 0, c2, c0, 2
	cp15_register dacr, 0, c3, c0, 0

	/* Protection units (ARM740T, ARM940T, ARM946E-S). The cacheable and bufferable bits
	 * share their encodings with TTBR0 and DACR of the MMU parts; the data names serve
	 * the ARM740T's one unified side. */
	cp15_register mpu_dcacheable, 0, c2, c0, 0
	cp15_register mpu_icacheable, 0, c2, c0, 1
	cp15_register mpu_bufferable, 0, c3, c0, 0
	cp15_register mpu_daccess, 0, c5, c0, 0
	cp15_register mpu_iaccess, 0, c5, c0, 1
	cp15_register mpu_dregion7, 0, c6, c7, 0	/* region 7 base and size */
	cp15_register mpu_iregion7, 0, c6, c7, 1

	/* HYP mode only: elsewhere these encodings are undefined. */
	cp15_register vpidr, 4, c0, c0, 0
	cp15_register vmpidr, 4, c0, c0, 5
	cp15_register hsctlr, 4, c1, c0, 0
	cp15_register hcr, 4, c1, c1, 0
	cp15_register hdcr, 4, c1, c1, 1
	cp15_register hcptr, 4, c1, c1, 2
	cp15_register hstr, 4, c1, c1, 3
	cp15_register hvbar, 4, c12, c0, 0
	cp15_register icc_hsre, 4, c12, c9, 5
	cp15_register ich_hcr, 4, c12, c11, 0

	/* Cache, branch predictor and TLB maintenance, whole or by line; beside a name its
	 * ARMv7 mnemonic where there is one. */
	cp15_operation cache_invalidate_v3, 0, c7, c0, 0	/* ARMv3 form, unified cache */
	cp15_operation icache_invalidate_all, 0, c7, c5, 0	/* ICIALLU */
	cp15_operation bp_invalidate_all, 0, c7, c5, 6	/* BPIALL */
	cp15_operation dcache_invalidate_all, 0, c7, c6, 0
	cp15_operation idcache_invalidate_all, 0, c7, c7, 0
	cp15_operation dcache_clean_invalidate_all, 0, c7, c14, 0
	cp15_operation dcache_clean_invalidate_line, 0, c7, c14, 1	/* by address: DCCIMVAC */
	cp15_operation dcache_clean_invalidate_index, 0, c7, c14, 2	/* by index: DCCISW */
	cp15_operation ucache_clean_invalidate_all, 0, c7, c15, 0
	cp15_operation tlb_invalidate_all, 0, c8, c7, 0	/* TLBIALL */

	/* ARMv5TEJ: test, clean and invalidate, result in the flags; Z set once no dirty
	 * line is left. */
	.macro	dcache_test_clean_invalidate cond
	mrc\cond	p15, 0, APSR_nzcv, c7, c14, 3
	.endm

	/* Barriers. Before ARMv6 the one encoding drains the write buffer; from ARMv6 on it
	 * is the CP15 form of DSB, which on ARMv7 works only while SCTLR.CP15BEN is set, as
	 * does the CP15 ISB. */
	cp15_operation drain_write_buffer, 0, c7, c10, 4
	.macro	cp15_dsb rt, cond
	drain_write_buffer \rt, \cond
	.endm
	cp15_operation cp15_isb, 0, c7, c5, 4
/* clang-format on */
#endif
