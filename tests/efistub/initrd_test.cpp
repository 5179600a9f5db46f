// The initial RAM disk through LoadFile2 on the vendor media device path, against
// handlers that serve, refuse or misreport it.
#include "tests/efistub/stub_test.h"

#include <cstring>
#include <list>

#include "efistub/initrd.h"
#include "efistub/memory.h"

namespace {

using test_firmware::Service;

// Put into both outputs before a load, so that a failing call can be shown to have left them
// alone.
constexpr uint32_t untouched = 0xdeadbeef;

// The path a loader publishes the disk on, written out byte by byte.
constexpr uint8_t vendor_media_path[24] = {
    0x04, 0x03, 0x14, 0x00, // vendor media
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74,
    0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00, // end of the entire path
};

// A LoadFile2 handler on a handle of its own. It answers the size probe and the load as
// a loader does, unless a test makes it answer otherwise.
class FakeInitrd {
  public:
    // load_file is a static function called through a protocol pointer and has no FakeInitrd of
    // its own, so it finds its settings and data here. The fixture points this at its handler for
    // the length of a test.
    inline static FakeInitrd *active = nullptr;

    EFI_LOAD_FILE2_PROTOCOL protocol{load_file};
    std::vector<uint8_t> data;
    // Returned before *size is written, so the size stays as the caller passed it.
    std::optional<EFI_STATUS> probe_status; // instead of EFI_BUFFER_TOO_SMALL
    std::optional<UINTN> probe_size;        // instead of the size of data
    // Looked at after the buffer's size has been checked: a buffer that is too small gets
    // EFI_BUFFER_TOO_SMALL even when this is set.
    std::optional<EFI_STATUS> load_status;  // instead of loading
    // The data is still copied in full; the reported count alone changes, so it can lie below or
    // above what was delivered.
    std::optional<UINTN> load_reported;     // reported after loading, instead of the size
    unsigned calls = 0;

  private:
    static EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *self,
                                       EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                                       UINTN *size, void *buffer) {
        FakeInitrd &f = *active;
        ++f.calls;
        EXPECT_EQ(self, &f.protocol);
        EXPECT_FALSE(boot_policy) << "LoadFile2 takes no boot policy";
        // The whole published path matched the handle: what is left is its end node.
        EXPECT_EQ(path->Type, END_DEVICE_PATH_TYPE);
        EXPECT_EQ(path->SubType, END_ENTIRE_DEVICE_PATH_SUBTYPE);
        // A null buffer marks the size probe, which announces the size through *size and an
        // expected EFI_BUFFER_TOO_SMALL. The second call brings a buffer and gets the data.
        if (buffer == nullptr) {
            if (f.probe_status)
                return *f.probe_status;
            *size = f.probe_size.value_or(static_cast<UINTN>(f.data.size()));
            return EFI_BUFFER_TOO_SMALL;
        }
        if (*size < f.data.size()) {
            *size = static_cast<UINTN>(f.data.size());
            return EFI_BUFFER_TOO_SMALL;
        }
        if (f.load_status)
            return *f.load_status;
        std::memcpy(buffer, f.data.data(), f.data.size());
        *size = f.load_reported.value_or(static_cast<UINTN>(f.data.size()));
        return EFI_SUCCESS;
    }
};

// i * 13 repeats after 256 bytes, so i >> 9 is added to tell one 512-byte stretch from the next:
// byte 0 is 0, byte 512 is 1 and byte 4096 is 8. A page copied to the wrong place therefore shows
// up.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    return bytes;
}

// Rounds up to whole pages: 1 and 4096 bytes give 1, 9000 bytes give 3. The sum is taken in 64
// bits, so a size near 4 GiB does not wrap.
uint64_t pages_for(uint64_t bytes) { return (bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

// Ties one FakeInitrd to the test firmware. A test calls offer, changes the handler's answers if
// it wants to, and then calls load; the order matters because offer wipes those answers.
class InitrdTest : public StubTest {
  public: // the cases' set-up steps reach in
    FakeInitrd handler;
    // A member rather than a local of offer, because the firmware is given its address and the
    // loads come after offer has returned.
    uint8_t published_path[sizeof vendor_media_path];
    bool published = false;

    void SetUp() override {
        StubTest::SetUp();
        FakeInitrd::active = &handler;
    }

    void TearDown() override {
        // The handler goes away with the fixture, so the static pointer must not outlive the test.
        FakeInitrd::active = nullptr;
        StubTest::TearDown();
    }

    // Publishes the handler on its path (once) and gives it data to serve; the rest of
    // its behaviour starts anew.
    void offer(std::vector<uint8_t> data) {
        // Assigned in place, so the address of handler.protocol, which the firmware and
        // load_file's check on self rely on, stays the same. The call count returns to 0 and the
        // optional answers are emptied.
        handler = FakeInitrd();
        handler.data = std::move(data);
        // Publishing again would put a second handle with the same path into the firmware; the new
        // data is already in place through the protocol installed the first time.
        if (published)
            return;
        std::memcpy(published_path, vendor_media_path, sizeof published_path);
        EFI_HANDLE handle = firmware.new_handle();
        firmware.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, published_path);
        firmware.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &handler.protocol);
        published = true;
    }

    void fail_next(Service service, EFI_STATUS status) {
        // Calls are numbered from 1 over the whole test, so the next one is the count so far plus
        // one: after two calls, the third fails.
        firmware.fail_call(service, firmware.calls(service) + 1, status);
    }

  protected:
    struct Result {
        EFI_STATUS status;
        uint32_t addr;
        uint32_t size;
    };

    // The loaded image and the soft limit are not to be used: NULL and 0 prove it.
    Result load(uint32_t hard_limit = ~0u) {
        Result r{0, untouched, untouched};
        r.status = load_initrd_from_device_path(nullptr, &r.addr, &r.size, 0, hard_limit);
        return r;
    }
};

TEST_F(InitrdTest, DevicePathBytes) {
    // Checked at compile time, since the memcmp below reads as many bytes from both objects as the
    // expected path has.
    static_assert(sizeof initrd_device_path == sizeof vendor_media_path);
    EXPECT_EQ(std::memcmp(&initrd_device_path, vendor_media_path, sizeof vendor_media_path), 0);
}

TEST_F(InitrdTest, Loads) {
    // The last byte of the first 8 MiB of RAM. The limit is inclusive, hence the minus one.
    const uint32_t low = static_cast<uint32_t>(firmware.ram_base()) + (8u << 20) - 1;
    struct {
        const char *label;
        size_t size;
        uint32_t hard_limit;
    } cases[] = {
        {"one byte", 1, ~0u},
        {"exactly a page", 4096, ~0u},
        {"pages and a part", 9000, ~0u},
        {"below a hard limit", 9000, low},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        offer(pattern(c.size));
        firmware.clear_console();

        Result r = load(c.hard_limit);
        ASSERT_EQ(r.status, EFI_SUCCESS);
        ASSERT_EQ(r.size, c.size);
        // The limit applies to the block's last page in full, not just to the disk's last byte:
        // 9000 bytes take three pages, so address + 12287 must not pass it.
        EXPECT_LE(uint64_t{r.addr} + pages_for(r.size) * EFI_PAGE_SIZE - 1, c.hard_limit);
        const uint8_t *block = reinterpret_cast<const uint8_t *>(uintptr_t{r.addr});
        EXPECT_EQ(std::vector<uint8_t>(block, block + r.size), handler.data);
        // One call for the size probe and one for the load.
        EXPECT_EQ(handler.calls, 2u);
        auto live = firmware.live_allocations();
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0].type, EfiLoaderData);
        EXPECT_EQ(live[0].address, r.addr);
        EXPECT_EQ(live[0].pages, pages_for(c.size));
        EXPECT_EQ(firmware.console_utf8(),
                  "EFI stub: Loaded initrd from ORVAK_EFI_INITRD_MEDIA_GUID device path\r\n");
        // Each row gives its block back, as the next one expects to find exactly one live
        // allocation.
        release_pages(r.size, r.addr);
    }
}

// A handler that delivers less than it announced: the caller gets the delivered size,
// and releasing that gives back the whole block.
TEST_F(InitrdTest, ShorterLoadKeepsOnlyItsPages) {
    // 9000 bytes are announced and take three pages, but 100 are reported as delivered. The load
    // must then free two pages itself: release_pages works from the reported 100 and returns a
    // single page.
    offer(pattern(9000));
    handler.load_reported = 100;
    Result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, 100u);
    auto live = firmware.live_allocations();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, r.addr);
    EXPECT_EQ(live[0].pages, 1u);
    EXPECT_EQ(
        std::memcmp(reinterpret_cast<const void *>(uintptr_t{r.addr}), handler.data.data(), 100),
        0);
    release_pages(r.size, r.addr);
}

// A missing or empty disk is not an error: the load returns EFI_SUCCESS with address and size 0,
// prints nothing and holds no memory.
TEST_F(InitrdTest, NoInitrd) {
    struct {
        const char *label;
        std::function<void(InitrdTest &)> arrange;
        // Calls to AllocatePages during the load. The last row has one, because its handler
        // announces 100 bytes and the block is taken before the load turns out to deliver nothing.
        unsigned allocations;
    } cases[] = {
        // First, while no handler has been published yet.
        {"no handler on the path", [](InitrdTest &) {}, 0},
        {"LocateDevicePath finds none",
         [](InitrdTest &t) {
             t.offer(pattern(100));
             t.fail_next(Service::LocateDevicePath, EFI_NOT_FOUND);
         },
         0},
        {"HandleProtocol finds none",
         [](InitrdTest &t) {
             t.offer(pattern(100));
             t.fail_next(Service::HandleProtocol, EFI_NOT_FOUND);
         },
         0},
        {"an empty disk", [](InitrdTest &t) { t.offer({}); }, 0},
        {"a load that delivers nothing",
         [](InitrdTest &t) {
             t.offer(pattern(100));
             t.handler.load_reported = 0;
         },
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        firmware.clear_console();
        unsigned allocations = firmware.calls(Service::AllocatePages);
        c.arrange(*this);
        Result r = load();
        EXPECT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.addr, 0u);
        EXPECT_EQ(r.size, 0u);
        EXPECT_EQ(firmware.calls(Service::AllocatePages) - allocations, c.allocations);
        EXPECT_EQ(firmware.console_utf8(), "");
        EXPECT_EQ(firmware.leak_report(), "");
    }
}

// In contrast to an absent disk, these cases return an error and leave both outputs as they were.
// A failed look-up passes its status on, while a handler that misbehaves becomes EFI_LOAD_ERROR.
TEST_F(InitrdTest, Failures) {
    // One byte below the start of RAM, so that no block of real memory can satisfy the limit.
    const uint32_t below_ram = static_cast<uint32_t>(firmware.ram_base()) - 1;
    struct {
        const char *label;
        std::function<void(InitrdTest &)> arrange;
        uint32_t hard_limit;
        EFI_STATUS status;
        const char *message; // NULL: none
        // Counts attempts, refused ones included. The size 0xfffff001 has none: rounding it up to
        // pages gives 0x100000000, which does not fit 32 bits, so it is refused before the
        // firmware is asked.
        unsigned allocations;
    } cases[] = {
        {"LocateDevicePath fails otherwise",
         [](InitrdTest &t) { t.fail_next(Service::LocateDevicePath, EFI_DEVICE_ERROR); }, ~0u,
         EFI_DEVICE_ERROR, nullptr, 0},
        {"HandleProtocol fails otherwise",
         [](InitrdTest &t) { t.fail_next(Service::HandleProtocol, EFI_UNSUPPORTED); }, ~0u,
         EFI_UNSUPPORTED, nullptr, 0},
        {"the size probe succeeds", [](InitrdTest &t) { t.handler.probe_status = EFI_SUCCESS; },
         ~0u, EFI_LOAD_ERROR, nullptr, 0},
        {"the size probe fails", [](InitrdTest &t) { t.handler.probe_status = EFI_DEVICE_ERROR; },
         ~0u, EFI_LOAD_ERROR, nullptr, 0},
        {"a size no page count fits", [](InitrdTest &t) { t.handler.probe_size = 0xfffff001u; },
         ~0u, EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for initrd\r\n", 0},
        {"no room below the limit is a failure, not an absent disk",
         [](InitrdTest &t) { t.fail_next(Service::AllocatePages, EFI_NOT_FOUND); }, ~0u,
         EFI_NOT_FOUND, "ERROR: Failed to allocate memory for initrd\r\n", 1},
        {"too large for the memory below the limit", [](InitrdTest &) {}, below_ram,
         EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for initrd\r\n", 1},
        {"the load fails", [](InitrdTest &t) { t.handler.load_status = EFI_DEVICE_ERROR; }, ~0u,
         EFI_LOAD_ERROR, nullptr, 1},
        {"the load reports more than the block holds",
         [](InitrdTest &t) { t.handler.load_reported = 5001; }, ~0u, EFI_LOAD_ERROR, nullptr, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        firmware.clear_console();
        // Must come before arrange, as offer resets the handler and would undo what the row sets
        // up. The 5000 bytes take two pages, yet a report of 5001 is refused: the announced size
        // is the bound, not the 8192 bytes of the pages.
        offer(pattern(5000));
        unsigned allocations = firmware.calls(Service::AllocatePages);
        c.arrange(*this);
        Result r = load(c.hard_limit);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.addr, untouched);
        EXPECT_EQ(r.size, untouched);
        EXPECT_EQ(firmware.console_utf8(), c.message ? std::string("EFI stub: ") + c.message : "");
        EXPECT_EQ(firmware.calls(Service::AllocatePages) - allocations, c.allocations);
        EXPECT_EQ(firmware.leak_report(), "");
    }
}

// Which handles the firmware matches the published path to, as the paths the LoadFile2
// handlers are installed on: only a handle whose own path is the whole published path
// serves the disk. A shorter one (the empty path prefixes every path) is some other
// handler's, and a path that is no prefix is not matched at all.
struct OfferedPaths {
    const char *label;
    std::vector<std::vector<uint8_t>> paths; // one handle with the handler on each
    bool loaded;
};

void PrintTo(const OfferedPaths &c, std::ostream *out) { *out << c.label; }

class InitrdPathTest : public InitrdTest, public ::testing::WithParamInterface<OfferedPaths> {
  protected:
    std::list<std::vector<uint8_t>> own_paths;
};

const std::vector<uint8_t> exact(vendor_media_path, vendor_media_path + sizeof vendor_media_path);
const std::vector<uint8_t> empty_path = {0x7f, 0xff, 0x04, 0x00};
// A vendor hardware node of the same GUID, then the end.
const std::vector<uint8_t> other_node = {0x01, 0x04, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55,
                                         0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55,
                                         0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
// The vendor media node and a file path node of one NUL, then the end.
const std::vector<uint8_t> longer = [] {
    std::vector<uint8_t> path(vendor_media_path, vendor_media_path + 20);
    path.insert(path.end(), {0x04, 0x04, 0x06, 0x00, 0x00, 0x00, 0x7f, 0xff, 0x04, 0x00});
    return path;
}();

TEST_P(InitrdPathTest, OnlyTheWholePathServesTheDisk) {
    const OfferedPaths &c = GetParam();
    handler.data = pattern(5000);
    for (const std::vector<uint8_t> &path : c.paths) {
        own_paths.push_back(path);
        EFI_HANDLE handle = firmware.new_handle();
        firmware.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, own_paths.back().data());
        firmware.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &handler.protocol);
    }

    Result r = load();

    EXPECT_EQ(r.status, EFI_SUCCESS);
    if (c.loaded) {
        ASSERT_EQ(r.size, handler.data.size());
        EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(uintptr_t{r.addr}),
                              handler.data.data(), r.size),
                  0);
        EXPECT_EQ(firmware.console_utf8(),
                  "EFI stub: Loaded initrd from ORVAK_EFI_INITRD_MEDIA_GUID device path\r\n");
        release_pages(r.size, r.addr);
        return;
    }
    EXPECT_EQ(r.addr, 0u);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(handler.calls, 0u);
    EXPECT_EQ(firmware.calls(Service::AllocatePages), 0u);
    EXPECT_EQ(firmware.console_utf8(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InitrdPathTest,
    ::testing::Values(OfferedPaths{"Exact", {exact}, true},
                      OfferedPaths{"EmptyPath", {empty_path}, false},
                      OfferedPaths{"AnotherNode", {other_node}, false},
                      OfferedPaths{"Longer", {longer}, false},
                      OfferedPaths{"LongerAndEmpty", {longer, empty_path}, false},
                      OfferedPaths{"ExactBesideEmpty", {empty_path, exact}, true},
                      OfferedPaths{"EmptyBesideExact", {exact, empty_path}, true}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(InitrdTest, NullOutputs) {
    offer(pattern(100));
    uint32_t value = untouched;
    EXPECT_EQ(load_initrd_from_device_path(nullptr, nullptr, &value, 0, ~0u),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_initrd_from_device_path(nullptr, &value, nullptr, 0, ~0u),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(value, untouched);
    // Null outputs are rejected before the firmware is searched for a handler.
    EXPECT_EQ(firmware.calls(Service::LocateDevicePath), 0u);
}

} // namespace
