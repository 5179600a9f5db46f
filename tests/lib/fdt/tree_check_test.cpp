// The device-tree check's bound: the bytes a caller says are readable, or the tree's own
// totalsize up to the top of the address space. Its refusals of broken trees are shown
// through its callers (the RAM-start choice and the EFI stub's trees).
#include "lib/fdt/tree_check.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include "tests/lib/fdt/hostile_trees.h"

namespace {

using orvak_test::blob;

TEST(TreeCheckTest, ReadsOnlyWhatIsAvailable) {
    const blob tree = orvak_test::board_tree();
    const uint32_t size = static_cast<uint32_t>(tree.size());
    struct {
        const char *label;
        size_t bytes; // of the tree, placed against the guard page
        uint32_t available;
        int result;
    } cases[] = {
        {"exactly the tree", tree.size(), size, 0},
        {"more than the tree", tree.size(), size + 100, 0},
        {"size unknown", tree.size(), tree_size_unknown, 0},
        {"one byte less than totalsize", tree.size(), size - 1, -FDT_ERR_TRUNCATED},
        {"a word less than a header", orvak_test::header_bytes - 4, orvak_test::header_bytes - 4,
         -FDT_ERR_TRUNCATED},
        {"nothing", 0, 0, -FDT_ERR_TRUNCATED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        orvak_test::fenced_tree fenced(blob(tree.begin(), tree.begin() + c.bytes));
        EXPECT_EQ(check_device_tree(fenced.data(), c.available), c.result);
    }
    EXPECT_EQ(check_device_tree(nullptr, tree_size_unknown), -FDT_ERR_BADMAGIC);
}

// A totalsize that would carry the tree past 4 GiB is refused before anything but the
// header is read, when nobody says how large the tree is.
TEST(TreeCheckTest, TotalsizeDoesNotWrapTheAddressSpace) {
    constexpr uintptr_t top_block = 0xfffe0000;
    constexpr size_t block_bytes = 0x10000;
    void *p = mmap(reinterpret_cast<void *>(top_block), block_bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void *>(top_block))
        GTEST_SKIP() << "no memory near the top of the address space";
    blob tree = orvak_test::board_tree();
    uint8_t *at = static_cast<uint8_t *>(p) + block_bytes - 0x1000;
    std::memcpy(at, tree.data(), tree.size());
    EXPECT_EQ(check_device_tree(at, tree_size_unknown), 0);
    // 0x1000 + 0x10000 bytes from the tree to 4 GiB: a larger totalsize passes it.
    orvak_test::set_be32(tree, orvak_test::field::totalsize, 0x11001);
    std::memcpy(at, tree.data(), tree.size());
    EXPECT_EQ(check_device_tree(at, tree_size_unknown), -FDT_ERR_TRUNCATED);
    munmap(p, block_bytes);
}

} // namespace
