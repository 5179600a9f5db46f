// The random seed that the stub leaves for the kernel as a configuration table: fresh
// bytes from the firmware's RNG, followed by a seed an earlier boot stage left.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

constexpr EFI_GUID RNG_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

constexpr uint32_t FRESH_SEED_BYTES = 32;
// Larger earlier seeds are left where they are, unread: a bound on what the stub copies
// out of a table that someone else sized.
constexpr uint32_t EARLIER_SEED_LIMIT = 512;

// The table's layout, the same for the record the stub installs and for an earlier
// stage's: size counts the seed bytes after it. The stub's record carries
// FRESH_SEED_BYTES fresh bytes and then the earlier seed's, so it runs on beyond this
// struct.
struct random_seed_record {
    uint32_t size;
    uint8_t seed[FRESH_SEED_BYTES];
};
static_assert(offsetof(random_seed_record, seed) == 4 && sizeof(random_seed_record) == 36);

// Installs a new random_seed_record (EfiACPIReclaimMemory pool) under
// RNG_SEED_TABLE_GUID, carrying over an earlier seed of at most EARLIER_SEED_LIMIT
// bytes, whose table is then wiped and freed. Returns EFI_SUCCESS, or the status of the
// step that failed, after which the table list is as it was and no seed bytes of the
// stub's are left in freed memory. Boot services only.
EFI_STATUS install_random_seed();
