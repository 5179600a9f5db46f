// The exit from boot services with its one retry after a stale map key, and the
// runtime regions' virtual layout.
#include "efistub/exit_boot.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "tests/efistub/stub_test.h"

namespace {

using test_firmware::Service;

// 8 bytes more than the 40 of EFI_MEMORY_DESCRIPTOR, so code that steps by sizeof instead of the
// reported descriptor size lands inside the wrong descriptor.
constexpr UINTN stride = 48;
constexpr uint64_t runtime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
// Preset in VirtualStart, so that a descriptor the code skipped can be told from one it set, even
// one set to 0.
constexpr uint64_t untouched = 0x5eed5eed5eed5eedull;

// Descriptors at the firmware's stride; the bytes beyond the fields carry a pattern so
// that a copy of fewer than stride bytes shows.
struct Descriptors {
    std::vector<uint8_t> bytes;

    // Appends one descriptor. The vector may move its storage here, so pointers from map() and
    // references from at() hold only until the next add. The tail bytes 40 to 47 become 0xe8 to
    // 0xef.
    void add(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
        size_t at = bytes.size();
        bytes.resize(at + stride, 0);
        EFI_MEMORY_DESCRIPTOR d = {type, start, untouched, pages, attribute};
        std::memcpy(&bytes[at], &d, sizeof d);
        for (size_t i = sizeof d; i < stride; ++i)
            bytes[at + i] = static_cast<uint8_t>(0xc0 + i);
    }
    EFI_MEMORY_DESCRIPTOR *map() { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes.data()); }
    UINTN size() const { return static_cast<UINTN>(bytes.size()); }
    // There is no bounds check: i must be below size() / stride.
    const EFI_MEMORY_DESCRIPTOR &at(size_t i) const {
        return *reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(&bytes[i * stride]);
    }
};

// The layout of the packing example: four runtime regions with non-runtime memory
// between them, then two that show where the base stands afterwards and that a 2 MiB
// region off a 2 MiB boundary gets 64 KiB alignment.
Descriptors example_map() {
    // Packed from 0x20000000, the first page ends at 0x20001000 and the next region goes to the
    // following 64 KiB step, 0x20010000. The 512 pages at 0x80600000 are 2 MiB on a 2 MiB
    // boundary, so they go to 0x20200000. The page at 0x80805000 keeps its offset within 64 KiB
    // and lands at 0x20405000. The device page follows at 0x20410000, and the last region at
    // 0x20420000, which is only 64 KiB aligned.
    Descriptors m;
    m.add(EfiRuntimeServicesCode, 0x80000000, 1, runtime);
    m.add(EfiConventionalMemory, 0x80001000, 0x20f, EFI_MEMORY_WB);
    m.add(EfiRuntimeServicesData, 0x80210000, 16, runtime);
    m.add(EfiRuntimeServicesCode, 0x80600000, 512, runtime);
    m.add(EfiReservedMemoryType, 0x80800000, 5, EFI_MEMORY_WB);
    m.add(EfiRuntimeServicesData, 0x80805000, 1, runtime);
    m.add(EfiMemoryMappedIO, 0x90000000, 1, runtime | EFI_MEMORY_UC);
    m.add(EfiRuntimeServicesData, 0xa0010000, 512, runtime);
    return m;
}
// Positions in example_map() of the descriptors with EFI_MEMORY_RUNTIME; 1 and 4 lack it. A change
// to the map has to be matched here and in the expected addresses below.
constexpr size_t example_runtime[] = {0, 2, 3, 5, 6, 7};

class RuntimeMapTest : public StubTest {
  protected:
    // Both are globals that the tests overwrite, so each test starts from packing at 0x20000000.
    void SetUp() override {
        StubTest::SetUp();
        flat_virtual_mapping = 0;
        runtime_virt_base = 0x20000000;
    }
};

// Each row is checked three ways: the virtual addresses written into the map, the rest of the map
// left as it was, and the copies in the output buffer. Flat mapping and novamap give the same
// addresses, equal to the physical ones, and differ only in whether anything is copied.
TEST_F(RuntimeMapTest, VirtualLayout) {
    struct {
        const char *label;
        uint8_t novamap, flat;
        uint64_t base;
        std::vector<uint64_t> virtual_starts; // of the runtime descriptors, in order
        bool copied;
    } cases[] = {
        {"packed from 0x20000000",
         0,
         0,
         0x20000000,
         {0x20000000, 0x20010000, 0x20200000, 0x20405000, 0x20410000, 0x20420000},
         true},
        {"packed from another base",
         0,
         0,
         0x30000000,
         {0x30000000, 0x30010000, 0x30200000, 0x30405000, 0x30410000, 0x30420000},
         true},
        {"flat",
         0,
         1,
         0x20000000,
         {0x80000000, 0x80210000, 0x80600000, 0x80805000, 0x90000000, 0xa0010000},
         true},
        {"novamap",
         1,
         0,
         0x20000000,
         {0x80000000, 0x80210000, 0x80600000, 0x80805000, 0x90000000, 0xa0010000},
         false},
        {"novamap decides over flat",
         1,
         1,
         0x20000000,
         {0x80000000, 0x80210000, 0x80600000, 0x80805000, 0x90000000, 0xa0010000},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        opt_novamap = c.novamap;
        flat_virtual_mapping = c.flat;
        runtime_virt_base = c.base;
        Descriptors m = example_map();
        // A deep copy taken before the call, since build_runtime_map edits the map in place.
        const Descriptors before = m;
        // 8 descriptors of 48 bytes plus 64 spare bytes, all preset to 0xee, so a write beyond the
        // six expected copies shows as a changed byte.
        std::vector<uint8_t> output(m.size() + 64, 0xee);
        // Starts at a wrong value, so a call that never stores the count fails the checks below.
        uint32_t count = 99;
        ASSERT_TRUE(build_runtime_map(m.map(), m.size(), stride,
                                      reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(output.data()),
                                      &count, static_cast<uint32_t>(output.size())));
        std::vector<uint64_t> seen;
        for (size_t i : example_runtime)
            seen.push_back(m.at(i).VirtualStart);
        EXPECT_EQ(seen, c.virtual_starts);
        for (size_t i : {1, 4})
            EXPECT_EQ(m.at(i).VirtualStart, untouched) << "descriptor " << i;
        // Only VirtualStart changes in the map.
        for (size_t i = 0; i < m.size() / stride; ++i) {
            // VirtualStart is the one field allowed to differ, so it is cleared in both local
            // copies before they are compared.
            EFI_MEMORY_DESCRIPTOR a = m.at(i), b = before.at(i);
            a.VirtualStart = b.VirtualStart = 0;
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "descriptor " << i;
            // Bytes 40 to 47 of each slot lie outside the struct and are missed by the comparison
            // above.
            EXPECT_EQ(std::memcmp(&m.bytes[i * stride + 40], &before.bytes[i * stride + 40], 8), 0);
        }
        if (c.copied) {
            // Has to stop the test on a mismatch, because count bounds the index into
            // example_runtime in the loop below.
            ASSERT_EQ(count, std::size(example_runtime));
            for (size_t k = 0; k < count; ++k)
                EXPECT_EQ(
                    std::memcmp(&output[k * stride], &m.bytes[example_runtime[k] * stride], stride),
                    0)
                    << "copy " << k;
            EXPECT_TRUE(std::all_of(output.begin() + count * stride, output.end(),
                                    [](uint8_t b) { return b == 0xee; }));
        } else {
            // Under novamap there is nothing to hand to the firmware: the count is stored as 0 and
            // the output keeps its fill.
            EXPECT_EQ(count, 0u);
            EXPECT_TRUE(
                std::all_of(output.begin(), output.end(), [](uint8_t b) { return b == 0xee; }));
        }
    }
}

// The copies are bounded by the runtime map's own size: a map whose runtime descriptors
// do not fit is refused before a byte is written past it.
TEST_F(RuntimeMapTest, CopiesStayWithinTheCapacity) {
    // 6 runtime descriptors of 48 bytes make 288. A capacity of 289 still fits, 287 does not, and
    // 48 has room for just one.
    const uint32_t needed = std::size(example_runtime) * stride;
    struct {
        uint32_t capacity;
        bool fits;
    } cases[] = {
        {needed, true}, {needed + 1, true}, {needed - 1, false}, {stride, false}, {0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.capacity);
        Descriptors m = example_map();
        // One stride longer than needed, so that a copy past the stated capacity lands in memory
        // the test owns and can inspect.
        std::vector<uint8_t> output(needed + stride, 0xee);
        uint32_t count = 99;
        EXPECT_EQ(build_runtime_map(m.map(), m.size(), stride,
                                    reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(output.data()),
                                    &count, c.capacity),
                  c.fits);
        // On a refusal the exact count is left open, but it may not claim more copies than the
        // capacity holds.
        EXPECT_LE(count * stride, c.capacity);
        EXPECT_TRUE(std::all_of(output.begin() + c.capacity, output.end(),
                                [](uint8_t b) { return b == 0xee; }));
    }
}

TEST_F(RuntimeMapTest, EdgesOfTheMap) {
    Descriptors none;
    // No descriptor has the runtime attribute, so even a capacity of 0 is enough and the call
    // succeeds with a count of 0.
    none.add(EfiConventionalMemory, 0x40000000, 0x100, EFI_MEMORY_WB);
    uint32_t count = 99;
    EFI_MEMORY_DESCRIPTOR output[1];
    EXPECT_TRUE(build_runtime_map(none.map(), none.size(), stride, output, &count, 0));
    EXPECT_EQ(count, 0u);

    // Each call starts afresh, as the second pass after a stale map key does.
    Descriptors m = example_map();
    std::vector<uint8_t> out(m.size());
    auto *out_map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out.data());
    // The second pass runs over a map whose VirtualStart fields are already filled in. Its first
    // region must get 0x20000000 again, which fails if the packing position or the count carries
    // over from the first pass.
    for (int pass = 0; pass < 2; ++pass) {
        count = 99;
        ASSERT_TRUE(build_runtime_map(m.map(), m.size(), stride, out_map, &count,
                                      static_cast<uint32_t>(out.size())));
        EXPECT_EQ(count, std::size(example_runtime));
        EXPECT_EQ(m.at(0).VirtualStart, 0x20000000u);
    }

    // A map that ends inside its last descriptor: that descriptor is not walked, so
    // nothing past the map is read, changed or copied.
    {
        // 384 bytes less 8 leaves 376, which holds 7 whole descriptors. The eighth, index 7, is a
        // runtime one, so five copies remain instead of six.
        Descriptors cut = example_map();
        count = 99;
        ASSERT_TRUE(build_runtime_map(cut.map(), cut.size() - 8, stride, out_map, &count,
                                      static_cast<uint32_t>(out.size())));
        EXPECT_EQ(count, std::size(example_runtime) - 1);
        EXPECT_EQ(cut.at(7).VirtualStart, untouched);
    }

    // A stride of 0 cannot be walked; one shorter than a descriptor would read past
    // the map, one off an 8-byte multiple puts the 64-bit fields off their alignment
    // (the retry's map may come with a new stride). Nothing is written through them.
    for (UINTN bad : {UINTN{0}, UINTN{24}, UINTN{36}, UINTN{44}}) {
        Descriptors same = example_map();
        count = 99;
        EXPECT_FALSE(build_runtime_map(same.map(), same.size(), bad, out_map, &count,
                                       static_cast<uint32_t>(out.size())))
            << bad;
        EXPECT_EQ(count, 0u) << bad;
        // Compares the whole map byte for byte with a fresh one, so even a VirtualStart written
        // before the refusal would show.
        EXPECT_EQ(same.bytes, example_map().bytes) << bad;
    }
}

// --- exit_firmware_services ----------------------------------------------------------------

struct MapCall {
    const void *buffer;
    UINTN offered;
};

// At namespace scope because the spy is called through a plain function pointer and has no way to
// reach the fixture. ExitTest::SetUp resets both for each test.
std::vector<MapCall> map_calls;
EFI_GET_MEMORY_MAP firmware_get_memory_map;

EFI_STATUS EFIAPI spy_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                     UINTN *descriptor_size, UINT32 *version) {
    // Recorded before forwarding, because the size is an in-out argument that the firmware
    // overwrites.
    map_calls.push_back({map, *size});
    return firmware_get_memory_map(size, map, key, descriptor_size, version);
}

// The map, size and key are stored as values, since the request only points at variables that the
// second pass changes.
struct CallbackCall {
    const void *map;
    UINTN map_size;
    UINTN map_key;
    void *context;
};

std::vector<CallbackCall> callback_calls;
std::function<EFI_STATUS(unsigned)> callback_result; // by pass, 1-based

// The call is recorded first, so the length of callback_calls is the number of the current pass, 1
// for the first. With no callback_result set, each pass succeeds.
EFI_STATUS recording_callback(const memory_map_request *request, void *context) {
    callback_calls.push_back({*request->map, *request->map_size, *request->map_key, context});
    return callback_result ? callback_result(static_cast<unsigned>(callback_calls.size()))
                           : EFI_SUCCESS;
}

// Differs from the statuses injected into the firmware in these tests, so getting it back from
// exit() shows that it came from the callback.
constexpr EFI_STATUS callback_refusal = EFI_ERROR_BIT | 21u;

class ExitTest : public StubTest {
  public:
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    UINTN map_size = 0, desc_size = 0, map_key = 0, buff_size = 0;
    uint32_t desc_ver = 0;
    // Points at the members above, so exit_firmware_services fills them in and the tests read the
    // results there directly.
    memory_map_request request = {&map, &map_size, &desc_size, &desc_ver, &map_key, &buff_size};
    int context = 0;
    bool exit_called = false;
    bool map_kept = false; // whether the map buffer stays with the kernel

    void SetUp() override {
        StubTest::SetUp();
        map_calls.clear();
        callback_calls.clear();
        callback_result = nullptr;
        // The real function has to be saved before the spy takes its slot; the other way round,
        // the spy would call itself.
        firmware_get_memory_map = system_table->BootServices->GetMemoryMap;
        system_table->BootServices->GetMemoryMap = spy_get_memory_map;
    }

    // After an ExitBootServices call nothing can be freed; the map buffer is all that
    // may be left, and only where the test says so.
    void TearDown() override {
        // Does not call StubTest::TearDown; the fault and leak checks are made here, so that a map
        // buffer kept on purpose can be let through.
        std::string leaks = firmware.leak_report();
        EXPECT_THAT(firmware.faults(), ::testing::IsEmpty());
        auto live = firmware.live_allocations();
        if (map_kept) {
            ASSERT_EQ(live.size(), 1u) << leaks;
            EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(map));
        } else {
            EXPECT_EQ(leaks, "");
        }
        // The callback is global and would otherwise outlive the test that set it.
        callback_result = nullptr;
        system_table = nullptr;
    }

    EFI_STATUS exit() {
        return exit_firmware_services(firmware.image_handle(), &request, &context,
                                      recording_callback, &exit_called);
    }

    // The calls of the firmware from the first ExitBootServices on.
    std::vector<Service> calls_from_first_exit() const {
        // Empty if ExitBootServices was not called, since find then returns the end of the log.
        const auto &log = firmware.call_log();
        auto first = std::find(log.begin(), log.end(), Service::ExitBootServices);
        return {first, log.end()};
    }
};

TEST_F(ExitTest, ExitAtTheFirstAttempt) {
    ASSERT_EQ(exit(), EFI_SUCCESS);
    // Set only once the exit is known to have succeeded; if the assertion above stops the test,
    // TearDown still demands that nothing is left allocated.
    map_kept = true;
    EXPECT_TRUE(exit_called);
    EXPECT_TRUE(firmware.boot_services_exited());
    ASSERT_EQ(callback_calls.size(), 1u);
    EXPECT_EQ(callback_calls[0].map, map);
    EXPECT_EQ(callback_calls[0].context, &context);
    EXPECT_EQ(calls_from_first_exit(), std::vector<Service>{Service::ExitBootServices});
}

TEST_F(ExitTest, StaleKeyOnceReadsTheMapAgainIntoTheSameBuffer) {
    // Something changes the map while the first ExitBootServices runs.
    firmware.set_hook(Service::ExitBootServices, [&](unsigned n) -> std::optional<EFI_STATUS> {
        if (n == 1)
            firmware.add_region(EfiReservedMemoryType, 0x100000000, 1);
        return std::nullopt;
    });
    ASSERT_EQ(exit(), EFI_SUCCESS);
    map_kept = true;
    EXPECT_TRUE(exit_called);
    ASSERT_EQ(callback_calls.size(), 2u);
    ASSERT_GE(map_calls.size(), 2u);
    EXPECT_EQ(map_calls.back().buffer, map);
    // The retry must offer the whole buffer, not the size of the first map, because the new map is
    // one descriptor longer and would not fit in the old size.
    EXPECT_EQ(map_calls.back().offered, buff_size);
    EXPECT_EQ(callback_calls[1].map, map);
    EXPECT_EQ(callback_calls[1].map_size, callback_calls[0].map_size + stride);
    EXPECT_NE(callback_calls[1].map_key, callback_calls[0].map_key);
    EXPECT_EQ(map_size, firmware.memory_map().size() * stride);
    // No AllocatePool or FreePool appears between the two exits: after the first ExitBootServices
    // call, only these two services may still be used.
    EXPECT_EQ(calls_from_first_exit(),
              (std::vector<Service>{Service::ExitBootServices, Service::GetMemoryMap,
                                    Service::ExitBootServices}));
}

TEST_F(ExitTest, SecondResultIsReturned) {
    // Call numbers count from 1. With both attempts refused, the log below has to end at the
    // second one: there is no third try.
    firmware.fail_call(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    firmware.fail_call(Service::ExitBootServices, 2, EFI_INVALID_PARAMETER);
    EXPECT_EQ(exit(), EFI_INVALID_PARAMETER);
    map_kept = true;
    EXPECT_TRUE(exit_called);
    EXPECT_EQ(callback_calls.size(), 2u);
    EXPECT_EQ(calls_from_first_exit(),
              (std::vector<Service>{Service::ExitBootServices, Service::GetMemoryMap,
                                    Service::ExitBootServices}));
}

// The rows can share one firmware because none of them reaches ExitBootServices.
TEST_F(ExitTest, FailuresBeforeTheFirstExitCallHoldNothing) {
    struct {
        const char *label;
        Service service; // fails once from now, or the callback when it is Count
        EFI_STATUS status;
        unsigned callback_passes;
    } cases[] = {
        {"the map buffer cannot be had", Service::AllocatePool, EFI_OUT_OF_RESOURCES, 0},
        {"the map cannot be read", Service::GetMemoryMap, EFI_DEVICE_ERROR, 0},
        {"the callback fails", Service::Count, callback_refusal, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        callback_calls.clear();
        callback_result = nullptr;
        if (c.service == Service::Count) {
            callback_result = [](unsigned) { return callback_refusal; };
        } else {
            // fail_call takes an absolute call number, so the calls made so far, including those
            // of earlier rows, are added in.
            unsigned n = firmware.calls(c.service) + 1;
            firmware.fail_call(c.service, n, c.status);
        }
        // Preset to true, so the check below passes only if the function clears the flag itself.
        exit_called = true;
        EXPECT_EQ(exit(), c.status);
        EXPECT_FALSE(exit_called);
        EXPECT_EQ(callback_calls.size(), c.callback_passes);
        EXPECT_EQ(firmware.calls(Service::ExitBootServices), 0u);
        EXPECT_EQ(firmware.leak_report(), "");
    }
}

// After the first ExitBootServices call every failure returns at once: the buffer is
// kept, and nothing but GetMemoryMap and ExitBootServices is called. One firmware per
// row, since each calls ExitBootServices.
struct LateFailure {
    const char *label;
    // Runs after SetUp, which would otherwise clear the callback it may install.
    std::function<void(test_firmware::Firmware &)> arrange;
    EFI_STATUS status;
    std::vector<Service> after_exit;
    unsigned callback_passes;
};

const LateFailure late_failures[] = {
    {"refused with another status",
     [](test_firmware::Firmware &f) {
         f.fail_call(Service::ExitBootServices, 1, EFI_DEVICE_ERROR);
     },
     EFI_DEVICE_ERROR,
     {Service::ExitBootServices},
     1},
    {"the retry cannot read the map",
     [](test_firmware::Firmware &f) {
         f.fail_call(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
         // The first read before the exit is call reads + 1, so reads + 2 is the retry's. This
         // holds only while that first read takes a single GetMemoryMap call.
         unsigned reads = f.calls(Service::GetMemoryMap);
         f.fail_call(Service::GetMemoryMap, reads + 2, EFI_DEVICE_ERROR);
     },
     EFI_DEVICE_ERROR,
     {Service::ExitBootServices, Service::GetMemoryMap},
     1},
    {"the second callback pass fails",
     [](test_firmware::Firmware &f) {
         f.fail_call(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
         // Pass 1 must succeed, or the failure would come before the first exit and the buffer
         // would have to be freed.
         callback_result = [](unsigned pass) { return pass == 2 ? callback_refusal : EFI_SUCCESS; };
     },
     callback_refusal,
     {Service::ExitBootServices, Service::GetMemoryMap},
     2},
};

// The parameter is an index into late_failures, and each index gets a fixture of its own.
class LateExitFailure : public ExitTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(LateExitFailure, ReturnsAtOnceAndKeepsTheMap) {
    const LateFailure &c = late_failures[GetParam()];
    SCOPED_TRACE(c.label);
    c.arrange(firmware);
    EXPECT_EQ(exit(), c.status);
    map_kept = true;
    EXPECT_TRUE(exit_called);
    EXPECT_EQ(callback_calls.size(), c.callback_passes);
    // An exact match, so any cleanup call after the failure, such as FreePool, fails the row.
    EXPECT_EQ(calls_from_first_exit(), c.after_exit);
}

// Range leaves out its end, giving 0, 1 and 2 for three rows; a row added to the table is picked
// up without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, LateExitFailure,
                         ::testing::Range<size_t>(0, std::size(late_failures)));

} // namespace
