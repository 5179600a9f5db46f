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
