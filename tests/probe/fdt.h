/* A small read-only walker over a flattened device tree: enough to find the UART, the
 * memory nodes, "/chosen" and "/psci". Every read is bounds-checked against the
 * header and done byte by byte, since the tree may lie at any address. */
#pragma once
#include <stdint.h>

#pragma GCC visibility push(hidden)

namespace probe {

constexpr uint32_t fdt_magic = 0xd00dfeed;

uint32_t load_be32(const uint8_t *p);
// A number of 1 or 2 cells (other counts give 0); the caller has checked the length.
uint64_t load_cells(const uint8_t *p, uint32_t cells);
bool str_equal(const char *a, const char *b);

struct Value {
    const uint8_t *data = nullptr;
    uint32_t size = 0;
};

struct Node {
    uint32_t offset = 0; // of the node's FDT_BEGIN_NODE token in the structure block
    uint32_t depth = 0;  // the root is 0
    const char *name = "";
    // The parent's #address-cells and #size-cells: the format of this node's "reg".
    uint32_t address_cells = 2;
    uint32_t size_cells = 1;
};

class Fdt {
  public:
    // Checks the header; an invalid tree answers every question with "not found".
    explicit Fdt(uintptr_t address);
    bool valid() const { return valid_; }
    uint32_t total_size() const { return total_size_; }

    // Calls visit(const Node&) for every node in document order until it returns false.
    template <class Visit> void for_each_node(Visit &&visit) const;
    // Calls visit(const char* name, Value) for each property of the node.
    template <class Visit> void for_each_property(const Node &node, Visit &&visit) const;

    bool find_path(const char *path, Node &out) const;
    bool property(const Node &node, const char *name, Value &out) const;
    // The property is a string list that holds the string.
    bool has_string(const Node &node, const char *name, const char *string) const;
    // Region index of "reg" (parent's cell sizes), false past the end.
    bool reg(const Node &node, uint32_t index, uint64_t &base, uint64_t &size) const;

  private:
    static constexpr uint32_t token_begin_node = 1;
    static constexpr uint32_t token_end_node = 2;
    static constexpr uint32_t token_prop = 3;
    static constexpr uint32_t token_nop = 4;
    static constexpr uint32_t token_end = 9;
    static constexpr uint32_t max_depth = 16;

    // Reads the token at offset; sets next to the token after it. False at the end or on
    // a malformed structure block.
    bool token(uint32_t offset, uint32_t &kind, uint32_t &next) const;
    const char *c_string(uint32_t struct_offset, uint32_t &length) const;
    const char *property_name(uint32_t string_offset) const;

    const uint8_t *base_ = nullptr;
    const uint8_t *struct_ = nullptr;
    const uint8_t *strings_ = nullptr;
    uint32_t struct_size_ = 0;
    uint32_t strings_size_ = 0;
    uint32_t total_size_ = 0;
    bool valid_ = false;
};

template <class Visit> void Fdt::for_each_node(Visit &&visit) const {
    if (!valid_)
        return;
    uint32_t address_cells[max_depth + 1];
    uint32_t size_cells[max_depth + 1];
    uint32_t depth = 0; // nodes open
    Node node;
    uint32_t offset = 0;
    uint32_t kind, next;
    while (token(offset, kind, next)) {
        if (kind == token_begin_node) {
            if (depth > max_depth)
                return;
            uint32_t length;
            node.offset = offset;
            node.depth = depth;
            node.name = c_string(offset + 4, length);
            node.address_cells = depth ? address_cells[depth - 1] : 2;
            node.size_cells = depth ? size_cells[depth - 1] : 1;
            // A node's own cell sizes default as the format says until its properties,
            // which precede its children, set them.
            address_cells[depth] = 2;
            size_cells[depth] = 1;
            Value value;
            if (property(node, "#address-cells", value) && value.size == 4)
                address_cells[depth] = load_be32(value.data);
            if (property(node, "#size-cells", value) && value.size == 4)
                size_cells[depth] = load_be32(value.data);
            if (!visit(static_cast<const Node &>(node)))
                return;
            ++depth;
        } else if (kind == token_end_node) {
            if (depth == 0)
                return;
            --depth;
        }
        offset = next;
    }
}

template <class Visit> void Fdt::for_each_property(const Node &node, Visit &&visit) const {
    uint32_t kind, next;
    if (!token(node.offset, kind, next) || kind != token_begin_node)
        return;
    uint32_t offset = next;
    while (token(offset, kind, next)) {
        if (kind == token_prop) {
            Value value;
            value.size = load_be32(struct_ + offset + 4);
            value.data = struct_ + offset + 12;
            const char *name = property_name(load_be32(struct_ + offset + 8));
            if (name != nullptr)
                visit(name, value);
        } else if (kind != token_nop) {
            return; // a child node or the node's end: properties come first
        }
        offset = next;
    }
}

} // namespace probe

#pragma GCC visibility pop
