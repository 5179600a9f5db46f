// Files named in the load options: finding the names, and reading the files one after
// another into a single block of pages that grows by replacement.
#include "efistub/files.h"

#include "efistub/globals.h"
#include "efistub/log.h"
#include "efistub/memory.h"
#include "lib/libc.h"

namespace {

constexpr uint32_t file_info_fixed_bytes = 80;
static_assert(offsetof(EFI_FILE_INFO, FileName) == file_info_fixed_bytes);

// Open takes the name from the record that GetInfo then overwrites, name included: one
// buffer serves both, sized for the longest name the options can give.
union file_info_buffer {
    EFI_FILE_INFO info;
    struct {
        uint8_t fixed[file_info_fixed_bytes];
        CHAR16 name[file_name_max_units + 1];
    } named;
};
static_assert(sizeof(file_info_buffer) == 592);

// The largest byte count whose rounding up to whole pages still fits 32 bits; a larger
// total would be allocated as a handful of pages and then overrun.
constexpr uint32_t block_bytes_max = 0xfffff000;

uint32_t page_rounded(uint32_t bytes) { return (bytes + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1); }

bool is_separator(CHAR16 c) { return c == u'/' || c == u'\\'; }

bool ends_name(CHAR16 c) { return c == 0 || c == u'\n' || c == u' '; }

void *at_address(uint32_t address) { return reinterpret_cast<void *>(uintptr_t{address}); }

// The block that collects the files. held is the byte size its pages were obtained
// for, which is what a release on failure must give back; it is 0 while there is no
// block, since a firmware may legitimately hand out page 0.
struct file_block {
    uint32_t addr = 0;
    uint32_t held = 0;
    uint32_t total = 0;
};

struct address_limits {
    uint32_t soft;
    uint32_t hard;
};

EFI_STATUS open_volume(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **root) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = nullptr;
    EFI_STATUS status = system_table->BootServices->HandleProtocol(
        loaded_image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
        reinterpret_cast<void **>(&volume));
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = volume->OpenVolume(volume, root);
    if (status != EFI_SUCCESS)
        log_printf(LOG_ERROR "ERROR: Failed to open volume\n");
    return status;
}

// A new block for total bytes, below the soft limit while there is room there; the
// contents so far move into it and the old block is given back.
EFI_STATUS grow_block(file_block *block, uint32_t total, address_limits limits) {
    uint32_t addr = 0;
    EFI_STATUS status;
    if (limits.soft < limits.hard) {
        status = alloc_pages_below(total, &addr, limits.soft);
        if (status == EFI_OUT_OF_RESOURCES)
            status = alloc_pages_below(total, &addr, limits.hard);
    } else {
        status = alloc_pages_below(total, &addr, limits.hard);
    }
    if (status != EFI_SUCCESS)
        return status;
    if (block->held != 0) {
        memcpy(at_address(addr), at_address(block->addr), block->total);
        release_pages(block->held, block->addr);
    }
    block->addr = addr;
    block->held = total;
    return EFI_SUCCESS;
}

// Short reads are normal for some file systems, so the loop goes on while a read makes
// progress. One that reports no bytes before the end would loop for ever, and one that
// reports more than it was asked for has written past the block.
EFI_STATUS read_whole(EFI_FILE_PROTOCOL *file, uint8_t *at, uint32_t bytes) {
    while (bytes != 0) {
        UINTN count = bytes;
        EFI_STATUS status = file->Read(file, &count, at);
        if (status != EFI_SUCCESS)
            return status;
        if (count == 0)
            return EFI_END_OF_FILE;
        if (count > bytes)
            return EFI_DEVICE_ERROR;
        at += count;
        bytes -= count;
    }
    return EFI_SUCCESS;
}

// The block is replaced only when the new total needs more pages than it has, so files
// that fit in its last page cost no copy.
EFI_STATUS append_file(EFI_FILE_PROTOCOL *file, file_info_buffer *info, file_block *block,
                       address_limits limits) {
    UINTN info_bytes = sizeof *info;
    EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_bytes, info);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to get file info\n");
        return status;
    }
    uint64_t file_size = info->info.FileSize;
    if (file_size > block_bytes_max - block->total) {
        log_printf(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
        return EFI_OUT_OF_RESOURCES;
    }
    uint32_t total = block->total + static_cast<uint32_t>(file_size);
    if (page_rounded(total) > page_rounded(block->total)) {
        status = grow_block(block, total, limits);
        if (status != EFI_SUCCESS) {
            log_printf(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
            return status;
        }
    }
    status = read_whole(file, static_cast<uint8_t *>(at_address(block->addr)) + block->total,
                        total - block->total);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to read file\n");
        return status;
    }
    block->total = total;
    return EFI_SUCCESS;
}

EFI_STATUS load_named_file(EFI_FILE_PROTOCOL *root, file_info_buffer *info, file_block *block,
                           address_limits limits) {
    EFI_FILE_PROTOCOL *file = nullptr;
    EFI_STATUS status = root->Open(root, &file, info->named.name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to open file: %ls\n", info->named.name);
        return status;
    }
    status = append_file(file, info, block, limits);
    file->Close(file);
    return status;
}

} // namespace

uint32_t next_file_option(const CHAR16 *text, uint32_t units, const CHAR16 *prefix,
                          uint32_t prefix_bytes, CHAR16 *name) {
    uint32_t prefix_units = prefix_bytes / 2;
    if (text == nullptr || prefix_units >= units)
        return 0;
    // At least one unit must follow the prefix; an odd last byte of the prefix still
    // lies inside that unit.
    for (uint32_t p = 0; p < units - prefix_units; ++p) {
        if (memcmp(text + p, prefix, prefix_bytes) != 0)
            continue;
        uint32_t i = p + prefix_units;
        while (i < units && is_separator(text[i]))
            ++i;
        uint32_t n = 0;
        while (n < file_name_max_units && i < units) {
            CHAR16 c = text[i++];
            if (ends_name(c))
                break;
            // The firmware's file systems take only '\' between path components.
            name[n++] = c == u'/' ? u'\\' : c;
        }
        name[n] = 0;
        return i;
    }
    return 0;
}

EFI_STATUS load_option_files(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *prefix,
                             uint32_t prefix_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t *addr_out, uint32_t *size_out) {
    if (addr_out == nullptr || size_out == nullptr)
        return EFI_INVALID_PARAMETER;

    const CHAR16 *text = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
    uint32_t units = text == nullptr ? 0 : loaded_image->LoadOptionsSize / 2;
    address_limits limits = {soft_limit, hard_limit};
    file_info_buffer info;
    file_block block;
    EFI_FILE_PROTOCOL *root = nullptr;
    EFI_STATUS status = EFI_SUCCESS;

    for (;;) {
        uint32_t used = next_file_option(text, units, prefix, prefix_bytes, info.named.name);
        if (used == 0)
            break;
        text += used;
        units -= used;
        // The volume is opened only once a file is named, so options without the
        // prefix work on a device with no file system.
        if (root == nullptr) {
            status = open_volume(loaded_image, &root);
            if (status != EFI_SUCCESS)
                return status;
        }
        status = load_named_file(root, &info, &block, limits);
        if (status != EFI_SUCCESS)
            break;
    }

    if (root != nullptr)
        root->Close(root);
    if (status != EFI_SUCCESS) {
        release_pages(block.held, block.addr);
        return status;
    }
    *addr_out = block.addr;
    *size_out = block.total;
    return EFI_SUCCESS;
}
