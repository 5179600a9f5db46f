// The initial RAM disk through the load file 2 protocol: a size probe, pages below the
// limit, then the load itself.
#include "efistub/initrd.h"

#include "efistub/globals.h"
#include "efistub/log.h"
#include "efistub/memory.h"

const initrd_device_path_record initrd_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
     ORVAK_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

namespace {

// The largest byte count whose rounding up to whole pages still fits 32 bits.
constexpr uint32_t block_bytes_max = 0xfffff000;

uint32_t page_rounded(uint32_t bytes) { return (bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }

EFI_STATUS no_initrd(uint32_t *addr_out, uint32_t *size_out) {
    *addr_out = 0;
    *size_out = 0;
    return EFI_SUCCESS;
}

} // namespace

EFI_STATUS load_initrd_from_device_path(const EFI_LOADED_IMAGE_PROTOCOL *, uint32_t *addr_out,
                                        uint32_t *size_out, uint32_t, uint32_t hard_limit) {
    if (addr_out == nullptr || size_out == nullptr)
        return EFI_INVALID_PARAMETER;

    EFI_BOOT_SERVICES *boot = system_table->BootServices;
    // The firmware only reads the path; it moves this pointer past the part that
    // matched the handle, and the rest is what LoadFile is given.
    auto *rest = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_device_path.vendor.Header);
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = boot->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &handle);
    if (status == EFI_NOT_FOUND)
        return no_initrd(addr_out, size_out);
    if (status != EFI_SUCCESS)
        return status;
    // The lookup also answers with a handle whose own path is only a prefix of this one
    // (the empty path prefixes every path): that handle serves something else, and no
    // handle offers the disk.
    if (rest != &initrd_device_path.end)
        return no_initrd(addr_out, size_out);

    EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
    status = boot->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                  reinterpret_cast<void **>(&load_file));
    if (status == EFI_NOT_FOUND)
        return no_initrd(addr_out, size_out);
    if (status != EFI_SUCCESS)
        return status;

    UINTN size = 0;
    status = load_file->LoadFile(load_file, rest, false, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    // Nothing to place: an empty disk is no disk, and zero pages are no allocation.
    if (size == 0)
        return no_initrd(addr_out, size_out);

    uint32_t addr = 0;
    status =
        size > block_bytes_max ? EFI_OUT_OF_RESOURCES : alloc_pages_below(size, &addr, hard_limit);
    if (status != EFI_SUCCESS) {
        // EFI_NOT_FOUND here means no room below the limit, not that there is no disk:
        // passing over it in silence would boot the kernel without the disk it was
        // given.
        log_printf(LOG_ERROR "ERROR: Failed to allocate memory for initrd\n");
        return status;
    }

    UINTN loaded = size;
    status = load_file->LoadFile(load_file, rest, false, &loaded,
                                 reinterpret_cast<void *>(uintptr_t{addr}));
    // A handler that reports more than the block holds has overrun it.
    if (status != EFI_SUCCESS || loaded > size) {
        release_pages(size, addr);
        return EFI_LOAD_ERROR;
    }
    // The caller gives the block back with the size reported here, so pages beyond it
    // are given back now rather than lost.
    uint32_t kept = page_rounded(loaded);
    if (kept < page_rounded(size))
        release_pages(page_rounded(size) - kept, addr + kept);
    if (loaded == 0)
        return no_initrd(addr_out, size_out);

    *addr_out = addr;
    *size_out = loaded;
    log_printf(LOG_INFO "Loaded initrd from ORVAK_EFI_INITRD_MEDIA_GUID device path\n");
    return EFI_SUCCESS;
}
