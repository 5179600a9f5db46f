// The decoder heap's bump allocator: alignment, the end test (with wrap-around), the
// count and the rewind. The heap never touches the memory it hands out, so the bounds
// here are plain numbers.
#include "boot/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

class HeapTest : public ::testing::Test {
  protected:
    // The state bss gives the heap before the first unpack.
    void reset(uintptr_t start, uintptr_t end) {
        heap_start = start;
        heap_end = end;
        heap_cursor = 0;
        heap_alloc_count = 0;
    }
    static uintptr_t addr(void *p) { return reinterpret_cast<uintptr_t>(p); }
};

TEST_F(HeapTest, NegativeSizeChangesNothing) {
    reset(0x1000, 0x11000);
    EXPECT_EQ(heap_alloc(-1), nullptr);
    EXPECT_EQ(heap_cursor, 0u);
    EXPECT_EQ(heap_alloc_count, 0u);
}

TEST_F(HeapTest, FirstBlockIsHeapStartAlignedUp) {
    struct Case {
        uintptr_t start;
        uintptr_t block;
    };
    for (Case c : {Case{0x1000, 0x1000}, Case{0x1001, 0x1004}, Case{0x1003, 0x1004}}) {
        reset(c.start, c.start + 0x10000);
        EXPECT_EQ(addr(heap_alloc(10)), c.block) << std::hex << c.start;
        // Later blocks are aligned too.
        EXPECT_EQ(addr(heap_alloc(4)), c.block + 12);
    }
}

TEST_F(HeapTest, ZeroSizeCountsAsABlock) {
    reset(0x2000, 0x3000);
    EXPECT_EQ(addr(heap_alloc(0)), 0x2000u);
    EXPECT_EQ(heap_alloc_count, 1u);
    EXPECT_EQ(addr(heap_alloc(1)), 0x2000u);
}

TEST_F(HeapTest, BlockMustEndBeforeHeapEnd) {
    struct Case {
        int size;
        bool fits;
    };
    for (Case c : {Case{65535, true}, Case{65536, false}, Case{0x7fffffff, false}}) {
        reset(0x40000000, 0x40010000);
        EXPECT_EQ(heap_alloc(c.size) != nullptr, c.fits) << c.size;
    }
}

TEST_F(HeapTest, SumThatWrapsPastTheTopIsRefused) {
    // Near the top of the address space a large size wraps to a small cursor, which
    // would pass a plain end test and hand out memory below the heap.
    reset(0xfff00000, 0xfff10000);
    EXPECT_EQ(heap_alloc(0x7fffffff), nullptr);
    reset(0xfff00000, 0xfff10000);
    ASSERT_NE(heap_alloc(0x100), nullptr);
    EXPECT_EQ(heap_alloc(0x7fffffff), nullptr);
    EXPECT_EQ(heap_alloc_count, 1u);
}

// A refusal near the top must leave the heap refusing, and the rounding of a cursor
// near the top must not wrap to a block at address 0.
TEST_F(HeapTest, RefusalNearTheTopKeepsRefusing) {
    struct Case {
        const char *what;
        uintptr_t start, end, cursor;
        int first; // refused request that moves the cursor (0: none)
        int second;
    };
    for (Case c : {
             Case{"wrapping refusal, then a small request", 0xfff00000, 0xfff10000, 0, 0x7fffffff,
                  0x100},
             Case{"wrapping refusal, then zero bytes", 0xfff00000, 0xfff10000, 0, 0x7fffffff, 0},
             Case{"unbounded heap, cursor at 0xfffffffe", 0x1000, 0, 0xfffffffe, 0, 0},
             Case{"unbounded heap, cursor at 0xfffffffd", 0x1000, 0, 0xfffffffd, 0, 4},
         }) {
        reset(c.start, c.end);
        heap_cursor = c.cursor;
        if (c.first != 0) {
            EXPECT_EQ(heap_alloc(c.first), nullptr) << c.what;
        }
        EXPECT_EQ(heap_alloc(c.second), nullptr) << c.what;
        EXPECT_EQ(heap_alloc(1), nullptr) << c.what;
        EXPECT_EQ(heap_alloc_count, 0u) << c.what;
    }
}

TEST_F(HeapTest, WrappedRefusalRewindsWhenEveryBlockIsBack) {
    reset(0xfff00000, 0xfff10000);
    void *a = heap_alloc(0x100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(heap_alloc(0x7fffffff), nullptr);
    EXPECT_EQ(heap_alloc(0x100), nullptr);
    heap_free(a);
    EXPECT_EQ(addr(heap_alloc(0x100)), 0xfff00000u);
}

TEST_F(HeapTest, ZeroHeapEndBoundsNothing) {
    reset(0x1000, 0);
    EXPECT_NE(heap_alloc(0x10000000), nullptr);
}

TEST_F(HeapTest, RefusalSticksUntilEveryBlockIsBack) {
    reset(0x10000, 0x20000);
    void *a = heap_alloc(0x8000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(heap_alloc(0x9000), nullptr);
    // 0x7000 would have fitted before the refusal.
    EXPECT_EQ(heap_alloc(0x100), nullptr);
    EXPECT_EQ(heap_alloc_count, 1u);
    heap_free(a);
    EXPECT_EQ(heap_cursor, 0x10000u);
    EXPECT_EQ(addr(heap_alloc(0x100)), 0x10000u);
}

TEST_F(HeapTest, RewindsOnlyWhenTheCountReachesZero) {
    reset(0x10000, 0x20000);
    std::vector<void *> blocks;
    for (int size : {1208, 56, 28456}) {
        blocks.push_back(heap_alloc(size));
        ASSERT_NE(blocks.back(), nullptr);
    }
    const uintptr_t cursor = heap_cursor;
    heap_free(blocks[0]);
    heap_free(blocks[1]);
    EXPECT_EQ(heap_cursor, cursor);
    EXPECT_EQ(heap_alloc_count, 1u);
    heap_free(blocks[2]);
    EXPECT_EQ(heap_alloc_count, 0u);
    EXPECT_EQ(heap_cursor, 0x10000u);
}

} // namespace
