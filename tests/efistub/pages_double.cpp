// Stands in for the stub's page primitives while the firmware-memory concern is not yet
// among the stub's sources (tests/efistub/CMakeLists.txt links it only then). It makes
// the firmware calls those primitives are defined to make, so tests that count or fail
// AllocatePages and FreePages hold for the real ones too.
#include <stdint.h>

#include "efistub/efi.h"
#include "efistub/globals.h"

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address_out, uint32_t max) {
    uint32_t pages = (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    uint32_t limit = ((max + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    EFI_PHYSICAL_ADDRESS address = limit;
    EFI_STATUS status = system_table->BootServices->AllocatePages(AllocateMaxAddress, EfiLoaderData,
                                                                  pages, &address);
    if (status == EFI_SUCCESS)
        *address_out = static_cast<uint32_t>(address);
    return status;
}

void release_pages(uint32_t size, uint32_t address) {
    if (size == 0)
        return;
    system_table->BootServices->FreePages(address, (((size - 1) | 0xfff) + 1) / EFI_PAGE_SIZE);
}
