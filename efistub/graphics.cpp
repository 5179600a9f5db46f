// Graphics output: device and mode choice, the mode listing, the key wait and the
// display-information table.
#include "efistub/graphics.h"

#include "efistub/console.h"
#include "efistub/globals.h"
#include "efistub/log.h"
#include "lib/libc.h"

namespace {

// Ten seconds in microseconds, the unit of both wait_for_key_or_timeout and Stall. The prompt in
// list_modes spells the figure out as text, so the two must change together.
constexpr uint32_t list_wait_microseconds = 10000000;

// system_table loads as null, so nothing in this file may run before it has been set.
EFI_BOOT_SERVICES *boot() { return system_table->BootServices; }

// The format is read unsigned: a value with the top bit set is no layout the kernel
// could draw with, however a signed reading would rank it.
bool format_is_usable(uint32_t pixel_format) { return pixel_format <= PixelBitMask; }

// Bit loops rather than the count-zeros builtins: on the older architectures the image
// is also built for, those become calls into a run-time library the image lacks.
unsigned lowest_bit(uint32_t mask) {
    // The mask must not be 0, or the loop would not end; both callers test for that first. For
    // 0xf800 eleven shifts bring the first set bit down, giving 11.
    unsigned bit = 0;
    while ((mask & 1) == 0) {
        mask >>= 1;
        ++bit;
    }
    return bit;
}

unsigned highest_bit(uint32_t mask) {
    // Counts down from bit 31 while shifting left, and needs a nonzero mask just as lowest_bit
    // does. For 0xf800 sixteen shifts bring the top set bit to bit 31, giving 31 - 16 = 15.
    unsigned bit = 31;
    while ((mask & 0x80000000u) == 0) {
        mask <<= 1;
        --bit;
    }
    return bit;
}

// What the mode choices need of one QueryMode answer, copied out so that the firmware's
// block can be freed at once.
struct mode_facts {
    uint32_t width;
    uint32_t height;
    EFI_GRAPHICS_PIXEL_FORMAT format;
    uint8_t bits_per_pixel;
};

// Serves both the current mode's block, which belongs to the protocol and must not be freed, and
// the blocks QueryMode hands out, so freeing is left to query_mode.
mode_facts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
    return {info->HorizontalResolution, info->VerticalResolution, info->PixelFormat,
            mode_bits_per_pixel(info->PixelFormat, &info->PixelInformation)};
}

// On failure facts stays unset. The callers therefore test the result before they read it, and the
// order of their || conditions matters.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t mode, mode_facts *facts) {
    UINTN size;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;
    if (gop->QueryMode(gop, mode, &size, &info) != EFI_SUCCESS)
        return false;
    *facts = facts_of(info);
    // QueryMode allocates the block from pool for its caller; without this, each mode looked at
    // would leak one.
    boot()->FreePool(info);
    return true;
}

// The handle list is the caller's, so that every path of setup_graphics_output frees it
// in one place.
EFI_GRAPHICS_OUTPUT_PROTOCOL *find_graphics_output(const EFI_HANDLE *handles, UINTN bytes) {
    // Remembers the fallback while the search goes on for a console device. With two usable
    // devices of which only the second carries the console marker, the second is returned; with no
    // marker at all, the first.
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first_usable = nullptr;
    for (UINTN i = 0; i < bytes / sizeof(EFI_HANDLE); ++i) {
        void *interface;
        if (boot()->HandleProtocol(handles[i], &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &interface) !=
            EFI_SUCCESS)
            continue;
        auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
        // Judged by the mode the device shows now, so the pickers may keep the current mode
        // without testing its format again.
        if (!format_is_usable(gop->Mode->Info->PixelFormat))
            continue;
        void *marker;
        // Only the status counts here: the GUID being present on the handle marks it as a console
        // output device, and the interface pointer is not used.
        if (boot()->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &marker) ==
            EFI_SUCCESS)
            return gop;
        if (first_usable == nullptr)
            first_usable = gop;
    }
    return first_usable;
}

// Returns a mode number in every case. A request that fails a check is logged and answered with
// the current mode, which setup_graphics_output takes as nothing to set.
uint32_t pick_mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t requested) {
    uint32_t current = gop->Mode->Mode;
    if (requested == current)
        return current;
    // Mode numbers run from 0 to MaxMode - 1, so MaxMode itself is already out of range.
    if (requested >= gop->Mode->MaxMode) {
        log_printf(LOG_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    mode_facts facts;
    if (!query_mode(gop, requested, &facts)) {
        log_printf(LOG_ERROR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!format_is_usable(facts.format)) {
        log_printf(LOG_ERROR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return requested;
}

// Size must match exactly, while a negative pixel_format and a depth of 0 stand for no preference.
// A request for 1024x768 with format -1 and depth 32 thus accepts an RGB or a BGR mode of that
// size, as mode_bits_per_pixel gives 32 for both.
bool matches_resolution(const mode_facts &facts, const video_request_record &request) {
    return facts.width == request.width && facts.height == request.height &&
           (request.pixel_format < 0 ||
            static_cast<uint32_t>(request.pixel_format) == facts.format) &&
           (request.depth == 0 || request.depth == facts.bits_per_pixel);
}

uint32_t pick_mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop,
                                 const video_request_record &request) {
    uint32_t current = gop->Mode->Mode;
    // The current mode is tried first, so a match avoids a mode switch even when a lower-numbered
    // mode would match too.
    if (matches_resolution(facts_of(gop->Mode->Info), request))
        return current;
    for (uint32_t m = 0; m < gop->Mode->MaxMode; ++m) {
        mode_facts facts;
        if (m == current || !query_mode(gop, m, &facts) || !format_is_usable(facts.format))
            continue;
        if (matches_resolution(facts, request))
            return m;
    }
    log_printf(LOG_ERROR "ERROR: Couldn't find requested mode\n");
    return current;
}

// Strict comparisons, so that of equal modes the current one and then the lowest
// number win.
uint32_t pick_mode_auto(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    uint32_t best = gop->Mode->Mode;
    mode_facts best_facts = facts_of(gop->Mode->Info);
    uint32_t best_area = best_facts.width * best_facts.height;
    for (uint32_t m = 0; m < gop->Mode->MaxMode; ++m) {
        mode_facts facts;
        // Compared with the device's mode rather than with best, which moves during the loop. The
        // current mode's facts were taken as the starting point, so querying it again would add
        // nothing.
        if (m == gop->Mode->Mode || !query_mode(gop, m, &facts) || !format_is_usable(facts.format))
            continue;
        uint32_t area = facts.width * facts.height;
        // Area decides and depth only breaks ties: 1024x768 (786432 pixels) beats 800x600 (480000)
        // whatever their depths.
        if (area > best_area ||
            (area == best_area && facts.bits_per_pixel > best_facts.bits_per_pixel)) {
            best = m;
            best_facts = facts;
            best_area = area;
        }
    }
    return best;
}

// A switch rather than a table of strings: a table would hold absolute addresses that
// nothing relocates.
const char *format_text(uint32_t pixel_format) {
    switch (pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor:
        return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
        return "bgr";
    case PixelBitMask:
        return "";
    case PixelBltOnly:
        return "blt";
    default:
        return "xxx";
    }
}

// Changes no mode: after the wait, setup_graphics_output goes on with the one already set.
void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    uint32_t max_mode = gop->Mode->MaxMode;
    uint32_t current = gop->Mode->Mode;
    // Unlevelled, so that the listing is shown at every log level and without prefix.
    log_printf("Available graphics modes are 0-%u\n", max_mode - 1);
    console_puts("  * = current mode\n  - = unusable mode\n");
    for (uint32_t m = 0; m < max_mode; ++m) {
        mode_facts facts;
        if (!query_mode(gop, m, &facts))
            continue;
        // Precision 0 prints no digits for 0, so only bit-mask modes show a depth.
        unsigned depth = facts.format == PixelBitMask ? facts.bits_per_pixel : 0;
        log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == current ? '*' : ' ',
                   format_is_usable(facts.format) ? ' ' : '-', facts.width, facts.height,
                   format_text(facts.format), depth);
    }
    console_puts("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    EFI_STATUS status = wait_for_key_or_timeout(list_wait_microseconds, &key);
    // A timeout is the normal end of the wait. Other failures, such as a missing console input,
    // may return at once, so the Stall keeps the listing on screen for the same time.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        log_printf(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        boot()->Stall(list_wait_microseconds);
    }
}

// Expects the zero-filled record of alloc_display_info_table, since it leaves the reserved bytes
// alone. Must run after any SetMode, because the frame buffer address and the line length belong
// to the mode in force.
void fill_display_info(display_info_record *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode) {
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
    record->video_type = display_video_type_efi;
    record->fb_width = static_cast<uint16_t>(info->HorizontalResolution);
    record->fb_height = static_cast<uint16_t>(info->VerticalResolution);
    // The 64-bit address is split over two fields: 0x840000000 gives 0x40000000 here and 8 in
    // fb_base_high, which then also sets the 64-bit capability bit.
    record->fb_base = static_cast<uint32_t>(mode->FrameBufferBase);
    record->fb_base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
    record->page_count = 1;
    record->capabilities = display_capability_base_valid;
    if (record->fb_base_high != 0)
        record->capabilities |= display_capability_64bit_base;

    switch (info->PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
    case PixelBlueGreenRedReserved8BitPerColor: {
        bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
        record->red_size = 8;
        // The format names list the colours from the lowest byte up, so red sits at bit 0 for RGB
        // and at bit 16 for BGR; green and the reserved byte are in the same place in both.
        record->red_pos = rgb ? 0 : 16;
        record->green_size = 8;
        record->green_pos = 8;
        record->blue_size = 8;
        record->blue_pos = rgb ? 16 : 0;
        record->reserved_size = 8;
        record->reserved_pos = 24;
        record->fb_depth = 32;
        // Taken from PixelsPerScanLine, not the visible width, because a row may be padded. 1920
        // pixels of 4 bytes give 7680.
        record->line_length = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
        break;
    }
    case PixelBitMask: {
        // Through locals: the record's fields are packed and take no pointers.
        uint8_t pos, size;
        mask_to_field(info->PixelInformation.RedMask, &pos, &size);
        record->red_pos = pos;
        record->red_size = size;
        // Sums the sizes of the four fields. Masks of 5, 6 and 5 bits with no reserved bits give
        // 16, and 800 pixels per scan line then make 800 * 16 / 8 = 1600 bytes.
        uint16_t depth = size;
        mask_to_field(info->PixelInformation.GreenMask, &pos, &size);
        record->green_pos = pos;
        record->green_size = size;
        depth += size;
        mask_to_field(info->PixelInformation.BlueMask, &pos, &size);
        record->blue_pos = pos;
        record->blue_size = size;
        depth += size;
        mask_to_field(info->PixelInformation.ReservedMask, &pos, &size);
        record->reserved_pos = pos;
        record->reserved_size = size;
        depth += size;
        record->fb_depth = depth;
        record->line_length = static_cast<uint16_t>((info->PixelsPerScanLine * depth) / 8);
        break;
    }
    default:
        break;
    }
    // Widened first, because two 16-bit operands would be promoted to int, which their product can
    // exceed. A line length of 7680 and a height of 1080 give 8294400.
    record->fb_size = uint32_t{record->line_length} * record->fb_height;
}

} // namespace

uint8_t mode_bits_per_pixel(EFI_GRAPHICS_PIXEL_FORMAT pixel_format,
                            const EFI_PIXEL_BITMASK *pixel_information) {
    if (pixel_format != PixelBitMask)
        return 32;
    uint32_t all = pixel_information->RedMask | pixel_information->GreenMask |
                   pixel_information->BlueMask | pixel_information->ReservedMask;
    // Tested before the bit loops, which need a set bit.
    if (all == 0)
        return 0;
    // Masks 0xf800, 0x07e0, 0x001f and 0 combine to 0xffff, giving 15 + 1 - 0 = 16.
    return static_cast<uint8_t>(highest_bit(all) + 1 - lowest_bit(all));
}

void mask_to_field(uint32_t mask, uint8_t *pos_out, uint8_t *size_out) {
    if (mask == 0) {
        *pos_out = 0;
        *size_out = 0;
        return;
    }
    // For 0x07e0 the lowest bit is 5 and the highest 10, so the position is 5 and the size 10 + 1
    // - 5 = 6.
    unsigned low = lowest_bit(mask);
    *pos_out = static_cast<uint8_t>(low);
    *size_out = static_cast<uint8_t>(highest_bit(mask) + 1 - low);
}

EFI_STATUS wait_for_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = system_table->ConIn;
    if (in == nullptr)
        return EFI_UNSUPPORTED;
    EFI_EVENT timer;
    EFI_STATUS status = boot()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    // The timer counts 100 ns units; widened first, so that long waits do not wrap.
    status = boot()->SetTimer(timer, TimerRelative, uint64_t{microseconds} * 10);
    if (status == EFI_SUCCESS) {
        // The order fixes the meaning of index below: 0 is the key, 1 the timer.
        EFI_EVENT events[2] = {in->WaitForKey, timer};
        UINTN index;
        status = boot()->WaitForEvent(2, events, &index);
        if (status == EFI_SUCCESS)
            status = index == 0 ? in->ReadKeyStroke(in, key) : EFI_TIMEOUT;
    }
    // Reached whether or not the timer could be set, so the event is closed on each path that
    // created it.
    boot()->CloseEvent(timer);
    return status;
}

display_info_record *alloc_display_info_table() {
    void *block;
    if (boot()->AllocatePool(EfiRuntimeServicesData, sizeof(display_info_record), &block) !=
        EFI_SUCCESS)
        return nullptr;
    // Pool memory comes with arbitrary contents. Clearing it before the installation means the
    // table is not published with stray bytes in its reserved fields.
    memset(block, 0, sizeof(display_info_record));
    if (boot()->InstallConfigurationTable(&DISPLAY_INFO_TABLE_GUID, block) != EFI_SUCCESS) {
        boot()->FreePool(block);
        return nullptr;
    }
    return static_cast<display_info_record *>(block);
}

void free_display_info_table(display_info_record *record) {
    if (record == nullptr)
        return;
    // Installing a null pointer removes the entry. This comes before the free, so that the
    // configuration table does not point at released memory.
    boot()->InstallConfigurationTable(&DISPLAY_INFO_TABLE_GUID, nullptr);
    boot()->FreePool(record);
}

EFI_STATUS setup_graphics_output(display_info_record *record, const EFI_GUID *protocol_guid,
                                 UINTN buffer_size) {
    void *list;
    EFI_STATUS status = boot()->AllocatePool(EfiLoaderData, buffer_size, &list);
    if (status != EFI_SUCCESS)
        return status;
    auto *handles = static_cast<EFI_HANDLE *>(list);

    // A copy, because LocateHandle overwrites the count with the bytes it really stored, and
    // find_graphics_output walks only those.
    UINTN bytes = buffer_size;
    status = boot()->LocateHandle(ByProtocol, protocol_guid, nullptr, &bytes, handles);
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
    if (status == EFI_SUCCESS) {
        gop = find_graphics_output(handles, bytes);
        if (gop == nullptr)
            status = EFI_NOT_FOUND;
    }
    if (gop != nullptr) {
        uint32_t chosen = gop->Mode->Mode;
        switch (video_request.kind) {
        case VIDEO_REQUEST_MODE:
            chosen = pick_mode_by_number(gop, video_request.mode);
            break;
        case VIDEO_REQUEST_RESOLUTION:
            chosen = pick_mode_by_resolution(gop, video_request);
            break;
        case VIDEO_REQUEST_AUTO:
            chosen = pick_mode_auto(gop);
            break;
        case VIDEO_REQUEST_LIST:
            list_modes(gop);
            break;
        default:
            break;
        }
        // Skipped when the mode is already in force, since SetMode also clears the screen. If it
        // fails, gop->Mode still describes the mode being shown, and the record is filled from
        // that.
        if (chosen != gop->Mode->Mode && gop->SetMode(gop, chosen) != EFI_SUCCESS)
            log_printf(LOG_ERROR "ERROR: Failed to set requested mode\n");
        fill_display_info(record, gop->Mode);
    }
    // Frees only the handle list; gop is owned by the firmware. status still holds the result of
    // the search, not that of SetMode.
    boot()->FreePool(list);
    return status;
}
