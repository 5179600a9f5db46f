/* ARM architectural constants used by assembly and C++ alike. */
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
