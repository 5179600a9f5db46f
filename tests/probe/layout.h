/* Offsets shared by the probe's entry code (assembly) and its C++: the header the
 * post-build step patches, and the record of the state found at entry. */
#pragma once

/* Header words after the first branch, at their file offsets. */
#define PROBE_HDR_MAGIC 0x04    /* "OPRB" */
#define PROBE_HDR_SIZE 0x08     /* whole image in bytes, patched after the link */
#define PROBE_HDR_CHECKSUM 0x0c /* patched after the link */
#define PROBE_HDR_SCRATCH_START 0x10
#define PROBE_HDR_SCRATCH_END 0x14
#define PROBE_MAGIC 0x4252504f /* "OPRB" read as a little-endian word */

/* entry_state: the first bytes of the scratch window. */
#define STATE_R0 0x00
#define STATE_R1 0x04
#define STATE_R2 0x08
#define STATE_CPSR 0x0c
#define STATE_ENTRY 0x10
#define STATE_SCRATCH_ZERO 0x14
#define STATE_MIDR 0x18
#define STATE_SCTLR 0x1c
#define STATE_FLAGS 0x20
#define STATE_TIMER_LO 0x24
#define STATE_TIMER_HI 0x28
#define STATE_HVBAR 0x2c
#define STATE_HCR 0x30
#define STATE_HSCTLR 0x34
#define STATE_SIZE 0x38

#define STATE_FLAG_CP15 (1 << 0)  /* MIDR and SCTLR were readable (not user mode) */
#define STATE_FLAG_TIMER (1 << 1) /* generic timer present, CNTVCT read */
#define STATE_FLAG_HYP (1 << 2)   /* entered in HYP mode, HYP registers read */

#define PSR_MODE_MASK 0x1f
#define PSR_MODE_USR 0x10
#define PSR_MODE_HYP 0x1a
#define PSR_F_BIT (1 << 6)
#define PSR_I_BIT (1 << 7)

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

namespace probe {

struct EntryState {
    uint32_t r0, r1, r2, cpsr, entry, scratch_zero;
    uint32_t midr, sctlr, flags;
    uint32_t timer_lo, timer_hi;
    uint32_t hvbar, hcr, hsctlr;
};

static_assert(offsetof(EntryState, r0) == STATE_R0);
static_assert(offsetof(EntryState, cpsr) == STATE_CPSR);
static_assert(offsetof(EntryState, entry) == STATE_ENTRY);
static_assert(offsetof(EntryState, scratch_zero) == STATE_SCRATCH_ZERO);
static_assert(offsetof(EntryState, midr) == STATE_MIDR);
static_assert(offsetof(EntryState, sctlr) == STATE_SCTLR);
static_assert(offsetof(EntryState, flags) == STATE_FLAGS);
static_assert(offsetof(EntryState, timer_lo) == STATE_TIMER_LO);
static_assert(offsetof(EntryState, hvbar) == STATE_HVBAR);
static_assert(offsetof(EntryState, hsctlr) == STATE_HSCTLR);
static_assert(sizeof(EntryState) == STATE_SIZE);

} // namespace probe
#endif
