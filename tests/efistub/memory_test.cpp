// Firmware memory: the memory map and its spare room, page blocks below and above an
// address, their release, configuration-table look-up and the kernel window.
#include "efistub/memory.h"

#include <cstring>
#include <functional>

#include "tests/efistub/stub_test.h"

namespace {

using test_firmware::Allocation;
using test_firmware::Service;

// One record for each AllocatePages call, written before the call is passed on. The address is an
// in/out argument that the firmware overwrites with the block it chose, so a record made
// afterwards would lose what the stub had asked for.
struct PageCall {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory_type;
    UINTN pages;
    uint64_t address; // the limit or the address asked for
};

struct FreeCall {
    uint64_t address;
    UINTN pages;
};

// Spies on the page services and, when a test sets it, a scripted GetMemoryMap; the
// firmware's own services do the work otherwise.
std::vector<PageCall> page_calls;
// These lists grow across the rows of a table-driven test. A row that checks them by index or by
// length has to start from a cleared list.
std::vector<FreeCall> free_calls;
std::vector<UINTN> map_offers; // MemoryMapSize on entry to each GetMemoryMap
// The services as the firmware set them up, saved in SetUp before the spies replace them. The
// spies forward through these pointers; forwarding through the boot services table would make a
// spy call itself.
EFI_ALLOCATE_PAGES firmware_allocate_pages;
EFI_FREE_PAGES firmware_free_pages;
EFI_GET_MEMORY_MAP firmware_get_memory_map;
// An empty function means the firmware's own map is used. A script replaces the whole GetMemoryMap
// call, so it must store the size, key, stride and version itself when it reports success.
std::function<EFI_STATUS(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *)>
    scripted_map;

EFI_STATUS EFIAPI spy_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                     UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
    // *memory is read here, ahead of the forwarded call, while it still holds the limit or the
    // address that was asked for.
    page_calls.push_back({type, memory_type, pages, *memory});
    return firmware_allocate_pages(type, memory_type, pages, memory);
}

EFI_STATUS EFIAPI spy_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    free_calls.push_back({memory, pages});
    return firmware_free_pages(memory, pages);
}

EFI_STATUS EFIAPI spy_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                     UINTN *descriptor_size, UINT32 *version) {
    // The size is in/out as well: on entry it is the buffer size offered, on return the size used
    // or needed. Recording it first leaves one entry per read attempt, including attempts that
    // fail.
    map_offers.push_back(*size);
    if (scripted_map)
        return scripted_map(size, map, key, descriptor_size, version);
    return firmware_get_memory_map(size, map, key, descriptor_size, version);
}

constexpr UINTN scripted_key = 0x5a5a;
constexpr UINT32 scripted_version = 3;

// A firmware map of bytes bytes at a stride of stride: EFI_BUFFER_TOO_SMALL below that
// (with the stride unless stride_on_too_small is false), else the map, zero-filled.
auto map_of(UINTN bytes, UINTN stride, bool stride_on_too_small = true) {
    // The values are captured by copy because the lambda is kept in scripted_map and runs after
    // map_of has returned.
    return [=](UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptor_size,
               UINT32 *version) {
        // With bytes = 3000 and an offer of 1280 the script answers 3000 and leaves the map, the
        // key and the version alone. The next call succeeds once at least 3000 bytes are offered.
        if (*size < bytes) {
            *size = bytes;
            // When this is off, the caller's stride variable keeps whatever it held before the
            // call, so the caller can't learn from the failure how large a descriptor is.
            if (stride_on_too_small)
                *descriptor_size = stride;
            return EFI_BUFFER_TOO_SMALL;
        }
        std::memset(map, 0, bytes);
        *size = bytes;
        *key = scripted_key;
        *descriptor_size = stride;
        *version = scripted_version;
        return EFI_SUCCESS;
    };
}

// Declared ahead of the fixture because expect_placements takes a list of these.
struct FourGiBCase {
    const char *label;
    uint64_t listed; // the region the map lists first
    uint32_t size;
    uint64_t address; // 0: anywhere in real memory
};

// The fixture puts the spies between the stub and the test firmware and controls the order in
// which the map lists its regions. Tests add regions or hooks, call the stub, then compare the
// recorded calls with the blocks the firmware still counts as live.
class MemoryTest : public StubTest {
  public:
    // Read afresh each time the map is built, so a test can change the order between two calls. A
    // base listed twice would report its region twice.
    std::vector<uint64_t> listed_first; // region bases the map reports first, in order
    std::vector<Service> hooked;

    void SetUp() override {
        // The base class goes first: the lines below use the system table and the firmware it
        // provides.
        StubTest::SetUp();
        page_calls.clear();
        free_calls.clear();
        map_offers.clear();
        scripted_map = nullptr;
        // Each original pointer is saved before its spy is stored. In the other order the saved
        // pointer would be the spy itself, and the first call would recurse without end.
        EFI_BOOT_SERVICES *bs = system_table->BootServices;
        firmware_allocate_pages = bs->AllocatePages;
        firmware_free_pages = bs->FreePages;
        firmware_get_memory_map = bs->GetMemoryMap;
        bs->AllocatePages = spy_allocate_pages;
        bs->FreePages = spy_free_pages;
        bs->GetMemoryMap = spy_get_memory_map;
        firmware.set_map_order([this](std::vector<EFI_MEMORY_DESCRIPTOR> &map) {
            std::vector<EFI_MEMORY_DESCRIPTOR> front, rest;
            // The outer loop runs over listed_first, so the front part follows the test's order
            // and not the map's. A base that matches no descriptor's start adds nothing.
            for (uint64_t base : listed_first)
                for (const auto &d : map)
                    if (d.PhysicalStart == base)
                        front.push_back(d);
            // Descriptors not moved to the front keep their relative order, so the firmware's real
            // memory and regions from earlier rows stay reachable behind the listed ones.
            for (const auto &d : map)
                if (std::find(listed_first.begin(), listed_first.end(), d.PhysicalStart) ==
                    listed_first.end())
                    rest.push_back(d);
            front.insert(front.end(), rest.begin(), rest.end());
            map = front;
        });
    }

    void TearDown() override {
        // The script is a global, not a member, so it would otherwise outlive the test that set
        // it.
        scripted_map = nullptr;
        StubTest::TearDown();
    }

    // 256 MiB of addresses away from the firmware's real memory, for regions that no
    // memory backs; placement tests never write them.
    uint64_t scratch() const {
        // A candidate serves if its 256 MiB end at or below the start of real memory or begin at
        // or past its end. With memory from 0x40000000 up, the first window ends at 0x20000000 and
        // is taken. With 1 GiB of memory from 0 the first overlaps, and 0x80000000 is taken.
        for (uint64_t candidate : {0x10000000ull, 0x80000000ull})
            if (candidate + 0x10000000 <= firmware.ram_base() ||
                candidate >= firmware.ram_base() + firmware.ram_bytes())
                return candidate;
        // This marks the test as failed but does not stop it, so the caller goes on with 0.
        ADD_FAILURE() << "no scratch window beside the test firmware's memory";
        return 0;
    }

    // A region that the map lists before the real memory, in the order of these calls.
    void add_listed(uint64_t base, uint64_t pages, EFI_MEMORY_TYPE type = EfiConventionalMemory) {
        // The region must exist in the firmware as well as in the order list, since the list
        // merely moves descriptors that the map already has.
        firmware.add_region(type, base, pages);
        listed_first.push_back(base);
    }

    // The kth call of service from now on (1-based) returns status, or every call from
    // that one on when every_later is set; counted from now, so that the rows of one
    // test do not depend on the calls of the rows before.
    void fail_from_now(Service service, unsigned k, EFI_STATUS status, bool every_later = false) {
        // The hook is given the running number of the call, so the count so far is captured as a
        // base. After five calls, k = 1 fails the sixth call, and with every_later the seventh and
        // those after it too.
        unsigned base = firmware.calls(service);
        firmware.set_hook(service, [=](unsigned n) -> std::optional<EFI_STATUS> {
            if (n == base + k || (every_later && n > base + k))
                return status;
            return std::nullopt;
        });
        hooked.push_back(service);
    }

    // Needed between rows: a hook set with every_later would otherwise go on failing calls in the
    // next row.
    void clear_hooks() {
        for (Service service : hooked)
            firmware.set_hook(service, nullptr);
        hooked.clear();
    }

    // Defined further down, next to the 4 GiB tests that use it.
    void expect_placements(const std::vector<FourGiBCase> &cases);

    // Pool buffers are left out, so a count of one means one page block, whatever the pool holds
    // at that moment.
    std::vector<Allocation> page_blocks() const {
        std::vector<Allocation> blocks;
        for (const Allocation &a : firmware.live_allocations())
            if (a.kind == Allocation::Kind::Pages)
                blocks.push_back(a);
        return blocks;
    }

    // What a placement from the block at base must leave: the bytes below the window
    // (none when below is 0), then those above it, given back in that order; only the
    // window held; and nothing once it is released with the size the placement reported.
    void expect_only_the_window_kept(uint32_t base, uint32_t below, uint32_t above,
                                     uint32_t reserve_addr, uint32_t window,
                                     uint32_t reserve_size) {
        // For a 34 MiB block that starts 0x1000 above a 2 MiB boundary, below is 0x2000 and above
        // is 0x1fe000. That gives frees of 2 and 510 pages around a window of 8192 pages, 8704
        // pages in all, which is the whole block.
        std::vector<std::pair<uint64_t, UINTN>> expected_frees, frees;
        if (below != 0)
            expected_frees.push_back({base, below / EFI_PAGE_SIZE});
        // Widening the window to 64 bits keeps the sum from wrapping near the top of the 32-bit
        // space. The upper remainder is expected without a check for 0; the smallest one in these
        // tests is a single page, 0x1000.
        expected_frees.push_back({reserve_addr + uint64_t{window}, above / EFI_PAGE_SIZE});
        for (const FreeCall &f : free_calls)
            frees.push_back({f.address, f.pages});
        EXPECT_EQ(frees, expected_frees);
        auto blocks = page_blocks();
        // A fatal assertion leaves just this helper, and it keeps blocks[0] from being read out of
        // an empty list. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so that their test stops
        // as well.
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].address, reserve_addr);
        EXPECT_EQ(blocks[0].pages, window / EFI_PAGE_SIZE);

        // release_pages takes the size first and the address second. Both are uint32_t, so the
        // compiler would accept them swapped. The release also makes the region whole again for
        // the next row of a test.
        release_pages(reserve_size, reserve_addr);
        EXPECT_TRUE(page_blocks().empty());
    }

    // A placement that fails with status: it stores nothing, says so, and holds nothing.
    void expect_placement_refused(EFI_STATUS status) {
        // The four results start at 1, a value no successful placement in these tests stores, so a
        // store on a failing path shows.
        uint32_t image_addr = 1, image_size = 1, reserve_addr = 1, reserve_size = 1;
        EXPECT_EQ(place_kernel_image(&image_addr, &image_size, &reserve_addr, &reserve_size,
                                     firmware.loaded_image()),
                  status);
        EXPECT_EQ(image_addr, 1u);
        EXPECT_EQ(image_size, 1u);
        EXPECT_EQ(reserve_addr, 1u);
        EXPECT_EQ(reserve_size, 1u);
        // The whole console text is compared, not searched. A test that calls this more than once
        // must clear the console before each call.
        EXPECT_EQ(firmware.console_utf8(),
                  "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
        EXPECT_EQ(firmware.leak_report(), "");
    }
};

// --- fetch_memory_map -------------------------------------------------------------------

struct Fetched {
    // Marker values: a field that still holds its marker after a call was not stored to. The map
    // pointer is compared but never followed while it holds the marker.
    EFI_MEMORY_DESCRIPTOR *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(0x1234);
    UINTN map_size = 0x77, desc_size = 0x77, map_key = 0x77, buff_size = 0x77;
    uint32_t desc_ver = 0x77;
    // The request holds pointers into this object, so the object must stay in place for as long as
    // the request is used.
    memory_map_request request() {
        return {&map, &map_size, &desc_size, &desc_ver, &map_key, &buff_size};
    }
};

// The first buffer is 1280 bytes. A map of 960 bytes at 40 leaves 320 spare, exactly 8
// descriptors. A map of 1000 leaves 7, so the next buffer is 1000 + 8 * 40 = 1320. At a stride of
// 48, 320 bytes hold just 6, so the next is 960 + 8 * 48 = 1344. If the stride is unknown, the
// buffer grows to the bare 1920 first, and to 2304 once the stride has been read.
TEST_F(MemoryTest, FetchLeavesRoomForEightMoreDescriptors) {
    struct {
        const char *label;
        UINTN map_bytes, stride;
        bool stride_on_too_small;
        std::vector<UINTN> buffers; // the size of each pool buffer, in order
    } cases[] = {
        {"24 descriptors of 40 bytes: 8 spare at once", 960, 40, true, {1280}},
        {"25 descriptors of 40 bytes: 7 spare, one more pass", 1000, 40, true, {1280, 1320}},
        {"20 descriptors of 48 bytes: spare counted in 48s", 960, 48, true, {1280, 1344}},
        {"too small: 3000 bytes needed at a stride of 48", 3000, 48, true, {1280, 3384}},
        {"too small without a stride: grows by 0, then by 8 strides",
         1920,
         48,
         false,
         {1280, 1920, 2304}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        map_offers.clear();
        scripted_map = map_of(c.map_bytes, c.stride, c.stride_on_too_small);
        // Pool calls are counted as a difference because the firmware's counter runs on over the
        // rows.
        unsigned pools_before = firmware.calls(Service::AllocatePool);
        Fetched f;
        memory_map_request request = f.request();
        ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
        // The size offered in each read must equal the size of the buffer allocated for it, so one
        // list describes both. The pool call count below then shows that no buffer was allocated
        // without a read.
        EXPECT_EQ(map_offers, c.buffers);
        EXPECT_EQ(firmware.calls(Service::AllocatePool) - pools_before, c.buffers.size());
        EXPECT_EQ(f.map_size, c.map_bytes);
        EXPECT_EQ(f.buff_size, c.buffers.back());
        // Whole descriptors count here, hence the integer division by the reported stride. For the
        // last row it is (2304 - 1920) / 48 = 8.
        EXPECT_GE((f.buff_size - f.map_size) / f.desc_size, 8u);
        EXPECT_EQ(f.desc_size, c.stride);
        EXPECT_EQ(f.desc_ver, scripted_version);
        EXPECT_EQ(f.map_key, scripted_key);
        auto live = firmware.live_allocations();
        // One live allocation after a row of two or three passes shows that the outgrown buffers
        // were freed on the way.
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0].kind, Allocation::Kind::Pool);
        EXPECT_EQ(live[0].type, EfiLoaderData);
        EXPECT_EQ(live[0].address, reinterpret_cast<uintptr_t>(f.map));
        EXPECT_EQ(live[0].bytes, f.buff_size);
        // On success the buffer belongs to the caller. Left allocated, it would break the next
        // row's check for a single live allocation.
        system_table->BootServices->FreePool(f.map);
    }
}

// The test firmware's own map, at its 48-byte stride, lists the buffer it was read into.
TEST_F(MemoryTest, FetchReadsTheFirmwareMap) {
    Fetched f;
    memory_map_request request = f.request();
    ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
    // Read after the fetch and before the buffer is freed, so both maps describe the same state. A
    // firmware allocation or release in between could change the descriptors and the key.
    std::vector<EFI_MEMORY_DESCRIPTOR> expected = firmware.memory_map();
    EXPECT_EQ(f.desc_size, 48u);
    EXPECT_EQ(f.desc_ver, EFI_MEMORY_DESCRIPTOR_VERSION);
    EXPECT_EQ(f.map_key, firmware.map_key());
    // Fatal on a mismatch, because the loop below reads expected.size() strides out of the fetched
    // buffer.
    ASSERT_EQ(f.map_size, expected.size() * 48);
    bool lists_buffer = false;
    for (size_t i = 0; i < expected.size(); ++i) {
        // The step is 48 bytes, not the size of the struct: a descriptor's fields take 40 bytes,
        // so indexing the map as an array would drift by 8 bytes with each entry.
        const auto *d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(
            reinterpret_cast<const uint8_t *>(f.map) + i * 48);
        EXPECT_EQ(d->Type, expected[i].Type);
        EXPECT_EQ(d->PhysicalStart, expected[i].PhysicalStart);
        EXPECT_EQ(d->NumberOfPages, expected[i].NumberOfPages);
        uint64_t at = reinterpret_cast<uintptr_t>(f.map);
        // The buffer's address has to lie inside a loader-data region, with the region's end
        // excluded. This shows that the map was read after its own buffer had been allocated.
        lists_buffer |= d->Type == EfiLoaderData && at >= d->PhysicalStart &&
                        at < d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
    }
    EXPECT_TRUE(lists_buffer);
    system_table->BootServices->FreePool(f.map);
}

// The version and key targets are optional and may be null; the fetch has to skip those two
// stores. The size variables need no starting value, as a successful fetch stores them.
TEST_F(MemoryTest, FetchWithoutVersionAndKeyTargets) {
    scripted_map = map_of(960, 40);
    EFI_MEMORY_DESCRIPTOR *map = nullptr;
    UINTN map_size, desc_size, buff_size;
    memory_map_request request = {&map, &map_size, &desc_size, nullptr, nullptr, &buff_size};
    ASSERT_EQ(fetch_memory_map(&request), EFI_SUCCESS);
    EXPECT_NE(map, nullptr);
    EXPECT_EQ(map_size, 960u);
    system_table->BootServices->FreePool(map);
}

TEST_F(MemoryTest, FetchFailuresHoldNothing) {
    // The offers show how far each row gets: none if the first pool call fails, one 1280-byte
    // offer otherwise. In the last row 0xffffff00 + 8 * 48 is 0x100000080, which would be 0x80 in
    // 32 bits, so it must be refused before a second buffer is allocated.
    struct {
        const char *label;
        // Run at the start of the row. It sets a script, a hook or both, and the end of the loop
        // body undoes them.
        std::function<void(MemoryTest &)> arrange;
        EFI_STATUS status;
        std::vector<UINTN> offers;
    } cases[] = {
        {"first pool allocation fails",
         [](MemoryTest &t) { t.fail_from_now(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES,
         {}},
        {"second pool allocation fails",
         [](MemoryTest &t) {
             // 1000 bytes leave room for 7 descriptors, so the fetch wants a second buffer, and
             // the hook refuses that one. The first buffer has to be freed on this path too.
             scripted_map = map_of(1000, 40);
             t.fail_from_now(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
         },
         EFI_OUT_OF_RESOURCES,
         {1280}},
        {"map error other than too small, with a stride",
         [](MemoryTest &) {
             // The script stores a usable stride and still fails, so the outcome has to follow
             // from the status and not from the stride.
             scripted_map = [](UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *d, UINT32 *) {
                 *d = 48;
                 return EFI_DEVICE_ERROR;
             };
         },
         EFI_DEVICE_ERROR,
         {1280}},
        {"map error other than too small, without a stride",
         [](MemoryTest &) {
             scripted_map = [](UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
                 return EFI_INVALID_PARAMETER;
             };
         },
         EFI_INVALID_PARAMETER,
         {1280}},
        {"success with a descriptor size of 0",
         [](MemoryTest &) { scripted_map = map_of(960, 0); },
         EFI_UNSUPPORTED,
         {1280}},
        // Every descriptor is read as the fields' 40 bytes with 64-bit fields among
        // them: a stride shorter than that reads past the map, one off an 8-byte
        // multiple puts the 64-bit fields off their alignment.
        {"success with a stride shorter than a descriptor",
         [](MemoryTest &) { scripted_map = map_of(960, 24); },
         EFI_UNSUPPORTED,
         {1280}},
        {"success with a stride of 36 bytes",
         [](MemoryTest &) { scripted_map = map_of(960, 36); },
         EFI_UNSUPPORTED,
         {1280}},
        {"success with a stride that is not a multiple of 8",
         [](MemoryTest &) { scripted_map = map_of(968, 44); },
         EFI_UNSUPPORTED,
         {1280}},
        {"a needed size that would wrap past 32 bits",
         [](MemoryTest &) { scripted_map = map_of(0xffffff00, 48); },
         EFI_OUT_OF_RESOURCES,
         {1280}},
    };
    // The row with a stride of 44 also fixes the order of the checks. Its 968 bytes leave 312,
    // room for 7 descriptors and so too few, yet a single offer is expected: the stride is refused
    // before the buffer is grown.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        map_offers.clear();
        c.arrange(*this);
        Fetched f;
        memory_map_request request = f.request();
        EXPECT_EQ(fetch_memory_map(&request), c.status);
        EXPECT_EQ(map_offers, c.offers);
        // On failure the map pointer, the version and the key must be untouched. The three sizes
        // are not compared, so callers should not count on their old values.
        EXPECT_EQ(f.map, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(0x1234));
        EXPECT_EQ(f.desc_ver, 0x77u);
        EXPECT_EQ(f.map_key, 0x77u);
        EXPECT_EQ(firmware.leak_report(), "");
        clear_hooks();
        scripted_map = nullptr;
    }
}

} // namespace

namespace {

// --- alloc_pages_below and release_pages --------------------------------------------------

TEST_F(MemoryTest, BelowAsksForWholePagesUnderTheLimit) {
    // Taken before any region is added. The last row measures its limit from this address.
    uint64_t low = scratch();
    // Room below each limit that real memory may not offer; the firmware takes real
    // memory first when it lies below the limit.
    add_listed(low, 0x400);
    // 0x200 pages reach from 0x5ff00000 to 0x60100000, so the region lies on both sides of the
    // limit at 0x60000000. Just 1 MiB of it is below, too little for the 2 MiB row.
    add_listed(0x5ff00000, 0x200);
    struct {
        // max is the last address allowed, and the firmware is given the last byte of the last
        // whole page at or below it. A max of 0x60000000 covers just one byte of its page, so the
        // limit drops to 0x5fffffff; 0x60000fff completes the page and stays as it is.
        uint32_t size, max;
        UINTN pages;
        uint64_t limit;
    } cases[] = {
        {1, 0xffffffff, 1, 0xffffffff},
        {4096, 0xffffffff, 1, 0xffffffff},
        {4097, 0xffffffff, 2, 0xffffffff},
        {0x200000, 0x60000000, 512, 0x5fffffff},
        {0x1000, 0x60000fff, 1, 0x60000fff},
        {0x3000, static_cast<uint32_t>(low) + 0x5000, 3, low + 0x4fff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size 0x" << std::hex << c.size << ", max 0x" << c.max);
        page_calls.clear();
        uint32_t address = 0x77;
        ASSERT_EQ(alloc_pages_below(c.size, &address, c.max), EFI_SUCCESS);
        // Fatal, since the lines below read the first record.
        ASSERT_EQ(page_calls.size(), 1u);
        EXPECT_EQ(page_calls[0].type, AllocateMaxAddress);
        EXPECT_EQ(page_calls[0].memory_type, EfiLoaderData);
        EXPECT_EQ(page_calls[0].pages, c.pages);
        EXPECT_EQ(page_calls[0].address, c.limit);
        // Compares the block's last byte with the limit, which is inclusive. The 64-bit sum can't
        // wrap for a block at the very top of the 32-bit space.
        EXPECT_LE(uint64_t{address} + c.pages * EFI_PAGE_SIZE - 1, c.limit);
        EXPECT_EQ(firmware.type_at(address), EfiLoaderData);
        // The release gets the byte size that was asked for, not a page count, and must round it
        // up just as the allocation did: 4097 bytes give back 2 pages.
        release_pages(c.size, address);
        ASSERT_EQ(free_calls.size(), 1u);
        EXPECT_EQ(free_calls[0].address, address);
        EXPECT_EQ(free_calls[0].pages, c.pages);
        free_calls.clear();
        EXPECT_TRUE(page_blocks().empty());
    }
}

TEST_F(MemoryTest, BelowRefusalsAndFirmwareStatuses) {
    // The first four rows are settled without a firmware call. 0xfffff001 + 0xfff is 2^32, which
    // would wrap to 0 pages. With max 0xffe even page 0 does not fit, because its last byte is
    // 0xfff. In the other two rows the firmware's own status must come back unchanged.
    struct {
        const char *label;
        uint32_t size, max;
        EFI_STATUS injected; // 0: none
        EFI_STATUS status;
        size_t firmware_calls;
    } cases[] = {
        {"a size whose pages would wrap", 0xfffff001, 0xffffffff, 0, EFI_OUT_OF_RESOURCES, 0},
        {"the largest size", 0xffffffff, 0xffffffff, 0, EFI_OUT_OF_RESOURCES, 0},
        {"no whole page at or below max", 1, 0xffe, 0, EFI_NOT_FOUND, 0},
        {"max 0", 1, 0, 0, EFI_NOT_FOUND, 0},
        {"more than the firmware has", 0x7ffff000, 0xffffffff, 0, EFI_OUT_OF_RESOURCES, 1},
        {"the firmware's EFI_NOT_FOUND", 1, 0xffffffff, EFI_NOT_FOUND, EFI_NOT_FOUND, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        page_calls.clear();
        // 0 can stand for no injection because it is the value of EFI_SUCCESS.
        if (c.injected != 0)
            fail_from_now(Service::AllocatePages, 1, c.injected);
        uint32_t address = 0x77;
        EXPECT_EQ(alloc_pages_below(c.size, &address, c.max), c.status);
        // A failed call must leave the caller's address alone.
        EXPECT_EQ(address, 0x77u);
        EXPECT_EQ(page_calls.size(), c.firmware_calls);
        clear_hooks();
    }
}

// The two large sizes wrap to less than a page when rounded up in 32 bits, and the allocators
// refuse them, so no block of such a size can exist. A release of any of the three must not reach
// FreePages.
TEST_F(MemoryTest, ReleaseOfNothingCallsNothing) {
    for (uint32_t size : {0u, 0xfffff001u, 0xffffffffu}) {
        release_pages(size, 0x40000000);
        EXPECT_EQ(firmware.calls(Service::FreePages), 0u) << size;
    }
}

// --- alloc_pages_lowest_above ---------------------------------------------------------------

struct Region {
    // Offsets keep the rows independent of where the scratch window lies and of which row they
    // stand in.
    uint64_t base; // from the scratch window unless absolute
    uint64_t pages;
    EFI_MEMORY_TYPE type = EfiConventionalMemory;
    bool absolute = false;
};

// The result is the first region in map order that fits, even when a lower one follows. A region
// is judged after alignment: 16 pages from 0x1000 end at 0x11000, and a start rounded up to
// 0x10000 leaves 0x1000 bytes, too few for 0x2000, so the walk moves on to 0x100000.
TEST_F(MemoryTest, LowestAboveTakesTheFirstFitInMapOrder) {
    struct {
        const char *label;
        std::vector<Region> regions;
        uint32_t size, align;
        uint64_t min;                // from the scratch window
        unsigned failing_allocation; // 0: none
        // The addresses asked of the firmware, in order and relative to the row's window. A
        // refused attempt stays in the list.
        std::vector<uint64_t> attempts;
        uint64_t address;
    } cases[] = {
        {"align 0 counts as 4096", {{0x1000, 16}}, 0x2000, 0, 0, 0, {0x1000}, 0x1000},
        {"align 16 counts as 4096", {{0x1000, 16}}, 0x2000, 16, 0, 0, {0x1000}, 0x1000},
        {"align 64 KiB", {{0x1000, 32}}, 0x2000, 0x10000, 0, 0, {0x10000}, 0x10000},
        {"a min inside the region, rounded up", {{0, 64}}, 0x1000, 0, 0x3001, 0, {0x4000}, 0x4000},
        {"enough pages but too little room after alignment",
         {{0x1000, 16}, {0x100000, 16}},
         0x2000,
         0x10000,
         0,
         0,
         {0x100000},
         0x100000},
        {"too few pages", {{0, 1}, {0x10000, 2}}, 0x2000, 0, 0, 0, {0x10000}, 0x10000},
        {"not conventional memory",
         {{0, 16, EfiBootServicesData}, {0x10000, 16}},
         0x1000,
         0,
         0,
         0,
         {0x10000},
         0x10000},
        {"unsorted: a higher region listed first wins",
         {{0x200000, 16}, {0, 16}},
         0x1000,
         0,
         0,
         0,
         {0x200000},
         0x200000},
        {"a refused allocation moves on",
         {{0, 16}, {0x100000, 16}},
         0x1000,
         0,
         0,
         1,
         {0, 0x100000},
         0x100000},
        {"a size of one byte takes a page", {{0x3000, 1}}, 1, 0, 0, 0, {0x3000}, 0x3000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Regions from earlier rows stay in the firmware's map. Clearing the order list puts them
        // behind this row's regions, where a first-fit search does not get to them.
        listed_first.clear();
        // Each row gets 16 MiB of its own: row 0 starts at the scratch base, row 2 at 32 MiB above
        // it. The row number comes from the address of c, so the loop has to take its rows by
        // reference.
        uint64_t window = scratch() + 0x1000000 * (&c - cases);
        for (const Region &r : c.regions) {
            uint64_t base = r.absolute ? r.base : window + r.base;
            add_listed(base, r.pages, r.type);
        }
        page_calls.clear();
        if (c.failing_allocation != 0)
            fail_from_now(Service::AllocatePages, c.failing_allocation, EFI_NOT_FOUND);
        uint32_t address = 0x77;
        // A min of 0 is passed as 0 and means no lower bound; other values are moved into the
        // row's window first.
        ASSERT_EQ(alloc_pages_lowest_above(c.size, c.align, &address,
                                           c.min == 0 ? 0 : static_cast<uint32_t>(window + c.min)),
                  EFI_SUCCESS);
        std::vector<uint64_t> attempts;
        for (const PageCall &p : page_calls) {
            EXPECT_EQ(p.type, AllocateAddress);
            EXPECT_EQ(p.memory_type, EfiLoaderData);
            // Rounded up to whole pages: 1 byte gives 1 page and 0x2000 bytes give 2.
            EXPECT_EQ(p.pages, (c.size + 4095) / 4096);
            attempts.push_back(p.address - window);
        }
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(address, window + c.address);
        auto blocks = page_blocks();
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].address, address);
        EXPECT_EQ(blocks[0].pages, (c.size + 4095) / 4096);
        release_pages(c.size, address);
        clear_hooks();
    }
}

// The stub keeps 32-bit addresses: a block that would reach past 4 GiB is never taken,
// while the part of a region below 4 GiB still serves. A region passed over leaves the
// walk to go on into real memory.
void MemoryTest::expect_placements(const std::vector<FourGiBCase> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Replaces the whole list, so the region under test is the first one the walk meets in
        // this row.
        listed_first = {c.listed};
        uint32_t address = 0x77;
        ASSERT_EQ(alloc_pages_lowest_above(c.size, 0, &address, 0), EFI_SUCCESS);
        if (c.address != 0) {
            EXPECT_EQ(address, c.address);
        } else {
            // A region that was passed over leaves the block to come from real memory, whose exact
            // address the test does not fix.
            EXPECT_GE(address, firmware.ram_base());
            EXPECT_LT(address, firmware.ram_base() + firmware.ram_bytes());
        }
        // Checks the attempts as well as the result: a refused request that reached past 4 GiB
        // would fail here too. An end at exactly 4 GiB is allowed, since the last byte is then
        // 0xffffffff.
        for (const PageCall &p : page_calls)
            EXPECT_LE(p.address + p.pages * EFI_PAGE_SIZE, 0x100000000ull);
        page_calls.clear();
        release_pages(c.size, address);
    }
}

TEST_F(MemoryTest, LowestAboveSkipsRegionsAtOrAboveFourGiB) {
    // Cut to 32 bits, the two bases would read as 0 and 0x80000000, both plausible addresses. The
    // regions must therefore be compared in 64 bits and passed over.
    firmware.add_region(EfiConventionalMemory, 0x100000000, 0x100);
    firmware.add_region(EfiConventionalMemory, 0x880000000, 0x100);
    expect_placements({
        {"a region at 4 GiB", 0x100000000, 0x1000, 0},
        {"a region far above 4 GiB", 0x880000000, 0x1000, 0},
    });
}

// The firmware's own map behind one conventional region listed first near the top of
// the 64-bit space, whose start rounded up to the alignment would wrap to address 0.
EFI_MEMORY_DESCRIPTOR wrapping_region;

// Puts one made-up descriptor in front of the firmware's map. It calls the saved service and not
// the spy, so map_offers gets one entry per read by the stub.
EFI_STATUS map_behind_wrapping_region(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                      UINTN *descriptor_size, UINT32 *version) {
    constexpr UINTN stride = 48; // the test firmware's
    // The firmware is offered what is left after the first slot. An offer under 48 bytes becomes 0
    // instead of wrapping to a huge size.
    UINTN rest = *size >= stride ? *size - stride : 0;
    auto *after =
        map == nullptr
            ? nullptr
            : reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(map) + stride);
    // The firmware writes its descriptors one stride into the buffer. The slot is added to the
    // size whatever the status, so a caller whose buffer is too small learns the full size, extra
    // descriptor included.
    EFI_STATUS status = firmware_get_memory_map(&rest, after, key, descriptor_size, version);
    *size = rest + stride;
    if (status == EFI_SUCCESS) {
        // Done on success alone, when the buffer is known to hold the slot. The fill clears the 8
        // bytes of the stride that lie beyond the descriptor's fields.
        std::memset(map, 0, stride);
        *map = wrapping_region;
    }
    return status;
}

// In the first row the region's end wraps to 0x1000. In the second the region ends 0x40000 below
// 2^64, so its end is sound, but rounding its start up to 1 GiB gives 2^64, which wraps to 0.
// Checking the end alone would miss the second row.
TEST_F(MemoryTest, LowestAboveSkipsARegionWhoseRoundingWraps) {
    struct {
        const char *label;
        uint64_t base, pages;
        uint32_t align;
    } cases[] = {
        {"its end passes 2^64", 0xfffffffffffff000, 2, 0x10000},
        {"its aligned start passes 2^64", 0xffffffffff7c0000, 0x800, 0x40000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        wrapping_region = {EfiConventionalMemory, c.base, 0, c.pages, 0};
        scripted_map = map_behind_wrapping_region;
        page_calls.clear();
        uint32_t address = 0x77;
        // The rest of the map may hold no block at so large an alignment.
        EFI_STATUS status = alloc_pages_lowest_above(0x1000, c.align, &address, 0);
        // Either outcome is accepted: what matters is which addresses were asked for, not whether
        // another region could serve the alignment.
        EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_NOT_FOUND) << status;
        for (const PageCall &p : page_calls) {
            // A start that wrapped to 0 would turn up here as a request below real memory,
            // provided that memory starts above 0.
            EXPECT_GE(p.address, firmware.ram_base()) << "asked for pages the map never offered";
        }
        if (status == EFI_SUCCESS) {
            EXPECT_GE(address, firmware.ram_base());
            release_pages(0x1000, address);
        }
    }
}

TEST_F(MemoryTest, LowestAboveUsesTheLowPartOfARegionAcrossFourGiB) {
    // 0x30 pages are 0x30000 bytes, up to 0x100010000. The first row needs all of them and would
    // cross 4 GiB, so real memory serves it. The second needs 0x20000 and ends at 4 GiB exactly,
    // so the region's own start is used.
    firmware.add_region(EfiConventionalMemory, 0xfffe0000, 0x30); // to 4 GiB + 64 KiB
    expect_placements({
        {"a block that would end above 4 GiB", 0xfffe0000, 0x30000, 0},
        {"a block that ends at 4 GiB", 0xfffe0000, 0x20000, 0xfffe0000},
    });
}

TEST_F(MemoryTest, LowestAboveFailuresHoldNothing) {
    struct {
        const char *label;
        std::function<void(MemoryTest &)> arrange;
        uint32_t size;
        EFI_STATUS status;
        // Shows how far the call got: 0 if it stopped before the map was read, 1 if it read the
        // map and then found nothing or refused the stride.
        unsigned map_reads;
    } cases[] = {
        {"nothing large enough", [](MemoryTest &) {}, 0x10000000, EFI_NOT_FOUND, 1},
        {"every fitting place refused",
         [](MemoryTest &t) {
             // Must last for all later calls, as the walk tries the next region after a refusal.
             // The result is then EFI_NOT_FOUND, not the status the firmware gave for the single
             // places.
             t.fail_from_now(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, true);
         },
         0x1000, EFI_NOT_FOUND, 1},
        {"the map cannot be read",
         [](MemoryTest &t) { t.fail_from_now(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
         0x1000, EFI_OUT_OF_RESOURCES, 0},
        {"a map without a stride", [](MemoryTest &) { scripted_map = map_of(960, 0); }, 0x1000,
         EFI_UNSUPPORTED, 1},
        {"a size whose pages would wrap", [](MemoryTest &) {}, 0xfffff001, EFI_OUT_OF_RESOURCES, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        map_offers.clear();
        c.arrange(*this);
        uint32_t address = 0x77;
        EXPECT_EQ(alloc_pages_lowest_above(c.size, 4096, &address, 0), c.status);
        EXPECT_EQ(address, 0x77u);
        EXPECT_EQ(map_offers.size(), c.map_reads);
        EXPECT_EQ(firmware.leak_report(), "");
        clear_hooks();
        scripted_map = nullptr;
    }
}

// --- find_config_table -------------------------------------------------------------------

TEST_F(MemoryTest, ConfigTableByAllSixteenBytes) {
    // The near misses differ from the wanted GUID in one place each, the last byte or the first
    // field. A comparison that stopped short of either end would take a wrong entry.
    constexpr EFI_GUID wanted = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    constexpr EFI_GUID last_byte = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 9}};
    constexpr EFI_GUID first_word = {0x11223345, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Just the addresses of these are used, as distinct table pointers; their values are never
    // read.
    int a, b, c;
    struct {
        const char *label;
        std::vector<EFI_CONFIGURATION_TABLE> tables;
        void *found;
    } cases[] = {
        {"no entries", {}, nullptr},
        {"only near misses", {{last_byte, &a}, {first_word, &b}}, nullptr},
        {"the third entry", {{last_byte, &a}, {first_word, &b}, {wanted, &c}}, &c},
        {"the first of two equal entries", {{wanted, &a}, {wanted, &b}}, &a},
    };
    // A reference that is not const, because ConfigurationTable takes a pointer to entries that
    // may be modified. It points straight into the row's vector.
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        system_table->NumberOfTableEntries = static_cast<UINTN>(c.tables.size());
        system_table->ConfigurationTable = c.tables.empty() ? nullptr : c.tables.data();
        EXPECT_EQ(find_config_table(wanted), c.found);
    }
}

// --- place_kernel_image -------------------------------------------------------------------

TEST_F(MemoryTest, KernelWindowFromTheBlockTaken) {
    // The window starts 0x3000 above the kernel base and must not start below the block. At
    // offsets up to 0x3000 the base can round down: from 0x3000 the window begins right at the
    // block. At 0x4000 that would put it 0x1000 below the block, so the base rounds up by
    // 0x1fc000, and the message is expected just in those rows.
    struct {
        uint32_t offset;     // of the block above a 2 MiB boundary
        int32_t kernel_base; // relative to the block
        uint32_t back_below, back_above;
        bool message;
    } cases[] = {
        {0x0, 0, 0x3000, 0x1fd000, false},          {0x1000, -0x1000, 0x2000, 0x1fe000, false},
        {0x3000, -0x3000, 0, 0x200000, false},      {0x4000, 0x1fc000, 0x1ff000, 0x1000, true},
        {0x1ff000, 0x1000, 0x4000, 0x1fc000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "block at 2 MiB + 0x" << std::hex << c.offset);
        uint32_t base = static_cast<uint32_t>(scratch()) +
                        0x4000000 * static_cast<uint32_t>(&c - cases) + c.offset;
        add_listed(base, KERNEL_PLACEMENT_SIZE / EFI_PAGE_SIZE);
        // Leaves this row's region as the one listed first; regions of earlier rows stay in the
        // map behind it.
        listed_first = {base};
        firmware.clear_console();
        free_calls.clear();
        log_level = 8; // the debug line too

        uint32_t image_addr = 1, image_size = 1, reserve_addr = 1, reserve_size = 1;
        ASSERT_EQ(place_kernel_image(&image_addr, &image_size, &reserve_addr, &reserve_size,
                                     firmware.loaded_image()),
                  EFI_SUCCESS);
        // The offset may be negative. It is converted to uint32_t, and the wrapping sum gives the
        // right address: adding -0x1000 lands 0x1000 below the block.
        uint32_t kernel_base = base + c.kernel_base;
        EXPECT_EQ(kernel_base % 0x200000, 0u);
        EXPECT_EQ(reserve_addr, kernel_base + 0x3000);
        EXPECT_EQ(reserve_size, 0x2000000u);
        EXPECT_EQ(image_addr, kernel_base + 0x8000);
        EXPECT_EQ(image_size, 0u);

        ASSERT_NO_FATAL_FAILURE(expect_only_the_window_kept(base, c.back_below, c.back_above,
                                                            reserve_addr, 0x2000000, reserve_size));

        char text[160];
        std::snprintf(text, sizeof text,
                      "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\r\n", base,
                      kernel_base);
        std::string shown = firmware.console_utf8();
        // The line is expected exactly when the base was rounded up past the block's start, so its
        // absence is checked in the other rows.
        EXPECT_EQ(shown.find(text) != std::string::npos, c.message) << shown;
        std::snprintf(text, sizeof text,
                      "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\r\n", image_addr,
                      reserve_addr);
        EXPECT_NE(shown.find(text), std::string::npos) << shown;
    }
}

// A refused page allocation counts as no place found, so the injected status is replaced by
// EFI_NOT_FOUND. A failure to read the map comes back as it is.
TEST_F(MemoryTest, KernelWindowFailures) {
    struct {
        const char *label;
        Service service;
        EFI_STATUS injected, status;
    } cases[] = {
        {"no place for 34 MiB", Service::AllocatePages, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND},
        {"the map cannot be read", Service::AllocatePool, EFI_OUT_OF_RESOURCES,
         EFI_OUT_OF_RESOURCES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        firmware.clear_console();
        fail_from_now(c.service, 1, c.injected, true);
        expect_placement_refused(c.status);
        clear_hooks();
    }
}

// The window holds the kernel where it is unpacked, 0x5000 bytes into the window, with
// the bss the image declares (ORVAK_KERNEL_BSS_SIZE, 0x38f68 in these tests) above it:
// at least 32 MiB, else the next multiple of 2 MiB, cut from a block 2 MiB larger.
constexpr uint32_t kernel_offset = 0x5000; // image_addr - reserve_addr
// Taken from the build's constant, so the boundary rows below move with it.
constexpr uint32_t bss = ORVAK_KERNEL_BSS_SIZE;
constexpr uint32_t mib = 0x100000;

TEST_F(MemoryTest, KernelWindowGrowsWithTheKernel) {
    // With a bss of 0x38f68, offset and bss together take 0x3df68 bytes. An unpacked size of
    // 0x1fc2098 then fills 32 MiB exactly, and one byte more needs 34 MiB. The largest row needs a
    // 62 MiB window, hence a 64 MiB block, which fits the 66 MiB regions below.
    struct {
        const char *label;
        uint32_t unpacked;
        uint32_t window;
    } cases[] = {
        {"the image's own kernel", default_unpacked_size, 32 * mib},
        {"exactly 32 MiB needed", 32 * mib - kernel_offset - bss, 32 * mib},
        {"one byte more: the bss pushes it over", 32 * mib - kernel_offset - bss + 1, 34 * mib},
        {"a whole 32 MiB kernel", 32 * mib, 34 * mib},
        {"exactly 34 MiB needed", 34 * mib - kernel_offset - bss, 34 * mib},
        {"a 2 MiB step on", 34 * mib - kernel_offset - bss + 1, 36 * mib},
        {"a 40 MiB kernel", 40 * mib, 42 * mib},
        {"a 60 MiB kernel", 60 * mib, 62 * mib},
    };
    // A region for the largest block, listed first, once just above a 2 MiB boundary
    // (the base rounds down) and once further in (it rounds up).
    constexpr uint32_t region_pages = 66 * mib / EFI_PAGE_SIZE;
    for (uint32_t offset : {0x1000u, 0x4000u}) {
        // The two regions start 128 MiB apart, so at 66 MiB each they do not overlap.
        uint32_t base =
            static_cast<uint32_t>(scratch()) + (offset == 0x1000 ? 0 : 128 * mib) + offset;
        add_listed(base, region_pages);
        listed_first = {base};
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.label << ", block at 2 MiB + 0x" << std::hex << offset);
            // Changes the size the image declares for its unpacked kernel, from which the
            // placement works out the window.
            set_unpacked_size(c.unpacked);
            page_calls.clear();
            free_calls.clear();

            uint32_t image_addr = 1, image_size = 1, reserve_addr = 1, reserve_size = 1;
            ASSERT_EQ(place_kernel_image(&image_addr, &image_size, &reserve_addr, &reserve_size,
                                         firmware.loaded_image()),
                      EFI_SUCCESS);
            uint32_t block = c.window + 2 * mib;
            ASSERT_EQ(page_calls.size(), 1u);
            EXPECT_EQ(page_calls[0].type, AllocateAddress);
            EXPECT_EQ(page_calls[0].pages, block / EFI_PAGE_SIZE);
            // The block is asked for at the region's very start, although that is not on a 2 MiB
            // boundary. The extra 2 MiB in the block pay for the rounding. This also relies on the
            // previous row having released its window.
            EXPECT_EQ(page_calls[0].address, base);

            // The same rounding rule worked out apart from the stub: down while the window, 0x3000
            // above the base, still starts inside the block, up otherwise.
            uint32_t kernel_base =
                offset <= 0x3000 ? base & ~(2 * mib - 1) : (base + 2 * mib - 1) & ~(2 * mib - 1);
            EXPECT_EQ(reserve_addr, kernel_base + 0x3000);
            EXPECT_EQ(reserve_size, c.window);
            EXPECT_EQ(image_addr, reserve_addr + kernel_offset);
            EXPECT_EQ(image_size, 0u);
            // The unpacked kernel and its bss must end within the window. The sums are 64-bit so
            // that a wrapped end can't pass the check.
            EXPECT_GE(uint64_t{reserve_addr} + reserve_size,
                      uint64_t{image_addr} + c.unpacked + bss);

            // The remainder below is 0 when the window starts at the block, and the test for that
            // also avoids an unsigned wrap. At offset 0x4000 the window starts 0x1ff000 into the
            // block, which leaves one page above it.
            ASSERT_NO_FATAL_FAILURE(expect_only_the_window_kept(
                base, reserve_addr > base ? reserve_addr - base : 0,
                base + block - (reserve_addr + c.window), reserve_addr, c.window, reserve_size));
        }
    }
}

// A kernel no window can be placed for, or whose window cannot even be counted in 32
// bits (the sums wrap, some of them to a small window), fails as a placement does.
TEST_F(MemoryTest, KernelWindowThatCannotBeHad) {
    // The second row needs a window of exactly 0xffc00000 and a block of 0xffe00000, which still
    // fits in 32 bits. One byte more makes the window 0xffe00000 and the block 4 GiB, which would
    // wrap to 0. In the fifth row the needed size wraps to 0xfff, which would pass for a kernel
    // that fits in 32 MiB.
    struct {
        const char *label;
        uint32_t unpacked;
        EFI_STATUS status;
        bool map_walked;
    } cases[] = {
        {"more than any region holds", 200 * mib, EFI_NOT_FOUND, true},
        {"the largest window a block can be cut for", 0xffc00000 - kernel_offset - bss,
         EFI_NOT_FOUND, true},
        {"a window whose block would be 4 GiB", 0xffc00000 - kernel_offset - bss + 1,
         EFI_OUT_OF_RESOURCES, false},
        {"the offset and the bss wrap to 0", 0 - kernel_offset - bss, EFI_OUT_OF_RESOURCES, false},
        {"the offset and the bss wrap to a small kernel", 0xffffffff - kernel_offset - bss + 0x1000,
         EFI_OUT_OF_RESOURCES, false},
        {"the largest size word", 0xffffffff, EFI_OUT_OF_RESOURCES, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        set_unpacked_size(c.unpacked);
        // The helper compares the whole console, so the error line of the row before must be gone.
        firmware.clear_console();
        page_calls.clear();
        // A read of the map marks the point where the search began. Sizes that can't be counted in
        // 32 bits must be refused before it; the others fail after the walk.
        unsigned maps_before = firmware.calls(Service::GetMemoryMap);
        expect_placement_refused(c.status);
        // Holds for the rows that walk the map too: no region is large enough, so no address is
        // ever asked for.
        EXPECT_TRUE(page_calls.empty());
        EXPECT_EQ(firmware.calls(Service::GetMemoryMap) != maps_before, c.map_walked);
    }
}

} // namespace
