/* The initial RAM disk the EFI stub loaded: where "/chosen" says it lies, and a
 * checksum of its bytes that the test computes over the file it gave the firmware. */
#include "tests/probe/bytes.h"
#include "tests/probe/console.h"
#include "tests/probe/report.h"
#include "tests/probe/uefi.h"

namespace probe {

void report_initrd(const Fdt &fdt) {
    uint64_t start, end;
    bool has_start = chosen_number(fdt, "orvak,initrd-start", start);
    bool has_end = chosen_number(fdt, "orvak,initrd-end", end);
    if (!has_start && !has_end)
        return;
    if (!has_start || !has_end || end < start || end >> 32) {
        line_str("initrd.problem",
                 "start or end missing, or the end lies below the start or above 4 GiB");
        return;
    }
    uint32_t first = static_cast<uint32_t>(start), last = static_cast<uint32_t>(end);
    line_hex32("initrd.size", last - first);
    line_hex32("initrd.checksum", fnv1a(first, last));
    line_hex32("initrd.mem_type", efi_memory_type(fdt, first));
}

} // namespace probe
