// The random seed for the kernel, from the firmware's RNG protocol.
#include "efistub/random_seed.h"

#include "efistub/globals.h"
#include "efistub/log.h"
#include "efistub/memory.h"
#include "lib/libc.h"

namespace {

// Seed bytes must not outlive their use in memory that goes back to the firmware. The
// empty asm claims to read the bytes, so the compiler cannot drop the stores as dead
// even when it knows the block is freed next.
void wipe(void *bytes, uint32_t size) {
    memset(bytes, 0, size);
    asm volatile("" : : "r"(bytes) : "memory");
}

// The seed bytes of a record, which run on beyond the struct.
uint8_t *seed_bytes(random_seed_record *record) {
    return reinterpret_cast<uint8_t *>(record) + offsetof(random_seed_record, seed);
}

void warn_retaining(const random_seed_record *earlier) {
    if (earlier != nullptr)
        log_printf(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

} // namespace

EFI_STATUS install_random_seed() {
    EFI_BOOT_SERVICES *bs = system_table->BootServices;

    void *interface;
    EFI_STATUS status = bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
    if (status != EFI_SUCCESS)
        return status;
    EFI_RNG_PROTOCOL *rng = static_cast<EFI_RNG_PROTOCOL *>(interface);

    random_seed_record *earlier =
        static_cast<random_seed_record *>(find_config_table(RNG_SEED_TABLE_GUID));
    uint32_t carried = 0;
    if (earlier != nullptr && earlier->size <= EARLIER_SEED_LIMIT)
        carried = earlier->size;
    uint32_t record_bytes = sizeof(random_seed_record) + carried;

    void *block;
    status = bs->AllocatePool(EfiACPIReclaimMemory, record_bytes, &block);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retaining(earlier);
        return status;
    }
    random_seed_record *record = static_cast<random_seed_record *>(block);

    uint8_t *seed = seed_bytes(record);

    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, FRESH_SEED_BYTES, seed);
    // Only an RNG without the raw algorithm gets a second chance; any other error says
    // the device itself failed.
    if (status == EFI_UNSUPPORTED)
        status = rng->GetRNG(rng, nullptr, FRESH_SEED_BYTES, seed);
    if (status == EFI_SUCCESS) {
        record->size = FRESH_SEED_BYTES + carried;
        if (carried > 0)
            memcpy(seed + FRESH_SEED_BYTES, seed_bytes(earlier), carried);
        status = bs->InstallConfigurationTable(&RNG_SEED_TABLE_GUID, record);
    }
    if (status != EFI_SUCCESS) {
        wipe(record, record_bytes);
        bs->FreePool(record);
        log_printf(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
        warn_retaining(earlier);
        return status;
    }

    // The earlier seed now lives on in the new record alone. Its size word is left so
    // that the block still reads as the record it was.
    if (carried > 0) {
        wipe(seed_bytes(earlier), carried);
        bs->FreePool(earlier);
    }
    return EFI_SUCCESS;
}
