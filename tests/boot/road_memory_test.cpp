// What the bootloader road will write, checked before it writes: size words that would
// run the kernel or the moved copy past 4 GiB, the self-move's decision at its
// boundaries, and a device tree in the way moved above everything. The tree cases run
// in an arena of real memory laid out as a small road: page table, kernel, the loaded
// image and its moved copy.
#include "boot/road_memory.h"

#include "image/layout.h"
#include "lib/fdt/libfdt_cxx.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t four_gib = uint64_t{1} << 32;

// A road laid out from base, as QEMU's loader does it with the RAM start at base: the
// image 64 KiB in, its code, file end, bss, stack and heap at these offsets.
constexpr uint32_t image_at = 0x10000;
constexpr uint32_t restart_at = image_at + 0x10a8;
constexpr uint32_t join_at = image_at + 0x1178;
constexpr uint32_t file_end_at = image_at + 0x20000;
constexpr uint32_t heap_end_at = file_end_at + 0x1000 + BOOT_STACK_SIZE + DECODER_HEAP_SIZE;

road_memory road_at(uint32_t base, uint32_t size, uint32_t tree = 0) {
    road_memory road{};
    road.kernel = base + KERNEL_TEXT_OFFSET;
    road.size = size;
    road.tree = tree;
    road.restart = base + restart_at;
    road.join = base + join_at;
    road.bss_start = base + file_end_at;
    road.heap_end = base + heap_end_at;
    return road;
}

// Where the self-move puts the copy and how far that is, by its own rules.
uint32_t copy_destination(const road_memory &road) {
    return (road.kernel + road.size + MOVE_MARGIN) & ~0xffu;
}
uint32_t copy_offset(const road_memory &road) {
    return copy_destination(road) - (road.restart & ~31u);
}

TEST(RoadSizeTest, SizeWordsThatWrapHalt) {
    const uint32_t base = 0x40000000, kernel = base + KERNEL_TEXT_OFFSET;
    struct Case {
        const char *what;
        uint32_t size;
        bool halts;
    };
    // The kernel covers the image, so the copy goes above the kernel: the lowest copy
    // address (a multiple of 256) whose heap would reach 4 GiB, and the size for it.
    const uint32_t copy_span = heap_end_at - (restart_at & ~31u);
    const uint32_t top_copy = uint32_t((four_gib - copy_span + 0xff) & ~uint64_t{0xff});
    const uint32_t reaches_top = top_copy - MOVE_MARGIN - kernel;
    for (Case c : {
             Case{"kernel ends at 4 GiB", uint32_t(four_gib - kernel), true},
             Case{"all ones", 0xffffffff, true},
             Case{"one short of all ones", 0xfffffffe, true},
             Case{"the margin above the kernel wraps", uint32_t(four_gib - kernel - 0x100), true},
             Case{"the copy's heap reaches 4 GiB", reaches_top, true},
             Case{"the copy one step lower", reaches_top - 0x100, false},
             Case{"20 MiB", 20u << 20, false},
             Case{"256 MiB", 256u << 20, false},
         }) {
        road_memory road = road_at(base, c.size);
        const char *message = plan_road_memory(&road);
        if (c.halts) {
            EXPECT_STREQ(message, ROAD_SIZE_WRAPS) << c.what;
            EXPECT_EQ(road.copy_offset, 0u) << c.what;
        } else {
            EXPECT_EQ(message, nullptr) << c.what;
            EXPECT_EQ(road.copy_offset, copy_offset(road)) << c.what;
        }
    }
}

TEST(RoadSizeTest, AKernelAboveTheImageMayEndJustBelow4GiB) {
    // No move, so nothing goes above the kernel: only its own end counts.
    road_memory road = road_at(0x40000000, 0x10000);
    road.kernel = 0xf0000000;
    road.size = 0x0fffffff;
    EXPECT_EQ(plan_road_memory(&road), nullptr);
    EXPECT_EQ(road.copy_offset, 0u);
    road.size = 0x10000000;
    EXPECT_STREQ(plan_road_memory(&road), ROAD_SIZE_WRAPS);
}

TEST(RoadSizeTest, TheMoveDecisionAtItsBoundaries) {
    const uint32_t base = 0x40000000;
    struct Case {
        const char *what;
        uint32_t kernel; // as the road holds it, caches_deferred included
        uint32_t size;
        bool moves;
    };
    const uint32_t clear_above = base + heap_end_at + PAGE_TABLE_SIZE;
    const uint32_t join = base + join_at;
    const uint32_t low = base + KERNEL_TEXT_OFFSET;
    for (Case c : {
             Case{"kernel at the heap end plus page table room", clear_above, 0x100000, false},
             Case{"kernel one step below it", clear_above - 2, 0x100000, true},
             Case{"deferred, at the bound", clear_above | 1, 0x100000, false},
             Case{"kernel ends at the join point", low, join - low, false},
             Case{"kernel ends one byte past it", low, join - low + 1, true},
             // The bit counts in the end sum, as in the road's own comparison.
             Case{"deferred, kernel ends at the join point", low | 1, join - low, true},
         }) {
        road_memory road = road_at(base, c.size);
        road.kernel = c.kernel;
        EXPECT_EQ(plan_road_memory(&road), nullptr) << c.what;
        EXPECT_EQ(road.copy_offset != 0, c.moves) << c.what;
        if (c.moves) {
            EXPECT_EQ(road.copy_offset, copy_offset(road)) << c.what;
        }
    }
}

// --- Device trees in the way ----------------------------------------------------------

// Real memory for a small road: 4 MiB, 64 KiB aligned so the page table lands on its
// 16 KiB boundary as the road's does.
class RoadTreeTest : public ::testing::Test {
  protected:
    static constexpr uint32_t arena_size = 4u << 20;
    static constexpr uint32_t kernel_size = 0x100000;

    void SetUp() override {
        void *p = mmap(nullptr, arena_size + 0x10000, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        mapping_ = p;
        base_ = (reinterpret_cast<uintptr_t>(p) + 0xffff) & ~uintptr_t{0xffff};
    }
    void TearDown() override { munmap(mapping_, arena_size + 0x10000); }

    uint8_t *at(uint32_t offset) { return reinterpret_cast<uint8_t *>(base_ + offset); }

    // A tree whose content (header, map, blocks) is about content bytes, padded to
    // total bytes, at offset in the arena.
    uint32_t tree_at(uint32_t offset, uint32_t content, uint32_t total) {
        std::vector<uint8_t> built(total);
        EXPECT_EQ(fdt_create(built.data(), total), 0);
        EXPECT_EQ(fdt_finish_reservemap(built.data()), 0);
        EXPECT_EQ(fdt_begin_node(built.data(), ""), 0);
        std::vector<uint8_t> fill(content > 0x100 ? content - 0x100 : 4, 0x5a);
        EXPECT_EQ(fdt_property(built.data(), "fill", fill.data(), static_cast<int>(fill.size())),
                  0);
        EXPECT_EQ(fdt_end_node(built.data()), 0);
        EXPECT_EQ(fdt_finish(built.data()), 0);
        EXPECT_EQ(fdt_open_into(built.data(), at(offset), static_cast<int>(total)), 0);
        return static_cast<uint32_t>(base_ + offset);
    }

    // The loaded image 64 KiB above the RAM start, a 1 MiB kernel over it: the copy
    // goes above the kernel.
    road_memory moving_road(uint32_t tree) { return road_at(base(), kernel_size, tree); }

    uint32_t base() const { return static_cast<uint32_t>(base_); }

    void *mapping_ = nullptr;
    uintptr_t base_ = 0;
};

TEST_F(RoadTreeTest, ATreeInTheWayMovesAboveTheCopyThatRuns) {
    struct Case {
        const char *what;
        uint32_t offset, content, total;
    };
    const uint32_t kernel_end = KERNEL_TEXT_OFFSET + kernel_size;
    for (Case c : {
             Case{"at the RAM start, content past 16 KiB", 0x0, 0x5000, 0x8000},
             Case{"on the page table", 0x4000, 0x800, 0x1000},
             Case{"inside the kernel's span", 0x80000, 0x1000, 0x10000},
             Case{"across the kernel's end", kernel_end - 0x100, 0x1000, 0x1000},
             Case{"where the copy goes", kernel_end + 0x1000, 0x1000, 0x1000},
         }) {
        const uint32_t tree = tree_at(c.offset, c.content, c.total);
        const std::vector<uint8_t> before(at(c.offset), at(c.offset) + c.total);
        road_memory road = moving_road(tree);
        ASSERT_EQ(plan_road_memory(&road), nullptr) << c.what;
        const uint32_t copy_end = copy_destination(road) + (road.heap_end - (road.restart & ~31u));
        EXPECT_EQ(road.tree, (copy_end + 7) & ~7u) << c.what;
        EXPECT_EQ(fdt_check_header(reinterpret_cast<void *>(uintptr_t{road.tree})), 0) << c.what;
        EXPECT_EQ(
            std::memcmp(reinterpret_cast<void *>(uintptr_t{road.tree}), before.data(), c.total), 0)
            << c.what;
    }
}

TEST_F(RoadTreeTest, TreesClearOfTheRoadStayWhereTheyAre) {
    struct Case {
        const char *what;
        uint32_t offset, content, total;
    };
    for (Case c : {
             // Only the unused tail lies under the page table and the kernel.
             Case{"at the RAM start, content below 16 KiB", 0x0, 0x2000, 0x100000},
             Case{"far above the copy", 0x300000, 0x1000, 0x1000},
             Case{"just above the copy's heap", 0x140000, 0x1000, 0x10000},
         }) {
        const uint32_t tree = tree_at(c.offset, c.content, c.total);
        road_memory road = moving_road(tree);
        ASSERT_EQ(plan_road_memory(&road), nullptr) << c.what;
        EXPECT_EQ(road.tree, tree) << c.what;
    }
}

TEST_F(RoadTreeTest, OtherBlocksAreNeverMoved) {
    // An ATAG list (ATAG_CORE) on the page table, and a tree with a broken header there.
    uint32_t *tags = reinterpret_cast<uint32_t *>(at(0x4000));
    tags[0] = 2;
    tags[1] = 0x54410001;
    tags[2] = 0;
    tags[3] = 0;
    road_memory road = moving_road(base() + 0x4000);
    EXPECT_EQ(plan_road_memory(&road), nullptr);
    EXPECT_EQ(road.tree, base() + 0x4000);

    const uint32_t tree = tree_at(0x4000, 0x800, 0x1000);
    fdt_set_totalsize(at(0x4000), 0x10); // smaller than its own header
    road = moving_road(tree);
    EXPECT_EQ(plan_road_memory(&road), nullptr);
    EXPECT_EQ(road.tree, tree);
}

TEST_F(RoadTreeTest, WithoutAMoveTheTreeGoesAboveTheKernelOrTheHeap) {
    // The image below, the kernel above its heap: nothing moves, and the highest write
    // is the kernel's end, or its bss when the info table declares one.
    for (uint32_t bss : {0u, 0x20000u}) {
        road_memory road = road_at(base(), 0x10000);
        road.kernel = base() + 0x100000 + KERNEL_TEXT_OFFSET;
        road.kernel_bss = bss;
        road.tree = tree_at(0x100000 + KERNEL_TEXT_OFFSET + 0x8000, 0x800, 0x1000);
        ASSERT_EQ(plan_road_memory(&road), nullptr);
        EXPECT_EQ(road.copy_offset, 0u);
        EXPECT_EQ(road.tree, road.kernel + road.size + bss) << bss;
    }
    // The kernel below the image and clear of it: the running image's heap is highest,
    // and a tree in its bss moves above it.
    road_memory road = road_at(base(), 0x1000);
    road.tree = tree_at(file_end_at + 0x800, 0x800, 0x1000);
    ASSERT_EQ(plan_road_memory(&road), nullptr);
    EXPECT_EQ(road.copy_offset, 0u);
    EXPECT_EQ(road.tree, (road.heap_end + 7) & ~7u);
}

TEST_F(RoadTreeTest, ATreeInTheKernelsBssMoves) {
    road_memory road = moving_road(0);
    road.kernel_bss = 0x100000;
    const uint32_t kernel_end = KERNEL_TEXT_OFFSET + kernel_size;
    // Above the moved copy but inside the bss the kernel will clear.
    road.tree = tree_at(kernel_end + 0x80000, 0x800, 0x1000);
    ASSERT_EQ(plan_road_memory(&road), nullptr);
    EXPECT_EQ(road.tree, base() + kernel_end + 0x100000);
}

TEST_F(RoadTreeTest, NoRoomAboveThe4GiBTopHalts) {
    // A bss that reaches the top of the address space leaves nowhere to go; nothing is
    // written.
    road_memory road = moving_road(0);
    road.kernel_bss = 0xffffffff;
    road.tree = tree_at(0x80000, 0x800, 0x1000);
    const uint32_t tree = road.tree;
    EXPECT_STREQ(plan_road_memory(&road), ROAD_TREE_NO_ROOM);
    EXPECT_EQ(road.tree, tree);
}

} // namespace
