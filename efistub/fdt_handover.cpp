// The device tree handed to the kernel and the exit from boot services: the new tree
// and its "/chosen" values, the final memory map, the runtime services' virtual map.
#include "efistub/fdt_handover.h"

#include "efistub/exit_boot.h"
#include "efistub/globals.h"
#include "efistub/log.h"
#include "efistub/memory.h"
#include "lib/fdt/libfdt_cxx.h"
#include "lib/fdt/tree_check.h"
#include "lib/libc.h"

namespace {

constexpr uint32_t no_limit = 0xffffffff;
constexpr uint32_t root_cells = 2;

void *tree_at(uint32_t address) { return reinterpret_cast<void *>(uintptr_t{address}); }

void report_construct_failure() {
    log_printf(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
}

void report_truncated_tree() {
    log_printf(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
    report_construct_failure();
}

// The values the kernel takes from "/chosen". The memory-map entries are placeholders
// of their final lengths: once the final map is read, nothing may allocate, so they
// can only be overwritten in place. Returns 0 or the first libfdt error.
int write_chosen(void *fdt, int node, uint64_t initrd_addr, uint64_t initrd_size,
                 const char *cmdline) {
    int err;
    if (cmdline != nullptr && cmdline[0] != '\0') {
        err = fdt_setprop(fdt, node, "bootargs", cmdline, static_cast<int>(strlen(cmdline) + 1));
        if (err != 0)
            return err;
    }
    if (initrd_size != 0) {
        err = fdt_setprop_u64(fdt, node, "orvak,initrd-start", initrd_addr);
        if (err != 0)
            return err;
        err = fdt_setprop_u64(fdt, node, "orvak,initrd-end", initrd_addr + initrd_size);
        if (err != 0)
            return err;
    }
    err = fdt_setprop_u64(fdt, node, "orvak,uefi-system-table",
                          reinterpret_cast<uintptr_t>(system_table));
    if (err != 0)
        return err;
    err = fdt_setprop_u64(fdt, node, "orvak,uefi-mmap-start", UINT64_MAX);
    if (err != 0)
        return err;
    err = fdt_setprop_u32(fdt, node, "orvak,uefi-mmap-size", UINT32_MAX);
    if (err != 0)
        return err;
    err = fdt_setprop_u32(fdt, node, "orvak,uefi-mmap-desc-size", UINT32_MAX);
    if (err != 0)
        return err;
    return fdt_setprop_u32(fdt, node, "orvak,uefi-mmap-desc-ver", UINT32_MAX);
}

// After a refused SetVirtualAddressMap the firmware still runs at its physical
// addresses: a VirtualStart of 0 tells the kernel that no runtime region was moved.
void forget_virtual_addresses(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN desc_size) {
    uint8_t *bytes = reinterpret_cast<uint8_t *>(map);
    for (UINTN offset = 0; map_size - offset >= desc_size; offset += desc_size) {
        EFI_MEMORY_DESCRIPTOR *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes + offset);
        if (d->Attribute & EFI_MEMORY_RUNTIME)
            d->VirtualStart = 0;
    }
}

} // namespace

EFI_STATUS fill_new_fdt(uint32_t fdt_addr, uint32_t fdt_size, uint32_t new_fdt,
                        uint64_t initrd_addr, uint64_t initrd_size, const char *cmdline) {
    void *fdt = tree_at(new_fdt);
    if (fdt_addr != 0) {
        const void *old = tree_at(fdt_addr);
        // A file too short for a header is cut off before any of its header is read.
        if (fdt_size != 0 && fdt_size < sizeof(fdt_header)) {
            report_truncated_tree();
            return EFI_LOAD_ERROR;
        }
        if (fdt_check_header(old) != 0) {
            log_printf(LOG_ERROR "ERROR: Device Tree header not valid!\n");
            report_construct_failure();
            return EFI_LOAD_ERROR;
        }
        if (fdt_size != 0 && fdt_size < fdt_totalsize(old)) {
            report_truncated_tree();
            return EFI_LOAD_ERROR;
        }
        // libfdt opens and edits a tree whose blocks it cannot walk to their end, and
        // loops in one whose walk steps back.
        if (check_device_tree(old, fdt_size != 0 ? fdt_size : tree_size_unknown) != 0 ||
            fdt_open_into(old, fdt, new_fdt_block_size) != 0) {
            report_construct_failure();
            return EFI_LOAD_ERROR;
        }
    } else {
        if (fdt_create_empty_tree(fdt, new_fdt_block_size) != 0) {
            report_construct_failure();
            return EFI_LOAD_ERROR;
        }
        int root = fdt_path_offset(fdt, "/");
        fdt_setprop_u32(fdt, root, "#address-cells", root_cells);
        fdt_setprop_u32(fdt, root, "#size-cells", root_cells);
    }

    // The firmware's reservations describe its own memory, which the final memory map
    // describes instead. The last goes first so that the indices stay valid.
    for (int i = fdt_num_mem_rsv(fdt) - 1; i >= 0; --i)
        fdt_del_mem_rsv(fdt, i);

    int node = fdt_subnode_offset(fdt, 0, "chosen");
    if (node < 0)
        node = fdt_add_subnode(fdt, 0, "chosen");
    if (node < 0 || write_chosen(fdt, node, initrd_addr, initrd_size, cmdline) != 0) {
        report_construct_failure();
        return EFI_LOAD_ERROR;
    }
    fdt_pack(fdt);
    return EFI_SUCCESS;
}

EFI_STATUS build_fdt_and_exit_boot(EFI_HANDLE image_handle, uint32_t *new_fdt_out,
                                   uint64_t initrd_addr, uint64_t initrd_size, const char *cmdline,
                                   uint32_t fdt_addr, uint32_t fdt_size, bool *exit_called) {
    *exit_called = false;
    EFI_BOOT_SERVICES *bs = system_table->BootServices;

    EFI_MEMORY_DESCRIPTOR *runtime_map, *memory_map;
    UINTN map_size, desc_size, map_key, buff_size;
    uint32_t desc_ver;
    memory_map_request request = {&runtime_map, &map_size, &desc_size,
                                  &desc_ver,    &map_key,  &buff_size};

    // The runtime map must exist before the final map is read, when nothing may be
    // allocated any more; a buffer the size of the whole map holds every runtime
    // descriptor.
    EFI_STATUS status = fetch_memory_map(&request);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
        return status;
    }
    uint32_t runtime_capacity = buff_size;

    log_printf(LOG_INFO "Exiting boot services...\n");
    request.map = &memory_map;

    status = alloc_pages_below(new_fdt_block_size, new_fdt_out, no_limit);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
        bs->FreePool(runtime_map);
        return EFI_LOAD_ERROR;
    }
    uint32_t new_fdt = *new_fdt_out;

    if (fill_new_fdt(fdt_addr, fdt_size, new_fdt, initrd_addr, initrd_size, cmdline) !=
        EFI_SUCCESS) {
        release_pages(new_fdt_block_size, new_fdt);
        bs->FreePool(runtime_map);
        return EFI_LOAD_ERROR;
    }

    uint32_t runtime_desc_count = 0;
    exit_boot_context context = {runtime_map, &runtime_desc_count, tree_at(new_fdt),
                                 runtime_capacity};
    status =
        exit_firmware_services(image_handle, &request, &context, final_map_callback, exit_called);
    if (status != EFI_SUCCESS) {
        // Once ExitBootServices has been called the console and the page and pool
        // services are gone, whatever it answered: nothing can be reported or released.
        if (*exit_called)
            return EFI_LOAD_ERROR;
        log_printf(LOG_ERROR "ERROR: Exit boot services failed.\n");
        release_pages(new_fdt_block_size, new_fdt);
        bs->FreePool(runtime_map);
        return EFI_LOAD_ERROR;
    }

    if (opt_novamap)
        return EFI_SUCCESS;
    status = system_table->RuntimeServices->SetVirtualAddressMap(runtime_desc_count * desc_size,
                                                                 desc_size, desc_ver, runtime_map);
    if (status != EFI_SUCCESS)
        forget_virtual_addresses(memory_map, map_size, desc_size);
    return EFI_SUCCESS;
}

void *fdt_from_config_table(uint32_t *size_out) {
    void *fdt = find_config_table(EFI_DTB_TABLE_GUID);
    if (fdt == nullptr)
        return nullptr;
    // The firmware does not say how large its tree is.
    if (check_device_tree(fdt, tree_size_unknown) != 0) {
        log_printf(LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size_out = fdt_totalsize(fdt);
    return fdt;
}
