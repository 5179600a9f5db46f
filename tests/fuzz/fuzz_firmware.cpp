// A system table with just the services the fuzz targets reach.
#include "tests/fuzz/fuzz_firmware.h"

#include <sanitizer/asan_interface.h>
#include <stdlib.h>
#include <string.h>

#include "efistub/globals.h"

namespace {

// The largest pool block handed out: a size from a hostile table beyond it fails as
// firmware out of memory would, instead of the fuzz process running out.
constexpr UINTN pool_limit = 64u << 20;

// A null address marks a free slot, so pool_block(nullptr) finds room for a new block. The byte
// count is the size asked for, which may be 0.
struct PoolBlock {
    void *address;
    UINTN bytes;
};
PoolBlock pool[256];
// Kept across fuzz_firmware_install together with the pool, so a block leaked by one run still
// shows in the count of the next.
size_t live_blocks;

// A half-open range [start, end) of physical addresses. It is bookkeeping only: no memory stands
// behind it.
struct PageBlock {
    uint64_t start, end;
};
PageBlock pages[64];
size_t page_blocks;
size_t stray_page_calls;

// Only the first table.NumberOfTableEntries entries count; what lies after them is stale.
EFI_CONFIGURATION_TABLE tables[8];

const void *map;
UINTN map_bytes, map_stride;

EFI_GUID protocol_guid;
void *protocol_interface;

// For calls that break the firmware's contract or overfill its fixed arrays; a refusal the stub
// must cope with is returned as a status instead.
void fail() { abort(); }

PoolBlock *pool_block(void *address) {
    for (PoolBlock &b : pool)
        if (b.address == address)
            return &b;
    return nullptr;
}

// A zero-size request still gets a one-byte block, since a null address would leave its slot
// looking free.
EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
    if (size > pool_limit)
        return EFI_OUT_OF_RESOURCES;
    PoolBlock *slot = pool_block(nullptr);
    if (slot == nullptr)
        fail();
    *buffer = malloc(size != 0 ? size : 1);
    if (*buffer == nullptr)
        return EFI_OUT_OF_RESOURCES;
    *slot = {*buffer, size};
    ++live_blocks;
    return EFI_SUCCESS;
}

// A null pointer, a second free and an address inside a block all abort, because only the exact
// start of a live block is found.
EFI_STATUS EFIAPI free_pool(void *buffer) {
    PoolBlock *block = buffer != nullptr ? pool_block(buffer) : nullptr;
    if (block == nullptr)
        fail();
    // get_memory_map may have poisoned the tail of this block, so the whole of it is made
    // accessible before it goes back to malloc.
    ASAN_UNPOISON_MEMORY_REGION(buffer, block->bytes);
    free(buffer);
    *block = {};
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

EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *buffer, UINTN *key,
                                 UINTN *desc_size, UINT32 *version) {
    if (size == nullptr || desc_size == nullptr)
        fail();
    // Over an empty map even a size of 0 is enough, so the first call goes on to the copy and
    // needs its buffer, key and version pointers.
    if (*size < map_bytes) {
        *size = map_bytes;
        *desc_size = map_stride;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr || key == nullptr || version == nullptr)
        fail();
    // The stub passes its pool buffer; what lies after the map in it is no map.
    PoolBlock *block = pool_block(buffer);
    // An earlier call may have poisoned the tail behind a shorter map; without this the copy of a
    // longer one would be reported as an overflow.
    if (block != nullptr)
        ASAN_UNPOISON_MEMORY_REGION(buffer, block->bytes);
    memcpy(buffer, map, map_bytes);
    if (block != nullptr)
        ASAN_POISON_MEMORY_REGION(reinterpret_cast<uint8_t *>(buffer) + map_bytes,
                                  block->bytes - map_bytes);
    *size = map_bytes;
    *key = 1;
    *desc_size = map_stride;
    *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN count,
                                 EFI_PHYSICAL_ADDRESS *memory) {
    if (type != AllocateAddress)
        return EFI_OUT_OF_RESOURCES;
    if (count == 0)
        return EFI_INVALID_PARAMETER;
    uint64_t start = *memory;
    // Widened before the shift: 0x100000 pages make 0x100000000 bytes, where a 32-bit product
    // would be 0.
    uint64_t bytes = uint64_t{count} << EFI_PAGE_SHIFT;
    if (start % EFI_PAGE_SIZE != 0 || !fuzz_firmware_in_conventional_memory(start, bytes)) {
        ++stray_page_calls;
        return EFI_NOT_FOUND;
    }
    // This sum cannot wrap, since the check above has placed the whole range inside one
    // descriptor.
    uint64_t end = start + bytes;
    // Ranges that only touch do not collide. A collision is refused but not counted as stray,
    // because the map does offer that memory.
    for (size_t i = 0; i < page_blocks; ++i)
        if (start < pages[i].end && pages[i].start < end)
            return EFI_NOT_FOUND;
    if (page_blocks == sizeof pages / sizeof pages[0])
        fail();
    pages[page_blocks++] = {start, end};
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN count) {
    uint64_t start = memory;
    uint64_t end = start + (uint64_t{count} << EFI_PAGE_SHIFT);
    // The range must lie inside a single held block, so one call cannot free across two blocks
    // even when they adjoin. The test end <= start turns away a range that wraps.
    for (size_t i = 0; count != 0 && i < page_blocks; ++i) {
        PageBlock held = pages[i];
        if (start < held.start || end > held.end || end <= start)
            continue;
        // What is left of the block on either side stays held.
        pages[i] = pages[--page_blocks];
        // Freeing two pages at 0x2000 from [0x1000, 0x5000) leaves [0x1000, 0x2000) and [0x4000,
        // 0x5000). The copy in held is needed because the slot has already been overwritten.
        if (held.start < start)
            pages[page_blocks++] = {held.start, start};
        if (end < held.end)
            pages[page_blocks++] = {end, held.end};
        return EFI_SUCCESS;
    }
    ++stray_page_calls;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, void *table) {
    fuzz_firmware_set_table(*guid, table);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, void *, void **interface) {
    if (protocol_interface == nullptr || !efi_guid_equal(*guid, protocol_guid))
        return EFI_NOT_FOUND;
    *interface = protocol_interface;
    return EFI_SUCCESS;
}

EFI_BOOT_SERVICES boot_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
EFI_SYSTEM_TABLE table;

} // namespace

// Must run before a target sets its map, tables or protocol, as it drops them all. The unpacked
// size word is left as it was.
void fuzz_firmware_install() {
    boot_services.AllocatePool = allocate_pool;
    boot_services.FreePool = free_pool;
    boot_services.GetMemoryMap = get_memory_map;
    boot_services.AllocatePages = allocate_pages;
    boot_services.FreePages = free_pages;
    boot_services.InstallConfigurationTable = install_configuration_table;
    boot_services.LocateProtocol = locate_protocol;
    con_out.OutputString = output_string;
    table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    table.BootServices = &boot_services;
    table.ConOut = &con_out;
    table.ConfigurationTable = tables;
    table.NumberOfTableEntries = 0;
    system_table = &table;
    protocol_interface = nullptr;
    map = nullptr;
    map_bytes = map_stride = 0;
    page_blocks = stray_page_calls = 0;
}

size_t fuzz_firmware_live_blocks() { return live_blocks; }

void fuzz_firmware_set_table(const EFI_GUID &guid, void *vendor_table) {
    // A reference into the system table, so the stub sees each entry added or removed at once.
    UINTN &count = table.NumberOfTableEntries;
    for (UINTN i = 0; i < count; ++i) {
        if (!efi_guid_equal(tables[i].VendorGuid, guid))
            continue;
        // A known GUID keeps its slot and gets the new pointer. Removal moves the last entry into
        // the gap, so the order of entries may change.
        if (vendor_table != nullptr)
            tables[i].VendorTable = vendor_table;
        else
            tables[i] = tables[--count];
        return;
    }
    if (vendor_table == nullptr)
        return;
    if (count == sizeof tables / sizeof tables[0])
        fail();
    tables[count++] = {guid, vendor_table};
}

void *fuzz_firmware_table(const EFI_GUID &guid) {
    for (UINTN i = 0; i < table.NumberOfTableEntries; ++i)
        if (efi_guid_equal(tables[i].VendorGuid, guid))
            return tables[i].VendorTable;
    return nullptr;
}

void fuzz_firmware_set_protocol(const EFI_GUID &guid, void *interface) {
    protocol_guid = guid;
    protocol_interface = interface;
}

void fuzz_firmware_set_memory_map(const void *bytes, UINTN size, UINTN desc_size) {
    map = bytes;
    map_bytes = size;
    map_stride = desc_size;
}

// Held blocks never overlap, so no page is counted twice.
size_t fuzz_firmware_live_pages() {
    uint64_t bytes = 0;
    for (size_t i = 0; i < page_blocks; ++i)
        bytes += pages[i].end - pages[i].start;
    return static_cast<size_t>(bytes >> EFI_PAGE_SHIFT);
}

size_t fuzz_firmware_stray_page_calls() { return stray_page_calls; }

bool fuzz_firmware_in_conventional_memory(uint64_t address, uint64_t bytes) {
    // Also covers the stride of 0 set by fuzz_firmware_install, with which the loop below would
    // never advance.
    if (map_stride < sizeof(EFI_MEMORY_DESCRIPTOR))
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(map);
    // The offset never passes map_bytes, so the subtraction cannot wrap; a partial descriptor at
    // the end is ignored.
    for (UINTN offset = 0; map_bytes - offset >= map_stride; offset += map_stride) {
        EFI_MEMORY_DESCRIPTOR d;
        // Copied out because an arbitrary stride can leave a descriptor misaligned.
        memcpy(&d, p + offset, sizeof d);
        if (d.Type != EfiConventionalMemory || address < d.PhysicalStart)
            continue;
        // The region's length saturates at 2^64 instead of wrapping; so do the sums
        // below, measured from the region's base.
        uint64_t length = d.NumberOfPages > (UINT64_MAX >> EFI_PAGE_SHIFT)
                              ? UINT64_MAX
                              : d.NumberOfPages << EFI_PAGE_SHIFT;
        length = length > UINT64_MAX - d.PhysicalStart ? UINT64_MAX - d.PhysicalStart : length;
        uint64_t offset_in = address - d.PhysicalStart;
        // For 16 pages at 0x40000000 the length is 0x10000: address 0x4000f000 has offset 0xf000,
        // so 0x1000 bytes fit and 0x2000 do not. The first test keeps the subtraction in the
        // second from wrapping. Adjoining descriptors are not joined.
        if (offset_in <= length && bytes <= length - offset_in)
            return true;
    }
    return false;
}

// The word the payload ends with in the image: here a word of the targets' own.
extern "C" uint8_t unpacked_size_word[4] = {};

// Stores the low byte first: 0x123456 becomes 56 34 12 00.
void fuzz_firmware_set_unpacked_size(uint32_t size) {
    for (int i = 0; i < 4; ++i)
        unpacked_size_word[i] = static_cast<uint8_t>(size >> (8 * i));
}
