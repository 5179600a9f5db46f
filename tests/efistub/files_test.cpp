// Files named after a prefix in the load options: the name parser, and the loader
// against an in-memory volume on the image's device.
#include "tests/efistub/stub_test.h"

#include <algorithm>
#include <cstring>

#include "efistub/files.h"
#include "efistub/memory.h"
#include "tests/efistub/fake_volume.h"

namespace {

using test_firmware::Service;

// The array holds no terminating NUL, so sizeof dtb is 8, the prefix's length in bytes. The calls
// below pass that byte count, not a number of units.
constexpr CHAR16 dtb[] = {u'd', u't', u'b', u'='};
// Put into the outputs before a call, so that a deliberate 0 can be told from an output that was
// not written at all.
constexpr uint32_t untouched = 0xdeadbeef;
// Fills the name buffer before each parse. It occurs in none of the texts below, so a unit that no
// longer holds it was written by the parser.
constexpr CHAR16 unwritten = 0xeeee;

using Member = FakeVolume::Member;

// i * 7 alone repeats every 256 bytes; the i >> 8 term shifts each later run by one, so data
// copied from a wrong multiple of 256 shows. With seed 1, byte 0 is 31 and byte 256 is 32. The
// seed sets files apart, so swapped or repeated files show too.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
    return bytes;
}

// Rounds up: 4096 bytes give 1 page, 4097 give 2, and 0 gives 0. The sum is formed in 64 bits, so
// a size near 4 GiB does not wrap.
uint64_t pages_for(uint64_t bytes) { return (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

// --- The name parser ---------------------------------------------------------------

class FileOptionTest : public StubTest {
  protected:
    // Every name next_file_option finds in text, one call after another over what the
    // previous call left, as the loader walks the options. The text ends right before
    // an inaccessible page, so a read past it faults.
    std::vector<std::u16string> names_in(const std::u16string &text) {
        firmware.set_load_options(text);
        const EFI_LOADED_IMAGE_PROTOCOL *image = firmware.loaded_image();
        const CHAR16 *at = static_cast<const CHAR16 *>(image->LoadOptions);
        // LoadOptionsSize counts bytes while the parser takes units, hence the halving.
        uint32_t units = image->LoadOptionsSize / 2;
        std::vector<std::u16string> names;
        for (;;) {
            // The 40 units past the limit are room for an overrun: a name written too far lands in
            // the vector, where the checks below find it, instead of in foreign memory.
            std::vector<CHAR16> name(file_name_max_units + 40, unwritten);
            uint32_t used = next_file_option(at, units, dtb, sizeof dtb, name.data());
            // Zero means that no further name was found and is what ends the loop. An empty name
            // still consumes its prefix, so it returns a nonzero count and goes into the list as
            // an empty string.
            if (used == 0) {
                EXPECT_EQ(std::count(name.begin(), name.end(), unwritten),
                          static_cast<ptrdiff_t>(name.size()))
                    << "the name was written although no prefix was found";
                return names;
            }
            EXPECT_LE(used, units);
            auto end = std::find(name.begin(), name.end(), CHAR16{0});
            EXPECT_LE(end - name.begin(), static_cast<ptrdiff_t>(file_name_max_units));
            // The expectation above does not stop the function. Without a NUL, end + 1 below would
            // lie past the end of the vector.
            if (end == name.end())
                return names;
            EXPECT_TRUE(std::all_of(end + 1, name.end(), [](CHAR16 c) { return c == unwritten; }))
                << "written past the name's NUL";
            names.emplace_back(name.begin(), end);
            // For "dtb=a.dtb dtb=b.dtb", 19 units, the first call uses 10 with the space, leaving
            // 9; the second uses those 9, and the third gets 0 units and returns 0.
            at += used;
            units -= used;
        }
    }
};

// The prefix is matched anywhere in the text, not just at the start of a word. As the last units
// of the text it names nothing, but followed by a space or by separators it yields an empty name.
// With 260 units of n before a second prefix, the first call takes 4 + 255 units; the five left
// over are searched like other text, and z is found behind them.
TEST_F(FileOptionTest, NamesFound) {
    std::u16string n255(255, u'n');
    struct {
        const char *label;
        std::u16string text;
        std::vector<std::u16string> names;
    } cases[] = {
        {"no options", u"", {}},
        {"no prefix", u"console=ttyAMA0 root=/dev/vda", {}},
        {"the prefix alone", u"dtb=", {}},
        {"the prefix as the last units", u"quiet dtb=", {}},
        {"no case folding", u"DTB=a Dtb=b", {}},
        {"one name at the end of the text", u"dtb=a.dtb", {u"a.dtb"}},
        {"inside a longer word", u"xdtb=a.dtb", {u"a.dtb"}},
        {"forward slashes", u"dtb=/boot/x.dtb", {u"boot\\x.dtb"}},
        {"backslashes", u"dtb=\\boot\\x.dtb", {u"boot\\x.dtb"}},
        {"a run of both kinds after the prefix", u"dtb=/\\/a/b\\c", {u"a\\b\\c"}},
        {"only separators after the prefix", u"dtb=//", {u""}},
        {"two names", u"dtb=a.dtb dtb=b.dtb", {u"a.dtb", u"b.dtb"}},
        {"a line feed ends a name", u"dtb=a\ndtb=b", {u"a", u"b"}},
        {"a NUL ends a name", std::u16string(u"dtb=a\0dtb=b", 11), {u"a", u"b"}},
        {"tab and carriage return belong to the name", u"dtb=a\tb\r", {u"a\tb\r"}},
        {"a space right after the prefix: an empty name", u"dtb= x", {u""}},
        {"300 units are cut to 255", u"dtb=" + std::u16string(300, u'n'), {n255}},
        {"the search goes on inside the rest of a long name",
         u"dtb=" + std::u16string(260, u'n') + u"dtb=z",
         {n255, u"z"}},
        {"255 units and a space", u"dtb=" + n255 + u" dtb=b", {n255, u"b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(names_in(c.text), c.names);
    }
}

// The return value counts from the start of the text passed in, so it includes skipped text,
// prefix, separators, name and the unit that ended the name. For "  dtb=//a" that is 2 + 4 + 2 + 1
// = 9. A caller that advances by it resumes right behind the name.
TEST_F(FileOptionTest, UnitsConsumed) {
    struct {
        const char *label;
        std::u16string text;
        uint32_t used;
    } cases[] = {
        {"the ending space is consumed", u"dtb=a b", 6},
        {"up to the end of the text", u"dtb=abc", 7},
        {"text before the prefix and separators", u"  dtb=//a", 9},
        {"a cut name stops at 255 units", u"dtb=" + std::u16string(300, u'n'), 4 + 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        firmware.set_load_options(c.text);
        // The smallest buffer the parser may be given: the longest name and its NUL.
        CHAR16 name[file_name_max_units + 1];
        EXPECT_EQ(
            next_file_option(static_cast<const CHAR16 *>(firmware.loaded_image()->LoadOptions),
                             static_cast<uint32_t>(c.text.size()), dtb, sizeof dtb, name),
            c.used);
    }
}

// --- The loader ------------------------------------------------------------------------

class OptionFilesTest : public StubTest {
  protected:
    // The firmware is given the address of this object's protocol member. Tests reset the volume
    // by assigning to it, which keeps that address valid.
    FakeVolume volume;

    void SetUp() override {
        StubTest::SetUp();
        FakeVolume::active = &volume;
        // The loader looks for the file system on the device the image was loaded from, so the
        // volume has to sit on that very handle.
        firmware.install_protocol(firmware.loaded_image()->DeviceHandle,
                                  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.protocol);
    }

    void TearDown() override {
        // Sees just the volume's latest state. Tests that reset the volume in a loop check the
        // handles in each round as well.
        EXPECT_EQ(volume.open_handles(), 0u) << "a file or the root directory was left open";
        FakeVolume::active = nullptr;
        StubTest::TearDown();
    }

    struct Result {
        EFI_STATUS status;
        uint32_t addr;
        uint32_t size;
        std::vector<uint8_t> bytes; // the block's contents
    };

    // Loads what options name. A block the loader hands over is checked to be the only
    // allocation, of exactly the pages its size needs, and given back as a caller gives
    // it back, so the fixture's leak check proves that release is complete.
    Result load(const std::u16string &options, uint32_t soft = ~0u, uint32_t hard = ~0u) {
        // On success with no file data the loader returns address 0 and size 0, and there is no
        // block to inspect or release. On failure both outputs still hold the marker, which makes
        // size nonzero; that is why the status is tested along with the size before the address is
        // used.
        firmware.set_load_options(options);
        Result r{0, untouched, untouched, {}};
        r.status = load_option_files(firmware.loaded_image(), dtb, sizeof dtb, soft, hard, &r.addr,
                                     &r.size);
        if (r.status == EFI_SUCCESS && r.size != 0) {
            auto live = firmware.live_allocations();
            EXPECT_EQ(live.size(), 1u);
            // EXPECT_EQ lets the function go on, and an ASSERT cannot be used in a function that
            // returns a value, so this test guards the access to live[0].
            if (live.size() == 1) {
                EXPECT_EQ(live[0].kind, test_firmware::Allocation::Kind::Pages);
                EXPECT_EQ(live[0].type, EfiLoaderData);
                EXPECT_EQ(live[0].address, r.addr);
                EXPECT_EQ(live[0].pages, pages_for(r.size));
            }
            const uint8_t *block = reinterpret_cast<const uint8_t *>(uintptr_t{r.addr});
            // The bytes are copied out first because the block is gone after the release.
            r.bytes.assign(block, block + r.size);
            release_pages(r.size, r.addr);
        }
        return r;
    }

    // Replaces the data of an existing file of that name but leaves its other settings, such as
    // declared_size, as they are.
    void add_file(const std::u16string &name, std::vector<uint8_t> data) {
        volume.files[name].data = std::move(data);
    }
};

// Having nothing to load is a success with both outputs set to 0, and it must not touch the
// device: a machine without a file system there can still start when no file is named.
TEST_F(OptionFilesTest, NothingNamed) {
    for (std::u16string options : {u"", u"root=/dev/vda quiet", u"quiet dtb="}) {
        Result r = load(options);
        EXPECT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.addr, 0u);
        EXPECT_EQ(r.size, 0u);
    }
    EXPECT_EQ(firmware.calls(Service::HandleProtocol), 0u) << "the volume was looked up";
    EXPECT_EQ(volume.calls(Member::OpenVolume), 0u);
    EXPECT_EQ(firmware.calls(Service::AllocatePages), 0u);
}

// The block is allocated in whole pages, and a file that fits into the rest of the last page needs
// no new one. 1000 + 2000 bytes stay within 4096, while 3000 + 2000 need two pages, so a larger
// block replaces the first. Three files of 5000 bytes need 2, 3 and 4 pages: three blocks
// obtained, two of them replaced.
TEST_F(OptionFilesTest, FilesBackToBackInOneBlock) {
    struct {
        const char *label;
        std::vector<size_t> sizes;
        unsigned blocks_obtained;
        unsigned blocks_replaced;
        // Cases that leave this out read without a cap. With 700, a file of 3000 bytes takes five
        // reads, so the loader has to go on until the whole file has arrived.
        size_t read_chunk = SIZE_MAX;
    } cases[] = {
        {"one file", {100}, 1, 0},
        {"3000 then 2000: a second, larger block", {3000, 2000}, 2, 1},
        {"1000 then 2000 share one page", {1000, 2000}, 1, 0},
        {"a full page, then one byte", {4096, 1}, 2, 1},
        {"every file grows the block", {5000, 5000, 5000}, 3, 2},
        {"empty files add nothing", {0, 1000, 0, 500}, 1, 0},
        {"every file empty", {0, 0}, 0, 0},
        {"short reads", {3000, 2000}, 2, 1, 700},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Starts the list of opened names and the call counts afresh, which the checks for exact
        // values below rely on.
        volume = FakeVolume();
        firmware.install_protocol(firmware.loaded_image()->DeviceHandle,
                                  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.protocol);
        volume.read_chunk = c.read_chunk;
        std::u16string options = u"console=ttyAMA0";
        std::vector<std::u16string> names;
        std::vector<uint8_t> expected;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            // One digit is appended to u'0', so a case can have at most ten files.
            std::u16string name = u"f" + std::u16string(1, static_cast<CHAR16>(u'0' + i)) + u".dtb";
            std::vector<uint8_t> data = pattern(c.sizes[i], static_cast<uint8_t>(i + 1));
            expected.insert(expected.end(), data.begin(), data.end());
            add_file(name, data);
            names.push_back(name);
            options += u" dtb=" + name;
        }
        // The firmware's counters run on from case to case, so calls are measured as differences.
        unsigned allocations = firmware.calls(Service::AllocatePages);
        unsigned releases = firmware.calls(Service::FreePages);

        Result r = load(options);
        EXPECT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.size, expected.size());
        EXPECT_EQ(r.bytes, expected);
        if (expected.empty()) {
            EXPECT_EQ(r.addr, 0u);
        }
        // Empty files appear here too: each name is opened, in the order of the options, even if
        // it adds no bytes.
        EXPECT_EQ(volume.opened, names);
        EXPECT_EQ(volume.calls(Member::OpenVolume), 1u);
        EXPECT_EQ(firmware.calls(Service::AllocatePages) - allocations, c.blocks_obtained);
        // The caller's release of the final block is one more FreePages.
        EXPECT_EQ(firmware.calls(Service::FreePages) - releases,
                  c.blocks_replaced + (expected.empty() ? 0 : 1));
        // Checked in each round because the next reset of the volume would discard a handle left
        // open.
        EXPECT_EQ(volume.open_handles(), 0u);
    }
    EXPECT_EQ(firmware.console_utf8(), "");
}

// Calls the loader directly instead of through load(), because one case needs a byte count that
// differs from the text's length. Its 11 bytes hold five whole units, "dtb=a", and half of the b,
// which must be ignored.
TEST_F(OptionFilesTest, NamesAsOpened) {
    std::u16string n255(255, u'n');
    struct {
        const char *label;
        std::u16string options;
        uint32_t option_bytes; // 0: the whole text
        std::vector<std::u16string> files;
    } cases[] = {
        {"separators and a word before the prefix",
         u"xdtb=/boot/x.dtb\ndtb=y",
         0,
         {u"boot\\x.dtb", u"y"}},
        // GetInfo needs the whole record for the longest name: 80 + 256 units.
        {"the longest name", u"dtb=" + std::u16string(300, u'n'), 0, {n255}},
        {"an odd last byte is not a unit", u"dtb=ab", 11, {u"a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        volume = FakeVolume();
        firmware.install_protocol(firmware.loaded_image()->DeviceHandle,
                                  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.protocol);
        std::vector<uint8_t> expected;
        for (const std::u16string &name : c.files) {
            add_file(name, pattern(10, static_cast<uint8_t>(name.size())));
            expected.insert(expected.end(), volume.files[name].data.begin(),
                            volume.files[name].data.end());
        }
        uint32_t bytes =
            c.option_bytes != 0 ? c.option_bytes : static_cast<uint32_t>(c.options.size() * 2);
        firmware.set_load_options(c.options.data(), bytes);
        uint32_t addr = untouched, size = untouched;
        EXPECT_EQ(
            load_option_files(firmware.loaded_image(), dtb, sizeof dtb, ~0u, ~0u, &addr, &size),
            EFI_SUCCESS);
        EXPECT_EQ(volume.opened, c.files);
        // Has to stop the test on a mismatch, since size decides how much of the block is read
        // next.
        ASSERT_EQ(size, expected.size());
        const uint8_t *block = reinterpret_cast<const uint8_t *>(uintptr_t{addr});
        EXPECT_EQ(std::vector<uint8_t>(block, block + size), expected);
        // 80 bytes plus 256 units of 2 bytes make 592. The same buffer size is expected for short
        // names.
        EXPECT_THAT(volume.info_buffer_sizes, ::testing::Each(592u));
        release_pages(size, addr);
    }
}

// The hard limit is tried after the soft one only if the soft one is lower and the first try ran
// out of memory. EFI_NOT_FOUND from the first try is therefore returned as it is, without a second
// allocation.
TEST_F(OptionFilesTest, SoftLimitThenHardLimit) {
    const uint32_t ram = static_cast<uint32_t>(firmware.ram_base());
    // Limits are inclusive: they give the last address the block may occupy, hence the - 1.
    const uint32_t low = ram + (16u << 20) - 1; // inside the firmware's memory
    const uint32_t below_ram = ram - 1;         // below all of it
    struct {
        const char *label;
        uint32_t soft;
        uint32_t hard;
        // If set, the case's first allocation is made to fail with this status.
        std::optional<EFI_STATUS> first_allocation;
        EFI_STATUS status;
        unsigned allocations;
        uint32_t block_below; // the block's last byte lies at or below this
    } cases[] = {
        {"room below the soft limit", low, ~0u, {}, EFI_SUCCESS, 1, low},
        {"no room below the soft limit: the hard limit", below_ram, ~0u, {}, EFI_SUCCESS, 2, ~0u},
        {"no room below either", below_ram, below_ram + 1, {}, EFI_OUT_OF_RESOURCES, 2, 0},
        {"another failure below the soft limit is final", low, ~0u, EFI_NOT_FOUND, EFI_NOT_FOUND, 1,
         0},
        {"equal limits: one try", low, low, {}, EFI_SUCCESS, 1, low},
        {"a soft limit above the hard one is not used", ~0u, low, {}, EFI_SUCCESS, 1, low},
    };
    // 6000 bytes take two pages. The volume is not reset in this test, so the file serves each
    // case.
    add_file(u"a", pattern(6000, 1));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        firmware.clear_console();
        unsigned before = firmware.calls(Service::AllocatePages);
        if (c.first_allocation)
            firmware.fail_call(Service::AllocatePages, before + 1, *c.first_allocation);
        firmware.set_load_options(u"dtb=a");
        uint32_t addr = untouched, size = untouched;
        EXPECT_EQ(load_option_files(firmware.loaded_image(), dtb, sizeof dtb, c.soft, c.hard, &addr,
                                    &size),
                  c.status);
        EXPECT_EQ(firmware.calls(Service::AllocatePages) - before, c.allocations);
        if (c.status != EFI_SUCCESS) {
            EXPECT_EQ(addr, untouched);
            EXPECT_THAT(firmware.console_utf8(),
                        ::testing::HasSubstr("ERROR: Failed to allocate memory for files\r\n"));
            continue;
        }
        EXPECT_EQ(size, 6000u);
        // Address of the block's last byte, counted in whole pages and in 64 bits, so that a block
        // at the top of the 32-bit range cannot wrap to a small value and pass.
        EXPECT_LE(uint64_t{addr} + pages_for(size) * EFI_PAGE_SIZE - 1, c.block_below);
        release_pages(size, addr);
    }
}

// Each case breaks one step of the load and expects its status, exactly one console message,
// untouched outputs, no open handle and no memory left, also when earlier files had already been
// loaded. In the case with declared_size 2100, file b really has 2000 bytes, so the reads run dry
// 100 bytes early and must end in EFI_END_OF_FILE.
TEST_F(OptionFilesTest, FailuresGiveEverythingBack) {
    struct {
        const char *label;
        std::u16string options;
        // Runs after the volume was reset and files a and b were added, so it can alter them. Left
        // empty where the options alone cause the failure.
        std::function<void(FakeVolume &, test_firmware::Firmware &)> arrange;
        EFI_STATUS status;
        const char *message;
        unsigned allocations;
    } cases[] = {
        {"no file system on the device", u"dtb=a",
         [](FakeVolume &, test_firmware::Firmware &f) {
             f.install_protocol(f.loaded_image()->DeviceHandle,
                                EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr);
         },
         EFI_UNSUPPORTED, "ERROR: Failed to handle fs_proto\r\n", 0},
        {"OpenVolume fails", u"dtb=a",
         [](FakeVolume &v, test_firmware::Firmware &) {
             v.fail(Member::OpenVolume, 1, EFI_DEVICE_ERROR);
         },
         EFI_DEVICE_ERROR, "ERROR: Failed to open volume\r\n", 0},
        {"the first file is missing",
         u"dtb=missing.dtb",
         {},
         EFI_NOT_FOUND,
         "ERROR: Failed to open file: missing.dtb\r\n",
         0},
        {"Open fails after one file was loaded",
         u"dtb=a dtb=missing.dtb",
         {},
         EFI_NOT_FOUND,
         "ERROR: Failed to open file: missing.dtb\r\n",
         1},
        {"an empty name is opened, and fails",
         u"dtb= dtb=a",
         {},
         EFI_NOT_FOUND,
         "ERROR: Failed to open file: \r\n",
         0},
        {"GetInfo fails for the second file", u"dtb=a dtb=b",
         [](FakeVolume &v, test_firmware::Firmware &) {
             v.fail(Member::GetInfo, 2, EFI_DEVICE_ERROR);
         },
         EFI_DEVICE_ERROR, "ERROR: Failed to get file info\r\n", 1},
        {"no larger block for the second file", u"dtb=a dtb=b",
         [](FakeVolume &, test_firmware::Firmware &f) {
             // The first allocation from here holds a, the second is the larger block for b. The
             // count is taken when the case runs, as earlier cases have already made allocations.
             f.fail_call(Service::AllocatePages, f.calls(Service::AllocatePages) + 2,
                         EFI_OUT_OF_RESOURCES);
         },
         EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\r\n", 2},
        {"Read fails in the first file", u"dtb=a",
         [](FakeVolume &v, test_firmware::Firmware &) {
             v.fail(Member::Read, 1, EFI_DEVICE_ERROR);
         },
         EFI_DEVICE_ERROR, "ERROR: Failed to read file\r\n", 1},
        {"Read fails after the block grew", u"dtb=a dtb=b",
         [](FakeVolume &v, test_firmware::Firmware &) {
             // File a is complete after one read, so the second read is the first one for b, made
             // when the larger block is already in place.
             v.fail(Member::Read, 2, EFI_DEVICE_ERROR);
         },
         EFI_DEVICE_ERROR, "ERROR: Failed to read file\r\n", 2},
        {"a file shorter than its size: no endless loop", u"dtb=a dtb=b",
         [](FakeVolume &v, test_firmware::Firmware &) { v.files[u"b"].declared_size = 2100; },
         EFI_END_OF_FILE, "ERROR: Failed to read file\r\n", 2},
        {"Read reports more than it was asked for", u"dtb=a",
         [](FakeVolume &v, test_firmware::Firmware &) { v.read_overreports = true; },
         EFI_DEVICE_ERROR, "ERROR: Failed to read file\r\n", 1},
        {"a file of 4 GiB and more is not taken for its low 32 bits", u"dtb=a",
         [](FakeVolume &v, test_firmware::Firmware &) {
             // The low 32 bits of this size are 3000, exactly what a really holds, so a truncated
             // size would load without any error.
             v.files[u"a"].declared_size = 0x100000000ull + 3000;
         },
         EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\r\n", 0},
        {"a total past what 32 bits can page", u"dtb=a dtb=b",
         [](FakeVolume &v, test_firmware::Firmware &) {
             // Together with the 3000 bytes of a the total is 0xfffff001. Rounding that up to
             // pages in 32 bits would wrap to 0; 0xfffff000 is the largest total that does not.
             v.files[u"b"].declared_size = 0xfffff000u - 3000 + 1;
         },
         EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\r\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        volume = FakeVolume();
        // Needed in each round: the first case leaves a null interface on the handle, and the
        // later ones need the volume back.
        firmware.install_protocol(firmware.loaded_image()->DeviceHandle,
                                  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.protocol);
        firmware.clear_console();
        // 3000 bytes fit into one page and 2000 more do not, so loading b after a makes the block
        // grow.
        add_file(u"a", pattern(3000, 1));
        add_file(u"b", pattern(2000, 2));
        unsigned allocations = firmware.calls(Service::AllocatePages);
        if (c.arrange)
            c.arrange(volume, firmware);

        Result r = load(c.options);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.addr, untouched);
        EXPECT_EQ(r.size, untouched);
        EXPECT_EQ(firmware.console_utf8(), std::string("EFI stub: ") + c.message);
        EXPECT_EQ(firmware.calls(Service::AllocatePages) - allocations, c.allocations);
        EXPECT_EQ(volume.open_handles(), 0u) << "a file or the root directory was left open";
        // Asked for in each round, so that a leak is reported under the label of the case that
        // caused it.
        EXPECT_EQ(firmware.leak_report(), "");
    }
}

// Both pointers are checked before anything else happens: the volume is not opened, and the output
// that was supplied keeps its value.
TEST_F(OptionFilesTest, NullOutputs) {
    add_file(u"a", pattern(10, 1));
    firmware.set_load_options(u"dtb=a");
    uint32_t value = untouched;
    EXPECT_EQ(
        load_option_files(firmware.loaded_image(), dtb, sizeof dtb, ~0u, ~0u, nullptr, &value),
        EFI_INVALID_PARAMETER);
    EXPECT_EQ(
        load_option_files(firmware.loaded_image(), dtb, sizeof dtb, ~0u, ~0u, &value, nullptr),
        EFI_INVALID_PARAMETER);
    EXPECT_EQ(value, untouched);
    EXPECT_EQ(volume.calls(Member::OpenVolume), 0u);
}

} // namespace
