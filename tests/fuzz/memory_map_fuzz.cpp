// Fuzz target: the firmware memory of the stub over a memory map from the input. The
// input is the descriptor stride (one byte), a size (four bytes, little-endian), an
// alignment as a power of two (one byte, its low five bits), a lowest address (four
// bytes), the kernel's unpacked size (four bytes), then the map's bytes as GetMemoryMap
// reports them. One run reads the map with fetch_memory_map, takes and gives back a
// block with alloc_pages_lowest_above, and places the kernel window with
// place_kernel_image.
//
// The promises: a stride that cannot be walked is refused, any other map comes back
// whole, in a buffer with room for eight more descriptors, and no descriptor is read past
// its end; every page request lies inside conventional memory of the map (the fuzz
// firmware counts the others), and so does every block and window granted, wholly below
// 4 GiB with nothing wrapping; the window holds the kernel at its offset; each page given
// back is held; nothing stays held after the release, and no pool block at all.
#include <stdint.h>
#include <string.h>

#include "efistub/efi.h"
#include "efistub/globals.h"
#include "efistub/memory.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using fuzz::check;

constexpr uint64_t four_gib = 0x100000000ull;
constexpr uint32_t two_mib = 0x200000;

void check_fetch(const fuzz::Block &map, UINTN stride) {
    EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
    UINTN map_size = 0, desc_size = 0, map_key = 0, buff_size = 0;
    uint32_t desc_ver = 0;
    const memory_map_request request = {&buffer,   &map_size, &desc_size,
                                        &desc_ver, &map_key,  &buff_size};
    EFI_STATUS status = fetch_memory_map(&request);
    if (stride < sizeof(EFI_MEMORY_DESCRIPTOR) || stride % 8 != 0) {
        check(status == EFI_UNSUPPORTED);
    } else {
        check(status == EFI_SUCCESS);
        check(map_size == map.size() && desc_size == stride && map_key == 1 &&
              desc_ver == EFI_MEMORY_DESCRIPTOR_VERSION);
        check(buff_size >= map_size && (buff_size - map_size) / stride >= 8);
        check(memcmp(buffer, map.data(), map_size) == 0);
        system_table->BootServices->FreePool(buffer);
    }
    check(fuzz_firmware_live_blocks() == 0);
}

void check_lowest_above(uint32_t size, uint32_t align, uint32_t min) {
    uint32_t address = 0x5a5a5a5a;
    EFI_STATUS status = alloc_pages_lowest_above(size, align, &address, min);
    check(fuzz_firmware_live_blocks() == 0);
    if (status != EFI_SUCCESS) {
        check(address == 0x5a5a5a5a);
        check(fuzz_firmware_live_pages() == 0);
        return;
    }
    uint64_t bytes = (uint64_t{size} + EFI_PAGE_SIZE - 1) & ~uint64_t{EFI_PAGE_SIZE - 1};
    check(address % (align < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : align) == 0);
    check(address >= min && address + bytes <= four_gib);
    check(fuzz_firmware_in_conventional_memory(address, bytes));
    check(fuzz_firmware_live_pages() == bytes >> EFI_PAGE_SHIFT);
    release_pages(size, address);
    check(fuzz_firmware_live_pages() == 0);
}

void check_kernel_window(uint32_t unpacked) {
    EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
    uint32_t image_addr = 1, image_size = 1, reserve_addr = 1, reserve_size = 1;
    EFI_STATUS status =
        place_kernel_image(&image_addr, &image_size, &reserve_addr, &reserve_size, &loaded_image);
    check(fuzz_firmware_live_blocks() == 0);
    if (status != EFI_SUCCESS) {
        check(image_addr == 1 && image_size == 1 && reserve_addr == 1 && reserve_size == 1);
        check(fuzz_firmware_live_pages() == 0);
        return;
    }
    uint32_t kernel_base = image_addr - kernel_text_offset;
    check(kernel_base % two_mib == 0 && kernel_base <= image_addr);
    check(reserve_size >= KERNEL_WINDOW_SIZE && reserve_size % EFI_PAGE_SIZE == 0);
    check(uint64_t{reserve_addr} + reserve_size <= four_gib);
    check(reserve_addr <= image_addr && image_addr - reserve_addr < reserve_size);
    check(uint64_t{image_addr - reserve_addr} + unpacked + ORVAK_KERNEL_BSS_SIZE <= reserve_size);
    check(fuzz_firmware_in_conventional_memory(reserve_addr, reserve_size));
    // Only the window stays held.
    check(fuzz_firmware_live_pages() == reserve_size >> EFI_PAGE_SHIFT);
    release_pages(reserve_size, reserve_addr);
    check(fuzz_firmware_live_pages() == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_firmware_install();
    fuzz::Reader in(data, size);
    UINTN stride = in.u8();
    uint32_t block_size = in.u32();
    uint32_t align = uint32_t{1} << (in.u8() & 31);
    uint32_t min = in.u32();
    uint32_t unpacked = in.u32();
    fuzz_firmware_set_unpacked_size(unpacked);

    fuzz::Block map(in.rest(), in.left());
    fuzz_firmware_set_memory_map(map.data(), map.size(), stride);

    check_fetch(map, stride);
    check_lowest_above(block_size, align, min);
    check_kernel_window(unpacked);
    check(fuzz_firmware_stray_page_calls() == 0);
    return 0;
}
