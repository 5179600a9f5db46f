// Leaving the firmware's boot services: the final memory map, the runtime regions'
// virtual layout and the "/chosen" values that describe the map to the kernel.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"
#include "efistub/memory.h"

// The runtime-mapping policy, set by the main flow before the exit: 1 keeps each
// runtime region's physical address as its virtual one; otherwise the regions are
// packed upwards from runtime_virt_base.
extern uint8_t flat_virtual_mapping;
extern uint64_t runtime_virt_base;

// What final_map_callback needs besides the map. runtime_capacity bounds the copies:
// it is the byte size of the runtime_map buffer.
struct exit_boot_context {
    EFI_MEMORY_DESCRIPTOR *runtime_map;
    uint32_t *runtime_count;
    void *new_fdt;
    uint32_t runtime_capacity;
};

// Runs between the final GetMemoryMap and ExitBootServices, so it may not allocate,
// free, print or call the firmware: the map key would go stale.
typedef EFI_STATUS (*exit_map_callback)(const memory_map_request *request, void *context);

// Fetches the final memory map through request (all six targets valid), lets callback
// record it and calls ExitBootServices; after a stale map key (EFI_INVALID_PARAMETER)
// it reads the map again into the same buffer, runs the callback again and calls
// ExitBootServices a last time. When opt_disable_early_pci_dma is set, PCI bus
// mastering is stopped first. *exit_called is false until just before the first
// ExitBootServices call, then true: from then on, whatever the outcome, no boot service but
// GetMemoryMap and ExitBootServices may be called, and the map buffer is never
// released. Returns EFI_SUCCESS once ExitBootServices succeeded, else the first
// failing status; a failing first callback pass releases the map buffer.
EFI_STATUS exit_firmware_services(EFI_HANDLE image_handle, const memory_map_request *request,
                                  void *context, exit_map_callback callback, bool *exit_called);

// The exit callback of the device-tree hand-over (context: an exit_boot_context). Lays
// out the runtime regions and overwrites the four memory-map placeholders in the new
// tree's "/chosen" with the map's address, size, descriptor size and version. Returns
// EFI_SUCCESS, or EFI_LOAD_ERROR when "/chosen" or a placeholder is missing or the
// runtime descriptors do not fit the runtime map. Calls no firmware service.
EFI_STATUS final_map_callback(const memory_map_request *request, void *context);

// Sets VirtualStart of every runtime descriptor of map (desc_size apart, map_size bytes)
// and, unless opt_novamap is set, copies those descriptors to output and counts them
// in *count, which starts at 0 on every call. Without flat_virtual_mapping the regions
// are packed upwards from runtime_virt_base, keeping their offsets within 64 KiB and
// 2 MiB alignment for 2 MiB-aligned regions of at least 2 MiB. Returns false, having
// copied nothing beyond capacity bytes, when the copies would not fit, or when the
// descriptor size is 0. Calls no firmware service.
bool build_runtime_map(EFI_MEMORY_DESCRIPTOR *map, UINTN map_size, UINTN desc_size,
                       EFI_MEMORY_DESCRIPTOR *output, uint32_t *count, uint32_t capacity);
