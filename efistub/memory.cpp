// Firmware memory for the stub: the memory map with spare room, page blocks below or
// above an address, configuration-table look-up and the kernel window.
#include "efistub/memory.h"

#include "efistub/globals.h"
#include "efistub/log.h"
#include "lib/bytes.h"

// The kernel's size as the payload ends with it: after the XZ stream, at whatever
// alignment the stream leaves, so it is read a byte at a time.
extern "C" const uint8_t unpacked_size_word[4];

namespace {

// The first buffer holds 32 descriptors of the published size; a map is kept only
// when 8 more would still fit, so that it can be read again after a few allocations.
constexpr UINTN first_guess_descriptors = 32;
constexpr UINTN spare_descriptors = 8;

constexpr uint64_t four_gib = 0x100000000ull;
constexpr uint32_t two_mib_mask = 0x1fffff;

EFI_BOOT_SERVICES *boot() { return system_table->BootServices; }

// The window that holds the kernel unpacked at kernel_text_offset above the 2 MiB base
// with its bss above it, and the block it is cut from. False when either would not fit
// in 32 bits: a sum that wraps must not turn into a small window.
bool kernel_window_size(uint32_t unpacked_size, uint32_t bss_size, uint32_t *window,
                        uint32_t *block) {
    uint64_t needed = uint64_t{kernel_text_offset - KERNEL_BASE_SLACK} + unpacked_size + bss_size;
    uint64_t size = KERNEL_WINDOW_SIZE;
    if (needed > size)
        size = (needed + (KERNEL_WINDOW_STEP - 1)) & ~uint64_t{KERNEL_WINDOW_STEP - 1};
    uint64_t placement = size + (KERNEL_PLACEMENT_SIZE - KERNEL_WINDOW_SIZE);
    if (placement > UINT32_MAX)
        return false;
    *window = static_cast<uint32_t>(size);
    *block = static_cast<uint32_t>(placement);
    return true;
}

// The pages that hold size bytes. False when rounding up would wrap past 32 bits: such
// a size must not turn into a small block.
bool pages_for(uint32_t size, uint32_t *pages) {
    if (size > UINT32_MAX - (EFI_PAGE_SIZE - 1))
        return false;
    *pages = (size + (EFI_PAGE_SIZE - 1)) >> EFI_PAGE_SHIFT;
    return true;
}

} // namespace

bool descriptor_stride_walkable(UINTN desc_size) {
    return desc_size >= sizeof(EFI_MEMORY_DESCRIPTOR) && desc_size % 8 == 0;
}

EFI_STATUS fetch_memory_map(const memory_map_request *request) {
    *request->desc_size = sizeof(EFI_MEMORY_DESCRIPTOR);
    *request->map_size = first_guess_descriptors * sizeof(EFI_MEMORY_DESCRIPTOR);
    *request->buff_size = *request->map_size;

    for (;;) {
        void *buffer;
        EFI_STATUS status = boot()->AllocatePool(EfiLoaderData, *request->map_size, &buffer);
        if (status != EFI_SUCCESS)
            return status;

        UINTN key = 0;
        uint32_t version = 0;
        *request->desc_size = 0;
        status =
            boot()->GetMemoryMap(request->map_size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer),
                                 &key, request->desc_size, &version);
        if (status == EFI_SUCCESS) {
            if (!descriptor_stride_walkable(*request->desc_size)) {
                boot()->FreePool(buffer);
                return EFI_UNSUPPORTED;
            }
            UINTN spare = (*request->buff_size - *request->map_size) / *request->desc_size;
            if (spare >= spare_descriptors) {
                if (request->desc_ver != nullptr)
                    *request->desc_ver = version;
                if (request->map_key != nullptr)
                    *request->map_key = key;
                *request->map = static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer);
                return EFI_SUCCESS;
            }
        } else if (status != EFI_BUFFER_TOO_SMALL) {
            boot()->FreePool(buffer);
            return status;
        }
        boot()->FreePool(buffer);

        uint64_t next =
            uint64_t{*request->map_size} + uint64_t{spare_descriptors} * *request->desc_size;
        if (next > UINT32_MAX)
            return EFI_OUT_OF_RESOURCES;
        *request->map_size = static_cast<UINTN>(next);
        *request->buff_size = *request->map_size;
    }
}

EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address_out, uint32_t max) {
    uint32_t pages;
    if (!pages_for(size, &pages))
        return EFI_OUT_OF_RESOURCES;
    // The limit is the last byte of the last whole page at or below max. Below the
    // first page boundary there is none, and the subtraction would wrap to no limit.
    uint32_t limit_end = (max + 1) & ~(EFI_PAGE_SIZE - 1);
    if (limit_end == 0 && max != UINT32_MAX)
        return EFI_NOT_FOUND;
    EFI_PHYSICAL_ADDRESS address = limit_end - 1;
    EFI_STATUS status = boot()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &address);
    if (status == EFI_SUCCESS)
        *address_out = static_cast<uint32_t>(address);
    return status;
}

EFI_STATUS alloc_pages_lowest_above(uint32_t size, uint32_t align, uint32_t *address_out,
                                    uint32_t min) {
    uint32_t pages;
    if (!pages_for(size, &pages))
        return EFI_OUT_OF_RESOURCES;

    EFI_MEMORY_DESCRIPTOR *map;
    UINTN map_size, desc_size, buff_size;
    const memory_map_request request = {&map, &map_size, &desc_size, nullptr, nullptr, &buff_size};
    EFI_STATUS status = fetch_memory_map(&request);
    if (status != EFI_SUCCESS)
        return status;

    uint64_t rounded = uint64_t{pages} << EFI_PAGE_SHIFT;
    uint64_t alignment = align < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : align;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(map);

    // First fit in the firmware's order: the map is neither sorted nor searched for the
    // lowest candidate. The walk counts whole descriptors only, without a division.
    status = EFI_NOT_FOUND;
    for (UINTN offset = 0; map_size - offset >= desc_size; offset += desc_size) {
        const EFI_MEMORY_DESCRIPTOR *d =
            reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(bytes + offset);
        if (d->Type != EfiConventionalMemory || d->NumberOfPages < pages)
            continue;
        // A region whose end would pass 2^64 describes no memory.
        if (d->NumberOfPages > (UINT64_MAX - d->PhysicalStart) >> EFI_PAGE_SHIFT)
            continue;
        uint64_t lowest = d->PhysicalStart > min ? d->PhysicalStart : min;
        uint64_t start = ((lowest - 1) | (alignment - 1)) + 1;
        // Rounded up past 2^64 the start wraps to a low address; a start of 0 stays 0.
        if (start < lowest)
            continue;
        uint64_t end = start + rounded;
        if (end > d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE)
            continue;
        // The stub keeps 32-bit addresses: a block must lie wholly below 4 GiB, or its
        // address would come back truncated.
        if (start >= four_gib || end > four_gib)
            continue;
        EFI_PHYSICAL_ADDRESS address = start;
        if (boot()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &address) == EFI_SUCCESS) {
            *address_out = static_cast<uint32_t>(start);
            status = EFI_SUCCESS;
            break;
        }
    }
    boot()->FreePool(map);
    return status;
}

void release_pages(uint32_t size, uint32_t address) {
    uint32_t pages;
    // No allocation can have been made for a size that wraps.
    if (size == 0 || !pages_for(size, &pages))
        return;
    boot()->FreePages(address, pages);
}

void *find_config_table(EFI_GUID guid) {
    const EFI_CONFIGURATION_TABLE *tables = system_table->ConfigurationTable;
    for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i)
        if (efi_guid_equal(tables[i].VendorGuid, guid))
            return tables[i].VendorTable;
    return nullptr;
}

EFI_STATUS place_kernel_image(uint32_t *image_addr_out, uint32_t *image_size_out,
                              uint32_t *reserve_addr_out, uint32_t *reserve_size_out,
                              const EFI_LOADED_IMAGE_PROTOCOL *) {
    uint32_t window, block, base;
    EFI_STATUS status = EFI_OUT_OF_RESOURCES;
    if (kernel_window_size(read_le32(unpacked_size_word), ORVAK_KERNEL_BSS_SIZE, &window, &block))
        status = alloc_pages_lowest_above(block, EFI_PAGE_SIZE, &base, 0);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    // Just above a 2 MiB boundary the kernel base may start below the block: the
    // Decompressor writes only from kernel_text_offset on, which still lies inside it.
    uint32_t kernel_base;
    if ((base & two_mib_mask) <= KERNEL_BASE_SLACK) {
        kernel_base = base & ~two_mib_mask;
    } else {
        kernel_base = (base + two_mib_mask) & ~two_mib_mask;
        log_printf(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                   static_cast<unsigned long>(base), static_cast<unsigned long>(kernel_base));
    }
    uint32_t reserve_addr = kernel_base + KERNEL_BASE_SLACK;
    *reserve_addr_out = reserve_addr;
    *reserve_size_out = window;

    // Only the window stays taken; what the 2 MiB alignment left over on either side of
    // it goes back. The part above is never empty. A block may end at 4 GiB exactly:
    // its end wraps to 0, the difference does not.
    if (reserve_addr > base)
        boot()->FreePages(base, (reserve_addr - base) >> EFI_PAGE_SHIFT);
    uint32_t window_end = reserve_addr + window;
    boot()->FreePages(window_end, (base + block - window_end) >> EFI_PAGE_SHIFT);

    uint32_t image_addr = kernel_base + kernel_text_offset;
    *image_addr_out = image_addr;
    *image_size_out = 0;
    log_printf(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
               static_cast<unsigned long>(image_addr), static_cast<unsigned long>(reserve_addr));
    return EFI_SUCCESS;
}
