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
// Whatever the firmware gives, the step ends with no table and nothing allocated, or
// with one record: a pool block of 12 + log_size bytes whose log is a copy of the first
// log_size bytes of the log (never more than the log has) and whose final-events size
// is the bytes of events the table holds at most, 0 for a TCG 1.2 log.
#include <stdint.h>
#include <string.h>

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
    size_t log_size;
    const uint8_t *log_bytes = in.take(in.left() - final_size, &log_size);
    size_t taken;
    const uint8_t *final_bytes = in.take(final_size, &taken);
    if (log_size == 0)
        return 0; // a log at address 0 is no log, and no block can hold nothing

    fuzz::Block log(log_bytes, log_size);
    fuzz::Block final_table(final_bytes, final_size);
    if (with_final_table)
        fuzz_firmware_set_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_table.data());

    offer = {};
    offer.protocol.GetEventLog = get_event_log;
    offer.format = tcg12 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    offer.location = log.address();
    if (last_word & 0x80000000)
        offer.last_entry = 0;
    else if (last_word & 0x40000000)
        offer.last_entry = offer.location - (last_word & 0xff) - 1;
    else
        offer.last_entry = offer.location + last_word % log_size;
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
        check(final_events <= (final_size > 16 ? final_size - 16 : 0));

    // The kernel's copy, given back so that the next run starts with nothing held.
    system_table->BootServices->FreePool(const_cast<uint8_t *>(record));
    fuzz_firmware_set_table(TPM_EVENT_LOG_TABLE_GUID, nullptr);
    check(fuzz_firmware_live_blocks() == 0);
    return 0;
}
