/* What the boot parameters say: the device tree's memory and "/chosen", or the ATAGs. */
#include "tests/probe/bytes.h"
#include "tests/probe/console.h"
#include "tests/probe/report.h"

namespace probe {
namespace {

// Reports the boot parameters as text lines, from a device tree or from an ATAG list. probe_main
// picks one path: report_tree for a valid tree, report_tags otherwise. Both number their memory
// regions from zero and print them through put_region, so the "mem." lines look alike on either
// path. bootargs_has_word prints nothing; the optional sections call it to learn whether the
// command line asks for them.
constexpr uint32_t atag_core = 0x54410001;
constexpr uint32_t atag_mem = 0x54410002;
constexpr uint32_t atag_cmdline = 0x54410009;
constexpr uint32_t atag_none = 0;
// Bounds the walk over a list that has no ATAG_NONE to end it.
constexpr uint32_t max_tags = 64;
// Longer values than this are reported by size and checksum: a line stays readable and
// the test still sees every byte.
constexpr uint32_t max_shown_bytes = 64;

// A string is NUL-terminated at its last byte only, with printable bytes before it,
// so that it fits on one report line.
bool is_string(const Value &v) {
    if (v.size < 1 || v.data[v.size - 1] != 0)
        return false;
    // An earlier NUL fails the 0x20 test, so a list of strings such as "a\0b\0" does not count as
    // a string.
    for (uint32_t i = 0; i + 1 < v.size; ++i)
        if (v.data[i] < 0x20 || v.data[i] > 0x7e)
            return false;
    return true;
}

// The string test comes first, so the four bytes "abc\0" print as text while 00 00 10 00 prints as
// a number. An empty value reaches the last branch and prints "bytes:" with nothing after it.
void put_value(const Value &v) {
    if (is_string(v)) {
        put_bytes(reinterpret_cast<const char *>(v.data), v.size - 1);
    } else if (v.size == 4) {
        put_hex(load_be32(v.data), 8);
    } else if (v.size == 8) {
        put_hex(load_cells(v.data, 2), 16);
    } else if (v.size > max_shown_bytes) {
        const uint32_t first = reinterpret_cast<uintptr_t>(v.data);
        put_str("fnv1a:");
        put_hex(fnv1a(first, first + v.size), 8);
        put_char('/');
        put_dec(v.size);
    } else {
        put_str("bytes:");
        for (uint32_t i = 0; i < v.size; ++i) {
            put_char("0123456789abcdef"[v.data[i] >> 4]);
            put_char("0123456789abcdef"[v.data[i] & 0xf]);
        }
    }
}

void put_region(uint32_t index, uint64_t base, uint64_t size) {
    key_begin("mem.");
    put_dec(index);
    put_char('=');
    put_hex(base, 1);
    put_char('+');
    put_hex(size, 1);
    put_char('\n');
}

uint32_t word_at(uint32_t address) { return *reinterpret_cast<const volatile uint32_t *>(address); }

} // namespace

void report_tree(const Fdt &fdt) {
    line_bool("dtb", true);
    line_hex32("dtb.totalsize", fdt.total_size());

    uint32_t region = 0;
    fdt.for_each_node([&](const Node &node) {
        Value type;
        if (node.depth == 1 && fdt.property(node, "device_type", type) && is_string(type) &&
            str_equal(reinterpret_cast<const char *>(type.data), "memory")) {
            uint64_t base, size;
            // The loop ends when reg has no further pair. The index runs on across nodes: a node
            // with two pairs and then one with a single pair give mem.0 to mem.2.
            for (uint32_t i = 0; fdt.reg(node, i, base, size); ++i)
                put_region(region++, base, size);
        }
        return true;
    });

    Node chosen;
    if (!fdt.find_path("/chosen", chosen))
        return;
    fdt.for_each_property(chosen, [&](const char *name, Value value) {
        key_begin("chosen.");
        put_str(name);
        put_char('=');
        put_value(value);
        put_char('\n');
    });
}

void report_tags(uint32_t address) {
    line_bool("dtb", false);
    // An ATAG list starts with ATAG_CORE; each tag is (size in words, tag, data).
    if (address == 0 || (address & 3) != 0 || word_at(address + 4) != atag_core) {
        line_bool("atags", false);
        return;
    }
    line_bool("atags", true);
    uint32_t region = 0;
    for (uint32_t n = 0; n < max_tags; ++n) {
        uint32_t words = word_at(address);
        uint32_t tag = word_at(address + 4);
        // A tag counts its own two header words, so a smaller size is malformed, and a size of
        // zero would leave the address where it is.
        if (tag == atag_none || words < 2)
            break;
        // The data is size first, then start, hence the swapped offsets in the call.
        if (tag == atag_mem && words >= 4)
            put_region(region++, word_at(address + 12), word_at(address + 8));
        if (tag == atag_cmdline && words > 2) {
            const char *s = reinterpret_cast<const char *>(address + 8);
            // A tag of 5 words holds at most 12 bytes of text; the limit ends the scan when no NUL
            // does.
            uint32_t limit = (words - 2) * 4, length = 0;
            while (length < limit && s[length] != 0)
                ++length;
            key_begin("atags.cmdline=");
            put_bytes(s, length);
            put_char('\n');
        }
        address += words * 4;
    }
}

// Matches whole words only: looking for "ab" in "abc ab", the first try stops at "c" and is
// rejected, the second ends with the text and succeeds.
bool bootargs_has_word(const Fdt &fdt, const char *word) {
    Node chosen;
    Value args;
    if (!fdt.find_path("/chosen", chosen) || !fdt.property(chosen, "bootargs", args))
        return false;
    const char *s = reinterpret_cast<const char *>(args.data);
    uint32_t i = 0;
    while (i < args.size && s[i] != 0) {
        while (i < args.size && s[i] == ' ')
            ++i;
        uint32_t j = 0;
        while (word[j] != 0 && i + j < args.size && s[i + j] == word[j])
            ++j;
        uint32_t end = i + j;
        // The size is compared before s[end] is read, as the word may end exactly where the
        // property does.
        if (word[j] == 0 && (end == args.size || s[end] == ' ' || s[end] == 0))
            return true;
        // Skips the rest of the rejected word, so that no match can start in the middle of one.
        while (i < args.size && s[i] != ' ' && s[i] != 0)
            ++i;
    }
    return false;
}

} // namespace probe
