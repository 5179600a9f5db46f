/* What QEMU's ramfb device was told by the firmware, read back through fw_cfg: the
 * ground truth the display-information table must agree with, independent of the
 * firmware's and the stub's own bookkeeping. */
#include "tests/probe/console.h"
#include "tests/probe/report.h"
#include "tests/probe/uefi.h"

namespace probe {
namespace {

// The MMIO interface: a byte-wide data port that streams the selected item, and a
// big-endian 16-bit selector.
constexpr uint32_t fw_cfg_data = 0x0;
constexpr uint32_t fw_cfg_selector = 0x8;
constexpr uint16_t fw_cfg_file_dir = 0x19;
constexpr uint32_t file_name_size = 56;
constexpr uint32_t max_files = 256;

void select(uint32_t base, uint16_t item) {
    *reinterpret_cast<volatile uint16_t *>(base + fw_cfg_selector) =
        static_cast<uint16_t>(item << 8 | item >> 8);
}

uint8_t next_byte(uint32_t base) {
    return *reinterpret_cast<volatile uint8_t *>(base + fw_cfg_data);
}

uint32_t next_be32(uint32_t base) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = value << 8 | next_byte(base);
    return value;
}

uint32_t find_fw_cfg(const Fdt &fdt) {
    uint32_t found = 0;
    fdt.for_each_node([&](const Node &node) {
        uint64_t base, size;
        if (fdt.has_string(node, "compatible", "qemu,fw-cfg-mmio") &&
            fdt.reg(node, 0, base, size) && base >> 32 == 0) {
            found = static_cast<uint32_t>(base);
            return false;
        }
        return true;
    });
    return found;
}

// The selector of the file of that name, or 0.
uint16_t find_file(uint32_t base, const char *wanted) {
    select(base, fw_cfg_file_dir);
    uint32_t count = next_be32(base);
    uint16_t found = 0;
    for (uint32_t i = 0; i < count && i < max_files; ++i) {
        next_be32(base); // size
        uint16_t item = static_cast<uint16_t>(next_byte(base) << 8 | next_byte(base));
        next_byte(base);
        next_byte(base);
        // Every byte of the name is read, match or not, to stay in step with the port.
        bool same = true, ended = false;
        for (uint32_t j = 0; j < file_name_size; ++j) {
            char c = static_cast<char>(next_byte(base));
            if (ended)
                continue;
            same = same && c == wanted[j];
            ended = c == 0 || wanted[j] == 0;
        }
        if (same && ended)
            found = item;
    }
    return found;
}

} // namespace

void report_ramfb(const Fdt &fdt) {
    if (efi_system_table(fdt) == 0)
        return;
    uint32_t base = find_fw_cfg(fdt);
    uint16_t item = base ? find_file(base, "etc/ramfb") : 0;
    line_bool("ramfb", item != 0);
    if (item == 0)
        return;
    select(base, item);
    uint32_t address_high = next_be32(base);
    uint32_t address = next_be32(base);
    uint32_t fourcc = next_be32(base);
    next_be32(base); // flags
    uint32_t width = next_be32(base);
    uint32_t height = next_be32(base);
    uint32_t stride = next_be32(base);
    key_begin("ramfb.address=");
    put_hex(uint64_t{address_high} << 32 | address, 8);
    put_char('\n');
    line_hex32("ramfb.fourcc", fourcc);
    line_hex32("ramfb.width", width);
    line_hex32("ramfb.height", height);
    line_hex32("ramfb.stride", stride);
}

} // namespace probe
