// Leaving the firmware's boot services with one retry after a stale map key, and the
// callback that records the final map: the runtime regions' virtual layout and the
// "/chosen" values.
#include "efistub/exit_boot.h"

#include "efistub/globals.h"
#include "efistub/pci.h"
#include "lib/fdt/libfdt_cxx.h"
#include "lib/libc.h"

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t sixty_four_kib = 0x10000;

uint64_t align_up(uint64_t value, uint64_t alignment) {
    return ((value - 1) | (alignment - 1)) + 1;
}

} // namespace

EFI_STATUS exit_firmware_services(EFI_HANDLE image_handle, const memory_map_request *request,
                                  void *context, exit_map_callback callback, bool *exit_called) {
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    *exit_called = false;
    // Devices must stop writing memory before the final map is taken: their drivers
    // may free buffers when they let go.
    if (opt_disable_early_pci_dma)
        disable_bridge_bus_mastering();

    EFI_STATUS status = fetch_memory_map(request);
    if (status != EFI_SUCCESS)
        return status;
    status = callback(request, context);
    if (status != EFI_SUCCESS) {
        bs->FreePool(*request->map);
        return status;
    }

    *exit_called = true;
    status = bs->ExitBootServices(image_handle, *request->map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The key went stale: something changed the map after it was read. Only
    // GetMemoryMap and ExitBootServices may be called now, so the map is read again
    // into the buffer it already has, offered whole.
    *request->map_size = *request->buff_size;
    status = bs->GetMemoryMap(request->map_size, *request->map, request->map_key,
                              request->desc_size, request->desc_ver);
    if (status != EFI_SUCCESS)
        return status;
    status = callback(request, context);
    if (status != EFI_SUCCESS)
        return status;
    return bs->ExitBootServices(image_handle, *request->map_key);
}

EFI_STATUS final_map_callback(const memory_map_request *request, void *context) {
    const exit_boot_context *exit = static_cast<const exit_boot_context *>(context);
    if (!build_runtime_map(*request->map, *request->map_size, *request->desc_size,
                           exit->runtime_map, exit->runtime_count, exit->runtime_capacity))
        return EFI_LOAD_ERROR;

    // The placeholders were made with these lengths before the map was read, so they
    // are overwritten in place and the tree neither grows nor moves.
    void *fdt = exit->new_fdt;
    int node = fdt_path_offset(fdt, "/chosen");
    if (node < 0)
        return EFI_LOAD_ERROR;
    if (fdt_setprop_inplace_u64(fdt, node, "orvak,uefi-mmap-start",
                                reinterpret_cast<uintptr_t>(*request->map)) != 0 ||
        fdt_setprop_inplace_u32(fdt, node, "orvak,uefi-mmap-size", *request->map_size) != 0 ||
        fdt_setprop_inplace_u32(fdt, node, "orvak,uefi-mmap-desc-size", *request->desc_size) != 0 ||
        fdt_setprop_inplace_u32(fdt, node, "orvak,uefi-mmap-desc-ver", *request->desc_ver) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

bool build_runtime_map(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN desc_size,
                       EFI_MEMORY_DESCRIPTOR *output, uint32_t *count, uint32_t capacity) {
    *count = 0;
    // The map read again after a stale key may come with a stride of its own.
    if (!descriptor_stride_walkable(desc_size))
        return false;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(map);
    uint8_t *out = reinterpret_cast<uint8_t *>(output);
    uint32_t used = 0;
    uint64_t base = runtime_virt_base;

    for (UINTN offset = 0; map_size - offset >= desc_size; offset += desc_size) {
        EFI_MEMORY_DESCRIPTOR *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes + offset);
        if ((d->Attribute & EFI_MEMORY_RUNTIME) == 0)
            continue;
        // The kernel reads the final map too: its runtime descriptors must carry the
        // same virtual addresses as the copies the firmware is given.
        d->VirtualStart = d->PhysicalStart;
        if (opt_novamap)
            continue;
        if (!flat_virtual_mapping) {
            // Offsets within 64 KiB are kept so that the kernel can map the regions
            // with 64 KiB pages; large aligned regions keep their 2 MiB alignment for
            // section mappings.
            uint64_t low = d->PhysicalStart & (sixty_four_kib - 1);
            uint64_t size = d->NumberOfPages * EFI_PAGE_SIZE + low;
            bool section = (d->PhysicalStart & (two_mib - 1)) == 0 && size >= two_mib;
            base = align_up(base, section ? two_mib : sixty_four_kib);
            d->VirtualStart = base + low;
            base += size;
        }
        if (capacity - used < desc_size)
            return false;
        memcpy(out + used, d, desc_size);
        used += desc_size;
        ++*count;
    }
    return true;
}
