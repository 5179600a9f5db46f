// Fuzz target: install_tpm_event_log over a log and a final-events table from the input,
// offered through a TCG2 protocol and the configuration tables of the fuzz firmware.
//
// The input: a mode byte (bit 0: the log is TCG 1.2, else crypto-agile; bit 1: a
// final-events table is published), the last entry (four bytes: with bit 31 set there
// are no events and the last entry is 0; with bit 30 set it lies the low byte plus one
// before the log; otherwise it is the rest of it modulo the log's size, as an offset),
// the final-events table's size (four bytes, modulo what is left), then the log and the
// table. Each sits in a heap block of exactly its size: the firmware's log area ends
// with the log, and the table ends with its last byte.
//
// GetEventLog gives no size: the firmware vouches for its layout, the log through the end
// of its last event and the table through the end of its events, each as the events' own
// fields say. So each block is as long as the input or as far as a reader of the
// published formats (vouched_end below, independent of the stub) must look to find those
// ends, whichever is more, the bytes past the input zero; a layout claiming more than
// vouch_cap is no log a firmware keeps, and the input is passed over.
//
// Whatever the firmware gives, the step ends with no table and nothing allocated, or
// with one record: a pool block of 12 + log_size bytes whose log is a copy of the first
// log_size bytes of the log (never more than the block has) and whose final-events size
// is the bytes of events the table holds at most, 0 for a TCG 1.2 log.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "efistub/efi.h"
#include "efistub/globals.h"
#include "efistub/tpm_log.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using fuzz::check;

struct Offer {
    EFI_TCG2_PROTOCOL protocol;
    uint32_t format;
    uint64_t location, last_entry;
    unsigned calls;
};
Offer offer;

// Answers only the format the input picked, as firmware that keeps one log does.
EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT format,
                                EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                BOOLEAN *truncated) {
    check(location != nullptr && last_entry != nullptr && truncated != nullptr);
    check(++offer.calls <= 2);
    if (format != offer.format)
        return EFI_INVALID_PARAMETER;
    *location = offer.location;
    *last_entry = offer.last_entry;
    *truncated = 0;
    return EFI_SUCCESS;
}

uint32_t le32(const uint8_t *p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr uint64_t vouch_cap = 16 << 10;

// A zero-padded copy of an input block read as a firmware's memory; it keeps the
// furthest byte read, which is how much the layout vouches for.
class Vouched {
  public:
    Vouched(const uint8_t *bytes, size_t size) : bytes_(vouch_cap, 0) {
        memcpy(bytes_.data(), bytes, size < vouch_cap ? size : vouch_cap);
    }
    uint8_t byte(uint64_t at) {
        reach(at + 1);
        return at < vouch_cap ? bytes_[at] : 0;
    }
    uint32_t u16(uint64_t at) { return byte(at) | uint32_t{byte(at + 1)} << 8; }
    uint32_t u32(uint64_t at) { return u16(at) | u16(at + 2) << 16; }
    void reach(uint64_t end) { end_ = end > end_ ? end : end_; }
    uint64_t end() const { return end_; }

  private:
    std::vector<uint8_t> bytes_;
    uint64_t end_ = 0;
};

// The published formats. The first event of a crypto-agile log is PCR 0, EV_NO_ACTION,
// a zero digest and "Spec ID Event03", with its algorithm pairs from 60 on inside its
// data; 0 algorithms for any other first event.
uint32_t spec_id_algorithms(Vouched &log) {
    static constexpr char signature[16] = "Spec ID Event03";
    bool spec_id = log.u32(0) == 0 && log.u32(4) == 3;
    for (int i = 0; i < 20; ++i)
        spec_id = log.byte(8 + i) == 0 && spec_id;
    for (int i = 0; i < 16; ++i)
        spec_id = log.byte(32 + i) == static_cast<uint8_t>(signature[i]) && spec_id;
    uint32_t algorithms = log.u32(56);
    // The first event is part of the log whole, whatever its data says.
    uint64_t end = 32 + uint64_t{log.u32(28)};
    log.reach(end);
    if (!spec_id || 60 + 4 * uint64_t{algorithms} > end)
        return 0;
    return algorithms;
}

// The end of the TCG_PCR_EVENT2 at event in memory, its digests sized by the algorithm
// pairs of the log's first event; false where a reader must stop, for an event whose
// digests do not match the pairs or that is all zero: such an event has no size.
bool event2_end(Vouched &memory, uint64_t event, Vouched &log, uint32_t algorithms, uint64_t *end) {
    if (algorithms == 0 || memory.u32(event + 8) != algorithms)
        return false;
    uint64_t p = event + 12;
    for (uint32_t i = 0; i < algorithms && p < vouch_cap; ++i) {
        uint32_t algorithm = memory.u16(p), size = 0;
        bool found = false;
        for (uint32_t j = 0; j < algorithms && !found; ++j) {
            found = log.u16(60 + 4 * uint64_t{j}) == algorithm;
            size = log.u16(62 + 4 * uint64_t{j});
        }
        if (!found)
            return false;
        p += 2 + size;
    }
    uint32_t data = memory.u32(p);
    if (memory.u32(event + 4) == 0 && data == 0)
        return false;
    *end = p + 4 + data;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_firmware_install();
    fuzz::Reader in(data, size);
    uint8_t mode = in.u8();
    uint32_t last_word = in.u32();
    uint32_t final_word = in.u32();
    bool tcg12 = mode & 1;
    bool with_final_table = mode & 2;

    size_t final_size = with_final_table ? final_word % (in.left() + 1) : 0;
    size_t input_log_size;
    const uint8_t *log_bytes = in.take(in.left() - final_size, &input_log_size);
    size_t taken;
    const uint8_t *final_bytes = in.take(final_size, &taken);
    if (input_log_size == 0)
        return 0; // a log at address 0 is no log, and no block can hold nothing

    // Where the last entry lies, as an offset from the log's start: none, before the
    // log (refused by the step), or inside what the input gives.
    bool events = (last_word & 0x80000000) == 0;
    bool before = events && (last_word & 0x40000000) != 0;
    uint64_t last = events && !before ? last_word % input_log_size : 0;

    // How much of the log and of the table the firmware's layout vouches for.
    Vouched log_memory(log_bytes, input_log_size);
    uint32_t algorithms = tcg12 ? 0 : spec_id_algorithms(log_memory);
    if (log_memory.end() > vouch_cap)
        return 0;
    if (events && !before) {
        uint64_t end;
        if (tcg12 || last == 0)
            log_memory.reach(last + 32 + uint64_t{log_memory.u32(last + 28)});
        else if (event2_end(log_memory, last, log_memory, algorithms, &end))
            log_memory.reach(end);
    }
    Vouched table_memory(final_bytes, final_size);
    if (with_final_table && !tcg12 && (table_memory.u32(8) | table_memory.u32(12)) != 0) {
        int32_t count = static_cast<int32_t>(table_memory.u32(8));
        uint64_t at = 16;
        for (int32_t i = 0; i < count; ++i) {
            if (at >= vouch_cap) {
                table_memory.reach(at + 12); // the next event's fields lie past the cap
                break;
            }
            if (!event2_end(table_memory, at, log_memory, algorithms, &at))
                break;
            table_memory.reach(at); // the table holds the whole event, its data too
        }
    }
    if (log_memory.end() > vouch_cap || table_memory.end() > vouch_cap)
        return 0;

    size_t log_size = input_log_size > log_memory.end() ? input_log_size : log_memory.end();
    std::vector<uint8_t> padded_log(log_size, 0);
    std::vector<uint8_t> padded_table(final_size > vouch_cap ? final_size : vouch_cap, 0);
    memcpy(padded_log.data(), log_bytes, input_log_size);
    if (final_size != 0)
        memcpy(padded_table.data(), final_bytes, final_size);
    size_t table_size = final_size > table_memory.end() ? final_size : table_memory.end();
    fuzz::Block log(padded_log.data(), log_size);
    fuzz::Block final_table(padded_table.data(), table_size);
    if (with_final_table)
        fuzz_firmware_set_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.data());

    offer = {};
    offer.protocol.GetEventLog = get_event_log;
    offer.format = tcg12 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    offer.location = log.address();
    if (!events)
        offer.last_entry = 0;
    else if (before)
        offer.last_entry = offer.location - (last_word & 0xff) - 1;
    else
        offer.last_entry = offer.location + last;
    fuzz_firmware_set_protocol(EFI_TCG2_PROTOCOL_GUID, &offer.protocol);

    install_tpm_event_log();

    const uint8_t *record =
        static_cast<const uint8_t *>(fuzz_firmware_table(TPM_EVENT_LOG_TABLE_GUID));
    if (record == nullptr) {
        check(fuzz_firmware_live_blocks() == 0);
        return 0;
    }
    check(fuzz_firmware_live_blocks() == 1);
    uint32_t copied = le32(record);
    uint32_t final_events = le32(record + 4);
    check(record[8] == offer.format);
    check(copied <= log_size);
    if (offer.last_entry != 0)
        check(copied >= offer.last_entry - offer.location);
    check(memcmp(record + 9, log.data(), copied) == 0);
    for (int i = 0; i < 3; ++i)
        check(record[9 + copied + i] == 0);
    if (tcg12 || !with_final_table)
        check(final_events == 0);
    else
        check(final_events <= (table_size > 16 ? table_size - 16 : 0));

    // The kernel's copy, given back so that the next run starts with nothing held.
    system_table->BootServices->FreePool(const_cast<uint8_t *>(record));
    fuzz_firmware_set_table(TPM_EVENT_LOG_TABLE_GUID, nullptr);
    check(fuzz_firmware_live_blocks() == 0);
    return 0;
}
