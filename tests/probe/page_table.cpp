/* The first-level page table the Decompressor leaves below the kernel, as runs, for
 * the cache tests to compare with their model of it. */
#include "tests/probe/console.h"
#include "tests/probe/report.h"

namespace probe {
namespace {

constexpr uint32_t entries = 4096;
constexpr uint32_t table_size = entries * 4;
constexpr uint32_t section_step = 0x100000;

void put_run(uint32_t first, uint32_t last, uint32_t value, uint32_t step) {
    key_begin("pt=");
    put_hex(first, 3);
    put_char('-');
    put_hex(last, 3);
    put_char(':');
    put_hex(value, 8);
    put_char('+');
    put_hex(step, 1);
    put_char('\n');
}

} // namespace

void report_page_table(const EntryState &state, const Fdt &fdt) {
    if (!bootargs_has_word(fdt, "probe.pagetable"))
        return;
    uint32_t base = (state.entry - table_size) & ~(table_size - 1);
    const volatile uint32_t *table = reinterpret_cast<const volatile uint32_t *>(base);
    line_hex32("pt.base", base);
    uint32_t first = 0;
    while (first < entries) {
        uint32_t value = table[first];
        // A run either maps consecutive sections or repeats one entry.
        uint32_t step = 0;
        if (first + 1 < entries) {
            uint32_t d = table[first + 1] - value;
            if (d == section_step)
                step = section_step;
        }
        uint32_t last = first;
        while (last + 1 < entries && table[last + 1] - table[last] == step)
            ++last;
        put_run(first, last, value, step);
        first = last + 1;
    }
}

} // namespace probe
