// A system table with just the services the option parsers reach.
#include "tests/fuzz/fuzz_firmware.h"

#include <stdlib.h>

#include "efistub/globals.h"

namespace {

// Installing the firmware again does not reset this, so a block leaked by one input is still
// counted for the next.
size_t live_blocks;

// A zero size still gets one byte, because malloc(0) may return null and would look like exhausted
// memory.
EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
    *buffer = malloc(size != 0 ? size : 1);
    if (*buffer == nullptr)
        return EFI_OUT_OF_RESOURCES;
    ++live_blocks;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(void *buffer) {
    // The C free accepts null silently, so the abort is what makes such a call visible.
    if (buffer == nullptr)
        abort();
    free(buffer);
    --live_blocks;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
    // Read the whole string, so that a missing terminator shows.
    volatile CHAR16 sink = 0;
    while (*text != 0)
        sink = *text++;
    (void)sink;
    return EFI_SUCCESS;
}

// Static storage starts zeroed, so services that are not installed stay null pointers.
EFI_BOOT_SERVICES boot_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
EFI_SYSTEM_TABLE table;

} // namespace

void fuzz_firmware_install() {
    boot_services.AllocatePool = allocate_pool;
    boot_services.FreePool = free_pool;
    con_out.OutputString = output_string;
    table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    table.BootServices = &boot_services;
    table.ConOut = &con_out;
    system_table = &table;
}

size_t fuzz_firmware_live_blocks() { return live_blocks; }
