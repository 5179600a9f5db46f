// Firmware memory for the stub: the memory map, page blocks below or above an address,
// configuration-table look-up, and the kernel window the Decompressor unpacks into.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

// The kernel window: 32 MiB, or more in 2 MiB steps for a kernel that needs more. A
// block 2 MiB larger is taken so that a 2 MiB-aligned base can be cut out of it, and
// only the window stays; KERNEL_PLACEMENT_SIZE is the block of the smallest window.
inline constexpr uint32_t KERNEL_PLACEMENT_SIZE = 0x2200000;
inline constexpr uint32_t KERNEL_WINDOW_SIZE = 0x2000000;
inline constexpr uint32_t KERNEL_WINDOW_STEP = 0x200000;
inline constexpr uint32_t KERNEL_BASE_SLACK = 0x3000;
inline constexpr uint32_t kernel_text_offset = 0x8000;

// Where fetch_memory_map stores its results; every target belongs to the caller.
// desc_ver and map_key may be NULL, the others must not be.
struct memory_map_request {
    EFI_MEMORY_DESCRIPTOR **map; // the pool buffer holding the map
    UINTN *map_size;             // in: ignored; out: the bytes of the map
    UINTN *desc_size;            // the firmware's descriptor stride
    uint32_t *desc_ver;
    UINTN *map_key;
    UINTN *buff_size; // the bytes of the pool buffer, at least 8 descriptors more
};

// Whether a map's descriptors can be walked at this stride: each is read as the 40 bytes
// of its fields, 64-bit ones among them, so the stride must cover them and keep every
// descriptor on an 8-byte boundary.
bool descriptor_stride_walkable(UINTN desc_size);

// Reads the memory map into a new EfiLoaderData pool buffer that keeps room for at least
// eight more descriptors, so that the map can be read again into the same buffer after
// a few more allocations. On success the caller owns the buffer (FreePool). On failure
// nothing is held and only *map_size, *desc_size and *buff_size may have changed. A map
// reported with a descriptor size that cannot be walked is refused with
// EFI_UNSUPPORTED, and a size the firmware asks for that would wrap past 32 bits with
// EFI_OUT_OF_RESOURCES. Boot services only.
EFI_STATUS fetch_memory_map(const memory_map_request *request);

// Takes whole pages of EfiLoaderData for size bytes, placed by the firmware so that
// the last byte lies at or below max. Stores the address only on success and passes the
// firmware's status on unchanged; a size whose page count would wrap past 32 bits is
// refused with EFI_OUT_OF_RESOURCES. Boot services only.
EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address_out, uint32_t max);

// Takes whole pages of EfiLoaderData for size bytes at the first place in the firmware's
// map order that is conventional memory, at or above min, aligned to align (a power of
// two; below 4096 counts as 4096) and wholly below 4 GiB. EFI_NOT_FOUND when no place
// can be had; EFI_OUT_OF_RESOURCES for a size whose page count would wrap. Stores the
// address only on success. Boot services only.
EFI_STATUS alloc_pages_lowest_above(uint32_t size, uint32_t align, uint32_t *address_out,
                                    uint32_t min);

// Gives back the pages that alloc_pages_below or alloc_pages_lowest_above took for the
// same byte size at address. A size of 0 (or one no allocation can have) makes no
// firmware call. Boot services only.
void release_pages(uint32_t size, uint32_t address);

// The VendorTable of the first configuration-table entry whose GUID equals guid, or
// NULL. Boot services only.
void *find_config_table(EFI_GUID guid);

// Reserves the kernel window at the lowest 2 MiB-aligned place the map offers (up to
// KERNEL_BASE_SLACK below the block taken) and stores the kernel's unpack address, an
// image size of 0, and the window's address and size, only on success. The window holds
// the kernel that the image carries, from its unpack address up to the end of its bss:
// KERNEL_WINDOW_SIZE, or the next multiple of KERNEL_WINDOW_STEP above. A window too
// large to count in 32 bits is refused with EFI_OUT_OF_RESOURCES. loaded_image is
// accepted and not used. Boot services only.
EFI_STATUS place_kernel_image(uint32_t *image_addr_out, uint32_t *image_size_out,
                              uint32_t *reserve_addr_out, uint32_t *reserve_size_out,
                              const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
