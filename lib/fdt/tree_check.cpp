/* A device tree checked with a bound on every read before libfdt walks it: libfdt trusts
 * the header for where its blocks lie, and its own walk loops for ever on a property whose
 * length steps back onto its tag. Byte loads throughout, so nothing here faults unaligned. */
#include "lib/fdt/tree_check.h"

#include "lib/bytes.h"
#include "lib/fdt/libfdt_cxx.h"

namespace {

constexpr uint32_t header_bytes = sizeof(fdt_header);
constexpr uint32_t reservation_bytes = sizeof(fdt_reserve_entry);
constexpr uint32_t tag_bytes = FDT_TAGSIZE;
// libfdt keeps offsets in an int. With the tree no larger, no sum below passes 2^32.
constexpr uint32_t int_max = 0x7fffffff;
constexpr uint32_t first_version = 16;

// A header field, by its offset in fdt_header.
uint32_t header_field(const uint8_t *tree, uint32_t offset) { return read_be32(tree + offset); }

// [base, base + size) starts at or after low and ends at or before total.
bool block_inside(uint32_t base, uint32_t size, uint32_t low, uint32_t total) {
    return base >= low && base <= total && size <= total - base;
}

// libfdt ends the map at the first entry of size 0, whatever its address.
int check_reservations(const uint8_t *tree, uint32_t map, uint32_t total) {
    for (uint32_t at = map; total - at >= reservation_bytes; at += reservation_bytes) {
        const uint8_t *size = tree + at + 8;
        if ((read_be32(size) | read_be32(size + 4)) == 0)
            return 0;
    }
    return -FDT_ERR_TRUNCATED;
}

// The offset of the NUL that ends the text at start, or end when the text runs up to end.
uint32_t text_end(const uint8_t *block, uint32_t start, uint32_t end) {
    while (start < end && block[start] != '\0')
        ++start;
    return start;
}

struct blocks {
    const uint8_t *structure;
    uint32_t structure_size;
    const uint8_t *strings;
    uint32_t strings_size;
};

// The tags from the start of the structure block to its FDT_END as libfdt steps over
// them, each inside the block and past the one before, with node names, property values
// and property names inside their blocks. Nesting is left to libfdt's own check, which
// this walk makes safe to run.
int walk_structure(const blocks &b) {
    const uint32_t end = b.structure_size;
    for (uint32_t at = 0; at + tag_bytes <= end;) {
        uint32_t next = at + tag_bytes;
        switch (read_be32(b.structure + at)) {
        case FDT_BEGIN_NODE:
            next = text_end(b.structure, next, end);
            if (next == end)
                return -FDT_ERR_TRUNCATED;
            ++next;
            break;
        case FDT_PROP: {
            if (end - next < 2 * tag_bytes)
                return -FDT_ERR_TRUNCATED;
            const uint32_t length = read_be32(b.structure + next);
            const uint32_t name = read_be32(b.structure + next + tag_bytes);
            next += 2 * tag_bytes;
            if (length > end - next)
                return -FDT_ERR_TRUNCATED;
            next += length;
            if (name >= b.strings_size)
                return -FDT_ERR_BADOFFSET;
            if (text_end(b.strings, name, b.strings_size) == b.strings_size)
                return -FDT_ERR_TRUNCATED;
            break;
        }
        case FDT_END_NODE:
        case FDT_NOP:
            break;
        case FDT_END:
            return 0;
        default:
            return -FDT_ERR_BADSTRUCTURE;
        }
        at = (next + tag_bytes - 1) & ~(tag_bytes - 1);
    }
    return -FDT_ERR_TRUNCATED;
}

} // namespace

extern "C" int check_device_tree(const void *tree, uint32_t available) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(tree);
    if (tree == nullptr)
        return -FDT_ERR_BADMAGIC;
    if (address % 4 != 0)
        return -FDT_ERR_BADLAYOUT;
    if (available < header_bytes)
        return -FDT_ERR_TRUNCATED;

    const uint8_t *bytes = static_cast<const uint8_t *>(tree);
    if (header_field(bytes, offsetof(fdt_header, magic)) != FDT_MAGIC)
        return -FDT_ERR_BADMAGIC;
    const uint32_t version = header_field(bytes, offsetof(fdt_header, version));
    const uint32_t last_version = header_field(bytes, offsetof(fdt_header, last_comp_version));
    if (version < first_version || last_version > FDT_LAST_SUPPORTED_VERSION ||
        version < last_version)
        return -FDT_ERR_BADVERSION;

    const uint32_t total = header_field(bytes, offsetof(fdt_header, totalsize));
    if (total < header_bytes || total > available || total > int_max ||
        total - 1 > UINT32_MAX - address)
        return -FDT_ERR_TRUNCATED;

    // A version 16 header has no structure size: the block runs to the end of the tree.
    const uint32_t header_size = version >= 17 ? FDT_V17_SIZE : FDT_V16_SIZE;
    const uint32_t map = header_field(bytes, offsetof(fdt_header, off_mem_rsvmap));
    const uint32_t structure = header_field(bytes, offsetof(fdt_header, off_dt_struct));
    const uint32_t strings = header_field(bytes, offsetof(fdt_header, off_dt_strings));
    const uint32_t strings_size = header_field(bytes, offsetof(fdt_header, size_dt_strings));
    if (!block_inside(map, 0, header_size, total) ||
        !block_inside(structure, 0, header_size, total))
        return -FDT_ERR_TRUNCATED;
    const uint32_t structure_size = version >= 17
                                        ? header_field(bytes, offsetof(fdt_header, size_dt_struct))
                                        : total - structure;
    if (!block_inside(structure, structure_size, header_size, total) ||
        !block_inside(strings, strings_size, header_size, total))
        return -FDT_ERR_TRUNCATED;
    if ((address + map) % 8 != 0 || structure % 4 != 0 || strings % 4 != 0)
        return -FDT_ERR_BADLAYOUT;

    int err = check_reservations(bytes, map, total);
    if (err != 0)
        return err;
    err = walk_structure({bytes + structure, structure_size, bytes + strings, strings_size});
    if (err != 0)
        return err;
    return fdt_check_full(tree, total);
}
