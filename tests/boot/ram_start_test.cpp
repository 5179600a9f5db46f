// The RAM-start choice over small device trees compiled with dtc from trees/*.dts, and over
// trees built to be wrong.
#include "boot/ram_start.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/lib/fdt/hostile_trees.h"

namespace {

// A file that cannot be opened gives an empty vector instead of an error, which is what the
// ASSERT_FALSE in the table test catches.
std::vector<uint8_t> load_tree(const std::string &name) {
    std::ifstream in(std::string(ORVAK_TREE_DIR) + "/" + name + ".dtb", std::ios::binary);
    // The streambuf iterators read unformatted bytes, so values that happen to be whitespace stay
    // in the tree; formatted extraction would drop them and shift every offset after them.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Case {
    const char *tree;
    // Comes back unchanged, without any rounding, when a region holds it: 0xbfffffff in one_region
    // stays 0xbfffffff.
    uint32_t candidate;
    uint32_t expected;
    const char *why;
};

// The one_region rows pin both edges of a half-open range: 0x80000000 and 0xbfffffff are inside,
// 0xc0000000 is already outside and falls back to the base. Rounding works in steps of 0x200000,
// so 0xffe00000 is the highest result that fits in 32 bits; a base above it would round to 2^32,
// and near_top_base expects the candidate instead.
const Case kCases[] = {
    {"one_region", 0x80000000, 0x80000000, "candidate at the base"},
    {"one_region", 0xbfffffff, 0xbfffffff, "candidate in the last byte"},
    {"one_region", 0xc0000000, 0x80000000, "candidate just past the end"},
    {"one_region", 0x78000000, 0x80000000, "candidate below the base"},
    {"unaligned_base", 0x40000000, 0x80200000, "base rounded up to 2 MiB"},
    {"base_zero", 0x40000000, 0x00000000, "a base of 0 stays 0"},
    {"no_cells", 0x48000000, 0x40000000, "cell counts default to 1"},
    {"short_cells", 0x48000000, 0x40000000, "short cell counts read as 1"},
    {"address_cells_3", 0x48000000, 0x48000000, "three address cells"},
    {"size_cells_0", 0x48000000, 0x48000000, "zero size cells"},
    {"two_cells", 0x40000000, 0x60000000, "entry above 4 GiB neither holds nor lowers"},
    {"two_cells", 0x68000000, 0x68000000, "two-cell entry holds the candidate"},
    {"size_4g", 0xf8000000, 0xf8000000, "4 GiB region holds everything above its base"},
    {"size_4g", 0x78000000, 0x80000000, "4 GiB region does not reach below its base"},
    {"size_near_2_64", 0xf8000000, 0xf8000000, "size near 2^64 does not wrap the test"},
    {"top_of_space", 0xf8000000, 0xf8000000, "region ending at 4 GiB holds the candidate"},
    {"size_zero", 0x10000000, 0x80000000, "empty entry ignored"},
    {"usable_over_reg", 0x40000000, 0x48000000, "usable memory preferred over reg"},
    {"usable_short", 0x40000000, 0x90000000, "short usable memory skips the node"},
    {"trailing_partial", 0x30000000, 0x40000000, "trailing partial entry ignored"},
    {"memoryx", 0x48000000, 0x48000000, "a longer type word is not memory"},
    {"memory_and_more", 0x48000000, 0x40000000, "memory NUL more is memory"},
    {"near_top_base", 0x40000000, 0x40000000, "round-up past 4 GiB keeps the candidate"},
    {"top_2m_base", 0x40000000, 0xffe00000, "highest 2 MiB base"},
    {"early_hit", 0x48000000, 0x48000000, "a hit ends the walk before a lower base"},
    {"lower_later", 0x50000000, 0x30200000, "nested node with the lowest base"},
    {"no_memory", 0x48000000, 0x48000000, "no memory node"},
};

TEST(RamStartTest, ChoosesFromTheMemoryRegions) {
    for (const Case &c : kCases) {
        std::vector<uint8_t> tree = load_tree(c.tree);
        // Stops the whole test, since an empty vector has no header to hand over; the EXPECT_EQ
        // below lets the remaining rows run after a mismatch.
        ASSERT_FALSE(tree.empty()) << c.tree;
        EXPECT_EQ(choose_ram_start(c.candidate, tree.data()), c.expected)
            << c.tree << ": " << c.why << std::hex << " (candidate 0x" << c.candidate << ")";
    }
}

TEST(RamStartTest, AnythingButATreeKeepsTheCandidate) {
    // A tag list as an older bootloader passes it: ATAG_CORE first.
    const uint32_t tags[] = {5, 0x54410001, 0, 4096, 0, 0, 0};
    // The magic alone, with a header that cannot be read: the library's checks fail.
    const uint8_t broken[64] = {0xd0, 0x0d, 0xfe, 0xed, 0xff, 0xff, 0xff, 0xff};
    // The null pointer has to be recognised before the magic is read through it.
    EXPECT_EQ(choose_ram_start(0x40000000, nullptr), 0x40000000u);
    // The first word is 5, so the comparison with the tree magic already fails here.
    EXPECT_EQ(choose_ram_start(0x40000000, tags), 0x40000000u);
    EXPECT_EQ(choose_ram_start(0x40000000, broken), 0x40000000u);
}

TEST(RamStartTest, RootCellCountReadsTheFirstCell) {
    std::vector<uint8_t> two = load_tree("two_cells");
    std::vector<uint8_t> none = load_tree("no_cells");
    std::vector<uint8_t> shorter = load_tree("short_cells");
    // Only this line shows that the property is really read: 2 differs from the default, while the
    // two checks below would also pass if the function returned 1 for everything.
    EXPECT_EQ(root_cell_count(two.data(), "#address-cells"), 2u);
    EXPECT_EQ(root_cell_count(none.data(), "#size-cells"), 1u);
    EXPECT_EQ(root_cell_count(shorter.data(), "#address-cells"), 1u);
}

// --- Trees built to be wrong ----------------------------------------------------------------
// Each lies against an inaccessible page, and its memory region does not hold the
// candidate: a tree that is read gives the region, one that is refused the candidate.

using orvak_test::candidate_outside;

TEST(RamStartTest, BuiltTreesAreReadUpToTheirLastByte) {
    for (uint32_t version : {16u, 17u}) {
        orvak_test::fenced_tree tree(orvak_test::board_tree({.version = version}));
        EXPECT_EQ(choose_ram_start(candidate_outside, tree.data()), orvak_test::tree_ram)
            << "version " << version;
    }
}

class HostileTreeTest : public ::testing::TestWithParam<orvak_test::hostile_tree> {};

TEST_P(HostileTreeTest, KeepsTheCandidate) {
    orvak_test::fenced_tree tree(GetParam().bytes);
    EXPECT_EQ(choose_ram_start(candidate_outside, tree.data()), candidate_outside);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileTreeTest,
                         ::testing::ValuesIn(orvak_test::whole_hostile_trees()),
                         [](const auto &info) { return orvak_test::test_name(info.param); });

} // namespace
