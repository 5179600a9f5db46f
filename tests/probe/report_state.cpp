/* The hand-over state recorded at entry, and the check that the probe arrived whole. */
#include "tests/probe/console.h"
#include "tests/probe/report.h"

namespace probe {
namespace {

constexpr uint32_t sctlr_m = 1u << 0;
constexpr uint32_t sctlr_c = 1u << 2;
constexpr uint32_t sctlr_i = 1u << 12;
constexpr uint32_t max_image_size = 0x10000000;

// Gives null for a mode number it does not know; report_entry_state then prints the number itself.
const char *mode_name(uint32_t mode) {
    switch (mode) {
    case 0x10:
        return "usr";
    case 0x11:
        return "fiq";
    case 0x12:
        return "irq";
    case 0x13:
        return "svc";
    case 0x16:
        return "mon";
    case 0x17:
        return "abt";
    case 0x1a:
        return "hyp";
    case 0x1b:
        return "und";
    case 0x1f:
        return "sys";
    default:
        return nullptr;
    }
}

uint32_t header_word(uint32_t entry, uint32_t offset) {
    return *reinterpret_cast<const volatile uint32_t *>(entry + offset);
}

// FNV-1a over little-endian words; finish-probe computes the same.
uint32_t fnv_words(uint32_t hash, uint32_t from, uint32_t to) {
    // Takes and returns the running hash, so separate ranges can be chained as if they were
    // adjacent. Both bounds must be multiples of 4; an empty range leaves the hash as it is.
    for (uint32_t a = from; a < to; a += 4)
        hash = (hash ^ *reinterpret_cast<const uint32_t *>(a)) * 0x01000193u;
    return hash;
}

} // namespace

void report_entry_state(const EntryState &s) {
    line_hex32("r0", s.r0);
    line_hex32("r1", s.r1);
    line_hex32("r2", s.r2);
    line_hex32("entry", s.entry);
    line_hex32("cpsr", s.cpsr);
    uint32_t mode = s.cpsr & PSR_MODE_MASK;
    const char *name = mode_name(mode);
    if (name != nullptr) {
        line_str("mode", name);
    } else {
        line_hex32("mode", mode);
    }
    line_bool("irq_masked", s.cpsr & PSR_I_BIT);
    line_bool("fiq_masked", s.cpsr & PSR_F_BIT);
    // The flags say which registers the entry code could read; the lines of a group are left out,
    // not printed as zero, when its flag is clear.
    if (s.flags & STATE_FLAG_CP15) {
        line_hex32("midr", s.midr);
        line_hex32("sctlr", s.sctlr);
        line_bool("mmu", s.sctlr & sctlr_m);
        line_bool("dcache", s.sctlr & sctlr_c);
        line_bool("icache", s.sctlr & sctlr_i);
    }
    if (s.flags & STATE_FLAG_TIMER) {
        key_begin("timer=");
        // The high word is widened first, because shifting a 32-bit value by 32 is undefined.
        put_hex((uint64_t{s.timer_hi} << 32) | s.timer_lo, 16);
        put_char('\n');
    }
    if (s.flags & STATE_FLAG_HYP) {
        line_hex32("hvbar", s.hvbar);
        line_hex32("hcr", s.hcr);
        line_hex32("hsctlr", s.hsctlr);
    }
}

void report_integrity(const EntryState &s) {
    uint32_t e = s.entry;
    uint32_t size = header_word(e, PROBE_HDR_SIZE);
    uint32_t expected = header_word(e, PROBE_HDR_CHECKSUM);
    uint32_t scratch_start = header_word(e, PROBE_HDR_SCRATCH_START);
    uint32_t scratch_end = header_word(e, PROBE_HDR_SCRATCH_END);
    line_hex32("size", size);
    // A damaged header must not send the sum across memory that is not ours.
    bool sane = header_word(e, PROBE_HDR_MAGIC) == PROBE_MAGIC && size <= max_image_size &&
                (size & 3) == 0 && scratch_start <= scratch_end && scratch_end <= size &&
                PROBE_HDR_CHECKSUM + 4 <= scratch_start && ((scratch_start | scratch_end) & 3) == 0;
    bool intact = false;
    // When the header fails these tests, no checksum line is written and the report shows only
    // intact=0.
    if (sane) {
        uint32_t h = fnv_words(0x811c9dc5u, e, e + PROBE_HDR_CHECKSUM);
        // The XOR with 0 changes nothing, but the multiplication must stay: it is the step a zero
        // word would take in the sum. The stored checksum cannot be part of its own input.
        h = (h ^ 0) * 0x01000193u; // the checksum word counts as zero
        h = fnv_words(h, e + PROBE_HDR_CHECKSUM + 4, e + scratch_start);
        // The scratch window is skipped because it holds the entry state, and the stack is there
        // too, so its content has changed since the image was loaded. The sum thus covers the
        // words before the checksum, a zero, the rest up to scratch_start, and scratch_end to the
        // end.
        h = fnv_words(h, e + scratch_end, e + size);
        line_hex32("checksum", h);
        // The window left out of the sum is covered by scratch_zero, recorded at entry, so both
        // must hold.
        intact = h == expected && s.scratch_zero;
    }
    line_bool("intact", intact);
}

} // namespace probe
