/* What the EFI stub handed over besides the tree: the system table with its
 * configuration tables, and the final memory map the "/chosen" properties describe. */
#include "tests/probe/console.h"
#include "tests/probe/report.h"
#include "tests/probe/uefi.h"

namespace probe {
namespace {

// EFI_SYSTEM_TABLE on 32-bit ARM: a 24-byte header, then 32-bit fields.
constexpr uint32_t systab_signature_lo = 0x20494249; // "IBI "
constexpr uint32_t systab_signature_hi = 0x54535953; // "SYST"
constexpr uint32_t systab_revision = 8;
// The header is followed by the vendor pointer and revision, six console words and two service
// pointers: 24 + 10 * 4 = 64.
constexpr uint32_t systab_table_count = 64;
constexpr uint32_t systab_tables = 68;
constexpr uint32_t config_entry_size = 20; // GUID, then a 32-bit pointer
// Bounds each walk over the configuration tables, whatever count the system table holds.
constexpr uint32_t max_tables = 256;

// EFI_MEMORY_DESCRIPTOR: u32 Type, then 64-bit PhysicalStart at 8, NumberOfPages at 24.
constexpr uint32_t desc_min_size = 40;
// A larger map is a reported problem in report_memory_map, whose overlap check compares every
// pair; the address lookups just stop searching here.
constexpr uint32_t max_descriptors = 4096;
constexpr uint32_t page_size = 4096;

uint32_t word_at(uint32_t address) { return *reinterpret_cast<const volatile uint32_t *>(address); }

uint64_t dword_at(uint32_t address) {
    return uint64_t{word_at(address + 4)} << 32 | word_at(address);
}

// Attribute bit 63, EFI_MEMORY_RUNTIME: the region has a virtual address.
bool is_runtime(uint32_t d) { return word_at(d + 36) & 0x80000000; }

void put_guid(uint32_t address) {
    // The text form: the first three fields as little-endian numbers, the rest as bytes.
    const uint8_t *g = reinterpret_cast<const uint8_t *>(address);
    static const char digits[] = "0123456789abcdef";
    auto byte = [&](uint8_t b) {
        put_char(digits[b >> 4]);
        put_char(digits[b & 0xf]);
    };
    // The stored bytes 78 56 34 12 come out as 12345678.
    for (int i = 3; i >= 0; --i)
        byte(g[i]);
    put_char('-');
    byte(g[5]);
    byte(g[4]);
    put_char('-');
    byte(g[7]);
    byte(g[6]);
    put_char('-');
    byte(g[8]);
    byte(g[9]);
    put_char('-');
    for (int i = 10; i < 16; ++i)
        byte(g[i]);
}

// Compares in memory order, which works only while Guid has the table's own layout: little-endian
// fields and no padding.
bool guid_equal(uint32_t address, const Guid &guid) {
    const uint8_t *a = reinterpret_cast<const uint8_t *>(address);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&guid);
    for (int i = 0; i < 16; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// Bytes from address to the end of the unbroken run of descriptors of type that holds
// it: a kernel whose span the run does not cover lies partly in memory of another kind.
uint64_t run_from(uint32_t start, uint32_t count, uint32_t desc_size, uint32_t address,
                  uint32_t type) {
    // The map need not be sorted, so passes repeat until one adds nothing. From 0x8000, with
    // [0x10000, 0x20000) listed before [0, 0x10000), the first pass reaches 0x10000, the second
    // 0x20000, and the third ends the loop: the result is 0x18000. Each step raises run_end, so a
    // descriptor is used at most once.
    uint64_t run_end = address;
    for (bool grown = true; grown;) {
        grown = false;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t d = start + i * desc_size;
            uint64_t base = dword_at(d + 8), end = base + dword_at(d + 24) * page_size;
            if (word_at(d) == type && base <= run_end && run_end < end) {
                run_end = end;
                grown = true;
            }
        }
    }
    return run_end - address;
}

// A region the firmware's runtime services keep using after the exit, with the virtual
// address the map gives it: "TYPE:PHYSICAL+PAGES@VIRTUAL".
void report_runtime_descriptor(uint32_t d) {
    if (!is_runtime(d))
        return;
    key_begin("efi.mmap.runtime=");
    put_hex(word_at(d), 8);
    put_char(':');
    put_hex(dword_at(d + 8), 1);
    put_char('+');
    put_hex(dword_at(d + 24), 1);
    put_char('@');
    put_hex(dword_at(d + 16), 1);
    put_char('\n');
}

// The map's descriptors as the kernel will read them: sizes that fit, pages in every
// descriptor, no two overlapping; the types of the descriptors holding the kernel and
// the tree, and how far the kernel's kind of memory reaches from its entry.
void report_memory_map(const Fdt &fdt, uint32_t entry, uint32_t tree) {
    uint64_t start, size, desc_size, version;
    if (!chosen_number(fdt, "orvak,uefi-mmap-start", start) ||
        !chosen_number(fdt, "orvak,uefi-mmap-size", size) ||
        !chosen_number(fdt, "orvak,uefi-mmap-desc-size", desc_size) ||
        !chosen_number(fdt, "orvak,uefi-mmap-desc-ver", version)) {
        line_bool("efi.mmap", false);
        return;
    }
    line_bool("efi.mmap", true);
    // Holds the first kind of fault found, and doubles as the flag that stops the checks after it.
    const char *problem = nullptr;
    uint32_t count = 0;
    // The firmware's descriptor may be longer than the fields read here, so the step is always
    // desc_size. A multiple of 8 keeps the 64-bit fields of each descriptor aligned alike.
    if (start >> 32 || desc_size < desc_min_size || desc_size & 7)
        problem = "descriptor size or map address";
    else {
        // Divides by repeated subtraction, since 32-bit ARM has no 64-bit divide instruction;
        // desc_size is known to be nonzero here. A size of 100 with descriptors of 48 counts 2,
        // and 96 != 100 then reports the remainder.
        for (uint64_t n = size; n >= desc_size; n -= desc_size)
            ++count;
        if (count * desc_size != size)
            problem = "size not a multiple of the descriptor size";
        else if (count == 0 || count > max_descriptors)
            problem = "descriptor count";
    }
    // All ones means that no descriptor holds the address, the same value efi_memory_type returns
    // for that.
    uint32_t entry_type = 0xffffffff, tree_type = 0xffffffff;
    // With a problem already found above, no descriptor is read at all.
    for (uint32_t i = 0; !problem && i < count; ++i) {
        uint32_t d = static_cast<uint32_t>(start) + i * static_cast<uint32_t>(desc_size);
        uint64_t base = dword_at(d + 8), pages = dword_at(d + 24);
        if (pages == 0 || base & (page_size - 1)) {
            problem = "empty or unaligned descriptor";
            break;
        }
        uint64_t end = base + pages * page_size;
        // Looking only at earlier descriptors tests each pair once. Ends are exclusive, so [0,
        // 0x1000) and [0x1000, 0x2000) are neighbours and not an overlap.
        for (uint32_t j = 0; j < i; ++j) {
            uint32_t e = static_cast<uint32_t>(start) + j * static_cast<uint32_t>(desc_size);
            uint64_t b = dword_at(e + 8), f = b + dword_at(e + 24) * page_size;
            if (base < f && b < end) {
                problem = "overlapping descriptors";
                // Leaves the inner loop only; the outer one stops at its own test of problem.
                break;
            }
        }
        if (base <= entry && entry < end)
            entry_type = word_at(d);
        if (base <= tree && tree < end)
            tree_type = word_at(d);
    }
    // Count and version are printed before the verdict, so a rejected map still shows them. The
    // count stays 0 if the descriptor size or map address was refused.
    line_hex32("efi.mmap.count", count);
    line_hex32("efi.mmap.desc_ver", static_cast<uint32_t>(version));
    line_bool("efi.mmap.valid", problem == nullptr);
    if (problem) {
        line_str("efi.mmap.problem", problem);
        return;
    }
    line_hex32("efi.mmap.entry_type", entry_type);
    line_hex32("efi.mmap.tree_type", tree_type);
    // run_from needs a type that belongs to the entry's own descriptor, so there is no run line
    // when the map does not cover the entry.
    if (entry_type != 0xffffffff) {
        key_begin("efi.mmap.entry_run=");
        put_hex(run_from(static_cast<uint32_t>(start), count, static_cast<uint32_t>(desc_size),
                         entry, entry_type),
                1);
        put_char('\n');
    }
    for (uint32_t i = 0; i < count; ++i)
        report_runtime_descriptor(static_cast<uint32_t>(start) +
                                  i * static_cast<uint32_t>(desc_size));
}

} // namespace

// Takes a property of one or two cells. On failure value is left untouched, and callers pass
// uninitialised variables, so the result must be tested before the value is used.
bool chosen_number(const Fdt &fdt, const char *name, uint64_t &value) {
    Node chosen;
    Value v;
    if (!fdt.find_path("/chosen", chosen) || !fdt.property(chosen, name, v))
        return false;
    if (v.size != 4 && v.size != 8)
        return false;
    value = load_cells(v.data, v.size / 4);
    return true;
}

// Returns the type of the first descriptor that holds the physical address, or 0xffffffff if the
// map is unusable or none does. It does not validate the map as report_memory_map does.
uint32_t efi_memory_type(const Fdt &fdt, uint64_t address) {
    uint64_t start, size, desc_size;
    if (!chosen_number(fdt, "orvak,uefi-mmap-start", start) ||
        !chosen_number(fdt, "orvak,uefi-mmap-size", size) ||
        !chosen_number(fdt, "orvak,uefi-mmap-desc-size", desc_size) || start >> 32 ||
        desc_size < desc_min_size)
        return 0xffffffff;
    uint32_t d = static_cast<uint32_t>(start);
    // Stops once less than a whole descriptor remains, so a trailing fragment is not read.
    for (uint32_t n = 0; n < max_descriptors && size >= desc_size; ++n) {
        uint64_t base = dword_at(d + 8), end = base + dword_at(d + 24) * page_size;
        if (base <= address && address < end)
            return word_at(d);
        d += static_cast<uint32_t>(desc_size);
        size -= desc_size;
    }
    return 0xffffffff;
}

// Firmware may rewrite its table pointers to virtual addresses once the map is given to it, but
// the probe reads physical memory. This turns such a pointer back, and returns the address
// unchanged when there is no usable map or no match, so pointers that are already physical pass
// through.
uint32_t efi_physical(const Fdt &fdt, uint32_t address) {
    uint64_t start, size, desc_size;
    if (!chosen_number(fdt, "orvak,uefi-mmap-start", start) ||
        !chosen_number(fdt, "orvak,uefi-mmap-size", size) ||
        !chosen_number(fdt, "orvak,uefi-mmap-desc-size", desc_size) || start >> 32 ||
        desc_size < desc_min_size)
        return address;
    uint32_t d = static_cast<uint32_t>(start);
    for (uint32_t n = 0; n < max_descriptors && size >= desc_size; ++n) {
        bool runtime = is_runtime(d);
        uint64_t physical = dword_at(d + 8), virt = dword_at(d + 16);
        uint64_t bytes = dword_at(d + 24) * page_size;
        // With physical 0x7c000000, virtual 0x40000000 and 16 pages, the address 0x40000120
        // becomes 0x7c000120.
        if (runtime && virt != physical && virt <= address && address < virt + bytes)
            return static_cast<uint32_t>(physical + (address - virt));
        d += static_cast<uint32_t>(desc_size);
        size -= desc_size;
    }
    return address;
}

// Returns 0 unless the address is nonzero, word-aligned, below 4 GiB and leads to the signature;
// the address checks must come before the first read. The other EFI sections use this as their
// test for a UEFI boot.
uint32_t efi_system_table(const Fdt &fdt) {
    uint64_t address;
    if (!chosen_number(fdt, "orvak,uefi-system-table", address) || address >> 32 || address == 0 ||
        address & 3)
        return 0;
    uint32_t t = static_cast<uint32_t>(address);
    if (word_at(t) != systab_signature_lo || word_at(t + 4) != systab_signature_hi)
        return 0;
    return t;
}

// Two pointers need translating: the one to the array and the one in the matching entry. The first
// match wins, and 0 means no system table or no such GUID.
uint32_t efi_config_table(const Fdt &fdt, const Guid &guid) {
    uint32_t t = efi_system_table(fdt);
    if (t == 0)
        return 0;
    uint32_t count = word_at(t + systab_table_count);
    uint32_t tables = efi_physical(fdt, word_at(t + systab_tables));
    for (uint32_t i = 0; i < count && i < max_tables; ++i)
        if (guid_equal(tables + i * config_entry_size, guid))
            return efi_physical(fdt, word_at(tables + i * config_entry_size + 16));
    return 0;
}

void report_uefi(const EntryState &state, const Fdt &fdt) {
    uint64_t address;
    // Without the property the section stays silent, as on a boot without UEFI; a property that
    // leads to no usable table is reported as false below.
    if (!chosen_number(fdt, "orvak,uefi-system-table", address))
        return;
    uint32_t t = efi_system_table(fdt);
    line_bool("efi.systab", t != 0);
    if (t == 0)
        return;
    line_hex32("efi.systab.revision", word_at(t + systab_revision));
    uint32_t count = word_at(t + systab_table_count);
    uint32_t tables = efi_physical(fdt, word_at(t + systab_tables));
    // Prints the count as stored, even if it exceeds the number of entries the loop will list.
    line_hex32("efi.tables", count);
    for (uint32_t i = 0; i < count && i < max_tables; ++i) {
        uint32_t e = tables + i * config_entry_size;
        key_begin("efi.table.");
        put_guid(e);
        put_char('=');
        put_hex(efi_physical(fdt, word_at(e + 16)), 8);
        put_char('\n');
    }
    // r2 held the tree's address at entry, so the map is asked about both the kernel and the tree.
    report_memory_map(fdt, state.entry, state.r2);
}

} // namespace probe
