/* The device tree walker's bounds checks and lookups. */
#include "tests/probe/fdt.h"

namespace probe {

uint32_t load_be32(const uint8_t *p) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t load_cells(const uint8_t *p, uint32_t cells) {
    if (cells == 1)
        return load_be32(p);
    if (cells == 2)
        return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
    return 0;
}

bool str_equal(const char *a, const char *b) {
    // Stops at the first difference or at the end of a. The final comparison then holds only if
    // both strings ended together: "smc" against "smcx" compares 0 with 'x'.
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

Fdt::Fdt(uintptr_t address) {
    // A tree pointer of 0 or a misaligned one is no tree; header fields are checked
    // against each other so that no read below leaves the blob.
    if (address == 0 || (address & 3) != 0)
        return;
    const auto *p = reinterpret_cast<const uint8_t *>(address);
    if (load_be32(p) != fdt_magic)
        return;
    uint32_t total = load_be32(p + 4);
    uint32_t off_struct = load_be32(p + 8);
    uint32_t off_strings = load_be32(p + 12);
    uint32_t version = load_be32(p + 20);
    uint32_t strings_size = load_be32(p + 32);
    uint32_t struct_size = load_be32(p + 36);
    // Stored before the checks below, so total_size() can be nonzero for a tree whose valid() is
    // false.
    total_size_ = total;
    // The size of the structure block, read at offset 36 above, is a header field only from
    // version 17 on, where the header is 40 bytes long.
    if (version < 17 || total < 40 || total > 0x4000000)
        return;
    // The offset is tested first so that total - off_struct cannot wrap; adding offset and size
    // instead could overflow and pass. The strings block is tested the same way.
    if (off_struct > total || struct_size > total - off_struct || (off_struct & 3) != 0)
        return;
    if (off_strings > total || strings_size > total - off_strings)
        return;
    base_ = p;
    struct_ = p + off_struct;
    strings_ = p + off_strings;
    struct_size_ = struct_size;
    strings_size_ = strings_size;
    valid_ = true;
}

const char *Fdt::c_string(uint32_t struct_offset, uint32_t &length) const {
    // The terminator must lie inside the structure block. If none is found, the result is null and
    // length stays unset, so callers must test the pointer first.
    for (uint32_t i = struct_offset; i < struct_size_; ++i) {
        if (struct_[i] == 0) {
            length = i - struct_offset;
            return reinterpret_cast<const char *>(struct_ + struct_offset);
        }
    }
    return nullptr;
}

const char *Fdt::property_name(uint32_t string_offset) const {
    for (uint32_t i = string_offset; i < strings_size_; ++i)
        if (strings_[i] == 0)
            return reinterpret_cast<const char *>(strings_ + string_offset);
    return nullptr;
}

bool Fdt::token(uint32_t offset, uint32_t &kind, uint32_t &next) const {
    // The size test comes before the subtraction, which would wrap for a block under 4 bytes. It
    // also ends a walk whose next offset was rounded up past the block.
    if (!valid_ || struct_size_ < 4 || offset > struct_size_ - 4)
        return false;
    kind = load_be32(struct_ + offset);
    switch (kind) {
    case token_begin_node: {
        uint32_t length;
        if (c_string(offset + 4, length) == nullptr)
            return false;
        // Skips the token, the name and its NUL, then rounds up to 4: "psci" at offset 0 ends at
        // 9, so the next token is at 12.
        next = (offset + 4 + length + 1 + 3) & ~3u;
        return true;
    }
    case token_prop: {
        if (offset > struct_size_ - 12)
            return false;
        uint32_t size = load_be32(struct_ + offset + 4);
        if (size > struct_size_ - offset - 12)
            return false;
        // The token, the value's size and the name offset take 12 bytes before the value: 5 value
        // bytes at offset 0 end at 17, so next is 20.
        next = (offset + 12 + size + 3) & ~3u;
        return true;
    }
    case token_end_node:
    case token_nop:
        next = offset + 4;
        return true;
    default: // token_end and anything malformed
        return false;
    }
}

bool Fdt::property(const Node &node, const char *name, Value &out) const {
    bool found = false;
    // The visitor cannot stop this walk, so found makes the first of several equal names win.
    // Without a match, out is left untouched.
    for_each_property(node, [&](const char *n, Value v) {
        if (!found && str_equal(n, name)) {
            out = v;
            found = true;
        }
    });
    return found;
}

bool Fdt::has_string(const Node &node, const char *name, const char *string) const {
    Value value;
    if (!property(node, name, value))
        return false;
    const char *s = reinterpret_cast<const char *>(value.data);
    uint32_t i = 0;
    while (i < value.size) {
        uint32_t j = i;
        // Finds the end of one string within the value before str_equal may read it, since
        // str_equal relies on a terminator. For "ab", "cd" in 6 bytes, i takes the values 0, 3 and
        // 6.
        while (j < value.size && s[j] != 0)
            ++j;
        if (j == value.size)
            return false; // not NUL-terminated
        if (str_equal(s + i, string))
            return true;
        i = j + 1;
    }
    return false;
}

bool Fdt::reg(const Node &node, uint32_t index, uint64_t &base, uint64_t &size) const {
    Value value;
    if (!property(node, "reg", value))
        return false;
    uint32_t ac = node.address_cells, sc = node.size_cells;
    if (ac < 1 || ac > 2 || sc > 2)
        return false;
    uint32_t entry = (ac + sc) * 4;
    uint32_t offset = index * entry;
    // The index test bounds the product above, as an entry is at most 16 bytes, and the last test
    // catches a subtraction that wrapped. With 12-byte entries in 24 bytes, index 1 gives offset
    // 12 and passes; index 2 gives 24 and fails.
    if (index >= value.size || offset > value.size - entry || value.size < entry)
        return false;
    const uint8_t *p = value.data + offset;
    base = load_cells(p, ac);
    // A parent with no size cells describes addresses only, so the size is reported as 0.
    size = sc ? load_cells(p + ac * 4, sc) : 0;
    return true;
}

namespace {

// The path component [begin, end) names the node: exactly, or without the unit
// address when the component has none.
bool component_matches(const char *begin, const char *end, const char *name) {
    bool has_unit = false;
    for (const char *c = begin; c < end; ++c)
        has_unit |= *c == '@';
    const char *n = name;
    // A name shorter than the component fails at its own NUL, so n does not run past it.
    for (const char *c = begin; c < end; ++c, ++n)
        if (*n != *c)
            return false;
    // "memory" matches "memory@80000000", while "memory@0" does not, and "mem" does not match
    // "memory".
    return *n == 0 || (!has_unit && *n == '@');
}

} // namespace

bool Fdt::find_path(const char *path, Node &out) const {
    if (path[0] != '/')
        return false;
    // Components of the path, as [begin, end) pairs.
    const char *begins[max_depth];
    const char *ends[max_depth];
    uint32_t count = 0;
    for (const char *p = path; *p;) {
        // Repeated and trailing slashes add no component, so "/" leaves count at 0 and selects the
        // root.
        while (*p == '/')
            ++p;
        if (!*p)
            break;
        if (count == max_depth)
            return false;
        begins[count] = p;
        while (*p && *p != '/')
            ++p;
        ends[count++] = p;
    }
    // Depth of the deepest node on the current branch that matches the path so far.
    uint32_t matched = 0;
    bool found = false;
    for_each_node([&](const Node &node) {
        if (node.depth == 0) {
            if (count == 0) {
                out = node;
                found = true;
            }
            return !found;
        }
        // A node at this depth closes the earlier branch at the same depth or below, so only
        // matches above it still count. After "/a" matched, its sibling at depth 1 sets matched
        // back to 0 and is compared with the first component again.
        if (matched >= node.depth)
            matched = node.depth - 1;
        // Only a child of the matched branch is compared. For "/a/b", a at depth 1 raises matched
        // to 1, then b at depth 2 raises it to 2, which equals count and ends the walk. Hence
        // matched stays below count here and the index is in range.
        if (matched == node.depth - 1 &&
            component_matches(begins[matched], ends[matched], node.name)) {
            matched = node.depth;
            if (matched == count) {
                out = node;
                found = true;
            }
        }
        return !found;
    });
    return found;
}

} // namespace probe
