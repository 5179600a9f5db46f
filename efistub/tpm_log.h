// The TPM event log, copied out of the firmware's TCG2 protocol into a configuration
// table that outlives the exit from boot services.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efistub/efi.h"

constexpr EFI_GUID TPM_EVENT_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// The table the kernel reads. The copied log starts at log_bytes and runs on beyond the
// struct, so a record of log_size bytes of log is 12 + log_size bytes long and ends in
// three zero bytes.
struct tpm_event_log_record {
    uint32_t log_size;
    // Bytes of events that the firmware's final-events table held when the copy was
    // made: the kernel skips those when it replays that table. 0 for a TCG 1.2 log.
    uint32_t final_events_size;
    uint8_t log_format; // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
    uint8_t log_bytes[3];
};
static_assert(offsetof(tpm_event_log_record, final_events_size) == 4);
static_assert(offsetof(tpm_event_log_record, log_format) == 8);
static_assert(offsetof(tpm_event_log_record, log_bytes) == 9);
static_assert(sizeof(tpm_event_log_record) == 12);

// The byte size of the TCG_PCR_EVENT2 at event, with the digest sizes that the
// crypto-agile log whose first event lies at header declares; 0 when that event does not
// carry the crypto-agile signature, when its algorithm pairs run past its own data
// (its EventSize), when the event's digests do not match it, when the event is empty
// (type 0 and no data) or when it would run past the end of the 32-bit address space.
// Reads every field byte by byte: events are packed and may lie at any address.
uint32_t tpm2_event_size(const void *event, const void *header);

// Copies the firmware's TPM event log (crypto-agile if offered, else TCG 1.2) up to and
// including its last event into a tpm_event_log_record (EfiLoaderData pool) and
// installs it under TPM_EVENT_LOG_TABLE_GUID. An optional step: whatever fails, it
// leaves nothing allocated and no table, and prints at most an allocation error. Boot
// services only.
void install_tpm_event_log();
