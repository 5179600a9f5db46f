/* The TPM event log the EFI stub copied out of the firmware: its record, and a walk of
 * the copied events that must end exactly where the record says the log ends. */
#include "tests/probe/bytes.h"
#include "tests/probe/console.h"
#include "tests/probe/report.h"
#include "tests/probe/uefi.h"

namespace probe {
namespace {

// Finds the TPM log record among the EFI configuration tables, prints its header fields and checks
// the log by stepping through it event by event. For the crypto-agile format, read_spec_id first
// fills an Algorithms from the opening event, and event2_size then needs it to measure each later
// event. walk_log returns a Walk saying how far it got and, on failure, why it stopped.
// report_tpm_log prints that result, then reads the last whole event again, with put_digests
// relying on the checks the walk has already made.
constexpr Guid tpm_log_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr Guid final_events_guid = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

constexpr uint32_t format_tcg_1_2 = 1;
constexpr uint32_t format_tcg_2 = 2;
// With a word-aligned record the log starts at an odd address, so its fields cannot be assumed to
// be aligned.
constexpr uint32_t record_log = 9; // the log follows two words and the format byte
// TCG_PCR_EVENT: PCR, type, a SHA-1 digest, the event size, the event.
constexpr uint32_t pcr_event_header = 32;
// These offsets count from the start of the log and so include the 32-byte event header: the
// algorithm count at 56 is byte 24 of the event data, and the id and size pairs follow at 60.
constexpr uint32_t spec_id_signature = 32;
constexpr uint32_t spec_id_algorithms = 56;
constexpr uint32_t spec_id_sizes = 60;
constexpr uint32_t max_algorithms = 8;

// Entries of id and size from count upwards are uninitialised. A count of 0 means that no Spec ID
// Event was accepted, which is also the case for a TCG 1.2 log.
struct Algorithms {
    uint32_t count = 0;
    uint16_t id[max_algorithms];
    uint16_t size[max_algorithms];
};

// end moves only past whole events, so after a failure it is the offset of the event that could
// not be measured. last means something only when events is not 0.
struct Walk {
    uint32_t end = 0; // offset the walk reached
    uint32_t events = 0;
    uint32_t last = 0; // offset of the last whole event
    const char *problem = nullptr;
};

void put_byte(uint8_t b) {
    put_char("0123456789abcdef"[b >> 4]);
    put_char("0123456789abcdef"[b & 0xf]);
}

void put_hex16(uint16_t v) {
    put_byte(static_cast<uint8_t>(v >> 8));
    put_byte(static_cast<uint8_t>(v));
}

// The first event of a crypto-agile log is a TCG_PCR_EVENT holding the Spec ID Event,
// which names the digest algorithms of every later event.
const char *read_spec_id(uint32_t log, uint32_t size, Algorithms &algs) {
    static constexpr char signature[] = "Spec ID Event03";
    // This covers the fixed part read below and keeps size - spec_id_sizes from wrapping.
    if (size < spec_id_sizes)
        return "log too short for the Spec ID Event";
    // sizeof counts the terminating NUL, so all 16 bytes of the signature field are compared.
    for (uint32_t i = 0; i < sizeof signature; ++i)
        if (le8(log + spec_id_signature + i) != static_cast<uint8_t>(signature[i]))
            return "first event is not a Spec ID Event";
    uint32_t count = le32(log + spec_id_algorithms);
    // The upper limit protects the arrays and is tested before count * 4, which therefore cannot
    // overflow. With a size of 68, 8 bytes remain: a count of 2 fits, a count of 3 needs 12 and is
    // refused.
    if (count == 0 || count > max_algorithms || size - spec_id_sizes < count * 4)
        return "Spec ID Event algorithm count";
    algs.count = count;
    for (uint32_t j = 0; j < count; ++j) {
        algs.id[j] = le16(log + spec_id_sizes + 4 * j);
        algs.size[j] = le16(log + spec_id_sizes + 4 * j + 2);
    }
    return nullptr;
}

// The size of the TCG_PCR_EVENT2 at offset, or 0 with problem set; room is what is left
// of the log.
uint32_t event2_size(uint32_t e, uint32_t room, const Algorithms &algs, const char *&problem) {
    // PCR, type and digest count take 12 bytes. From here on p never exceeds room, so room - p
    // cannot wrap; each check subtracts from room because adding an untrusted length to p could
    // overflow.
    if (room < 12) {
        problem = "event header cut";
        return 0;
    }
    uint32_t count = le32(e + 8);
    if (count != algs.count) {
        problem = "digest count differs from the Spec ID Event";
        return 0;
    }
    uint32_t p = 12;
    for (uint32_t d = 0; d < count; ++d) {
        if (room - p < 2) {
            problem = "digest cut";
            return 0;
        }
        uint16_t alg = le16(e + p);
        uint32_t j = 0;
        // Digests are matched by id, so their order may differ from the order in the Spec ID
        // Event.
        while (j < algs.count && algs.id[j] != alg)
            ++j;
        if (j == algs.count) {
            problem = "digest of an algorithm the Spec ID Event lacks";
            return 0;
        }
        p += 2;
        if (room - p < algs.size[j]) {
            problem = "digest cut";
            return 0;
        }
        p += algs.size[j];
    }
    if (room - p < 4) {
        problem = "event size cut";
        return 0;
    }
    uint32_t data = le32(e + p);
    p += 4;
    if (room - p < data) {
        problem = "event data runs past the end of the log";
        return 0;
    }
    // One 20-byte digest and 5 bytes of data give 12 + 2 + 20 + 4 + 5 = 43. A successful result is
    // never 0, which leaves 0 free to signal failure.
    return p + data;
}

Walk walk_log(uint32_t log, uint32_t size, uint32_t format, Algorithms &algs) {
    Walk w;
    if (format == format_tcg_2) {
        w.problem = read_spec_id(log, size, algs);
        if (w.problem)
            return w;
    }
    // Each accepted length is above 0 and at most room, so the loop ends and w.end cannot pass
    // size. An empty TCG 1.2 log yields no events and no problem.
    while (w.end < size) {
        uint32_t room = size - w.end, length;
        // The first event has the old SHA-1 layout in both formats; only later events of a
        // crypto-agile log are TCG_PCR_EVENT2.
        if (format == format_tcg_1_2 || w.events == 0) {
            if (room < pcr_event_header) {
                w.problem = "event header cut";
                return w;
            }
            // The event size sits after PCR (4), type (4) and the SHA-1 digest (20), at offset 28.
            uint32_t data = le32(log + w.end + 28);
            if (room - pcr_event_header < data) {
                w.problem = "event data runs past the end of the log";
                return w;
            }
            length = pcr_event_header + data;
        } else {
            length = event2_size(log + w.end, room, algs, w.problem);
            if (length == 0)
                return w;
        }
        // The start must be saved before w.end moves on to the next event.
        w.last = w.end;
        w.end += length;
        ++w.events;
    }
    return w;
}

// The digests of the event2 at e, "ALG:HEX" comma-separated, in the event's order.
void put_digests(uint32_t e, const Algorithms &algs) {
    // Nothing here is bounds-checked: e must be an event that event2_size accepted with the same
    // algs. That is also why the id search below has no end test.
    uint32_t p = e + 12;
    for (uint32_t d = 0; d < algs.count; ++d) {
        uint16_t alg = le16(p);
        uint32_t j = 0;
        while (algs.id[j] != alg)
            ++j;
        if (d)
            put_char(',');
        put_hex16(alg);
        put_char(':');
        for (uint32_t i = 0; i < algs.size[j]; ++i)
            put_byte(le8(p + 2 + i));
        p += 2 + algs.size[j];
    }
}

} // namespace

void report_tpm_log(const Fdt &fdt) {
    if (efi_system_table(fdt) == 0)
        return;
    uint32_t t = efi_config_table(fdt, tpm_log_guid);
    line_bool("tpm", t != 0);
    if (t == 0)
        return;
    // The record is the log size at 0, the final events size at 4, the format byte at 8 and then
    // the log itself.
    uint32_t size = le32(t), format = le8(t + 8), log = t + record_log;
    line_hex32("tpm.format", format);
    line_hex32("tpm.size", size);
    line_hex32("tpm.final_events_size", le32(t + 4));
    line_bool("tpm.tail_zero",
              le8(log + size) == 0 && le8(log + size + 1) == 0 && le8(log + size + 2) == 0);
    line_hex32("tpm.mem_type", efi_memory_type(fdt, t));
    if (format != format_tcg_1_2 && format != format_tcg_2) {
        line_str("tpm.problem", "unknown log format");
        return;
    }
    Algorithms algs;
    Walk w = walk_log(log, size, format, algs);
    if (algs.count) {
        key_begin("tpm.algorithms=");
        for (uint32_t j = 0; j < algs.count; ++j) {
            if (j)
                put_char(',');
            put_hex16(algs.id[j]);
            put_char(':');
            put_dec(algs.size[j]);
        }
        put_char('\n');
    }
    line_hex32("tpm.events", w.events);
    line_hex32("tpm.walk_end", w.end);
    line_bool("tpm.walk_ok", w.problem == nullptr && w.end == size);
    if (w.problem)
        line_str("tpm.problem", w.problem);
    // The last whole event is printed even when the walk failed after it.
    if (w.events) {
        line_hex32("tpm.last.pcr", le32(log + w.last));
        line_hex32("tpm.last.type", le32(log + w.last + 4));
        // With a single event, the last one is the Spec ID Event in the old layout, which has no
        // digest list for put_digests to read.
        if (format == format_tcg_2 && w.events > 1) {
            key_begin("tpm.last.digests=");
            put_digests(log + w.last, algs);
            put_char('\n');
        }
    }
    // The final events table starts with a 64-bit version, then a 64-bit event count, of which the
    // low word is printed.
    uint32_t final_table = efi_config_table(fdt, final_events_guid);
    if (final_table)
        line_hex32("tpm.final.events", le32(final_table + 8));
}

} // namespace probe
