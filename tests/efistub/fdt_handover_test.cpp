// The new device tree and the exit from boot services, read back with libfdt: the
// "/chosen" values and their order, old trees and empty ones, the memory map
// placeholders before and after the exit, the runtime services' virtual map, and what
// each failure releases.
#include "efistub/fdt_handover.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "efistub/exit_boot.h"
#include "lib/fdt/libfdt_cxx.h"
#include "tests/efistub/stub_test.h"
#include "tests/lib/fdt/hostile_trees.h"

namespace {

using test_firmware::Allocation;
using test_firmware::Service;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t runtime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

// Device tree cells are big-endian whatever the host is: 0x12345678 becomes 12 34 56 78.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes be64(uint64_t v) {
    // A 64-bit value is two cells, the high one first, so 0x48001000 becomes 00 00 00 00 48 00 10
    // 00.
    Bytes b = be32(uint32_t(v >> 32)), low = be32(uint32_t(v));
    b.insert(b.end(), low.begin(), low.end());
    return b;
}

// A string property includes its terminating NUL, so text("old") has four bytes.
Bytes text(const char *s) { return Bytes(s, s + std::strlen(s) + 1); }

using Property = std::pair<std::string, Bytes>;

// The properties of a node in the order the tree holds them.
std::vector<Property> properties(const void *fdt, const char *path) {
    std::vector<Property> found;
    int node = fdt_path_offset(fdt, path);
    // A missing node reads as one without properties, so callers get an empty list and need no
    // separate error path.
    if (node < 0)
        return found;
    int offset;
    fdt_for_each_property_offset(offset, fdt, node) {
        const char *name;
        int length;
        const auto *value =
            static_cast<const uint8_t *>(fdt_getprop_by_offset(fdt, offset, &name, &length));
        // The name and the value are copied, so the list stays valid after the tree is changed or
        // its block is used for another one.
        found.push_back({name, Bytes(value, value + length)});
    }
    return found;
}

std::vector<std::string> subnodes(const void *fdt, const char *path) {
    std::vector<std::string> names;
    int node = fdt_path_offset(fdt, path), child;
    // The macro visits direct children only, and each name keeps its unit address, as in
    // "memory@40000000".
    fdt_for_each_subnode(child, fdt, node) names.push_back(fdt_get_name(fdt, child, nullptr));
    return names;
}

std::vector<Property> placeholders() {
    // Eight bytes for the map's address and four for each of the other three, all ones, until the
    // exit callback puts the real values in. The fixed widths allow the values to be replaced
    // without changing the tree's size.
    return {{"orvak,uefi-mmap-start", Bytes(8, 0xff)},
            {"orvak,uefi-mmap-size", Bytes(4, 0xff)},
            {"orvak,uefi-mmap-desc-size", Bytes(4, 0xff)},
            {"orvak,uefi-mmap-desc-ver", Bytes(4, 0xff)}};
}

// The properties the stub writes, in its order.
std::vector<Property> chosen_written(const char *cmdline, uint64_t initrd_addr,
                                     uint64_t initrd_size) {
    std::vector<Property> p;
    // A null command line and an empty one both mean that no "bootargs" is written, so an old tree
    // keeps the one it had.
    if (cmdline != nullptr && cmdline[0] != '\0')
        p.push_back({"bootargs", text(cmdline)});
    if (initrd_size != 0) {
        p.push_back({"orvak,initrd-start", be64(initrd_addr)});
        // The end is exclusive and computed in 64 bits: 0xfffff000 + 0x2000 gives 0x100001000.
        p.push_back({"orvak,initrd-end", be64(initrd_addr + initrd_size)});
    }
    p.push_back({"orvak,uefi-system-table", be64(reinterpret_cast<uintptr_t>(system_table))});
    for (const Property &h : placeholders())
        p.push_back(h);
    return p;
}

// What a node holds after the stub wrote written (in its order) over the properties it
// had: libfdt replaces a value in place and puts each new property first, so the new
// ones appear in the reverse of the order they were written.
std::vector<Property> after_writes(std::vector<Property> had,
                                   const std::vector<Property> &written) {
    // From an empty node, writing "#address-cells" and then "#size-cells" gives "#size-cells"
    // first. Names in written must be distinct, since a name is looked up among the old properties
    // but not among those just added.
    std::vector<Property> added;
    for (const Property &w : written) {
        auto it = std::find_if(had.begin(), had.end(),
                               [&](const Property &p) { return p.first == w.first; });
        if (it != had.end())
            it->second = w.second;
        else
            added.insert(added.begin(), w);
    }
    // The old properties follow the new ones in their former order, some with replaced values.
    added.insert(added.end(), had.begin(), had.end());
    return added;
}

// A tree as a bootloader or firmware hands it over.
Bytes old_tree(bool with_chosen) {
    // Room to build in; the tree is packed at the end and the vector cut to match.
    Bytes t(0x4000);
    void *fdt = t.data();
    EXPECT_EQ(fdt_create_empty_tree(fdt, static_cast<int>(t.size())), 0);
    // Two reservations that the filled tree must not carry over; the tests count them before and
    // after.
    fdt_add_mem_rsv(fdt, 0x40000000, 0x1000);
    fdt_add_mem_rsv(fdt, 0x48000000, 0x200000);
    fdt_setprop_string(fdt, 0, "model", "board");
    // Differs from the 2 that a newly made tree gets, so a root that was rebuilt instead of kept
    // would show.
    fdt_setprop_u32(fdt, 0, "#address-cells", 1);
    // Adding a node shifts those behind it, and libfdt inserts a new one before its siblings. Each
    // node's properties are therefore set before the next node is added, while its offset still
    // holds.
    int memory = fdt_add_subnode(fdt, 0, "memory@40000000");
    fdt_setprop_string(fdt, memory, "device_type", "memory");
    if (with_chosen) {
        int chosen = fdt_add_subnode(fdt, 0, "chosen");
        fdt_setprop_string(fdt, chosen, "bootargs", "old");
        fdt_setprop_string(fdt, chosen, "stdout-path", "serial0:115200");
        // A start address left from an earlier boot: it is replaced in place when an initrd is
        // passed and kept when there is none.
        fdt_setprop_u64(fdt, chosen, "orvak,initrd-start", 0x1234);
    }
    int node = fdt_add_subnode(fdt, 0, "serial@9000000");
    fdt_setprop_string(fdt, node, "compatible", "arm,pl011");
    EXPECT_EQ(fdt_pack(fdt), 0);
    // The vector ends exactly at totalsize, so old.size() can be passed as the size of the tree
    // and one less counts as truncated.
    t.resize(fdt_totalsize(fdt));
    return t;
}

// The stub takes tree addresses as 32-bit values, so the result is usable only for objects below 4
// GiB.
uint32_t address_of(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

bool is_packed(const void *fdt) {
    // The header is checked first because the offsets mean nothing without it. In a packed tree
    // the strings block comes last, so totalsize ends where the strings end and there is no free
    // space behind them.
    return fdt_check_header(fdt) == 0 &&
           fdt_totalsize(fdt) == fdt_off_dt_strings(fdt) + fdt_size_dt_strings(fdt);
}

class FillTest : public StubTest {
  protected:
    // The block starts with a pattern instead of zeros, and later rows find the previous row's
    // tree in it, so filling may not depend on cleared memory.
    Bytes block = Bytes(new_fdt_block_size, 0xa5);
    void *fdt() { return block.data(); }
    uint32_t block_address() { return address_of(block.data()); }
};

TEST_F(FillTest, NewEmptyTree) {
    struct {
        const char *label;
        const char *cmdline;
        uint64_t initrd_addr, initrd_size;
    } cases[] = {
        {"command line and initrd", "console=ttyAMA0 root=/dev/vda", 0x48000000, 0x123456},
        {"no command line, no initrd", nullptr, 0, 0},
        {"an empty command line, an initrd of size 0", "", 0x48000000, 0},
        {"an initrd ending above 4 GiB: a 64-bit sum", "x", 0xfffff000, 0x2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Address 0 and size 0 mean that there is no old tree to start from.
        ASSERT_EQ(fill_new_fdt(0, 0, block_address(), c.initrd_addr, c.initrd_size, c.cmdline),
                  EFI_SUCCESS);
        EXPECT_TRUE(is_packed(fdt()));
        // The cell counts are written to an empty root, so they are read back in reverse order.
        EXPECT_EQ(properties(fdt(), "/"),
                  after_writes({}, {{"#address-cells", be32(2)}, {"#size-cells", be32(2)}}));
        EXPECT_EQ(subnodes(fdt(), "/"), std::vector<std::string>{"chosen"});
        EXPECT_EQ(subnodes(fdt(), "/chosen"), std::vector<std::string>{});
        EXPECT_EQ(properties(fdt(), "/chosen"),
                  after_writes({}, chosen_written(c.cmdline, c.initrd_addr, c.initrd_size)));
        EXPECT_EQ(fdt_num_mem_rsv(fdt()), 0);
        EXPECT_EQ(firmware.console_utf8(), "");
    }
}

// An old tree keeps everything the stub does not write, loses its reservations, and its
// "/chosen" keeps its own properties in their places.
TEST_F(FillTest, OldTreeKeepsWhatIsNotWritten) {
    struct {
        const char *label;
        bool with_chosen;
        const char *cmdline;
        uint64_t initrd_addr, initrd_size;
        // Checked as literal values besides the comparison with after_writes(), so a mistake in
        // that model cannot hide the loss of a property.
        std::vector<Property> kept; // of the old "/chosen"
    } cases[] = {
        {"a new command line, no initrd",
         true,
         "new",
         0,
         0,
         {{"stdout-path", text("serial0:115200")}, {"orvak,initrd-start", be64(0x1234)}}},
        {"an empty command line and an initrd",
         true,
         "",
         0x50000000,
         0x1000,
         {{"bootargs", text("old")}, {"stdout-path", text("serial0:115200")}}},
        {"no chosen node: it is added under the root", false, "new", 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Bytes old = old_tree(c.with_chosen);
        // Makes sure that there are reservations to lose, or the later count of 0 would prove
        // nothing.
        ASSERT_EQ(fdt_num_mem_rsv(old.data()), 2);
        ASSERT_EQ(fill_new_fdt(address_of(old.data()), static_cast<uint32_t>(old.size()),
                               block_address(), c.initrd_addr, c.initrd_size, c.cmdline),
                  EFI_SUCCESS);
        EXPECT_TRUE(is_packed(fdt()));
        EXPECT_EQ(fdt_num_mem_rsv(fdt()), 0);
        // The root of an old tree keeps its properties unchanged, "#address-cells" of 1 included.
        EXPECT_EQ(properties(fdt(), "/"), properties(old.data(), "/"));
        // libfdt puts a new node first among its siblings.
        std::vector<std::string> nodes = subnodes(old.data(), "/");
        if (!c.with_chosen)
            nodes.insert(nodes.begin(), "chosen");
        EXPECT_EQ(subnodes(fdt(), "/"), nodes);
        EXPECT_EQ(properties(fdt(), "/memory@40000000"),
                  properties(old.data(), "/memory@40000000"));
        std::vector<Property> chosen = properties(fdt(), "/chosen");
        // In the first row the old order is initrd-start, stdout-path, bootargs. "bootargs"
        // becomes "new" in place, and the five new properties go in front, from
        // "orvak,uefi-mmap-desc-ver" back to "orvak,uefi-system-table".
        EXPECT_EQ(chosen, after_writes(properties(old.data(), "/chosen"),
                                       chosen_written(c.cmdline, c.initrd_addr, c.initrd_size)));
        for (const Property &k : c.kept)
            EXPECT_NE(std::find(chosen.begin(), chosen.end(), k), chosen.end()) << k.first;
    }
}

TEST_F(FillTest, OldTreeSizeAndHeader) {
    Bytes old = old_tree(true);
    uint32_t total = static_cast<uint32_t>(old.size());
    Bytes bad_magic = old;
    // One changed bit in the magic is enough for the header check to refuse the tree.
    bad_magic[0] ^= 1;
    // A tree whose totalsize is beyond the new block: valid, but it cannot be opened.
    Bytes huge(new_fdt_block_size + 0x1000);
    ASSERT_EQ(fdt_create_empty_tree(huge.data(), static_cast<int>(huge.size())), 0);
    void *blob;
    // This property alone is as long as the whole new block, so the tree's contents cannot fit
    // however tightly they are packed.
    ASSERT_EQ(fdt_setprop_placeholder(huge.data(), 0, "blob", new_fdt_block_size, &blob), 0);

    const std::string header = "EFI stub: ERROR: Device Tree header not valid!\r\n";
    const std::string truncated = "EFI stub: ERROR: Truncated device tree! foo!\r\n";
    const std::string construct = "EFI stub: ERROR: Unable to construct new device tree.\r\n";
    // Must outlive the table, because its row holds a pointer to these characters.
    const std::string long_line(new_fdt_block_size, 'x');
    struct {
        const char *label;
        // A reference, so the address passed to the stub is that of the tree built above; old,
        // bad_magic and huge have to outlive the table.
        const Bytes &tree;
        uint32_t size;
        const char *cmdline;
        // The three causes of failure share EFI_LOAD_ERROR, so the messages are what tells them
        // apart.
        EFI_STATUS status;
        std::string messages;
    } cases[] = {
        {"size 0 skips the truncation test", old, 0, "a", EFI_SUCCESS, ""},
        {"size equal to totalsize", old, total, "a", EFI_SUCCESS, ""},
        {"size above totalsize", old, total + 1, "a", EFI_SUCCESS, ""},
        {"one byte short", old, total - 1, "a", EFI_LOAD_ERROR, truncated + construct},
        {"a bad magic", bad_magic, total, "a", EFI_LOAD_ERROR, header + construct},
        {"larger than the new block", huge, 0, "a", EFI_LOAD_ERROR, construct},
        {"a command line that does not fit", old, 0, long_line.c_str(), EFI_LOAD_ERROR, construct},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The console collects text across calls, so it is emptied for each row to be compared
        // alone.
        firmware.clear_console();
        EXPECT_EQ(fill_new_fdt(address_of(c.tree.data()), c.size, block_address(), 0, 0, c.cmdline),
                  c.status);
        EXPECT_EQ(firmware.console_utf8(), c.messages);
    }
}

// --- fdt_from_config_table ----------------------------------------------------------------

TEST_F(FillTest, TreeFromTheConfigurationTable) {
    Bytes good = old_tree(true);
    Bytes bad = good;
    // Here the last byte of the magic is changed, so the check has to cover all four.
    bad[3] ^= 0x10;
    struct {
        const char *label;
        Bytes *table;
        bool found;
        std::string messages;
    } cases[] = {
        {"no table", nullptr, false, ""},
        {"a bad magic", &bad, false,
         "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n"},
        {"a valid tree", &good, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        firmware.clear_console();
        firmware.install_table(EFI_DTB_TABLE_GUID, c.table ? c.table->data() : nullptr);
        // Neither 0 nor the size of a tree, so it shows that the size is left alone when no usable
        // table is found.
        uint32_t size = 0x77;
        void *tree = fdt_from_config_table(&size);
        // The result is the table's own address, not a copy, so the caller reads the firmware's
        // tree in place.
        EXPECT_EQ(tree, c.found ? c.table->data() : nullptr);
        EXPECT_EQ(size, c.found ? good.size() : 0x77u);
        EXPECT_EQ(firmware.console_utf8(), c.messages);
    }
}

// --- Trees built to be wrong --------------------------------------------------------------
// Each lies against an inaccessible page, so a read past its end faults. A dtb= file comes
// with its size; a firmware's tree comes without.

using orvak_test::hostile_tree;

const std::string header_not_valid = "EFI stub: ERROR: Device Tree header not valid!\r\n";
const std::string truncated_tree = "EFI stub: ERROR: Truncated device tree! foo!\r\n";
const std::string cannot_construct = "EFI stub: ERROR: Unable to construct new device tree.\r\n";

TEST_F(FillTest, BuiltTreesAreOpenedUpToTheirLastByte) {
    for (uint32_t version : {16u, 17u}) {
        SCOPED_TRACE(version);
        const orvak_test::blob bytes = orvak_test::board_tree({.version = version});
        orvak_test::fenced_tree tree(bytes);
        firmware.install_table(EFI_DTB_TABLE_GUID, tree.data());
        uint32_t size = 0x77;
        EXPECT_EQ(fdt_from_config_table(&size), tree.data());
        EXPECT_EQ(size, bytes.size());
        ASSERT_EQ(fill_new_fdt(tree.address(), size, block_address(), 0, 0, "a"), EFI_SUCCESS);
        EXPECT_EQ(properties(fdt(), "/memory@80000000"),
                  properties(tree.data(), "/memory@80000000"));
        EXPECT_EQ(firmware.console_utf8(), "");
    }
}

class HostileOldTree : public FillTest, public ::testing::WithParamInterface<hostile_tree> {};

// As a dtb= file: the header is read only once the file holds one, and a tree that fails
// ends the construction.
TEST_P(HostileOldTree, EndsTheConstruction) {
    const hostile_tree &t = GetParam();
    orvak_test::fenced_tree tree(t.bytes);
    const std::string first = t.cut ? truncated_tree : t.header_refused ? header_not_valid : "";
    EXPECT_EQ(fill_new_fdt(tree.address(), static_cast<uint32_t>(t.bytes.size()), block_address(),
                           0, 0, "a"),
              EFI_LOAD_ERROR);
    EXPECT_EQ(firmware.console_utf8(), first + cannot_construct);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileOldTree, ::testing::ValuesIn(orvak_test::hostile_trees()),
                         [](const auto &info) { return orvak_test::test_name(info.param); });

class HostileFirmwareTree : public FillTest, public ::testing::WithParamInterface<hostile_tree> {};

TEST_P(HostileFirmwareTree, IsIgnored) {
    orvak_test::fenced_tree tree(GetParam().bytes);
    firmware.install_table(EFI_DTB_TABLE_GUID, tree.data());
    uint32_t size = 0x77;
    EXPECT_EQ(fdt_from_config_table(&size), nullptr);
    EXPECT_EQ(size, 0x77u);
    EXPECT_EQ(firmware.console_utf8(),
              "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileFirmwareTree,
                         ::testing::ValuesIn(orvak_test::whole_hostile_trees()),
                         [](const auto &info) { return orvak_test::test_name(info.param); });

// --- build_fdt_and_exit_boot --------------------------------------------------------------

constexpr uint32_t stride = 48; // the test firmware's descriptor size
// Shares its value with EFI_SUCCESS, so a row cannot use it to ask for a failure.
constexpr EFI_STATUS no_status = 0;

// Four runtime regions with memory that is not runtime between them.
const std::vector<uint64_t> runtime_starts = {0x80000000, 0x80210000, 0x80600000, 0x80805000};
// The two small regions take successive 64 KiB steps, the 2 MiB one moves up to a 2 MiB boundary,
// and the last keeps its offset of 0x5000 from a 64 KiB boundary.
const std::vector<uint64_t> packed_starts = {0x20000000, 0x20010000, 0x20200000, 0x20405000};

std::vector<const EFI_GUID *> located; // the protocol of each LocateHandle call
std::vector<size_t> located_at;        // its place in the call log
EFI_LOCATE_HANDLE firmware_locate_handle;
// Lets the spy reach the call log, since the firmware interface passes it no context. It is valid
// from SetUp to TearDown.
test_firmware::Firmware *current_firmware;

EFI_STATUS EFIAPI spy_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                    void *key, UINTN *size, EFI_HANDLE *buffer) {
    located.push_back(protocol);
    // The size of the log before the call is forwarded is the index that the call's own entry will
    // get.
    located_at.push_back(current_firmware->call_log().size());
    return firmware_locate_handle(type, protocol, key, size, buffer);
}

class HandoverTest : public StubTest {
  public:
    // A value that is not a tree address, so a test can see whether the call wrote to it.
    uint32_t new_fdt = 0x77;
    bool exit_called = false;
    bool kernel_keeps = false; // the tree and both maps stay, as after a call of ExitBootServices

    void SetUp() override {
        StubTest::SetUp();
        flat_virtual_mapping = 0;
        runtime_virt_base = 0x20000000;
        located.clear();
        located_at.clear();
        current_firmware = &firmware;
        // The firmware's function is kept before the spy takes its place in the table, so that the
        // spy can forward to it.
        firmware_locate_handle = system_table->BootServices->LocateHandle;
        system_table->BootServices->LocateHandle = spy_locate_handle;
    }

    void TearDown() override {
        std::string leaks = firmware.leak_report(); // checks every pool block's guard too
        EXPECT_THAT(firmware.faults(), ::testing::IsEmpty());
        if (kernel_keeps) {
            // Exactly the new tree, the final map that "/chosen" names and the runtime
            // map, all loader data.
            auto live = firmware.live_allocations();
            // One page allocation and two pool blocks; a buffer that was replaced instead of
            // reused on the retry would make a fourth.
            ASSERT_EQ(live.size(), 3u) << leaks;
            for (const Allocation &a : live) {
                EXPECT_EQ(a.type, EfiLoaderData);
                if (a.kind == Allocation::Kind::Pages) {
                    EXPECT_EQ(a.address, new_fdt);
                    // 512 pages of 4 KiB are the 2 MiB allocated for the new tree.
                    EXPECT_EQ(a.pages, 512u);
                }
            }
            EXPECT_EQ(
                std::count_if(live.begin(), live.end(),
                              [](const Allocation &a) { return a.kind == Allocation::Kind::Pool; }),
                2);
            // Without "/chosen" the tree no longer names the final map, so this check is left out
            // for the row that deletes the node.
            if (!chosen_dropped) {
                EXPECT_TRUE(std::any_of(live.begin(), live.end(), [&](const Allocation &a) {
                    return a.kind == Allocation::Kind::Pool && a.address == map_address();
                }));
            }
        } else {
            EXPECT_EQ(leaks, "");
        }
        current_firmware = nullptr;
        system_table = nullptr;
    }

    EFI_STATUS run(const char *cmdline = "console=ttyAMA0", uint32_t fdt_addr = 0,
                   uint32_t fdt_size = 0) {
        // The initrd of 0x1000 bytes at 0x48000000 is the same in every run, so the tree must give
        // its end as 0x48001000.
        return build_fdt_and_exit_boot(firmware.image_handle(), &new_fdt, 0x48000000, 0x1000,
                                       cmdline, fdt_addr, fdt_size, &exit_called);
    }

    void add_runtime_regions() {
        // Reserved regions are added between the runtime ones, so the map holds descriptors that
        // the layout must pass over.
        firmware.add_region(EfiRuntimeServicesCode, runtime_starts[0], 1, runtime);
        firmware.add_region(EfiReservedMemoryType, 0x80001000, 16);
        firmware.add_region(EfiRuntimeServicesData, runtime_starts[1], 16, runtime);
        firmware.add_region(EfiRuntimeServicesCode, runtime_starts[2], 512, runtime);
        firmware.add_region(EfiReservedMemoryType, 0x80800000, 5);
        firmware.add_region(EfiRuntimeServicesData, runtime_starts[3], 1, runtime);
    }

    void *tree() const { return reinterpret_cast<void *>(uintptr_t{new_fdt}); }

    Bytes chosen(const char *name) const {
        for (const Property &p : properties(tree(), "/chosen"))
            if (p.first == name)
                return p.second;
        // An absent property gives no bytes, which map_address() turns into 0.
        return {};
    }

    uint64_t map_address() const {
        Bytes b = chosen("orvak,uefi-mmap-start");
        uint64_t v = 0;
        for (uint8_t byte : b)
            v = v << 8 | byte;
        return v;
    }

    // The VirtualStart of each runtime descriptor of the final map, by address.
    std::vector<uint64_t> final_virtual_starts() const {
        std::vector<std::pair<uint64_t, uint64_t>> found;
        const auto *bytes =
            reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(map_address()));
        uint32_t size = 0;
        for (uint8_t byte : chosen("orvak,uefi-mmap-size"))
            size = size << 8 | byte;
        // Steps by the firmware's descriptor size of 48 bytes; sizeof would give 40 and lose the
        // place after the first entry.
        for (uint32_t offset = 0; offset < size; offset += stride) {
            const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(bytes + offset);
            if (d->Attribute & EFI_MEMORY_RUNTIME)
                found.push_back({d->PhysicalStart, d->VirtualStart});
        }
        // Sorted by physical address, so the comparison with runtime_starts does not depend on the
        // order of the firmware's map.
        std::sort(found.begin(), found.end());
        std::vector<uint64_t> starts;
        for (const auto &f : found)
            starts.push_back(f.second);
        return starts;
    }

    // The (physical, virtual) pairs given to SetVirtualAddressMap.
    std::vector<std::pair<uint64_t, uint64_t>> virtual_map() const {
        std::vector<std::pair<uint64_t, uint64_t>> pairs;
        const std::vector<uint8_t> &bytes = firmware.virtual_map();
        // An incomplete descriptor at the end would be skipped here, so RuntimePolicy checks the
        // total size separately.
        for (size_t offset = 0; offset + stride <= bytes.size(); offset += stride) {
            EFI_MEMORY_DESCRIPTOR d;
            std::memcpy(&d, &bytes[offset], sizeof d);
            pairs.push_back({d.PhysicalStart, d.VirtualStart});
        }
        return pairs;
    }

    // The calls of the firmware from the first ExitBootServices on.
    std::vector<Service> calls_from_first_exit() const {
        const auto &log = firmware.call_log();
        return {std::find(log.begin(), log.end(), Service::ExitBootServices), log.end()};
    }

    // The table rows are lambdas outside the class, so they arrange their failures through these
    // public helpers.
    void firmware_hook_exit(std::function<std::optional<EFI_STATUS>(unsigned)> hook) {
        firmware.set_hook(Service::ExitBootServices, std::move(hook));
    }
    // One more region means one more descriptor and a new map key, which makes the key held by the
    // stub stale.
    void grow_map() { firmware.add_region(EfiReservedMemoryType, 0x100000000, 1); }
    // Meant to be called inside the ExitBootServices hook, where the next read of the map is that
    // of the retry.
    void fail_next_map_read() {
        firmware.fail_call(Service::GetMemoryMap, firmware.calls(Service::GetMemoryMap) + 1,
                           EFI_DEVICE_ERROR);
    }
    // Leaves the second callback pass no "/chosen" to write.
    void drop_chosen() {
        // The tree is found through the firmware because this runs within run(), when new_fdt may
        // not yet hold its address.
        void *block = tree_block();
        fdt_del_node(block, fdt_path_offset(block, "/chosen"));
        chosen_dropped = true;
    }
    bool chosen_dropped = false;

    // The new tree's block, while only the firmware knows where it is.
    void *tree_block() const {
        // The tree is recognised by its 512 pages. Before it is allocated the result is null,
        // which callers have to expect.
        for (const Allocation &a : firmware.live_allocations())
            if (a.kind == Allocation::Kind::Pages && a.pages == 512)
                return reinterpret_cast<void *>(static_cast<uintptr_t>(a.address));
        return nullptr;
    }
};

std::vector<std::pair<uint64_t, uint64_t>> zip(const std::vector<uint64_t> &a,
                                               const std::vector<uint64_t> &b) {
    // Pairs by position over the length of a, so b must have at least as many entries.
    std::vector<std::pair<uint64_t, uint64_t>> z;
    for (size_t i = 0; i < a.size(); ++i)
        z.push_back({a[i], b[i]});
    return z;
}

TEST_F(HandoverTest, ExitWithThePlaceholdersFilledIn) {
    add_runtime_regions();
    // What the tree holds when the final map is read.
    std::vector<Bytes> seen_at_final_read;
    firmware.set_hook(Service::GetMemoryMap, [&](unsigned) -> std::optional<EFI_STATUS> {
        void *block = tree_block();
        // The first map is read before the tree's block exists, and a new block has no valid
        // header until it is filled. Both cases are passed over, so only reads with a finished
        // tree are recorded.
        if (block != nullptr && fdt_check_header(block) == 0) {
            // chosen() finds the tree through new_fdt, so the hook sets it for the time of the
            // read.
            new_fdt = address_of(block);
            Bytes all;
            for (const char *name : {"orvak,uefi-mmap-start", "orvak,uefi-mmap-size",
                                     "orvak,uefi-mmap-desc-size", "orvak,uefi-mmap-desc-ver"}) {
                Bytes b = chosen(name);
                all.insert(all.end(), b.begin(), b.end());
            }
            seen_at_final_read.push_back(all);
        }
        return std::nullopt;
    });
    new_fdt = 0x77;
    ASSERT_EQ(run(), EFI_SUCCESS);
    kernel_keeps = true;
    EXPECT_TRUE(exit_called);
    EXPECT_TRUE(firmware.boot_services_exited());
    // One entry of 8 + 4 + 4 + 4 = 20 bytes: the map is read once after the tree is made, and none
    // of its values has been filled in by then.
    EXPECT_EQ(seen_at_final_read, std::vector<Bytes>{Bytes(20, 0xff)});

    EXPECT_TRUE(is_packed(tree()));
    EXPECT_LE(fdt_totalsize(tree()), new_fdt_block_size);
    // The size in the tree has to cover the map as it stood at the exit, runtime regions and the
    // stub's own allocations included.
    EXPECT_EQ(chosen("orvak,uefi-mmap-size"),
              be32(static_cast<uint32_t>(firmware.memory_map().size() * stride)));
    EXPECT_EQ(chosen("orvak,uefi-mmap-desc-size"), be32(stride));
    EXPECT_EQ(chosen("orvak,uefi-mmap-desc-ver"), be32(EFI_MEMORY_DESCRIPTOR_VERSION));
    EXPECT_EQ(chosen("orvak,uefi-system-table"), be64(reinterpret_cast<uintptr_t>(system_table)));
    EXPECT_EQ(chosen("bootargs"), text("console=ttyAMA0"));
    EXPECT_EQ(chosen("orvak,initrd-end"), be64(0x48001000));

    EXPECT_EQ(firmware.calls(Service::SetVirtualAddressMap), 1u);
    EXPECT_EQ(virtual_map(), zip(runtime_starts, packed_starts));
    // The map left for the kernel must carry the same virtual addresses as those given to the
    // firmware, or the kernel would map the runtime services elsewhere.
    EXPECT_EQ(final_virtual_starts(), packed_starts);
    EXPECT_EQ(firmware.console_utf8(), "EFI stub: Exiting boot services...\r\n");
}

struct PolicyCase {
    const char *label;
    uint8_t novamap, flat;
    bool regions;
    EFI_STATUS virtual_map_failure; // no_status: none
    // Zero only under novamap; without runtime regions the call is still made, with an empty map.
    unsigned virtual_map_calls;
    std::vector<std::pair<uint64_t, uint64_t>> given; // to SetVirtualAddressMap
    // When the firmware refuses the virtual map, the runtime descriptors are left with 0 and not
    // with packed addresses that were never put into effect. The exit itself still succeeds.
    std::vector<uint64_t> final_starts;
};

// The rows copy runtime_starts and packed_starts during static initialisation, which follows the
// order of definition within a file, so both vectors have to stay above this table.
const PolicyCase policy_cases[] = {
    {"packed", 0, 0, true, no_status, 1, zip(runtime_starts, packed_starts), packed_starts},
    {"novamap", 1, 0, true, no_status, 0, {}, runtime_starts},
    {"flat", 0, 1, true, no_status, 1, zip(runtime_starts, runtime_starts), runtime_starts},
    {"novamap decides over flat", 1, 1, true, no_status, 0, {}, runtime_starts},
    {"no runtime regions", 0, 0, false, no_status, 1, {}, {}},
    {"SetVirtualAddressMap refused", 0, 0, true, EFI_UNSUPPORTED, 1, {}, {0, 0, 0, 0}},
};

class RuntimePolicy : public HandoverTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(RuntimePolicy, VirtualMapAndFinalMap) {
    const PolicyCase &c = policy_cases[GetParam()];
    SCOPED_TRACE(c.label);
    opt_novamap = c.novamap;
    flat_virtual_mapping = c.flat;
    if (c.regions)
        add_runtime_regions();
    if (c.virtual_map_failure != no_status)
        firmware.fail_call(Service::SetVirtualAddressMap, 1, c.virtual_map_failure);
    ASSERT_EQ(run(), EFI_SUCCESS);
    kernel_keeps = true;
    EXPECT_EQ(firmware.calls(Service::SetVirtualAddressMap), c.virtual_map_calls);
    EXPECT_EQ(virtual_map(), c.given);
    if (c.virtual_map_calls == 1 && c.virtual_map_failure == no_status) {
        // Compares raw bytes, since virtual_map() would drop an incomplete descriptor at the end
        // without a sign.
        EXPECT_EQ(firmware.virtual_map().size(), c.given.size() * stride);
    }
    EXPECT_EQ(final_virtual_starts(), c.final_starts);
    EXPECT_EQ(firmware.console_utf8(), "EFI stub: Exiting boot services...\r\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, RuntimePolicy, ::testing::Range<size_t>(0, std::size(policy_cases)));

// A stale map key: the map is read again into the same buffer and the layout starts
// afresh; any failure after the first ExitBootServices call returns at once with the
// exit flag set, releasing and printing nothing.
struct StaleKeyCase {
    const char *label;
    std::function<void(HandoverTest &)> arrange;
    // These late failures come back as EFI_LOAD_ERROR, not with the status of the service that
    // failed; exit_firmware_services itself passes that status on.
    EFI_STATUS status;
    // The whole log from the first exit call on. SetVirtualAddressMap appears in the accepted row
    // alone, so it must not be called while the exit has not succeeded.
    std::vector<Service> after_exit;
};

const StaleKeyCase stale_key_cases[] = {
    {"refused once, then accepted",
     [](HandoverTest &t) {
         // The hook refuses the first call itself, after growing the map; the second goes through
         // to the firmware, which accepts it if the key is the new one.
         t.firmware_hook_exit([&t](unsigned n) -> std::optional<EFI_STATUS> {
             if (n != 1)
                 return std::nullopt;
             t.grow_map();
             return EFI_INVALID_PARAMETER;
         });
     },
     EFI_SUCCESS,
     {Service::ExitBootServices, Service::GetMemoryMap, Service::ExitBootServices,
      Service::SetVirtualAddressMap}},
    {"refused twice",
     [](HandoverTest &t) {
         t.firmware_hook_exit(
             [](unsigned) -> std::optional<EFI_STATUS> { return EFI_INVALID_PARAMETER; });
     },
     EFI_LOAD_ERROR,
     {Service::ExitBootServices, Service::GetMemoryMap, Service::ExitBootServices}},
    {"refused with another status",
     [](HandoverTest &t) {
         t.firmware_hook_exit(
             [](unsigned) -> std::optional<EFI_STATUS> { return EFI_DEVICE_ERROR; });
     },
     EFI_LOAD_ERROR,
     {Service::ExitBootServices}},
    {"the retry cannot read the map",
     [](HandoverTest &t) {
         t.firmware_hook_exit([&t](unsigned) -> std::optional<EFI_STATUS> {
             // Arranged from within the exit call, so the failure falls on the retry's read and
             // leaves the earlier ones alone.
             t.fail_next_map_read();
             return EFI_INVALID_PARAMETER;
         });
     },
     EFI_LOAD_ERROR,
     {Service::ExitBootServices, Service::GetMemoryMap}},
    {"the second callback pass fails",
     [](HandoverTest &t) {
         t.firmware_hook_exit([&t](unsigned) -> std::optional<EFI_STATUS> {
             t.drop_chosen();
             return EFI_INVALID_PARAMETER;
         });
     },
     EFI_LOAD_ERROR,
     {Service::ExitBootServices, Service::GetMemoryMap}},
};

class StaleKey : public HandoverTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(StaleKey, RetryOnceThenReturnAtOnce) {
    const StaleKeyCase &c = stale_key_cases[GetParam()];
    SCOPED_TRACE(c.label);
    add_runtime_regions();
    // The regions are added first, so the changes made by the row's hook come on top of a complete
    // map.
    c.arrange(*this);
    EXPECT_EQ(run(), c.status);
    // Set for the failing rows too: after the first exit call the tree and both maps stay
    // allocated whatever the result.
    kernel_keeps = true;
    EXPECT_TRUE(exit_called);
    EXPECT_EQ(calls_from_first_exit(), c.after_exit);
    EXPECT_EQ(firmware.console_utf8(), "EFI stub: Exiting boot services...\r\n");
    if (c.status == EFI_SUCCESS) {
        // The second pass saw the grown map and counted its runtime regions afresh.
        EXPECT_EQ(chosen("orvak,uefi-mmap-size"),
                  be32(static_cast<uint32_t>(firmware.memory_map().size() * stride)));
        // Still four regions from the start of the base: a count or base carried over from the
        // first pass would show as extra pairs or higher addresses.
        EXPECT_EQ(virtual_map(), zip(runtime_starts, packed_starts));
        EXPECT_EQ(final_virtual_starts(), packed_starts);
        // One block for the runtime map and one for the final map, both taken before the first
        // exit call, so the retry allocates nothing.
        EXPECT_EQ(firmware.calls(Service::AllocatePool), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, StaleKey, ::testing::Range<size_t>(0, std::size(stale_key_cases)));

// Before the first ExitBootServices call every failure releases what the call took and
// says why; boot services stay usable.
TEST_F(HandoverTest, FailuresBeforeTheExitReleaseEverything) {
    Bytes bad = old_tree(true);
    bad[0] ^= 1;
    const std::string exiting = "EFI stub: Exiting boot services...\r\n";
    const std::string exit_failed = "EFI stub: ERROR: Exit boot services failed.\r\n";
    struct {
        const char *label;
        std::function<void(test_firmware::Firmware &)> arrange;
        // The address of an old tree, or 0 for none; bad has to live as long as the table.
        uint32_t old;
        EFI_STATUS status;
        std::string messages;
        // In the rows where this is false the call ends before a tree is allocated, so new_fdt
        // must keep its old value. For the others the test makes no claim about it.
        bool tree_made;
    } cases[] = {
        {"the first map cannot be read",
         [](test_firmware::Firmware &f) {
             // The rows share one firmware, so call numbers are counted on from what the earlier
             // rows have used.
             f.fail_call(Service::AllocatePool, f.calls(Service::AllocatePool) + 1,
                         EFI_OUT_OF_RESOURCES);
         },
         0, EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n",
         false},
        {"no 2 MiB for the new tree",
         [](test_firmware::Firmware &f) {
             f.fail_call(Service::AllocatePages, f.calls(Service::AllocatePages) + 1,
                         EFI_OUT_OF_RESOURCES);
         },
         0, EFI_LOAD_ERROR,
         exiting + "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n", false},
        {"an invalid old tree", [](test_firmware::Firmware &) {}, address_of(bad.data()),
         EFI_LOAD_ERROR,
         exiting + "EFI stub: ERROR: Device Tree header not valid!\r\n" +
             "EFI stub: ERROR: Unable to construct new device tree.\r\n",
         true},
        {"the final map cannot be read",
         [](test_firmware::Firmware &f) {
             // The first pool allocation of the run has to succeed and the second, for the final
             // map, fails; by then the tree exists and must be released as well.
             f.fail_call(Service::AllocatePool, f.calls(Service::AllocatePool) + 2,
                         EFI_OUT_OF_RESOURCES);
         },
         0, EFI_LOAD_ERROR, exiting + exit_failed, true},
        // Runtime regions appear after the runtime map was sized: the first callback pass
        // fails rather than write past it. Last, since the regions stay.
        {"the runtime regions outgrow the runtime map",
         [](test_firmware::Firmware &f) {
             // The tree's pages are allocated after the runtime map is sized and before the final
             // map is read, so regions added here are missing from that size.
             f.set_hook(Service::AllocatePages, [&f](unsigned) -> std::optional<EFI_STATUS> {
                 for (uint64_t i = 0; i < 40; ++i)
                     f.add_region(EfiRuntimeServicesData, 0x200000000 + i * 0x2000, 1, runtime);
                 f.set_hook(Service::AllocatePages, nullptr);
                 return std::nullopt;
             });
         },
         0, EFI_LOAD_ERROR, exiting + exit_failed, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        firmware.clear_console();
        c.arrange(firmware);
        new_fdt = 0x77;
        // Preset to true, so a run that ends before the exit has to clear the flag itself.
        exit_called = true;
        // With size 0 the truncation test is skipped, so the bad tree is refused for its header.
        EXPECT_EQ(run("console=ttyAMA0", c.old, 0), c.status);
        EXPECT_FALSE(exit_called);
        EXPECT_EQ(firmware.calls(Service::ExitBootServices), 0u);
        EXPECT_EQ(firmware.console_utf8(), c.messages);
        if (!c.tree_made) {
            EXPECT_EQ(new_fdt, 0x77u);
        }
        // Checked after each row, so a leak is reported under the label of the failure that caused
        // it.
        EXPECT_EQ(firmware.leak_report(), "");
    }
}

// With "disable_early_pci_dma" the PCI functions are looked for before the final map
// is fetched; without it not at all.
class PciShutdown : public HandoverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PciShutdown, OnlyWhenAskedAndBeforeTheFinalMap) {
    opt_disable_early_pci_dma = GetParam();
    ASSERT_EQ(run(), EFI_SUCCESS);
    kernel_keeps = true;
    std::vector<size_t> pci_lookups;
    // The two vectors grow together in the spy, so one index serves both. Lookups of other
    // protocols are left out.
    for (size_t i = 0; i < located.size(); ++i)
        if (efi_guid_equal(*located[i], EFI_PCI_IO_PROTOCOL_GUID))
            pci_lookups.push_back(located_at[i]);
    if (!GetParam()) {
        EXPECT_TRUE(pci_lookups.empty());
        return;
    }
    ASSERT_FALSE(pci_lookups.empty());
    // The final fetch begins with the second pool allocation of the call.
    const auto &log = firmware.call_log();
    // The first allocation belongs to the first read of the map. The search for the second starts
    // one entry later, or it would find the same one again.
    auto first_pool = std::find(log.begin(), log.end(), Service::AllocatePool);
    auto final_pool = std::find(first_pool + 1, log.end(), Service::AllocatePool);
    ASSERT_NE(final_pool, log.end());
    // The lookup has to fall between the two allocations: PCI work may change the memory map, so
    // it must be done before the final map is taken.
    EXPECT_LT(pci_lookups.front(), static_cast<size_t>(final_pool - log.begin()));
    EXPECT_GT(pci_lookups.front(), static_cast<size_t>(first_pool - log.begin()));
}

INSTANTIATE_TEST_SUITE_P(Option, PciShutdown, ::testing::Bool());

} // namespace
