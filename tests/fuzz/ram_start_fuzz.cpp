// Fuzz target: choose_ram_start on an arbitrary tree. The input is the candidate (four
// bytes, little-endian), a byte whose low three bits misalign the tree pointer, and the
// tree. The tree ends where its heap block ends; a tree shorter than a header is padded
// with zeros to one (the road reads RAM there, and a header check has to read it), and
// a totalsize past the block's end is cut to it, so that every read past the block is a
// read outside what the tree says it is.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "boot/ram_start.h"
#include "tests/fuzz/fdt_walk.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using fuzz::check;

constexpr uint32_t two_mib = 0x200000;

uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_be32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Whether result is the 2 MiB round-up of a cell of the region list of a memory node:
// the choice never makes up an address, and its round-up never wraps to a low one.
bool rounds_up_a_region_cell(const void *tree, uint32_t result) {
    for (int node = fdt_next_node(tree, -1, nullptr); node >= 0;
         node = fdt_next_node(tree, node, nullptr)) {
        int len;
        const char *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", &len));
        if (type == nullptr || len < 7 || memcmp(type, "memory", 7) != 0)
            continue;
        for (const char *name : {"orvak,usable-memory", "reg"}) {
            const uint8_t *cells =
                static_cast<const uint8_t *>(fdt_getprop(tree, node, name, &len));
            for (int i = 0; cells != nullptr && i + 4 <= len; i += 4) {
                uint32_t base = be32(cells + i);
                if (base <= result && result - base < two_mib)
                    return true;
            }
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader in(data, size);
    uint32_t candidate = in.u32();
    size_t misalignment = in.u8() & 7;

    std::vector<uint8_t> tree(in.rest(), in.rest() + in.left());
    if (tree.size() < sizeof(fdt_header))
        tree.resize(sizeof(fdt_header));
    bool magic = be32(tree.data()) == FDT_MAGIC;
    if (magic && be32(tree.data() + 4) > tree.size())
        put_be32(tree.data() + 4, static_cast<uint32_t>(tree.size()));

    fuzz::Block placed(tree.data(), tree.size(), misalignment);
    uint32_t result = choose_ram_start(candidate, placed.data());

    if (!magic)
        check(result == candidate);
    if (result != candidate) {
        check(result % two_mib == 0);
        // libfdt reads the harness's own aligned copy, and only once it is known to be
        // walkable.
        fuzz::Block aligned(tree.data(), tree.size());
        if (fuzz::tree_is_sound(aligned.data(), aligned.size()))
            check(rounds_up_a_region_cell(aligned.data(), result));
    }
    return 0;
}
