// Graphics output: the device choice, each kind of mode request, the record the kernel
// reads, the mode listing and the key wait, against graphics devices faked here.
#include <array>
#include <cstring>
#include <functional>
#include <list>
#include <optional>

#include "efistub/graphics.h"
#include "tests/efistub/stub_test.h"

namespace {

using test_firmware::Service;

constexpr uint64_t second = 10000000; // in the firmware clock's 100 ns units

struct ModeSpec {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    // The defaults let the helpers below name only what differs: a plain RGB mode gets empty
    // masks, a stride equal to its width and a query that succeeds.
    EFI_PIXEL_BITMASK masks = {};
    uint32_t pixels_per_scan_line = 0; // 0: the width
    bool query_fails = false;
};

constexpr EFI_PIXEL_BITMASK masks_565 = {0xf800, 0x07e0, 0x001f, 0};

ModeSpec rgb(uint32_t w, uint32_t h) { return {w, h, PixelRedGreenBlueReserved8BitPerColor}; }
ModeSpec bgr(uint32_t w, uint32_t h) { return {w, h, PixelBlueGreenRedReserved8BitPerColor}; }
ModeSpec blt(uint32_t w, uint32_t h) { return {w, h, PixelBltOnly}; }
ModeSpec mask(uint32_t w, uint32_t h, EFI_PIXEL_BITMASK m) { return {w, h, PixelBitMask, m}; }
ModeSpec failing(uint32_t w, uint32_t h) {
    ModeSpec s = rgb(w, h);
    s.query_fails = true;
    return s;
}

// A graphics output device. QueryMode hands out firmware pool blocks, so a block the
// stub does not free shows in the leak report; the current mode's Info is the device's
// own and must never be freed.
class FakeGop {
  public:
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    // Indexed by mode number. mode.Info points into this vector, so it must not grow once a mode
    // is selected.
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> infos;
    // Runs parallel to infos: entry n makes QueryMode fail for mode n, while infos[n] still
    // describes it for the case that it is current.
    std::vector<bool> query_fails;
    // Holds the number from each request that reached the device, refused ones included, in call
    // order. Calls cut short by an injected failure are not recorded.
    std::vector<uint32_t> set_mode_calls;
    // Anything but EFI_SUCCESS makes SetMode return this status and leave the current mode as it
    // was.
    EFI_STATUS set_mode_status = EFI_SUCCESS;

    // The position in modes becomes the mode number. A current number outside the list throws from
    // select, before the device is registered.
    FakeGop(test_firmware::Firmware &firmware, const std::vector<ModeSpec> &modes, uint32_t current,
            uint64_t frame_buffer)
        : firmware_(firmware) {
        for (const ModeSpec &m : modes) {
            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
            info.HorizontalResolution = m.width;
            info.VerticalResolution = m.height;
            info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(m.format);
            info.PixelInformation = m.masks;
            // Zero stands for "same as the width", so a device with a stride of zero cannot be
            // described here.
            info.PixelsPerScanLine = m.pixels_per_scan_line ? m.pixels_per_scan_line : m.width;
            infos.push_back(info);
            query_fails.push_back(m.query_fails);
        }
        protocol.QueryMode = query_mode;
        protocol.SetMode = set_mode;
        protocol.Mode = &mode;
        mode.MaxMode = static_cast<uint32_t>(modes.size());
        mode.SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
        mode.FrameBufferBase = frame_buffer;
        // Must follow the loop: select stores a pointer to an element of infos, and a later
        // push_back could reallocate the vector and leave that pointer dangling.
        select(current);
        // The protocol's functions are plain function pointers that receive only the protocol
        // address, so each device registers itself for of() to find it again.
        all().push_back(this);
    }
    // Without this a dead device would stay in the list, and of() would read freed memory in a
    // later test.
    ~FakeGop() { std::erase(all(), this); }

  private:
    test_firmware::Firmware &firmware_;

    // One list for the whole process, since the static callbacks have no object to ask. It is
    // created on first use.
    static std::vector<FakeGop *> &all() {
        static std::vector<FakeGop *> gops;
        return gops;
    }
    // Matches by address, so the stub must pass on the very protocol pointer it was given; a copy
    // of the structure ends in the exception.
    static FakeGop &of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) {
        for (FakeGop *g : all())
            if (&g->protocol == self)
                return *g;
        throw std::logic_error("not a fake graphics output device");
    }
    // Keeps Mode and Info in step. Info is a pointer into infos and not a pool block, which is why
    // the stub must not free it.
    void select(uint32_t n) {
        mode.Mode = n;
        mode.Info = &infos.at(n);
    }

    static EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 n, UINTN *size,
                                        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
        FakeGop &g = of(self);
        // SetMode enters under the same service, so the count for TestProtocol covers both calls,
        // and a count of zero proves the device was asked nothing.
        if (auto injected = g.firmware_.enter(Service::TestProtocol))
            return *injected;
        // Valid numbers run from 0 to MaxMode - 1. With seven modes, 6 is answered and 7 is
        // refused.
        if (n >= g.infos.size())
            return EFI_INVALID_PARAMETER;
        if (g.query_fails[n])
            return EFI_DEVICE_ERROR;
        void *block;
        EFI_BOOT_SERVICES *bs = g.firmware_.system_table()->BootServices;
        // Going through the boot services table makes the block an ordinary pool allocation that
        // the stub has to free. It also counts as an AllocatePool call when a test picks which one
        // shall fail.
        if (bs->AllocatePool(EfiBootServicesData, sizeof **info, &block) != EFI_SUCCESS)
            return EFI_OUT_OF_RESOURCES;
        // The caller gets a copy, so freeing or changing it leaves the device's own description
        // intact. On the failure paths above, neither output is written.
        std::memcpy(block, &g.infos[n], sizeof **info);
        *size = sizeof **info;
        *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(block);
        return EFI_SUCCESS;
    }

    static EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 n) {
        FakeGop &g = of(self);
        if (auto injected = g.firmware_.enter(Service::TestProtocol))
            return *injected;
        // Recorded before the refusal below, so a test can tell a refused request from one that
        // was never made.
        g.set_mode_calls.push_back(n);
        if (g.set_mode_status != EFI_SUCCESS)
            return g.set_mode_status;
        g.select(n);
        return EFI_SUCCESS;
    }
};

class GraphicsTest : public StubTest {
  protected:
    // A list, because devices must not move: the firmware holds the address of protocol, the
    // registry holds the device's own address, and protocol.Mode points back into the object.
    // References returned by add_device also stay valid when more devices are added.
    std::list<FakeGop> gops;
    // Null whenever the test owns no table. Code that frees the table early must clear this, or
    // TearDown would free it a second time.
    display_info_record *record = nullptr;
    // Only the address is used, as a non-null interface for the console-out GUID; the value
    // carries nothing.
    int console_out_marker = 0;

    // Each device gets a handle of its own. The tests count on devices being found in the order
    // they were added, as the indexes in DeviceCase show.
    FakeGop &add_device(const std::vector<ModeSpec> &modes, uint32_t current, uint64_t frame_buffer,
                        bool console_out = false) {
        FakeGop &g = gops.emplace_back(firmware, modes, current, frame_buffer);
        EFI_HANDLE h = firmware.new_handle();
        firmware.install_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g.protocol);
        if (console_out)
            firmware.install_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, &console_out_marker);
        return g;
    }

    // Asks with no buffer and a size of zero, so the firmware answers EFI_BUFFER_TOO_SMALL and
    // stores the bytes needed for the handles. At least one device must exist by then, or the
    // expectation fails with another status.
    UINTN probe() {
        UINTN size = 0;
        EXPECT_EQ(system_table->BootServices->LocateHandle(
                      ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
                  EFI_BUFFER_TOO_SMALL);
        return size;
    }

    // The graphics step as the main flow runs it, the table removed again on failure.
    EFI_STATUS run_step(UINTN extra_bytes = 0, std::function<void()> after_probe = {}) {
        UINTN size = probe() + extra_bytes;
        if (after_probe)
            after_probe();
        record = alloc_display_info_table();
        // EXPECT and not ASSERT, because gtest's fatal assertions work only in functions that
        // return void.
        EXPECT_NE(record, nullptr);
        EFI_STATUS status = setup_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
        if (status != EFI_SUCCESS) {
            free_display_info_table(record);
            // The table is gone, so TearDown must find null here.
            record = nullptr;
        }
        return status;
    }

    const uint8_t *record_bytes() const { return reinterpret_cast<const uint8_t *>(record); }

    // The record is the kernel's on success; the tests hand it back so that the leak
    // check sees everything else.
    void TearDown() override {
        // Null is fine here, as FreeIgnoresNullAndFailedRemoval shows. This has to come before the
        // base class's TearDown, or a successful test would be reported as leaking its table.
        free_display_info_table(record);
        StubTest::TearDown();
    }
};

TEST(GraphicsIdentifiers, DisplayInfoTableGuid) {
    EXPECT_EQ(test_firmware::guid_text(DISPLAY_INFO_TABLE_GUID),
              "e03fc20a-85dc-406e-b90e-4ab502371d95");
}

// The position is the lowest set bit and the size is the distance from there to the highest set
// bit, plus one. For 0xf800 those bits are 11 and 15, giving 11 and 5; for 0x0f0f they are 0 and
// 11, giving 0 and 12 although only eight bits are set.
TEST(GraphicsBits, MaskToField) {
    struct {
        uint32_t mask;
        uint8_t pos, size;
    } cases[] = {
        {0, 0, 0},           {0xf800, 11, 5},     {0x07e0, 5, 6}, {0x001f, 0, 5},
        {0x80000000, 31, 1}, {0xffffffff, 0, 32}, {1, 0, 1},      {0x0f0f, 0, 12}, // a gap counts
        {0x00ff0000, 16, 8},
    };
    for (const auto &c : cases) {
        // Neither value is an expected result, so a function that returned early for a zero mask
        // without writing both outputs would be caught.
        uint8_t pos = 0xee, size = 0xee;
        mask_to_field(c.mask, &pos, &size);
        EXPECT_EQ(pos, c.pos) << std::hex << c.mask;
        EXPECT_EQ(size, c.size) << std::hex << c.mask;
    }
}

// For a bit mask the result is the width from the lowest to the highest bit of all four masks
// together, the reserved one included: 0x0f00 with 0x00f0 spans bits 4 to 11, so 8. The depth
// written to the record is computed differently, as the sum of the field sizes; see
// BitMaskFieldsWithGaps below.
TEST(GraphicsBits, ModeBitsPerPixel) {
    struct {
        uint32_t format;
        EFI_PIXEL_BITMASK masks;
        uint8_t bits;
    } cases[] = {
        // Only the bit mask looks at the masks.
        {PixelRedGreenBlueReserved8BitPerColor, {0xf, 0, 0, 0}, 32},
        {PixelBlueGreenRedReserved8BitPerColor, {}, 32},
        {PixelBltOnly, masks_565, 32},
        {7, {}, 32},
        {PixelBitMask, masks_565, 16},
        {PixelBitMask, {}, 0},
        {PixelBitMask, {0xff0000, 0xff00, 0xff, 0xff000000}, 32},
        {PixelBitMask, {0x3ff00000, 0x000ffc00, 0x000003ff, 0}, 30},
        // The span of all masks, gaps included, not the sum of the fields.
        {PixelBitMask, {0xf0000000, 0, 0xff, 0}, 32},
        {PixelBitMask, {0, 0xff00, 0, 0}, 8},
        {PixelBitMask, {0x0f00, 0, 0, 0x00f0}, 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mode_bits_per_pixel(static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(c.format), &c.masks),
                  c.bits)
            << c.format << " " << std::hex << c.masks.RedMask;
}

TEST_F(GraphicsTest, TableIsAllocatedZeroedAndInstalled) {
    record = alloc_display_info_table();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(firmware.find_table(DISPLAY_INFO_TABLE_GUID), record);
    EXPECT_EQ(std::vector<uint8_t>(record_bytes(), record_bytes() + 64), std::vector<uint8_t>(64));
    auto live = firmware.live_allocations();
    ASSERT_EQ(live.size(), 1u);
    // Runtime services data stays reserved after boot services end, so the kernel can still read
    // the table; boot services memory may be reused by then.
    EXPECT_EQ(live[0].type, EfiRuntimeServicesData);
    EXPECT_EQ(live[0].bytes, 64u);

    free_display_info_table(record);
    // Freed by the test itself, so TearDown must not see the old pointer.
    record = nullptr;
    EXPECT_EQ(firmware.find_table(DISPLAY_INFO_TABLE_GUID), nullptr);
}

TEST_F(GraphicsTest, TableAllocationFailures) {
    for (Service service : {Service::AllocatePool, Service::InstallConfigurationTable}) {
        SCOPED_TRACE(test_firmware::service_name(service));
        // Call numbers count from the start of the test, hence the current count plus one for the
        // next call. In the second round the allocation succeeds and only the installation fails,
        // so the empty leak report proves that the block is given back.
        firmware.fail_call(service, firmware.calls(service) + 1, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(alloc_display_info_table(), nullptr);
        EXPECT_EQ(firmware.find_table(DISPLAY_INFO_TABLE_GUID), nullptr);
        EXPECT_EQ(firmware.leak_report(), "");
    }
}

TEST_F(GraphicsTest, FreeIgnoresNullAndFailedRemoval) {
    // Comparing the length of the whole call log shows that a null table leads to no firmware call
    // of any kind, not merely to no FreePool.
    unsigned before = firmware.call_log().size();
    free_display_info_table(nullptr);
    EXPECT_EQ(firmware.call_log().size(), before);

    // A removal the firmware refuses must not keep the pool block.
    display_info_record *r = alloc_display_info_table();
    ASSERT_NE(r, nullptr);
    firmware.fail_call(Service::InstallConfigurationTable,
                       firmware.calls(Service::InstallConfigurationTable) + 1, EFI_NOT_FOUND);
    free_display_info_table(r);
    EXPECT_EQ(firmware.calls(Service::FreePool), 1u);
    // The test firmware keeps the entry it was not allowed to remove; drop it here.
    firmware.install_table(DISPLAY_INFO_TABLE_GUID, nullptr);
}

// Parameters print as their names in test listings.
template <class Case>
requires requires(const Case &c) { c.name; }
// The constraint keeps this overload to types with a name member, so other values keep gtest's own
// printing. gtest finds it by argument-dependent lookup, which is why it sits in the same
// namespace as the case structures.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

// gtest appends this to the test name, so names must be unique within a suite and hold only
// letters, digits and underscores.
constexpr auto case_name = [](const auto &info) { return std::string(info.param.name); };

// Reads a little-endian value of up to four bytes, starting at the highest byte. The bytes 00 04
// give 4 first, then 4 << 8 | 0 = 1024. The decrement sits in the condition so that the unsigned
// counter stops after index 0.
uint32_t le(const uint8_t *p, unsigned bytes) {
    uint32_t v = 0;
    for (unsigned i = bytes; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

// --- Device choice -----------------------------------------------------------------

struct Device {
    // A plain integer, so that cases can use values outside the enumeration, such as 0x80000000.
    uint32_t current_format;
    bool console_out;
};

struct DeviceCase {
    const char *name;
    std::vector<Device> devices;
    int chosen; // -1: none
};

class DeviceChoice : public GraphicsTest, public ::testing::WithParamInterface<DeviceCase> {};

// Gives each device a recognisable address: 0x10000000 for the first, 0x20000000 for the second.
// The few devices used here all stay below 4 GiB, so the 32-bit base field at 0x18 is enough to
// identify the chosen one.
uint64_t frame_buffer_of(int device) { return 0x10000000ull * (device + 1); }

// The first usable device that is also a console-out device wins; failing that, the first usable
// one. Usable depends on the format of the current mode alone.
TEST_P(DeviceChoice, PrefersTheUsableConsoleOutDevice) {
    const DeviceCase &c = GetParam();
    for (size_t i = 0; i < c.devices.size(); ++i) {
        ModeSpec current = rgb(640, 480);
        current.format = c.devices[i].current_format;
        // A usable mode that is not the current one never makes a device usable.
        add_device({current, rgb(800, 600)}, 0, frame_buffer_of(int(i)), c.devices[i].console_out);
    }
    EFI_STATUS status = run_step();
    if (c.chosen < 0) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        EXPECT_EQ(firmware.find_table(DISPLAY_INFO_TABLE_GUID), nullptr);
    } else {
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(le(record_bytes() + 0x18, 4), frame_buffer_of(c.chosen));
        EXPECT_EQ(firmware.find_table(DISPLAY_INFO_TABLE_GUID), record);
    }
    // Holds for the failing case too: finding no usable device is reported by status only.
    EXPECT_EQ(firmware.console_text(), u"");
}

// Formats 0 and 1 are RGB and BGR. The value with the top bit set guards the comparison: taken as
// signed it would be negative, sort below PixelBltOnly and pass as usable. In ConsoleOutUnusable
// the preferred device fails the format check, so the walk falls back to the plain one at index 1.
INSTANTIATE_TEST_SUITE_P(Graphics, DeviceChoice,
                         ::testing::ValuesIn(std::vector<DeviceCase>{
                             {"OneDevice", {{PixelBitMask, false}}, 0},
                             {"ConsoleOutSecond", {{0, false}, {1, true}}, 1},
                             {"NoConsoleOutTakesTheFirst", {{1, false}, {0, false}}, 0},
                             {"CurrentModeBltOnly", {{PixelBltOnly, false}, {0, false}}, 1},
                             {"FormatWithTheTopBitSet", {{0x80000000, false}, {0, false}}, 1},
                             {"FormatAboveBltOnly", {{PixelFormatMax, true}, {0, false}}, 1},
                             {"ConsoleOutUnusable", {{PixelBltOnly, true}, {0, false}}, 1},
                             {"FirstConsoleOutEndsTheWalk", {{0, false}, {1, true}, {0, true}}, 1},
                             {"NoneUsable", {{PixelBltOnly, true}, {0xffffffff, false}}, -1},
                         }),
                         case_name);

TEST_F(GraphicsTest, DeviceWhoseProtocolCannotBeOpenedIsSkipped) {
    add_device({rgb(640, 480)}, 0, frame_buffer_of(0), true);
    add_device({rgb(640, 480)}, 0, frame_buffer_of(1));
    UINTN size = probe();
    record = alloc_display_info_table();
    // Armed directly before the setup, so the next HandleProtocol call is the one for the first
    // device. That device would otherwise win as console out, so the second device's address in
    // the record proves the skip.
    firmware.fail_call(Service::HandleProtocol, firmware.calls(Service::HandleProtocol) + 1,
                       EFI_UNSUPPORTED);
    ASSERT_EQ(setup_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size), EFI_SUCCESS);
    EXPECT_EQ(le(record_bytes() + 0x18, 4), frame_buffer_of(1));
}

// A caller may offer more room than the handles need: only the slots LocateHandle
// filled hold handles (the rest is the pool's fill pattern, which the firmware would
// reject as a handle).
TEST_F(GraphicsTest, OnlyTheHandlesLocateHandleWroteAreWalked) {
    add_device({blt(640, 480)}, 0, frame_buffer_of(0));
    add_device({rgb(640, 480)}, 0, frame_buffer_of(1));
    // With 8-byte handles the size is 16 + 24 + 2 = 42 bytes: room for five handles, of which two
    // are filled, and a remainder that is no whole handle. No device is console out, so finding a
    // usable one does not end the walk and it would run into the unfilled slots if the count came
    // from the offered size.
    ASSERT_EQ(run_step(3 * sizeof(EFI_HANDLE) + 2), EFI_SUCCESS);
    EXPECT_EQ(le(record_bytes() + 0x18, 4), frame_buffer_of(1));
}

struct ListFailureCase {
    const char *name;
    Service service; // the call that fails, or Service::Count for a handle added late
    EFI_STATUS status;
};

class HandleListFailure : public GraphicsTest,
                          public ::testing::WithParamInterface<ListFailureCase> {};

TEST_P(HandleListFailure, IsReturnedAndTheTableRemoved) {
    const ListFailureCase &c = GetParam();
    add_device({rgb(640, 480)}, 0, frame_buffer_of(0), true);
    auto after_probe = [&] {
        if (c.service == Service::Count) {
            // The size was measured for one handle and two now exist, so LocateHandle answers
            // EFI_BUFFER_TOO_SMALL. The step is expected to return that and not to try again with
            // a larger buffer.
            add_device({rgb(800, 600)}, 0, frame_buffer_of(1));
        } else {
            // The record's own allocation and installation come first.
            unsigned skip = c.service == Service::AllocatePool ? 2 : 1;
            firmware.fail_call(c.service, firmware.calls(c.service) + skip, c.status);
        }
    };
    EXPECT_EQ(run_step(0, after_probe), c.status);
    EXPECT_EQ(firmware.find_table(DISPLAY_INFO_TABLE_GUID), nullptr);
    // The failure comes before a device is known, so neither QueryMode nor SetMode may have run.
    EXPECT_EQ(firmware.calls(Service::TestProtocol), 0u);
}

INSTANTIATE_TEST_SUITE_P(Graphics, HandleListFailure,
                         ::testing::ValuesIn(std::vector<ListFailureCase>{
                             {"ListAllocation", Service::AllocatePool, EFI_OUT_OF_RESOURCES},
                             {"LocateHandle", Service::LocateHandle, EFI_DEVICE_ERROR},
                             {"HandleAddedAfterTheProbe", Service::Count, EFI_BUFFER_TOO_SMALL},
                         }),
                         case_name);

// --- Mode requests -------------------------------------------------------------------

// Mode 1 is current. Modes 0 and 1 share a resolution, as do 2, 3 and 6.
std::vector<ModeSpec> request_modes() {
    // The position is the mode number, and the expected numbers in the cases below depend on this
    // order. Mode 3 is the only one with 16 bits, mode 4 has an unusable format and mode 5 cannot
    // be queried. Seven entries make 7 the first invalid number.
    return {rgb(800, 600),   bgr(800, 600),       rgb(1024, 768), mask(1024, 768, masks_565),
            blt(1280, 1024), failing(1600, 1200), bgr(1024, 768)};
}

struct RequestCase {
    const char *name;
    const char *video; // the value behind "efifb:", or NULL for no option
    // Index into request_modes. The value 1 is the mode already set, so it also means that no
    // SetMode call is expected.
    uint32_t chosen;
    const char16_t *message;
};

class ModeRequest : public GraphicsTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ModeRequest, ChoosesSetsAndDescribes) {
    const RequestCase &c = GetParam();
    FakeGop &gop = add_device(request_modes(), 1, 0x80000000);
    if (c.video != nullptr)
        parse_video_option(c.video);
    ASSERT_EQ(run_step(), EFI_SUCCESS);

    EXPECT_EQ(gop.mode.Mode, c.chosen);
    // The current mode must not be set again, as that would be a needless call to the device; any
    // other choice takes exactly one call.
    EXPECT_EQ(gop.set_mode_calls,
              c.chosen == 1 ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.chosen});
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info = gop.infos[c.chosen];
    EXPECT_EQ(le(record_bytes() + 0x12, 2), info.HorizontalResolution);
    EXPECT_EQ(le(record_bytes() + 0x14, 2), info.VerticalResolution);
    // Mode 3 has fields of 5, 6 and 5 bits, which add up to 16; the other modes that can be chosen
    // are 32-bit formats.
    EXPECT_EQ(le(record_bytes() + 0x16, 2), c.chosen == 3 ? 16u : 32u);
    // The red field's position tells RGB, BGR and the 5-6-5 mask apart.
    uint8_t red_pos = 0;
    if (info.PixelFormat == PixelBlueGreenRedReserved8BitPerColor)
        red_pos = 16;
    else if (info.PixelFormat == PixelBitMask)
        red_pos = 11;
    // Offset 0x27 is the second byte of the colour fields, which start at 0x26 with the red size.
    EXPECT_EQ(record_bytes()[0x27], red_pos);
    EXPECT_EQ(firmware.console_text(), c.message);
}

// A request that cannot be met prints one error and leaves mode 1, and the step still succeeds.
// For a resolution the current mode is tried first: "800x600" keeps 1 although mode 0 matches too,
// while "800x600-rgb" rules out the BGR mode 1 and takes 0. Otherwise the lowest matching number
// wins. "auto" passes over the larger modes 4 and 5 as unusable, then picks 2 over 3 for its depth
// and over 6 for its lower number.
INSTANTIATE_TEST_SUITE_P(
    Graphics, ModeRequest,
    ::testing::ValuesIn(std::vector<RequestCase>{
        {"NoOption", nullptr, 1, u""},
        {"NothingRecognised", "bogus", 1, u""},
        {"CurrentNumber", "mode=1", 1, u""},
        {"OtherNumber", "mode=2", 2, u""},
        {"NumberZero", "mode=0", 0, u""},
        {"NumberMaxMode", "mode=7", 1, u"EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"NumberHuge", "mode=0xffffffff", 1, u"EFI stub: ERROR: Requested mode is invalid\r\n"},
        {"NumberQueryFails", "mode=5", 1, u"EFI stub: ERROR: Couldn't get mode information\r\n"},
        {"NumberBltOnly", "mode=4", 1, u"EFI stub: ERROR: Invalid PixelFormat\r\n"},
        {"ResolutionFirstMatch", "1024x768", 2, u""},
        {"ResolutionRgb", "1024x768-rgb", 2, u""},
        {"ResolutionBgr", "1024x768-bgr", 6, u""},
        {"ResolutionDepth16", "1024x768-16", 3, u""},
        {"ResolutionDepth32", "1024x768-32", 2, u""},
        {"ResolutionCurrentMeetsIt", "800x600", 1, u""},
        {"ResolutionLowerNumberRgb", "800x600-rgb", 0, u""},
        {"ResolutionDepthNoneHas", "800x600-16", 1,
         u"EFI stub: ERROR: Couldn't find requested mode\r\n"},
        {"ResolutionBltOnly", "1280x1024", 1, u"EFI stub: ERROR: Couldn't find requested mode\r\n"},
        {"ResolutionQueryFails", "1600x1200", 1,
         u"EFI stub: ERROR: Couldn't find requested mode\r\n"},
        {"ResolutionSwapped", "768x1024", 1, u"EFI stub: ERROR: Couldn't find requested mode\r\n"},
        {"Auto", "auto", 2, u""},
        {"LastItemDecides", "list,mode=0", 0, u""},
    }),
    case_name);

TEST_F(GraphicsTest, RefusedSetModeKeepsTheModeTheDeviceReports) {
    FakeGop &gop = add_device(request_modes(), 1, 0x80000000);
    gop.set_mode_status = EFI_DEVICE_ERROR;
    parse_video_option("mode=2");
    ASSERT_EQ(run_step(), EFI_SUCCESS);
    EXPECT_EQ(gop.set_mode_calls, std::vector<uint32_t>{2});
    // The record has to describe what the device is really showing. Mode 2 would give a width of
    // 1024 and a red position of 0.
    EXPECT_EQ(le(record_bytes() + 0x12, 2), 800u);
    EXPECT_EQ(record_bytes()[0x27], 16); // BGR, mode 1
    EXPECT_EQ(firmware.console_text(), u"EFI stub: ERROR: Failed to set requested mode\r\n");
}

// The current mode stands without a question to the device, so a device that cannot
// describe its own mode still keeps it quietly.
TEST_F(GraphicsTest, RequestForTheCurrentNumberAsksNothing) {
    FakeGop &gop = add_device({rgb(640, 480), failing(800, 600)}, 1, 0x80000000);
    parse_video_option("mode=1");
    ASSERT_EQ(run_step(), EFI_SUCCESS);
    EXPECT_TRUE(gop.set_mode_calls.empty());
    EXPECT_EQ(firmware.calls(Service::TestProtocol), 0u);
    EXPECT_EQ(firmware.console_text(), u"");
}

struct AutoCase {
    const char *name;
    std::vector<ModeSpec> modes;
    uint32_t current;
    uint32_t chosen;
};

class AutoChoice : public GraphicsTest, public ::testing::WithParamInterface<AutoCase> {};

TEST_P(AutoChoice, LargestAreaThenMostBits) {
    const AutoCase &c = GetParam();
    FakeGop &gop = add_device(c.modes, c.current, 0x80000000);
    parse_video_option("auto");
    ASSERT_EQ(run_step(), EFI_SUCCESS);
    EXPECT_EQ(gop.mode.Mode, c.chosen);
    // When the best mode is the current one, no SetMode call may be made.
    EXPECT_EQ(gop.set_mode_calls.size(), c.chosen == c.current ? 0u : 1u);
    EXPECT_EQ(firmware.console_text(), u"");
}

// Area is compared first: 1024x768 has 786432 pixels against 480000 for 800x600, so it wins even
// with 16 bits against 32. Bits decide only between equal areas. A full tie changes nothing, so
// the current mode stays even against a lower number, and among the others the first one found
// stays.
INSTANTIATE_TEST_SUITE_P(
    Graphics, AutoChoice,
    ::testing::ValuesIn(std::vector<AutoCase>{
        {"LargerAreaFewerBits", {rgb(800, 600), mask(1024, 768, masks_565)}, 0, 1},
        {"EqualNeverDisplacesCurrent", {bgr(1024, 768), rgb(1024, 768), rgb(1024, 768)}, 1, 1},
        {"EqualAreaMoreBits", {rgb(640, 480), mask(1024, 768, masks_565), rgb(1024, 768)}, 0, 2},
        {"EqualKeepsTheLowerNumber", {rgb(640, 480), rgb(1024, 768), bgr(1024, 768)}, 0, 1},
        {"UnusableAndUnqueryableSkipped",
         {rgb(640, 480), blt(4096, 4096), failing(2048, 2048), rgb(800, 600)},
         0,
         3},
        {"CurrentIsLargest", {rgb(640, 480), rgb(1920, 1080)}, 1, 1},
    }),
    case_name);

// --- The record ------------------------------------------------------------------------

struct Fields {
    // The widths of these members match the record's fields, so a case states the value after
    // truncation.
    uint16_t width, height, depth;
    // size is the line length in bytes times the height. base holds the low 32 bits of the frame
    // buffer address; the rest goes to base_high.
    uint32_t base, size;
    // Bytes per scan line, not pixels.
    uint16_t line;
    uint8_t colour[8]; // red, green, blue, reserved: size then position
    // In the cases below capabilities is 1 while the address fits 32 bits and 3 once base_high is
    // needed.
    uint32_t capabilities, base_high;
};

struct FillCase {
    const char *name;
    ModeSpec mode;
    uint64_t frame_buffer;
    Fields fields;
};

// Not zero, so that a stray write of zero to a byte outside the fields shows up as well.
constexpr uint8_t untouched = 0x5c;

// The record as the kernel reads it, with every byte no field covers left as it was.
std::array<uint8_t, 64> record_image(const Fields &f) {
    std::array<uint8_t, 64> b;
    b.fill(untouched);
    // Stores the low byte first, as the record is little-endian: 1024 at 0x12 becomes 00 04.
    // Offsets that are never put keep the fill value, which is how the comparison catches writes
    // between the fields.
    auto put = [&](unsigned offset, uint32_t value, unsigned bytes) {
        for (unsigned i = 0; i < bytes; ++i)
            b[offset + i] = uint8_t(value >> (8 * i));
    };
    put(0x0f, 0x70, 1);
    put(0x12, f.width, 2);
    put(0x14, f.height, 2);
    put(0x16, f.depth, 2);
    put(0x18, f.base, 4);
    put(0x1c, f.size, 4);
    put(0x24, f.line, 2);
    for (unsigned i = 0; i < 8; ++i)
        b[0x26 + i] = f.colour[i];
    put(0x32, 1, 2);
    put(0x36, f.capabilities, 4);
    put(0x3a, f.base_high, 4);
    return b;
}

class Fill : public GraphicsTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(Fill, WritesEveryFieldAndNothingElse) {
    const FillCase &c = GetParam();
    add_device({c.mode}, 0, c.frame_buffer);
    UINTN size = probe();
    record = alloc_display_info_table();
    ASSERT_NE(record, nullptr);
    // Overwrites the zeroes from the allocation, which is why this test makes the calls itself and
    // does not use run_step. With a zeroed table, a field the setup forgot could pass as a correct
    // zero.
    std::memset(record, untouched, sizeof *record);
    ASSERT_EQ(setup_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size), EFI_SUCCESS);
    std::array<uint8_t, 64> seen;
    std::memcpy(seen.data(), record, 64);
    EXPECT_EQ(seen, record_image(c.fields));
}

ModeSpec with_stride(ModeSpec m, uint32_t pixels_per_scan_line) {
    m.pixels_per_scan_line = pixels_per_scan_line;
    return m;
}

// Line length is the stride times the depth divided by 8, rounded down: 832 * 32 / 8 = 3328, and
// 1001 * 12 / 8 = 1501.5 becomes 1501. With gaps the depth is 4 + 8 + 8 = 20, so a line is 250
// bytes and ten lines are 2500. Address 0x123456000 splits into 0x23456000 and 1. In the wrapping
// case 16384 * 4 = 65536 leaves 0 in sixteen bits, so the size is 0 as well.
INSTANTIATE_TEST_SUITE_P(
    Graphics, Fill,
    ::testing::ValuesIn(std::vector<FillCase>{
        {"Rgb",
         rgb(1024, 768),
         0x80000000,
         {1024, 768, 32, 0x80000000, 3145728, 4096, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
        {"BgrWithWiderScanLines",
         with_stride(bgr(800, 600), 832),
         0x40000000,
         {800, 600, 32, 0x40000000, 3328 * 600, 3328, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0}},
        {"BitMask565",
         mask(1024, 768, masks_565),
         0x80000000,
         {1024, 768, 16, 0x80000000, 2048 * 768, 2048, {5, 11, 6, 5, 5, 0, 0, 0}, 1, 0}},
        {"BitMaskLineRoundedDown",
         with_stride(mask(640, 480, {0xf00, 0x0f0, 0x00f, 0}), 1001),
         0x80000000,
         {640, 480, 12, 0x80000000, 1501 * 480, 1501, {4, 8, 4, 4, 4, 0, 0, 0}, 1, 0}},
        // The depth is the sum of the field sizes, not the span of the masks.
        {"BitMaskFieldsWithGaps",
         mask(100, 10, {0xf0000000, 0xff00, 0xff, 0}),
         0x80000000,
         {100, 10, 20, 0x80000000, 2500, 250, {4, 28, 8, 8, 8, 0, 0, 0}, 1, 0}},
        {"BaseAbove4GiB",
         rgb(640, 480),
         0x123456000ull,
         {640, 480, 32, 0x23456000, 2560 * 480, 2560, {8, 0, 8, 8, 8, 16, 8, 24}, 3, 1}},
        {"BaseAt4GiB",
         rgb(640, 480),
         0x100000000ull,
         {640, 480, 32, 0, 2560 * 480, 2560, {8, 0, 8, 8, 8, 16, 8, 24}, 3, 1}},
        {"BaseJustBelow4GiB",
         rgb(640, 480),
         0xfffff000ull,
         {640, 480, 32, 0xfffff000, 2560 * 480, 2560, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
        // Sixteen-bit fields keep their low bits; the size is made from what they hold.
        {"SixteenBitFieldsWrap",
         with_stride(rgb(0x10280, 0x10002), 16384),
         0x80000000,
         {0x280, 2, 32, 0x80000000, 0, 0, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
    }),
    case_name);

// --- Listing -----------------------------------------------------------------------------

constexpr char16_t listing[] = u"Available graphics modes are 0-8\r\n"
                               u"  * = current mode\r\n"
                               u"  - = unusable mode\r\n"
                               u"Mode   0   : Resolution 640x480-rgb\r\n"
                               u"Mode   1 * : Resolution 800x600-bgr\r\n"
                               u"Mode   3   : Resolution 1024x768-16\r\n"
                               u"Mode   4  -: Resolution 1280x1024-blt\r\n"
                               u"Mode   5  -: Resolution 1600x1200-xxx\r\n"
                               u"Mode   6  -: Resolution 320x200-xxx\r\n"
                               u"Mode   7   : Resolution 1920x1080-\r\n"
                               u"Mode   8   : Resolution 2560x1440-32\r\n"
                               u"\r\nPress any key to continue (or wait 10 seconds)\r\n";

// Matches the text above line by line. Mode 2 cannot be queried and gets no line, yet it counts in
// the range 0-8. Mode 7 has empty masks, so nothing follows the dash, but it is not marked
// unusable. Mode 8 has 30 colour bits and 2 reserved ones, which makes 32.
std::vector<ModeSpec> listed_modes() {
    ModeSpec format_max = rgb(1600, 1200);
    format_max.format = PixelFormatMax;
    ModeSpec top_bit = rgb(320, 200);
    top_bit.format = 0x80000000;
    return {rgb(640, 480),
            bgr(800, 600),
            failing(1280, 720),
            mask(1024, 768, masks_565),
            blt(1280, 1024),
            format_max,
            top_bit,
            mask(1920, 1080, {}),
            mask(2560, 1440, {0x3ff00000, 0x000ffc00, 0x000003ff, 0xc0000000})};
}

struct ListingCase {
    const char *name;
    bool con_in;
    Service failing; // Service::Count: none
    // Clock time at which the key arrives; empty means that no key is pressed.
    std::optional<uint64_t> key_at;
    uint64_t done_at; // the clock when the step is over
    // Set when the key wait itself fails, which adds an error line and replaces the wait by a
    // single Stall. Running out of time is not an error.
    bool error;
};

class Listing : public GraphicsTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(Listing, ShowsEveryQueryableModeAndWaits) {
    const ListingCase &c = GetParam();
    log_level = 4; // "quiet" hides nothing of the listing
    FakeGop &gop = add_device(listed_modes(), 1, 0x80000000);
    if (!c.con_in)
        system_table->ConIn = nullptr;
    if (c.failing != Service::Count)
        firmware.fail_call(c.failing, 1, EFI_DEVICE_ERROR);
    if (c.key_at)
        firmware.queue_key({0, u'x'}, *c.key_at);
    parse_video_option("list");

    ASSERT_EQ(run_step(), EFI_SUCCESS);
    std::u16string expected = listing;
    if (c.error)
        expected += u"EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
    EXPECT_EQ(firmware.console_text(), expected);
    EXPECT_EQ(firmware.now_100ns(), c.done_at);
    EXPECT_EQ(firmware.calls(Service::Stall), c.error ? 1u : 0u);
    // Listing alone requests no mode, so the device stays at mode 1 and the record describes its
    // 800 pixels.
    EXPECT_TRUE(gop.set_mode_calls.empty());
    EXPECT_EQ(le(record_bytes() + 0x12, 2), 800u);
}

// A wait that cannot start costs no time, so the ten-second stall ends at 10. With KeyUnreadable
// the wait ends at 2 seconds, the read fails, and the full stall follows, which makes 12.
INSTANTIATE_TEST_SUITE_P(
    Graphics, Listing,
    ::testing::ValuesIn(std::vector<ListingCase>{
        {"KeyAfterTwoSeconds", true, Service::Count, 2 * second, 2 * second, false},
        {"NoKey", true, Service::Count, std::nullopt, 10 * second, false},
        {"NoConsoleInput", false, Service::Count, std::nullopt, 10 * second, true},
        {"NoTimer", true, Service::CreateEvent, 2 * second, 10 * second, true},
        {"KeyUnreadable", true, Service::ConInReadKeyStroke, 2 * second, 12 * second, true},
    }),
    case_name);

// --- Key wait ------------------------------------------------------------------------------

struct KeyWaitCase {
    const char *name;
    bool con_in;
    Service failing; // Service::Count: none
    std::optional<uint64_t> key_at;
    uint32_t microseconds;
    EFI_STATUS status;
    uint64_t done_at;
};

class KeyWait : public GraphicsTest, public ::testing::WithParamInterface<KeyWaitCase> {};

TEST_P(KeyWait, EndsOnKeyOrTimeAndClosesItsTimer) {
    const KeyWaitCase &c = GetParam();
    if (!c.con_in)
        system_table->ConIn = nullptr;
    if (c.failing != Service::Count)
        firmware.fail_call(c.failing, 1, EFI_DEVICE_ERROR);
    if (c.key_at)
        firmware.queue_key({0x17, u'q'}, *c.key_at);

    // Values no case queues, so the checks below can tell that the key is left alone whenever the
    // wait does not succeed.
    EFI_INPUT_KEY key = {0xeeee, 0xeeee};
    EXPECT_EQ(wait_for_key_or_timeout(c.microseconds, &key), c.status);
    EXPECT_EQ(firmware.now_100ns(), c.done_at);
    bool read = c.status == EFI_SUCCESS;
    EXPECT_EQ(key.ScanCode, read ? 0x17 : 0xeeee);
    EXPECT_EQ(key.UnicodeChar, read ? u'q' : 0xeeee);
    // The timer is created only after console input is found, and once created it must be closed
    // on every way out, including a failed SetTimer, wait or read. If CreateEvent itself fails
    // there is nothing to close.
    bool timer_made = c.con_in && c.failing != Service::CreateEvent;
    EXPECT_EQ(firmware.calls(Service::CloseEvent), timer_made ? 1u : 0u);
    EXPECT_EQ(firmware.calls(Service::CreateEvent), c.con_in ? 1u : 0u);
}

// In microseconds, the unit the function takes. The number equals that of second, but the clock
// counts 100 ns units, so this wait moves it by 10 * second.
constexpr uint32_t ten_seconds = 10000000;

// LongestWait expects 42949672950 clock units; in 32 bits the product would wrap to 4294967286 and
// end the wait after a tenth of the time. KeyTooLate queues its key one second past the limit, so
// the timer wins and the clock stops at ten seconds. Failures during preparation leave the clock
// at 0, while ReadFails first waits the three seconds for its key.
INSTANTIATE_TEST_SUITE_P(
    Graphics, KeyWait,
    ::testing::ValuesIn(std::vector<KeyWaitCase>{
        {"KeyWaiting", true, Service::Count, 0, ten_seconds, EFI_SUCCESS, 0},
        {"KeyInTime", true, Service::Count, 3 * second, ten_seconds, EFI_SUCCESS, 3 * second},
        {"KeyTooLate", true, Service::Count, 11 * second, ten_seconds, EFI_TIMEOUT, 10 * second},
        {"NoKey", true, Service::Count, std::nullopt, ten_seconds, EFI_TIMEOUT, 10 * second},
        // Ten times the count does not fit 32 bits.
        {"LongestWait", true, Service::Count, std::nullopt, 0xffffffff, EFI_TIMEOUT,
         0xffffffffull * 10},
        {"NoConsoleInput", false, Service::Count, 0, ten_seconds, EFI_UNSUPPORTED, 0},
        {"CreateEventFails", true, Service::CreateEvent, 0, ten_seconds, EFI_DEVICE_ERROR, 0},
        {"SetTimerFails", true, Service::SetTimer, 0, ten_seconds, EFI_DEVICE_ERROR, 0},
        {"WaitFails", true, Service::WaitForEvent, 0, ten_seconds, EFI_DEVICE_ERROR, 0},
        {"ReadFails", true, Service::ConInReadKeyStroke, 3 * second, ten_seconds, EFI_DEVICE_ERROR,
         3 * second},
    }),
    case_name);

} // namespace
