// The TPM event log for the kernel, from the firmware's TCG2 protocol.
#include "efistub/tpm_log.h"

#include "efistub/globals.h"
#include "efistub/log.h"
#include "efistub/memory.h"
#include "lib/libc.h"

namespace {

constexpr uint32_t EV_NO_ACTION = 3;

// TCG_PCR_EVENT: every event of a TCG 1.2 log and the first one of a crypto-agile log.
constexpr uint32_t pcr_event_type = 4;
constexpr uint32_t pcr_event_digest = 8;
constexpr uint32_t pcr_event_digest_bytes = 20;
constexpr uint32_t pcr_event_data_size = 28;
constexpr uint32_t pcr_event_data = 32;

// TCG_EfiSpecIDEventStruct, the data of that first event; offsets from the log's start.
constexpr uint32_t spec_id_signature = 32;
constexpr uint32_t spec_id_algorithm_count = 56;
constexpr uint32_t spec_id_digest_sizes = 60; // pairs of u16 algorithmId, u16 digestSize
// With its NUL, which is part of the signature.
constexpr char spec_id_signature_text[16] = "Spec ID Event03";

// TCG_PCR_EVENT2: every later event of a crypto-agile log.
constexpr uint32_t pcr_event2_digest_count = 8;
constexpr uint32_t pcr_event2_digests = 12;

// EFI_TCG2_FINAL_EVENTS_TABLE.
constexpr uint32_t final_events_count = 8;
constexpr uint32_t final_events_first = 16;

constexpr uint64_t address_space_end = uint64_t{1} << 32;

// Fields of the log are packed and may lie at any address, so they are read a byte at a
// time: a wider load through a cast would let the compiler assume alignment, and
// doubleword and multiple loads fault on a misaligned address whatever the CPU allows.
uint32_t read_u16(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t read_u32(const uint8_t *p) { return read_u16(p) | read_u16(p + 2) << 16; }
uint64_t read_u64(const uint8_t *p) { return read_u32(p) | uint64_t{read_u32(p + 4)} << 32; }

const uint8_t *at(uint64_t address) {
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
}

bool is_spec_id_event(const uint8_t *header) {
    if (read_u32(header) != 0 || read_u32(header + pcr_event_type) != EV_NO_ACTION)
        return false;
    for (uint32_t i = 0; i < pcr_event_digest_bytes; ++i)
        if (header[pcr_event_digest + i] != 0)
            return false;
    return memcmp(header + spec_id_signature, spec_id_signature_text,
                  sizeof spec_id_signature_text) == 0;
}

// The number of algorithms the log's first event at header declares; 0 when that event
// does not carry the crypto-agile signature or when its digestSizes pairs do not all lie
// inside the event's own data: such a count claims more than the event holds, and pairs
// read beyond its data are other bytes or no memory at all.
uint32_t declared_algorithms(const uint8_t *header) {
    if (!is_spec_id_event(header))
        return 0;
    uint32_t algorithms = read_u32(header + spec_id_algorithm_count);
    // In 64 bits: four bytes a pair must not wrap a huge count to a small size.
    uint64_t pairs_end = spec_id_digest_sizes + 4 * uint64_t{algorithms};
    if (pairs_end > pcr_event_data + uint64_t{read_u32(header + pcr_event_data_size)})
        return 0;
    return algorithms;
}

// The digest size the header declares for algorithm, from its first matching pair.
bool declared_digest_size(const uint8_t *header, uint32_t algorithms, uint32_t algorithm,
                          uint32_t *size) {
    for (uint32_t j = 0; j < algorithms; ++j) {
        const uint8_t *pair = header + spec_id_digest_sizes + 4 * j;
        if (read_u16(pair) == algorithm) {
            *size = read_u16(pair + 2);
            return true;
        }
    }
    return false;
}

} // namespace

uint32_t tpm2_event_size(const void *event_address, const void *header_address) {
    const uint8_t *header = static_cast<const uint8_t *>(header_address);
    const uint8_t *event = static_cast<const uint8_t *>(event_address);
    uint32_t algorithms = declared_algorithms(header);

    // The walk keeps its position as a 64-bit address so that sizes from the event
    // cannot wrap it around to memory before the event: such an event is malformed.
    uint64_t start = reinterpret_cast<uintptr_t>(event);
    uint64_t p = start + pcr_event2_digests;
    if (p > address_space_end)
        return 0;
    if (algorithms == 0 || read_u32(event + pcr_event2_digest_count) != algorithms)
        return 0;
    for (uint32_t i = 0; i < algorithms; ++i) {
        if (p + 2 > address_space_end)
            return 0;
        uint32_t digest_size;
        if (!declared_digest_size(header, algorithms, read_u16(at(p)), &digest_size))
            return 0;
        p += 2 + digest_size;
    }
    if (p + 4 > address_space_end)
        return 0;
    uint32_t data_size = read_u32(at(p));
    p += 4 + uint64_t{data_size};
    if (p > address_space_end)
        return 0;
    // Firmware pads the log with zeroes; a zero type and size mark no event at all.
    if (read_u32(event + pcr_event_type) == 0 && data_size == 0)
        return 0;
    return static_cast<uint32_t>(p - start);
}

namespace {

// Bytes of events the final-events table holds, up to its first malformed one: a
// malformed event has no size, so nothing after it can be found.
uint32_t final_events_bytes(const uint8_t *table, const uint8_t *header) {
    if (table == nullptr || read_u64(table + final_events_count) == 0)
        return 0;
    // Only the low word counts, as a signed number: a count that reads as negative
    // measures nothing.
    int32_t events = static_cast<int32_t>(read_u32(table + final_events_count));
    uint32_t bytes = 0;
    for (int32_t i = 0; i < events; ++i) {
        uint32_t size = tpm2_event_size(table + final_events_first + bytes, header);
        if (size == 0)
            break;
        bytes += size;
    }
    return bytes;
}

// Whether the log's first event lies inside the log as far as the firmware gives its
// layout: when a later event follows, the first one ends where the last one starts at
// the latest. A header that claims more data than that (a count of algorithms the log
// cannot hold, say) is malformed, and no event is measured against it. Without a last
// entry the log's end is not known, and only the header's own size bounds it.
bool header_inside_log(uint64_t location, uint64_t last_entry) {
    if (last_entry <= location)
        return true;
    return location + pcr_event_data + read_u32(at(location) + pcr_event_data_size) <= last_entry;
}

// The bytes from the log's start up to the end of its last event, in 64 bits so that
// sizes from the firmware cannot wrap. A last entry of 0 marks a log without events.
uint64_t log_bytes_through_last(uint64_t location, uint64_t last_entry, uint8_t format,
                                bool header_in_log) {
    if (last_entry == 0)
        return 0;
    const uint8_t *last = at(last_entry);
    uint64_t before_last = last_entry - location;
    // The first event of either format is a TCG_PCR_EVENT, also when it is the only one.
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 || last_entry == location)
        return before_last + pcr_event_data + read_u32(last + pcr_event_data_size);
    return before_last + (header_in_log ? tpm2_event_size(last, at(location)) : 0);
}

} // namespace

void install_tpm_event_log() {
    EFI_BOOT_SERVICES *bs = system_table->BootServices;

    void *interface;
    if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS)
        return;
    EFI_TCG2_PROTOCOL *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(interface);

    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = 0;
    uint8_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
    if (status != EFI_SUCCESS || location == 0) {
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
        if (status != EFI_SUCCESS || location == 0)
            return;
    }

    // Addresses the stub cannot reach, or a last entry before the log's start, are not
    // a log layout: sizes taken from them would copy the wrong memory.
    if (location >= address_space_end || last_entry >= address_space_end ||
        (last_entry != 0 && last_entry < location))
        return;
    bool header_in_log =
        format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && header_inside_log(location, last_entry);
    uint64_t log_size = log_bytes_through_last(location, last_entry, format, header_in_log);
    // The block must hold the whole copy, and the copy must not wrap past 4 GiB.
    if (location + log_size > address_space_end ||
        sizeof(tpm_event_log_record) + log_size > UINT32_MAX)
        return;
    uint32_t record_bytes = static_cast<uint32_t>(sizeof(tpm_event_log_record) + log_size);

    void *block;
    if (bs->AllocatePool(EfiLoaderData, record_bytes, &block) != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }

    const uint8_t *log = at(location);
    uint32_t final_events_size = 0;
    if (header_in_log)
        final_events_size = final_events_bytes(
            static_cast<const uint8_t *>(find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID)), log);

    tpm_event_log_record *record = static_cast<tpm_event_log_record *>(block);
    memset(record, 0, record_bytes);
    record->log_size = static_cast<uint32_t>(log_size);
    record->final_events_size = final_events_size;
    record->log_format = format;
    memcpy(reinterpret_cast<uint8_t *>(record) + offsetof(tpm_event_log_record, log_bytes), log,
           static_cast<uint32_t>(log_size));

    if (bs->InstallConfigurationTable(&TPM_EVENT_LOG_TABLE_GUID, record) != EFI_SUCCESS)
        bs->FreePool(record);
}
