/* The display-information table: the framebuffer the EFI stub found and the mode it
 * left set, as the kernel's console driver would read it. */
#include "tests/probe/bytes.h"
#include "tests/probe/console.h"
#include "tests/probe/report.h"
#include "tests/probe/uefi.h"

namespace probe {
namespace {

constexpr Guid display_info_guid = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

// Offsets in the packed 64-byte record; everything not listed is reserved.
constexpr uint32_t off_video_type = 0x0f;
constexpr uint32_t off_width = 0x12;
constexpr uint32_t off_height = 0x14;
constexpr uint32_t off_depth = 0x16;
constexpr uint32_t off_base = 0x18;
constexpr uint32_t off_size = 0x1c;
constexpr uint32_t off_line_length = 0x24;
constexpr uint32_t off_fields = 0x26; // red, green, blue, reserved: size then pos each
constexpr uint32_t off_pages = 0x32;
constexpr uint32_t off_capabilities = 0x36;
constexpr uint32_t off_base_high = 0x3a;

// The reserved ranges, as [first, end) pairs: a kernel that trusts them to be zero
// must find them so.
bool reserved_zero(uint32_t record) {
    static constexpr uint8_t ranges[] = {0x00, 0x0f, 0x10, 0x12, 0x20, 0x24,
                                         0x2e, 0x32, 0x34, 0x36, 0x3e, 0x40};
    for (uint32_t r = 0; r < sizeof ranges; r += 2)
        for (uint32_t i = ranges[r]; i < ranges[r + 1]; ++i)
            if (le8(record + i) != 0)
                return false;
    return true;
}

// "SIZE@POS" in decimal: one colour field of the pixel layout.
void put_field(uint8_t size, uint8_t pos) {
    put_dec(size);
    put_char('@');
    put_dec(pos);
}

} // namespace

void report_display(const Fdt &fdt) {
    if (efi_system_table(fdt) == 0)
        return;
    uint32_t t = efi_config_table(fdt, display_info_guid);
    line_bool("display", t != 0);
    if (t == 0)
        return;
    line_hex32("display.video_type", le8(t + off_video_type));
    line_hex32("display.width", le16(t + off_width));
    line_hex32("display.height", le16(t + off_height));
    line_hex32("display.depth", le16(t + off_depth));
    line_hex32("display.base", le32(t + off_base));
    line_hex32("display.base_high", le32(t + off_base_high));
    line_hex32("display.size", le32(t + off_size));
    line_hex32("display.line_length", le16(t + off_line_length));
    static constexpr char names[] = "red\0green\0blue\0reserved";
    const char *name = names;
    for (uint32_t f = 0; f < 4; ++f) {
        key_begin("display.");
        put_str(name);
        put_char('=');
        put_field(le8(t + off_fields + 2 * f), le8(t + off_fields + 2 * f + 1));
        put_char('\n');
        while (*name++) {
        }
    }
    line_hex32("display.pages", le16(t + off_pages));
    line_hex32("display.capabilities", le32(t + off_capabilities));
    line_bool("display.reserved_zero", reserved_zero(t));
    line_hex32("display.mem_type", efi_memory_type(fdt, t));
}

} // namespace probe
