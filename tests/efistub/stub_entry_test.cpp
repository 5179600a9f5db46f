// The main flow against the test firmware, with every step's real code: the order of
// the steps, each failure's status and what it gives back, the hand-over on success,
// and which messages "quiet" hides.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "efistub/cpu_state.h"
#include "efistub/graphics.h"
#include "efistub/initrd.h"
#include "efistub/memory.h"
#include "efistub/stub_entry.h"
#include "lib/fdt/libfdt_cxx.h"
#include "tests/efistub/cpu_registers_double.h"
#include "tests/efistub/fake_volume.h"
#include "tests/efistub/stub_test.h"
#include "tests/lib/fdt/hostile_trees.h"

namespace {

using test_firmware::Service;
using ::testing::HasSubstr;
using ::testing::Not;

// What the flow passed to the kernel's entry. run() gives EFI_SUCCESS when the jump out of
// efi_reenter_head ends the flow, but a plain return of that status would look the same, so tests
// check entered to tell the two apart.
struct Handover {
    bool entered = false;
    uint32_t kernel = 0, fdt = 0, fdt_size = 0;
};
// Both objects are global because efi_reenter_head has a fixed C signature with no room for a
// context pointer. SetUp clears handover, and run() refills entered_kernel before each flow.
Handover handover;
std::jmp_buf entered_kernel;

// The first two values are what the stub reports as "SVC mode with MMU enabled", a line the quiet
// test looks for word for word. A change here has to be matched there.
constexpr uint32_t mode_svc = 0x13;
constexpr uint32_t sctlr_mmu_on = 0x00c5187d;
constexpr uint32_t lpae_mmfr0 = 0x10201105;
// The large-kernel rows depend on this size: windows for 40 and 60 MiB kernels must fit in it,
// while one for a 128 MiB kernel must not.
constexpr uint32_t ram = 128u << 20; // the kernel window alone takes 34 MiB

} // namespace

// The Decompressor's re-entry: the test stands where the kernel would start.
extern "C" void efi_reenter_head(uint32_t kernel, uint32_t fdt, uint32_t fdt_size) {
    // The arguments are stored before the jump, since nothing after longjmp runs.
    handover = {true, kernel, fdt, fdt_size};
    // The kernel never returns to the stub, so neither may this function. The jump drops the
    // stub's frames and lands in run(), whose frame must still be live. The value 1 makes setjmp
    // return nonzero there.
    std::longjmp(entered_kernel, 1);
}

namespace {

// Runs the whole flow against a firmware of its own for each test. The stub keeps its state in
// globals that outlive a test, so SetUp has to put them back, and the helpers below publish input,
// run the flow and read what it left behind.
class StubEntryTest : public ::testing::Test {
  protected:
    test_firmware::Firmware firmware{test_firmware::Config{.ram_bytes = ram}};
    // Backs the tree that publish_tree installs. The configuration table holds a pointer into this
    // buffer, so it must not be resized or reassigned while the flow or the checks still use the
    // table.
    std::vector<uint8_t> firmware_tree;

    void SetUp() override {
        reset_stub_globals();
        flat_virtual_mapping = 0;
        // The pointer is global and could still refer to a record in the memory of an earlier
        // test's firmware, which is gone by now.
        cpu_state_ptr = nullptr;
        cpu_registers = {mode_svc, sctlr_mmu_on, 0, lpae_mmfr0};
        handover = {};
        // No keys enrolled: secure boot reads as disabled, as on the test machines.
        firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {0});
        // Secure boot counts as off with these two values. A test that wants it on overwrites both
        // variables after SetUp, as the secure boot rows do.
        firmware.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {1});
    }

    // Checks the firmware's list of faults after every test of this fixture and those derived from
    // it, so a test need not look for misuse of the services itself. The global table pointer is
    // cleared because the firmware is destroyed with the fixture.
    void TearDown() override {
        EXPECT_THAT(firmware.faults(), ::testing::IsEmpty());
        system_table = nullptr;
    }

    // The flow up to its return, or up to the hand-over (status EFI_SUCCESS then).
    EFI_STATUS run(EFI_SYSTEM_TABLE *table = nullptr) {
        // setjmp returns 0 when called directly, and the flow then starts below. When
        // efi_reenter_head jumps back, it returns 1 and the hand-over is reported as success.
        if (setjmp(entered_kernel) != 0) {
            return EFI_SUCCESS;
        }
        // A test that passes no table gets the firmware's own. The signature test passes altered
        // copies instead.
        return stub_entry(firmware.image_handle(), table ? table : firmware.system_table());
    }

    // Installs a small tree whose /chosen node carries marker, so that a test can recognise this
    // tree's content in the one handed over. The ASSERT macros leave just this helper when they
    // fail: the test itself runs on, without the table installed.
    void publish_tree(const char *marker) {
        firmware_tree.assign(4096, 0);
        ASSERT_EQ(fdt_create_empty_tree(firmware_tree.data(), 4096), 0);
        // libfdt returns a node offset, or a negative error code. The parent offset 0 is the root
        // node.
        int chosen = fdt_add_subnode(firmware_tree.data(), 0, "chosen");
        ASSERT_GE(chosen, 0);
        ASSERT_EQ(fdt_setprop_string(firmware_tree.data(), chosen, "marker", marker), 0);
        // Packing cuts the tree's total size from the 4096 bytes of the buffer down to what it
        // uses. The stub thus receives a tree with no spare room, and can add properties such as
        // "bootargs" only in a larger copy.
        ASSERT_EQ(fdt_pack(firmware_tree.data()), 0);
        firmware.install_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
    }

    // The console text with the carriage returns the stub puts before line feeds.
    std::string console() const {
        std::string text = firmware.console_utf8();
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }

    // What a failed flow may leave: only the configuration tables that stay installed
    // for whoever boots next (the CPU-state record, the memory-reservation list).
    std::string leaks_beyond_installed_tables() const {
        // Builds one line for each block still allocated, naming the service that took it and its
        // size. An empty string means that nothing leaked, so tests compare the result with "" and
        // a failure prints the culprits.
        std::string report;
        for (const test_firmware::Allocation &a : firmware.live_allocations()) {
            void *block = reinterpret_cast<void *>(static_cast<uintptr_t>(a.address));
            // A block is excused only while the firmware's table list points at it. A record that
            // was allocated but whose installation failed, or that was uninstalled and not freed,
            // is still reported.
            bool installed = a.kind == test_firmware::Allocation::Kind::Pool &&
                             (block == firmware.find_table(CPU_STATE_RECORD_GUID) ||
                              block == firmware.find_table(MEMRESERVE_CONFIG_TABLE_GUID));
            if (!installed) {
                report += test_firmware::service_name(
                    a.kind == test_firmware::Allocation::Kind::Pages ? Service::AllocatePages
                                                                     : Service::AllocatePool);
                report += " of " + std::to_string(a.bytes) + " bytes\n";
            }
        }
        return report;
    }
};

// Each of the eight signature bytes is damaged in turn, so a comparison of only part of the 64-bit
// value would let one of the runs through.
TEST_F(StubEntryTest, SignatureMismatchReturnsAtOnce) {
    EFI_SYSTEM_TABLE copy = *firmware.system_table();
    for (int byte = 0; byte < 8; ++byte) {
        // A fresh copy each time keeps exactly one byte wrong. Damaging the same copy again would
        // pile up errors and hide a byte that is not compared.
        EFI_SYSTEM_TABLE bad = copy;
        reinterpret_cast<uint8_t *>(&bad.Hdr.Signature)[byte] ^= 0x20;
        EXPECT_EQ(run(&bad), EFI_INVALID_PARAMETER) << byte;
    }
    // The copies still hold the firmware's real service pointers, so a call made through one of
    // them would appear in this log. Eight refused runs must leave it empty.
    EXPECT_TRUE(firmware.call_log().empty());
    EXPECT_EQ(console(), "");
    EXPECT_EQ(firmware.leak_report(), "");
}

// One way for the flow to fail before the hand-over, and what must come of it. message is the text
// after the "EFI stub: " prefix, which the test adds; nullptr means that no text is checked.
struct FailureRow {
    const char *step;
    Service service; // Service::Count: nothing injected, the options cause the failure
    unsigned nth;    // 0: every call from the first on
    EFI_STATUS injected;
    const char16_t *options;
    EFI_STATUS expected;
    const char *message;
};

// googletest finds this overload by the row's type, so it has to stay in the row's namespace.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const FailureRow &row, std::ostream *os) { *os << row.step; }

// Pool calls in the flow's order: the CPU-state record, the command line, the parser's
// private copy. The kernel window is the first page allocation.
const FailureRow kFailureRows[] = {
    {"cpu check", Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, u"", EFI_OUT_OF_RESOURCES,
     nullptr},
    {"loaded image", Service::HandleProtocol, 1, EFI_UNSUPPORTED, u"", EFI_UNSUPPORTED,
     "ERROR: Failed to get loaded image protocol\n"},
    {"command line", Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, u"", EFI_OUT_OF_RESOURCES,
     "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n"},
    {"options", Service::AllocatePool, 3, EFI_OUT_OF_RESOURCES, u"quiet", EFI_OUT_OF_RESOURCES,
     "ERROR: Failed to parse options\n"},
    // Every place refuses the window: the search ends in EFI_NOT_FOUND.
    {"kernel window", Service::AllocatePages, 0, EFI_OUT_OF_RESOURCES, u"", EFI_NOT_FOUND,
     "ERROR: Failed to relocate kernel\n"},
    // The image's device has no file system: the file named cannot be opened.
    {"dtb= file", Service::Count, 0, 0, u"dtb=board.dtb", EFI_UNSUPPORTED,
     "ERROR: Failed to load device tree!\n"},
};

class StubEntryFailureTest : public StubEntryTest,
                             public ::testing::WithParamInterface<FailureRow> {};

// Whatever step fails, the flow must return that step's status, free what it took and leave boot
// services running, so that the caller can still go on to something else.
TEST_P(StubEntryFailureTest, ReturnsItsStatusAndGivesBackWhatItTook) {
    const FailureRow &row = GetParam();
    firmware.set_load_options(row.options);
    if (row.service != Service::Count) {
        // An nth of 0 makes all calls of the service fail, which the window search needs: with one
        // refusal it could simply succeed at another place. Any other number fails that single
        // call and lets the rest through.
        if (row.nth == 0) {
            firmware.fail_calls_from(row.service, 1, row.injected);
        } else {
            firmware.fail_call(row.service, row.nth, row.injected);
        }
    }
    EXPECT_EQ(run(), row.expected);
    EXPECT_FALSE(handover.entered);
    if (row.message != nullptr) {
        EXPECT_THAT(console(), HasSubstr(std::string("EFI stub: ") + row.message));
    }
    EXPECT_EQ(leaks_beyond_installed_tables(), "");
    EXPECT_FALSE(firmware.boot_services_exited());
}

INSTANTIATE_TEST_SUITE_P(Rows, StubEntryFailureTest, ::testing::ValuesIn(kFailureRows),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so "dtb=
                             // file" becomes "dtb__file". Two steps that differ only in
                             // punctuation would collide.
                             std::string name = info.param.step;
                             for (char &c : name) {
                                 // isalnum is undefined for negative values, which a plain char
                                 // can have; hence the cast.
                                 if (!isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

TEST_F(StubEntryTest, HandsOverTheKernelAddressAndThePackedTree) {
    firmware.set_load_options(u"console=ttyAMA0 root=/dev/vda");
    publish_tree("firmware");
    ASSERT_EQ(run(), EFI_SUCCESS);
    ASSERT_TRUE(handover.entered);
    // The kernel must start 0x8000 bytes into a 2 MiB block. The mask 0x1fffff keeps the offset
    // within the block.
    EXPECT_EQ(handover.kernel & 0x1fffff, 0x8000u);
    // The hand-over carries 32-bit addresses. The test firmware's memory can be read at those same
    // addresses in the test process, also after boot services have ended.
    const void *tree = reinterpret_cast<const void *>(uintptr_t{handover.fdt});
    ASSERT_EQ(fdt_check_header(tree), 0);
    // The size passed beside the tree must be the one in the tree's own header, and may not exceed
    // the 2 MiB allocated for the new tree.
    EXPECT_EQ(handover.fdt_size, fdt_totalsize(tree));
    EXPECT_LE(handover.fdt_size, 0x200000u);
    int chosen = fdt_path_offset(tree, "/chosen");
    ASSERT_GE(chosen, 0);
    // fdt_getprop returns nullptr for a missing property. EXPECT_STREQ accepts that and reports a
    // mismatch instead of crashing.
    EXPECT_STREQ(static_cast<const char *>(fdt_getprop(tree, chosen, "bootargs", nullptr)),
                 "console=ttyAMA0 root=/dev/vda");
    // The firmware's tree was the old tree: its properties stay.
    EXPECT_STREQ(static_cast<const char *>(fdt_getprop(tree, chosen, "marker", nullptr)),
                 "firmware");
    EXPECT_TRUE(firmware.boot_services_exited());
    EXPECT_THAT(console(), HasSubstr("Using DTB from configuration table"));

    const uint8_t *reservations =
        static_cast<const uint8_t *>(firmware.find_table(MEMRESERVE_CONFIG_TABLE_GUID));
    ASSERT_NE(reservations, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(reservations, reservations + 16), std::vector<uint8_t>(16, 0));
    // The kernel window is allocated, and the kernel address lies inside it.
    EXPECT_EQ(firmware.type_at(handover.kernel), EfiLoaderData);
}

// Neither a tree nor load options are set up here, so the flow has to make the tree it hands over
// by itself.
TEST_F(StubEntryTest, WithoutAnyTreeAnEmptyOneIsMade) {
    ASSERT_EQ(run(), EFI_SUCCESS);
    const void *tree = reinterpret_cast<const void *>(uintptr_t{handover.fdt});
    ASSERT_EQ(fdt_check_header(tree), 0);
    EXPECT_THAT(console(), HasSubstr("Generating empty DTB"));
    // An empty command line writes no "bootargs".
    EXPECT_EQ(fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), "bootargs", nullptr), nullptr);
}

// Once ExitBootServices has been called, even without success, UEFI lets a loader do little more
// than fetch the memory map and try again. There is no leak check here, because freeing memory
// would itself be a call that the loop below forbids.
TEST_F(StubEntryTest, FailureAfterTheFirstExitCallReturnsWithoutTouchingBootServices) {
    publish_tree("firmware");
    // All calls fail from the first on, so that a retry with a fresh memory map fails as well and
    // the flow has to give up.
    firmware.fail_calls_from(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    EXPECT_EQ(run(), EFI_LOAD_ERROR);
    EXPECT_FALSE(handover.entered);
    const std::vector<Service> &log = firmware.call_log();
    auto first_exit = std::find(log.begin(), log.end(), Service::ExitBootServices);
    ASSERT_NE(first_exit, log.end());
    // Starts at the first exit call itself and reports each forbidden service after it by name,
    // rather than stopping at the first.
    for (auto it = first_exit; it != log.end(); ++it) {
        EXPECT_TRUE(*it == Service::ExitBootServices || *it == Service::GetMemoryMap)
            << test_firmware::service_name(*it);
    }
    // The same message is required when the failure comes before the exit, as the next test shows.
    // After the exit call the console may not be used, so the text must be missing.
    EXPECT_THAT(console(), Not(HasSubstr("Failed to update FDT")));
}

TEST_F(StubEntryTest, FailureBeforeTheExitReleasesEverythingButTheFirmwaresTree) {
    publish_tree("firmware");
    // The new tree's 2 MiB are the last page allocation before the exit.
    firmware.set_hook(Service::AllocatePages, [this](unsigned) -> std::optional<EFI_STATUS> {
        // The memory-reservation list serves as a clock. While it is not installed, std::nullopt
        // lets allocations such as the kernel window's go through; once it is, the next page
        // allocation is the new tree's and is refused.
        if (firmware.find_table(MEMRESERVE_CONFIG_TABLE_GUID) != nullptr) {
            return EFI_OUT_OF_RESOURCES;
        }
        return std::nullopt;
    });
    EXPECT_NE(run(), EFI_SUCCESS);
    EXPECT_THAT(console(), HasSubstr("ERROR: Failed to update FDT and exit boot services\n"));
    EXPECT_EQ(leaks_beyond_installed_tables(), "");
    // The firmware's tree was never the stub's to free, so the table must still point at the same
    // buffer.
    EXPECT_EQ(firmware.find_table(EFI_DTB_TABLE_GUID), firmware_tree.data());
}

// A failure at the exit gives back everything the flow took, the last taken first. The
// releases are spied on and each is named by the memory it gives back.
namespace release_spy {

// The spy's state is global because the replaced services are plain function pointers without a
// context. The test resets released and failed before it runs the flow.
std::vector<std::string> released;
bool failed = false; // set when the new tree is refused: releases from then on count
const void *display_table = nullptr;
// The firmware's real services, saved before the table entries are replaced. The spies forward to
// them, so memory is really freed and the leak check stays meaningful.
EFI_FREE_PAGES firmware_free_pages;
EFI_FREE_POOL firmware_free_pool;
constexpr char initrd_text[] = "initial RAM disk";
// Must stay equal to the load options the test sets. Those are UTF-16, while this is compared with
// the stub's narrow copy of them.
constexpr char cmdline_text[] = "dtb=board.dtb";

// Releases before the refusal are ordinary housekeeping, and blocks without a name are of no
// interest; both are dropped here.
void note(const char *name) {
    if (failed && name != nullptr) {
        released.push_back(name);
    }
}

// Tells page blocks apart by content first, and by size only when the content says nothing. The
// window is known by its page count alone, so it is recognised only while it has the smallest
// size, as with the default kernel.
const char *pages_name(const void *block, UINTN pages) {
    if (fdt_magic(block) == FDT_MAGIC) {
        return "tree files";
    }
    if (std::memcmp(block, initrd_text, sizeof initrd_text) == 0) {
        return "initial RAM disk";
    }
    return pages == KERNEL_WINDOW_SIZE / EFI_PAGE_SIZE ? "kernel window" : nullptr;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS address, UINTN pages) {
    // The block has to be named before it is released, since its first bytes identify it.
    note(pages_name(reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), pages));
    return firmware_free_pages(address, pages);
}

EFI_STATUS EFIAPI free_pool(void *block) {
    // The display table is compared by address, using the pointer the hook saved, and is tested
    // first so that its binary content is never read as text.
    if (block == display_table) {
        note("display table");
    } else if (std::strcmp(static_cast<const char *>(block), cmdline_text) == 0) {
        note("command line");
    }
    return firmware_free_pool(block);
}

// Stands in for the firmware's initial RAM disk loader. A caller first asks with no buffer and is
// told the size, 5 * 4096 = 20480 bytes, then calls again with a buffer that large. The text at
// the start is what pages_name looks for.
EFI_STATUS EFIAPI load_initrd(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN,
                              UINTN *size, void *buffer) {
    constexpr UINTN bytes = 5 * EFI_PAGE_SIZE;
    if (buffer == nullptr || *size < bytes) {
        *size = bytes;
        return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(buffer, 0, bytes);
    std::memcpy(buffer, initrd_text, sizeof initrd_text);
    return EFI_SUCCESS;
}

} // namespace release_spy

// Sets up input for each resource the flow can hold at the exit, refuses the new tree, and
// compares the order of the releases with the reverse of the order in which they were taken.
TEST_F(StubEntryTest, FailureAtTheExitReleasesTheLastTakenFirst) {
    // A graphics device in its current mode: the display table.
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = 800;
    info.VerticalResolution = 600;
    info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    info.PixelsPerScanLine = 800;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{1, 0, &info, sizeof info, 0x10000000, 800 * 600 * 4};
    // The three methods are null, so the flow can use this device only by reading its current
    // mode; calling a method would crash the test.
    EFI_GRAPHICS_OUTPUT_PROTOCOL gop{nullptr, nullptr, nullptr, &mode};
    firmware.install_protocol(firmware.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
    // A tree file on the image's volume.
    FakeVolume volume;
    // The pointer is global while the volume is local to the test, so it has to be cleared again
    // before the test ends.
    FakeVolume::active = &volume;
    std::vector<uint8_t> &file = volume.files[u"board.dtb"].data;
    file.assign(4096, 0);
    ASSERT_EQ(fdt_create_empty_tree(file.data(), 4096), 0);
    firmware.install_protocol(firmware.loaded_image()->DeviceHandle,
                              EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.protocol);
    firmware.set_load_options(u"dtb=board.dtb");
    // An initial RAM disk on its device path.
    initrd_device_path_record path = initrd_device_path;
    EFI_LOAD_FILE2_PROTOCOL initrd{release_spy::load_initrd};
    EFI_HANDLE initrd_handle = firmware.new_handle();
    // Both protocols go on one handle: the device path is what the disk is found by, and the
    // loader is then taken from the same handle.
    firmware.install_protocol(initrd_handle, EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
    firmware.install_protocol(initrd_handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &initrd);

    release_spy::released.clear();
    release_spy::failed = false;
    EFI_BOOT_SERVICES *bs = firmware.system_table()->BootServices;
    // The originals must be saved before the two assignments below, or the spies would forward to
    // themselves without end.
    release_spy::firmware_free_pages = bs->FreePages;
    release_spy::firmware_free_pool = bs->FreePool;
    bs->FreePages = release_spy::free_pages;
    bs->FreePool = release_spy::free_pool;
    // The new tree's 2 MiB are the last page allocation before the exit.
    firmware.set_hook(Service::AllocatePages, [this](unsigned) -> std::optional<EFI_STATUS> {
        if (firmware.find_table(MEMRESERVE_CONFIG_TABLE_GUID) == nullptr) {
            return std::nullopt;
        }
        release_spy::failed = true;
        // Saved at the moment of refusal, while the table is still installed. Later the clean-up
        // may have removed it, and free_pool could no longer recognise the block.
        release_spy::display_table = firmware.find_table(DISPLAY_INFO_TABLE_GUID);
        return EFI_OUT_OF_RESOURCES;
    });

    EXPECT_EQ(run(), EFI_LOAD_ERROR);
    bs->FreePages = release_spy::firmware_free_pages;
    bs->FreePool = release_spy::firmware_free_pool;
    FakeVolume::active = nullptr;
    // A null pointer would mean that the hook never refused anything or that no display table was
    // installed, and the list below would then prove little.
    EXPECT_NE(release_spy::display_table, nullptr);
    // The flow takes the command line, the display table, the kernel window, the tree file and the
    // initial RAM disk in that order, so the releases must come in exactly the opposite one.
    // ElementsAre also rejects a missing or repeated release.
    EXPECT_THAT(release_spy::released,
                ::testing::ElementsAre("initial RAM disk", "tree files", "kernel window",
                                       "display table", "command line"));
    EXPECT_EQ(leaks_beyond_installed_tables(), "");
}

class StubEntryQuietTest : public StubEntryTest,
                           public ::testing::WithParamInterface<const char16_t *> {};

TEST_P(StubEntryQuietTest, HidesTheInformationLinesButNotTheErrors) {
    const bool quiet = std::u16string(GetParam()) == u"quiet";
    firmware.set_load_options(GetParam());
    // The CPU-state record is the first table installed, the memory-reservation list
    // the second: its failure is an error and must show.
    firmware.fail_call(Service::InstallConfigurationTable, 2, EFI_OUT_OF_RESOURCES);
    // A failed installation of the reservation list is reported but does not stop the boot.
    ASSERT_EQ(run(), EFI_SUCCESS);
    const std::string text = console();
    // The CPU check runs before the options are read.
    EXPECT_THAT(text, HasSubstr("EFI stub: Entering in SVC mode with MMU enabled\n"));
    EXPECT_THAT(text, HasSubstr("EFI stub: ERROR: Failed to install memreserve config table!\n"));
    for (const char *line : {"Booting Orvak Kernel...\n", "Generating empty DTB\n"}) {
        // One check covers both runs: with no options the line must be found, with "quiet" it must
        // not.
        EXPECT_EQ(text.find(line) != std::string::npos, !quiet) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Options, StubEntryQuietTest, ::testing::Values(u"", u"quiet"),
                         [](const auto &info) {
                             return std::u16string(info.param).empty() ? "plain" : "quiet";
                         });

// Which firmware tables are present and what they say, with the two flags the flow must derive
// from them. protection and supported have no effect when their table is not installed.
struct RuntimeRow {
    const char *name;
    bool properties_table;
    uint32_t protection;
    bool rt_table;
    uint32_t supported;
    const char16_t *options;
    uint8_t flat, novamap;
};

// Only single bits count. Protection 1 turns flat on, while 0x6, with bit 0 clear, does not.
// 0x3f7f is 0x3fff without 0x80, and that one missing bit sets novamap; 0x4080 has it, so novamap
// stays 0. A table that reports full support does not undo "efi=novamap".
const RuntimeRow kRuntimeRows[] = {
    {"no_tables", false, 0, false, 0, u"", 0, 0},
    {"nx_pe_data", true, 1, false, 0, u"", 1, 0},
    {"other_protection", true, 0x6, false, 0, u"", 0, 0},
    {"all_supported", false, 0, true, 0x3fff, u"", 0, 0},
    {"no_virtual_map", false, 0, true, 0x3f7f, u"", 0, 1},
    {"bit_above_the_mask", false, 0, true, 0x4080, u"", 0, 0},
    {"novamap_option_kept", false, 0, true, 0x3fff, u"efi=novamap", 0, 1},
    {"nokaslr_changes_nothing", false, 0, false, 0, u"nokaslr", 0, 0},
};

void PrintTo(const RuntimeRow &row, std::ostream *os) { *os << row.name; }

class StubEntryRuntimeTest : public StubEntryTest,
                             public ::testing::WithParamInterface<RuntimeRow> {};

TEST_P(StubEntryRuntimeTest, FirmwarePropertiesDecideTheVirtualMap) {
    const RuntimeRow &row = GetParam();
    // EFI_PROPERTIES_TABLE: Version, Length, then the 64-bit protection attribute at 8.
    uint32_t properties[4] = {0x10000, 16, row.protection, 0};
    // EFI_RT_PROPERTIES_TABLE: u16 Version, u16 Length, RuntimeServicesSupported at 4.
    uint32_t rt_properties[2] = {0x00080001, row.supported};
    // The tables are local arrays that the firmware merely points to; they stay valid because
    // run() comes back before this function ends.
    if (row.properties_table) {
        firmware.install_table(EFI_PROPERTIES_TABLE_GUID, properties);
    }
    if (row.rt_table) {
        firmware.install_table(EFI_RT_PROPERTIES_TABLE_GUID, rt_properties);
    }
    firmware.set_load_options(row.options);
    ASSERT_EQ(run(), EFI_SUCCESS);
    EXPECT_EQ(flat_virtual_mapping, row.flat);
    EXPECT_EQ(opt_novamap, row.novamap);
    // No row may move the base from its default, with or without "nokaslr".
    EXPECT_EQ(runtime_virt_base, 0x20000000u);
}

INSTANTIATE_TEST_SUITE_P(Rows, StubEntryRuntimeTest, ::testing::ValuesIn(kRuntimeRows),
                         [](const auto &info) { return std::string(info.param.name); });

struct SecureBootRow {
    const char *name;
    uint8_t secure_boot;    // the variable's value
    EFI_STATUS read_status; // the first GetVariable's answer (EFI_SUCCESS: as stored)
    const char16_t *options;
    bool ignored; // "ERROR: Ignoring DTB from command line." expected
};

void PrintTo(const SecureBootRow &row, std::ostream *os) { *os << row.name; }

const SecureBootRow kSecureBootRows[] = {
    {"enabled_with_dtb", 1, EFI_SUCCESS, u"dtb=board.dtb", true},
    {"unknown_with_dtb", 1, EFI_DEVICE_ERROR, u"dtb=board.dtb", true},
    // A plain substring search: "dtb=" inside a longer word counts too.
    {"enabled_dtb_inside_a_word", 1, EFI_SUCCESS, u"mydtb=x", true},
    {"enabled_without_dtb", 1, EFI_SUCCESS, u"console=ttyAMA0", false},
};

class StubEntrySecureBootTest : public StubEntryTest,
                                public ::testing::WithParamInterface<SecureBootRow> {};

// A state that cannot be read is treated like secure boot switched on: only a clear "off" lets a
// dtb= file in. The option is then ignored with an error, and the boot still succeeds.
TEST_P(StubEntrySecureBootTest, DtbFilesAreNotLoadedUnlessSecureBootIsOff) {
    const SecureBootRow &row = GetParam();
    firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {row.secure_boot});
    firmware.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
    if (row.read_status != EFI_SUCCESS) {
        // Only the first read fails, which leaves the secure boot state unknown even though the
        // stored variable says 1.
        firmware.fail_call(Service::GetVariable, 1, row.read_status);
    }
    firmware.set_load_options(row.options);
    publish_tree("firmware");
    // The boot goes on with the firmware's tree: no file is opened.
    ASSERT_EQ(run(), EFI_SUCCESS);
    const std::string text = console();
    // Compared with the row in both directions, so the error must also be missing when the command
    // line has no "dtb=".
    EXPECT_EQ(text.find("EFI stub: ERROR: Ignoring DTB from command line.\n") != std::string::npos,
              row.ignored);
    EXPECT_THAT(text, HasSubstr("Using DTB from configuration table\n"));
    EXPECT_THAT(text, Not(HasSubstr("Failed to load device tree")));
    const void *tree = reinterpret_cast<const void *>(uintptr_t{handover.fdt});
    EXPECT_STREQ(static_cast<const char *>(
                     fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), "marker", nullptr)),
                 "firmware");
}

INSTANTIATE_TEST_SUITE_P(Rows, StubEntrySecureBootTest, ::testing::ValuesIn(kSecureBootRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A firmware's tree that fails the check is passed over as one with a bad header: the boot
// goes on with an empty tree. A dtb= file that fails ends the boot before the exit, with
// everything given back.
class StubEntryHostileFirmwareTreeTest
    : public StubEntryTest,
      public ::testing::WithParamInterface<orvak_test::hostile_tree> {};

// The damaged tree must cost the boot nothing but its content: the flow reports it, makes a tree
// of its own and still reaches the kernel.
TEST_P(StubEntryHostileFirmwareTreeTest, AnEmptyTreeIsMadeInstead) {
    orvak_test::fenced_tree fenced(GetParam().bytes);
    firmware.install_table(EFI_DTB_TABLE_GUID, fenced.data());
    ASSERT_EQ(run(), EFI_SUCCESS);
    // Both lines are matched as one string, so nothing may be printed between the error and the
    // fallback.
    EXPECT_THAT(console(), HasSubstr("EFI stub: ERROR: Invalid header detected on UEFI supplied "
                                     "FDT, ignoring ...\nEFI stub: Generating empty DTB\n"));
    const void *tree = reinterpret_cast<const void *>(uintptr_t{handover.fdt});
    ASSERT_EQ(fdt_check_header(tree), 0);
    EXPECT_EQ(fdt_getprop(tree, 0, "model", nullptr), nullptr);
    const void *cells = fdt_getprop(tree, 0, "#address-cells", nullptr);
    ASSERT_NE(cells, nullptr);
    // Cells are stored big-endian in a tree and need converting before the comparison with 2.
    EXPECT_EQ(fdt32_to_cpu(*static_cast<const fdt32_t *>(cells)), 2u);
}

INSTANTIATE_TEST_SUITE_P(Rows, StubEntryHostileFirmwareTreeTest,
                         ::testing::ValuesIn(orvak_test::hostile_trees_named(
                             {"property length that steps back onto its own tag",
                              "reservation map without its terminating entry",
                              "tree pointer not 4-byte aligned"})),
                         [](const auto &info) { return orvak_test::test_name(info.param); });

// Puts a volume on the image's device, so that dtb= opens a file with damaged content instead of
// failing for want of a file system.
class StubEntryHostileFileTest : public StubEntryTest,
                                 public ::testing::WithParamInterface<orvak_test::hostile_tree> {
  protected:
    FakeVolume volume;

    void SetUp() override {
        // The base comes first, as it resets the globals and sets up the variables. TearDown goes
        // the other way round and ends with the base.
        StubEntryTest::SetUp();
        FakeVolume::active = &volume;
        firmware.install_protocol(firmware.loaded_image()->DeviceHandle,
                                  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.protocol);
    }

    void TearDown() override {
        // Each file the flow opened must be closed again, on the failing path too.
        EXPECT_EQ(volume.open_handles(), 0u);
        FakeVolume::active = nullptr;
        StubEntryTest::TearDown();
    }
};

TEST_P(StubEntryHostileFileTest, EndsTheBootBeforeTheExit) {
    const orvak_test::hostile_tree &t = GetParam();
    volume.files[u"board.dtb"].data = t.bytes;
    firmware.set_load_options(u"dtb=board.dtb");
    // The status differs from the EFI_UNSUPPORTED of a file that cannot be opened: here loading
    // the file succeeds, and the failure comes only when the new tree is built from it.
    EXPECT_EQ(run(), EFI_LOAD_ERROR);
    EXPECT_FALSE(handover.entered);
    const std::string text = console();
    EXPECT_THAT(text, HasSubstr("EFI stub: Using DTB from command line\n"));
    EXPECT_EQ(text.find("Truncated device tree!") != std::string::npos, t.cut);
    EXPECT_THAT(text, HasSubstr("EFI stub: ERROR: Unable to construct new device tree.\n"
                                "EFI stub: ERROR: Failed to update FDT and exit boot services\n"));
    EXPECT_EQ(leaks_beyond_installed_tables(), "");
    EXPECT_FALSE(firmware.boot_services_exited());
}

// The 8-byte file takes the place of the misaligned pointer in the firmware rows, as a file's
// content has no address of its own to misalign.
INSTANTIATE_TEST_SUITE_P(Rows, StubEntryHostileFileTest,
                         ::testing::ValuesIn(orvak_test::hostile_trees_named(
                             {"property length that steps back onto its own tag",
                              "reservation map without its terminating entry", "file of 8 bytes"})),
                         [](const auto &info) { return orvak_test::test_name(info.param); });

// A kernel larger than the smallest window: the window the flow keeps holds the whole
// kernel with its bss, the new tree lies outside it, and every failure path gives back
// the window it took (a release of a smaller window would leave pages held, a larger
// one would free pages it never took).
constexpr uint32_t mib = 0x100000;
// The size word does not count the bss, so the end of the kernel's memory is the unpacked size
// plus this.
constexpr uint32_t kernel_bss = ORVAK_KERNEL_BSS_SIZE;

TEST_F(StubEntryTest, TheWindowHoldsALargerKernel) {
    // 40 MiB no longer fits the 32 MiB window of the default kernel. The word must be set before
    // run(), since the flow sizes the window from it.
    set_unpacked_size(40 * mib);
    ASSERT_EQ(run(), EFI_SUCCESS);
    ASSERT_TRUE(handover.entered);
    // Computed in 64 bits, so that a kernel placed high in the 32-bit range cannot make the end
    // wrap around.
    uint64_t end = uint64_t{handover.kernel} + 40 * mib + kernel_bss;
    uint64_t first_other = 0;
    // Walks the kernel's memory page by page and stops at the first page of another type. 0 can
    // stand for "none found" because the kernel never starts in page 0.
    for (uint64_t page = handover.kernel & ~0xfffull; page < end && first_other == 0;
         page += EFI_PAGE_SIZE) {
        if (firmware.type_at(page) != EfiLoaderData) {
            first_other = page;
        }
    }
    EXPECT_EQ(first_other, 0u) << "not loader data from 0x" << std::hex << first_other
                               << ", kernel at 0x" << handover.kernel;
    // The tree must end at or before the kernel's start, or begin at or after the end of its bss.
    EXPECT_TRUE(handover.fdt + handover.fdt_size <= handover.kernel || handover.fdt >= end)
        << std::hex << "tree at 0x" << handover.fdt << ", kernel at 0x" << handover.kernel;
}

struct LargeKernelRow {
    const char *name;
    uint32_t unpacked;
    const char16_t *options;
    bool fail_new_tree; // the hand-over's new tree cannot be allocated
    EFI_STATUS expected;
    std::vector<const char *> messages;
};

void PrintTo(const LargeKernelRow &row, std::ostream *os) { *os << row.name; }

// The last two rows fail differently. For 128 MiB the search runs and finds no place, hence
// EFI_NOT_FOUND. For 0xffffffff, adding a single byte already wraps a 32-bit sum to 0, so the size
// is refused with EFI_OUT_OF_RESOURCES instead of a tiny window being requested.
const LargeKernelRow kLargeKernelRows[] = {
    {"dtb_file_fails",
     40 * mib,
     u"dtb=board.dtb",
     false,
     EFI_UNSUPPORTED,
     {"ERROR: Failed to load device tree!\n"}},
    {"new_tree_fails",
     60 * mib,
     u"",
     true,
     EFI_LOAD_ERROR,
     {"ERROR: Failed to update FDT and exit boot services\n"}},
    // 128 MiB of memory hold no window for a kernel as large.
    {"no_room_for_the_window",
     128 * mib,
     u"",
     false,
     EFI_NOT_FOUND,
     {"ERROR: Unable to allocate memory for uncompressed kernel.\n",
      "ERROR: Failed to relocate kernel\n"}},
    {"window_size_wraps",
     0xffffffff,
     u"",
     false,
     EFI_OUT_OF_RESOURCES,
     {"ERROR: Unable to allocate memory for uncompressed kernel.\n",
      "ERROR: Failed to relocate kernel\n"}},
};

class StubEntryLargeKernelTest : public StubEntryTest,
                                 public ::testing::WithParamInterface<LargeKernelRow> {};

TEST_P(StubEntryLargeKernelTest, FailuresGiveBackTheWholeWindow) {
    const LargeKernelRow &row = GetParam();
    set_unpacked_size(row.unpacked);
    firmware.set_load_options(row.options);
    if (row.fail_new_tree) {
        firmware.set_hook(Service::AllocatePages, [this](unsigned) -> std::optional<EFI_STATUS> {
            if (firmware.find_table(MEMRESERVE_CONFIG_TABLE_GUID) != nullptr) {
                return EFI_OUT_OF_RESOURCES;
            }
            return std::nullopt;
        });
    }
    EXPECT_EQ(run(), row.expected);
    EXPECT_FALSE(handover.entered);
    std::string text = console();
    size_t at = 0;
    for (const char *message : row.messages) {
        // Each search starts where the previous message was found, which checks the order as well.
        // A missing message leaves the position alone, so the ones after it are still looked for.
        size_t found = text.find(std::string("EFI stub: ") + message, at);
        EXPECT_NE(found, std::string::npos) << message << " in order in\n" << text;
        at = found == std::string::npos ? at : found;
    }
    EXPECT_EQ(leaks_beyond_installed_tables(), "");
    EXPECT_FALSE(firmware.boot_services_exited());
}

INSTANTIATE_TEST_SUITE_P(Rows, StubEntryLargeKernelTest, ::testing::ValuesIn(kLargeKernelRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The expected limits are the address rounded down to 4 MiB plus 512 MiB: 0x40608000 gives
// 0x40400000 + 0x20000000 = 0x60400000. From 0xe0000000 on the sum no longer fits 32 bits, and the
// limit stays at 0xffffffff.
TEST(InitrdAddressLimitTest, SaturatesInsteadOfWrapping) {
    struct Row {
        uint32_t image_addr, limit;
    } rows[] = {
        {0x40008000, 0x60000000}, {0x40608000, 0x60400000}, {0xdfc08000, 0xffc00000},
        {0xe0008000, 0xffffffff}, {0xfe008000, 0xffffffff},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(initrd_hard_limit(row.image_addr), row.limit) << std::hex << row.image_addr;
    }
}

} // namespace
