// The little firmware the fuzz targets run against: pool memory from malloc, so that
// the address sanitizer sees every byte past a block, a console that discards,
// configuration tables, one protocol, and page blocks over a memory map the target gives.
#pragma once

#include <stddef.h>

#include "efistub/efi.h"

// Points the stub's system_table at the fuzz firmware, with no tables, no protocol, an
// empty memory map and no page blocks held. Pool blocks of an earlier run stay counted.
void fuzz_firmware_install();
// Pool blocks handed out and not yet given back.
size_t fuzz_firmware_live_blocks();

// A configuration-table entry, as InstallConfigurationTable makes it (NULL removes it);
// the stub's own installs land in the same list.
void fuzz_firmware_set_table(const EFI_GUID &guid, void *table);
void *fuzz_firmware_table(const EFI_GUID &guid);

// The one interface that LocateProtocol finds.
void fuzz_firmware_set_protocol(const EFI_GUID &guid, void *interface);

// What GetMemoryMap reports: map_size bytes (kept, not copied) at a stride of
// desc_size. The bytes after the map in the caller's buffer are made unreadable, so a
// descriptor read past the map's end is an overflow.
void fuzz_firmware_set_memory_map(const void *map, UINTN map_size, UINTN desc_size);

// Page blocks. AllocateAddress is granted where the pages lie wholly inside a
// conventional-memory descriptor of the map and clear of the pages held; a request
// anywhere else is refused and counted as stray (the stub asks only where the map
// offers memory). FreePages must give back pages that are held; anything else is
// refused and counted as stray too. Other allocation types are refused.
size_t fuzz_firmware_live_pages();
size_t fuzz_firmware_stray_page_calls();
// Whether [address, address + bytes) lies wholly inside one conventional-memory
// descriptor of the map, without any sum wrapping.
bool fuzz_firmware_in_conventional_memory(uint64_t address, uint64_t bytes);

// The image's unpacked size word, which the kernel placement reads (little-endian).
void fuzz_firmware_set_unpacked_size(uint32_t size);
