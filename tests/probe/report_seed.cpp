/* The random seed the EFI stub left as a configuration table: a size word and that
 * many seed bytes. */
#include "tests/probe/bytes.h"
#include "tests/probe/console.h"
#include "tests/probe/report.h"
#include "tests/probe/uefi.h"

namespace probe {
namespace {

constexpr Guid seed_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
// A seed longer than this is reported by size only: one report line must stay short.
constexpr uint32_t max_shown = 512;

} // namespace

void report_seed(const Fdt &fdt) {
    if (efi_system_table(fdt) == 0)
        return;
    uint32_t t = efi_config_table(fdt, seed_guid);
    line_bool("seed", t != 0);
    if (t == 0)
        return;
    uint32_t size = le32(t);
    line_hex32("seed.size", size);
    line_hex32("seed.record_bytes", size + 4);
    if (size <= max_shown) {
        key_begin("seed.bytes=");
        for (uint32_t i = 0; i < size; ++i) {
            uint8_t b = le8(t + 4 + i);
            put_char("0123456789abcdef"[b >> 4]);
            put_char("0123456789abcdef"[b & 0xf]);
        }
        put_char('\n');
    }
    line_hex32("seed.mem_type", efi_memory_type(fdt, t));
}

} // namespace probe
