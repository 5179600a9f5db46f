/* What the bootloader road will write, checked before it writes anything. */
#include "boot/road_memory.h"

#include "image/layout.h"
#include "lib/fdt/libfdt_cxx.h"
#include "lib/fdt/tree_check.h"
#include "lib/libc.h"

namespace {

constexpr uint64_t four_gib = uint64_t{1} << 32;

// Half-open, in 64 bits so that no end wraps.
struct span {
    uint64_t start;
    uint64_t end;
};

bool overlaps(span a, span b) { return a.start < b.end && b.start < a.end; }

uint64_t larger(uint64_t a, uint64_t b) { return a > b ? a : b; }

// The bytes of a checked tree that hold something: the header, the reservation map up
// to its terminating entry and the two blocks. A bootloader's tree often carries a long
// unused tail that the page table or the kernel may cover without harm. Trees older than
// version 17 give no structure size, so all of them counts.
uint32_t content_size(const void *fdt) {
    uint64_t end = fdt_header_size(fdt);
    end = larger(end, uint64_t{fdt_off_mem_rsvmap(fdt)} +
                          (uint64_t{static_cast<uint32_t>(fdt_num_mem_rsv(fdt))} + 1) *
                              sizeof(fdt_reserve_entry));
    end = larger(end, uint64_t{fdt_off_dt_strings(fdt)} + fdt_size_dt_strings(fdt));
    if (fdt_version(fdt) >= 17)
        end = larger(end, uint64_t{fdt_off_dt_struct(fdt)} + fdt_size_dt_struct(fdt));
    else
        end = fdt_totalsize(fdt);
    return static_cast<uint32_t>(end);
}

} // namespace

extern "C" const char *plan_road_memory(road_memory *road) {
    road->copy_offset = 0;
    // The self-move's own sums and tests, in its own 32-bit terms and with
    // caches_deferred included as the road holds it: none of them may wrap.
    const uint32_t held = road->kernel;
    const uint64_t kernel_end = uint64_t{held} + road->size;
    if (kernel_end >= four_gib)
        return ROAD_SIZE_WRAPS;
    // No move when the kernel starts above the heap with room for the page table, or
    // ends at or below the code still to run; otherwise the copy goes above the kernel's
    // end and rebuilds its bss, stack and heap there.
    const uint32_t clear_above = road->heap_end + PAGE_TABLE_SIZE;
    const bool moves = held < clear_above && kernel_end > road->join;
    span copy = {road->bss_start, road->heap_end};
    if (moves) {
        if (kernel_end + MOVE_MARGIN >= four_gib)
            return ROAD_SIZE_WRAPS;
        const uint32_t destination = static_cast<uint32_t>(kernel_end + MOVE_MARGIN) & ~0xffu;
        const uint32_t source = road->restart & ~31u;
        copy = {destination, uint64_t{destination} + (road->heap_end - source)};
        if (copy.end >= four_gib)
            return ROAD_SIZE_WRAPS;
        road->copy_offset = destination - source;
    }

    const void *tree = reinterpret_cast<const void *>(uintptr_t{road->tree});
    if (tree == nullptr || check_device_tree(tree, tree_size_unknown) != 0)
        return nullptr; // no tree, or another kind of block: passed on as it is
    const span content = {road->tree, uint64_t{road->tree} + content_size(tree)};
    const uint32_t kernel_start = held & ~1u;
    const uint32_t table = (kernel_start - PAGE_TABLE_SIZE) & ~(PAGE_TABLE_SIZE - 1);
    const span page_table = {table, uint64_t{table} + PAGE_TABLE_SIZE};
    // The kernel clears its own bss, so a tree there is lost as well.
    span kernel = {kernel_start, uint64_t{kernel_start} + road->size + road->kernel_bss};
    if (kernel.end > four_gib)
        kernel.end = four_gib;
    if (!overlaps(content, page_table) && !overlaps(content, kernel) && !overlaps(content, copy))
        return nullptr;

    // The whole blob moves, unused tail and all: it is the bootloader's tree as given.
    const uint64_t destination = (larger(kernel.end, copy.end) + 7) & ~uint64_t{7};
    const uint32_t total = fdt_totalsize(tree);
    if (destination + total >= four_gib)
        return ROAD_TREE_NO_ROOM;
    memmove(reinterpret_cast<void *>(static_cast<uintptr_t>(destination)), tree, total);
    road->tree = static_cast<uint32_t>(destination);
    return nullptr;
}
