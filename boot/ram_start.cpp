/* The RAM start used on the bootloader road, from the memory nodes of the tree. */
#include "boot/ram_start.h"

#include "lib/bytes.h"
#include "lib/fdt/libfdt_cxx.h"
#include "lib/fdt/tree_check.h"

namespace {

constexpr uint32_t kNoRegion = 0xffffffff;
constexpr uint32_t kAlign2MiB = 0x1fffff;

// "memory", NUL-terminated inside the value: a longer word is another type, and a value
// that lacks its NUL is never read past its end.
bool is_memory_node(const void *tree, int node) {
    int len = 0;
    const char *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", &len));
    static constexpr char kMemory[] = "memory";
    if (type == nullptr || len < static_cast<int>(sizeof(kMemory))) {
        return false;
    }
    for (unsigned i = 0; i < sizeof(kMemory); ++i) {
        if (type[i] != kMemory[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" uint32_t root_cell_count(const void *tree, const char *name) {
    int root = fdt_path_offset(tree, "/");
    if (root < 0) {
        return 1;
    }
    int len = 0;
    const uint8_t *value = static_cast<const uint8_t *>(fdt_getprop(tree, root, name, &len));
    if (value == nullptr || len < 4) {
        return 1;
    }
    return read_be32(value);
}

extern "C" uint32_t choose_ram_start(uint32_t candidate, const void *tree) {
    // Nobody says how large the block in r2 is: a tag list, or a tree that libfdt's walks
    // below could not finish, keeps the candidate.
    if (check_device_tree(tree, tree_size_unknown) != 0) {
        return candidate;
    }
    const uint32_t address_cells = root_cell_count(tree, "#address-cells");
    const uint32_t size_cells = root_cell_count(tree, "#size-cells");
    if (address_cells - 1 > 1 || size_cells - 1 > 1) {
        return candidate;
    }
    const uint32_t entry_cells = address_cells + size_cells;

    uint32_t lowest = kNoRegion;
    for (int node = fdt_next_node(tree, -1, nullptr); node >= 0;
         node = fdt_next_node(tree, node, nullptr)) {
        if (!is_memory_node(tree, node)) {
            continue;
        }
        int len = 0;
        const void *regions = fdt_getprop(tree, node, "orvak,usable-memory", &len);
        if (regions == nullptr) {
            regions = fdt_getprop(tree, node, "reg", &len);
        }
        if (regions == nullptr || len < 0) {
            continue;
        }
        // Only whole entries count; a short list skips the node even when "reg" would
        // have done.
        const uint32_t entries = static_cast<uint32_t>(len) / 4 / entry_cells;
        const uint8_t *cell = static_cast<const uint8_t *>(regions);
        for (uint32_t i = 0; i < entries; ++i, cell += 4 * entry_cells) {
            const uint8_t *size_cell = cell + 4 * address_cells;
            uint64_t size = read_be32(size_cell);
            if (size_cells == 2) {
                size = size << 32 | read_be32(size_cell + 4);
            }
            if (size == 0 || (address_cells == 2 && read_be32(cell) != 0)) {
                continue; // empty, or at or above 4 GiB
            }
            const uint32_t base = read_be32(cell + 4 * (address_cells - 1));
            // Measured from the base, so neither a region that ends at the top of the
            // address space nor a size near 2^64 can wrap the test.
            if (base <= candidate && uint64_t{candidate - base} < size) {
                return candidate;
            }
            if (base < lowest) {
                lowest = base;
            }
        }
    }
    // No region, or one so high that its 2 MiB round-up would wrap to a low address.
    if (lowest == kNoRegion || lowest > ~kAlign2MiB) {
        return candidate;
    }
    return ((lowest - 1) | kAlign2MiB) + 1;
}
