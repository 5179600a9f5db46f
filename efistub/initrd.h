// The initial RAM disk, served by the firmware's load file 2 protocol on a fixed
// vendor media device path.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

constexpr EFI_GUID ORVAK_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// A vendor media node of ORVAK_EFI_INITRD_MEDIA_GUID and the end node: the device path
// on which a loader offers the initial RAM disk.
struct initrd_device_path_record {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(offsetof(initrd_device_path_record, end) == 20);
static_assert(sizeof(initrd_device_path_record) == 24);

extern const initrd_device_path_record initrd_device_path;

// Loads the initial RAM disk that a LoadFile2 handler on initrd_device_path offers into
// EfiLoaderData pages whose last byte lies at or below hard_limit; only a handle whose
// own path is the whole of that path counts. On success stores the block's address and
// byte size (both 0 when no handler offers one); the caller gives the block back with
// release_pages(size, address). loaded_image and soft_limit are accepted and not used.
// Failures store nothing and hold nothing: EFI_LOAD_ERROR for a handler that
// misbehaves, else the firmware's status (EFI_NOT_FOUND from the allocation included:
// the disk exists but does not fit). Boot services only.
EFI_STATUS load_initrd_from_device_path(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                        uint32_t *addr_out, uint32_t *size_out, uint32_t soft_limit,
                                        uint32_t hard_limit);
