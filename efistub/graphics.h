// Graphics output: the choice of device and mode, the display-information table left
// for the kernel, and the stub's one wait for a key.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

// The kernel reads this record from the configuration table of DISPLAY_INFO_TABLE_GUID.
// Its layout is fixed byte for byte, so several fields stand at offsets that are not a
// multiple of their width; being packed, the compiler writes those byte by byte where
// unaligned access is off (the MMU is off after the exit, and the kernel may read the
// record before it enables caches).
struct __attribute__((packed)) display_info_record {
    uint8_t reserved_00[15];
    uint8_t video_type;
    uint8_t reserved_10[2];
    uint16_t fb_width;
    uint16_t fb_height;
    uint16_t fb_depth;
    uint32_t fb_base;
    uint32_t fb_size;
    uint8_t reserved_20[4];
    uint16_t line_length;
    uint8_t red_size;
    uint8_t red_pos;
    uint8_t green_size;
    uint8_t green_pos;
    uint8_t blue_size;
    uint8_t blue_pos;
    uint8_t reserved_size;
    uint8_t reserved_pos;
    uint8_t reserved_2e[4];
    uint16_t page_count;
    uint8_t reserved_34[2];
    uint32_t capabilities;
    uint32_t fb_base_high;
    uint8_t reserved_3e[2];
};
static_assert(sizeof(display_info_record) == 64);
static_assert(offsetof(display_info_record, video_type) == 0x0f);
static_assert(offsetof(display_info_record, fb_width) == 0x12);
static_assert(offsetof(display_info_record, fb_depth) == 0x16);
static_assert(offsetof(display_info_record, fb_base) == 0x18);
static_assert(offsetof(display_info_record, fb_size) == 0x1c);
static_assert(offsetof(display_info_record, line_length) == 0x24);
static_assert(offsetof(display_info_record, red_size) == 0x26);
static_assert(offsetof(display_info_record, reserved_pos) == 0x2d);
static_assert(offsetof(display_info_record, page_count) == 0x32);
static_assert(offsetof(display_info_record, capabilities) == 0x36);
static_assert(offsetof(display_info_record, fb_base_high) == 0x3a);

constexpr uint8_t display_video_type_efi = 0x70;
constexpr uint32_t display_capability_base_valid = 0x1;
constexpr uint32_t display_capability_64bit_base = 0x2;

// Internal linkage, as in efi_guids.h: an inline variable would be reached through the got.
constexpr EFI_GUID DISPLAY_INFO_TABLE_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

// A zero-filled record in runtime-services pool memory (it must outlive the exit from
// boot services), already installed as the configuration table; NULL when the pool or
// the installation refuses, with nothing left allocated.
display_info_record *alloc_display_info_table();

// Chooses the graphics output device (the console-output one first, else the first
// usable in list order), applies video_request, and fills record from the mode the
// device then shows. buffer_size is the byte count LocateHandle reported for
// protocol_guid in the caller's size probe. EFI_SUCCESS once a usable device was found,
// even when the requested mode could not be set; otherwise the failing status, and the
// caller is expected to free the table.
EFI_STATUS setup_graphics_output(display_info_record *record, const EFI_GUID *protocol_guid,
                                 UINTN buffer_size);

// Removes the table and frees the record; NULL does nothing. Statuses are ignored: the
// callers are on failure paths with nothing better to do.
void free_display_info_table(display_info_record *record);

// Waits for a key on ConIn for at most microseconds. The ReadKeyStroke status when a key
// came first, EFI_TIMEOUT when the time ran out, EFI_UNSUPPORTED without console input,
// or the status of a timer service that failed. The timer never outlives the call.
EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key);

// The bits per pixel that requests, the automatic choice and the listing compare: 32
// for every format but the bit mask; for the bit mask the span from the lowest to the
// highest bit of all four masks (0 when they are all 0).
uint8_t mode_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT pixel_format,
                            const EFI_PIXEL_BITMASK *pixel_information);

// The lowest set bit of mask and the span up to its highest (gaps count); both 0 for a
// zero mask.
void mask_to_field(uint32_t mask, uint8_t *pos_out, uint8_t *size_out);
