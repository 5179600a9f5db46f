// The test firmware itself: every EFI stub test relies on its memory accounting, its
// map, its configuration tables and its failure injection being right.
#include "tests/firmware/firmware.h"

#include <gtest/gtest.h>

#include <cstring>

using test_firmware::Config;
using test_firmware::Firmware;
using test_firmware::Service;

namespace {

// Exercises the test firmware through the same service pointers that code under test uses, and
// checks the results through the Firmware accessors. The fixture gives each test a fresh Firmware
// with the default configuration, so call counts, faults and the memory map start anew. fw must be
// declared before bs, whose initializer reads the system table from it. Tests that allocate
// usually compare the map, the leak report and the fault list before and after, as these are
// separate views of the same accounting.
class FirmwareTest : public ::testing::Test {
  protected:
    Firmware fw;
    EFI_BOOT_SERVICES *bs = fw.system_table()->BootServices;

    // Sums the reported map, so regions of conventional memory added without real memory behind
    // them would count too.
    uint64_t conventional_pages() const {
        uint64_t pages = 0;
        for (const EFI_MEMORY_DESCRIPTOR &d : fw.memory_map())
            if (d.Type == EfiConventionalMemory)
                pages += d.NumberOfPages;
        return pages;
    }
};

TEST_F(FirmwareTest, SystemTableCarriesTheSignatureAndTheServices) {
    EFI_SYSTEM_TABLE *st = fw.system_table();
    EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
    EXPECT_EQ(st->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
    EXPECT_EQ(st->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
    // No configuration table exists until a test installs one.
    EXPECT_EQ(st->NumberOfTableEntries, 0u);
    void *interface = nullptr;
    EXPECT_EQ(bs->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface),
              EFI_SUCCESS);
    EXPECT_EQ(interface, fw.loaded_image());
}

TEST_F(FirmwareTest, PagesChangeTheMapAndComeBackWhole) {
    uint64_t free_before = conventional_pages();
    UINTN key_before = fw.map_key();
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &address), EFI_SUCCESS);
    EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
    EXPECT_EQ(fw.type_at(address), EfiLoaderData);
    // The last byte of the third page; together with the check above it covers both ends of the
    // block.
    EXPECT_EQ(fw.type_at(address + 3 * EFI_PAGE_SIZE - 1), EfiLoaderData);
    EXPECT_EQ(conventional_pages(), free_before - 3);
    EXPECT_NE(fw.map_key(), key_before);
    // Writing all three pages shows that the address is usable host memory and not just a number
    // in the map.
    std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(address)), 0x5a, 3 * 4096);

    // Part of a block may go back; the rest stays allocated.
    EXPECT_EQ(bs->FreePages(address, 1), EFI_SUCCESS);
    EXPECT_EQ(fw.type_at(address), EfiConventionalMemory);
    EXPECT_EQ(fw.type_at(address + EFI_PAGE_SIZE), EfiLoaderData);
    EXPECT_NE(fw.leak_report(), "");
    EXPECT_EQ(bs->FreePages(address + EFI_PAGE_SIZE, 2), EFI_SUCCESS);
    EXPECT_EQ(fw.leak_report(), "");
    EXPECT_EQ(conventional_pages(), free_before);
    // One descriptor, as at the start: the pages freed in two steps must have joined the free
    // memory around them.
    EXPECT_EQ(fw.memory_map().size(), 1u); // merged again
    EXPECT_TRUE(fw.faults().empty());
}

TEST_F(FirmwareTest, AllocationStrategies) {
    uint64_t base = fw.ram_base();
    EFI_PHYSICAL_ADDRESS at = base + 0x100000;
    // 16 pages are 0x10000 bytes, so this block covers base + 0x100000 up to base + 0x10ffff.
    ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 16, &at), EFI_SUCCESS);
    EXPECT_EQ(at, base + 0x100000);
    // The last page of the block just taken, so a request for this exact address must fail.
    EFI_PHYSICAL_ADDRESS again = base + 0x10f000;
    EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &again), EFI_NOT_FOUND);

    // The limit is inclusive: the block's last byte may be base + 0x1fffff. Two pages that end
    // there start at base + 0x1fe000, which shows that the highest fitting place is chosen.
    EFI_PHYSICAL_ADDRESS below = base + 0x200000 - 1;
    ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &below), EFI_SUCCESS);
    EXPECT_EQ(below, base + 0x200000 - 2 * EFI_PAGE_SIZE);

    // RAM is the only region in the map and starts at base, so no page ends at or below this
    // limit.
    EFI_PHYSICAL_ADDRESS too_low = base - 1;
    EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &too_low),
              EFI_OUT_OF_RESOURCES);
    EFI_PHYSICAL_ADDRESS huge = 0;
    // 1u << 20 pages are 4 GiB, far more than the default 64 MiB of RAM.
    EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1u << 20, &huge),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs->FreePages(at, 16), EFI_SUCCESS);
    EXPECT_EQ(bs->FreePages(below, 2), EFI_SUCCESS);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(FirmwareTest, BadReleasesAreFaults) {
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &address), EFI_SUCCESS);
    // The request is refused as a whole: the one valid page stays allocated, which is why the
    // correct FreePages below still succeeds.
    EXPECT_EQ(bs->FreePages(address, 2), EFI_NOT_FOUND); // one page too many
    EXPECT_EQ(fw.faults().size(), 1u);
    EXPECT_EQ(bs->FreePages(address, 1), EFI_SUCCESS);
    // A stack address, which no AllocatePool call returned.
    int local;
    EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.faults().size(), 2u);
}

TEST_F(FirmwareTest, PoolIsTrackedWithItsTypeAndGuarded) {
    void *a = nullptr;
    void *b = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiLoaderData, 10, &a), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 64, &b), EFI_SUCCESS);
    auto live = fw.live_allocations();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].type, EfiLoaderData);
    EXPECT_EQ(live[0].bytes, 10u);
    EXPECT_EQ(live[1].type, EfiRuntimeServicesData);
    // Pool memory shows up in the map under its own type, as page allocations do.
    EXPECT_EQ(fw.type_at(reinterpret_cast<uintptr_t>(b)), EfiRuntimeServicesData);

    // The block has 10 bytes, offsets 0 to 9. The write at offset 10 is not noticed until
    // FreePool, which still succeeds but records a fault naming the offset.
    static_cast<char *>(a)[10] = 1; // one byte past the block
    EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
    ASSERT_EQ(fw.faults().size(), 1u);
    EXPECT_NE(fw.faults()[0].find("offset 10"), std::string::npos);
    // Only the pointer's value is passed again; the block is no longer known, so the second
    // release is rejected.
    EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER); // twice
    EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(FirmwareTest, MemoryMapFollowsTheTwoCallProtocol) {
    // Both regions lie outside the RAM arena and have no memory behind them; they exist to give
    // the map three entries of different types.
    fw.add_region(EfiRuntimeServicesCode, 0x1000, 4);
    fw.add_region(EfiMemoryMappedIO, 0x09000000, 16, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version),
              EFI_BUFFER_TOO_SMALL);
    // With a size of 0 the call fails but reports what is needed: three descriptors of 48 bytes,
    // 144 in all.
    EXPECT_EQ(size, 3 * 48u);
    EXPECT_EQ(descriptor_size, 48u);
    std::vector<uint8_t> buffer(size);
    auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
    ASSERT_EQ(bs->GetMemoryMap(&size, map, &key, &descriptor_size, &version), EFI_SUCCESS);
    EXPECT_EQ(key, fw.map_key());
    EXPECT_EQ(version, 1u);
    // Steps by the reported descriptor_size, not by sizeof(EFI_MEMORY_DESCRIPTOR): entry 2 starts
    // at byte 96. Plain array indexing would use the 40-byte structure and read the wrong fields.
    auto at = [&](int i) {
        return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data() + i * descriptor_size);
    };
    // Entries come in address order whatever the order they were added in, so the RAM, present
    // first, is last here.
    EXPECT_EQ(at(0)->Type, EfiRuntimeServicesCode);
    EXPECT_EQ(at(1)->PhysicalStart, 0x09000000u);
    EXPECT_EQ(at(2)->Type, EfiConventionalMemory);
    EXPECT_EQ(at(2)->PhysicalStart, fw.ram_base());

    // The reordering applies to what is reported, so the RAM entry moves from last to first.
    fw.set_map_order([](auto &m) { std::reverse(m.begin(), m.end()); });
    EXPECT_EQ(fw.memory_map().front().PhysicalStart, fw.ram_base());
}

// Uses TEST rather than the fixture, because the fixture already holds a Firmware with the default
// configuration and a second one would throw.
TEST(FirmwareConfig, DescriptorStrideAndTooSmallReport) {
    Config config;
    config.descriptor_size = 40;
    config.descriptor_size_on_too_small = false;
    Firmware fw(config);
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    EXPECT_EQ(fw.system_table()->BootServices->GetMemoryMap(&size, nullptr, &key, &descriptor_size,
                                                            &version),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 40u);
    // Still the initial 0: with the option off, a caller cannot learn the stride from the sizing
    // call.
    EXPECT_EQ(descriptor_size, 0u);
}

TEST_F(FirmwareTest, ConfigurationTablesInstallReplaceRemove) {
    EFI_GUID guid = EFI_DTB_TABLE_GUID;
    // Never read or set; only their addresses serve as distinct table pointers.
    int first, second;
    // A null table means removal, and there is nothing to remove yet.
    EXPECT_EQ(bs->InstallConfigurationTable(&guid, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(bs->InstallConfigurationTable(&guid, &first), EFI_SUCCESS);
    fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, &second);
    EFI_SYSTEM_TABLE *st = fw.system_table();
    ASSERT_EQ(st->NumberOfTableEntries, 2u);
    EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &first);
    // The same GUID again replaces the pointer, so the count stays at 2.
    EXPECT_EQ(bs->InstallConfigurationTable(&guid, &second), EFI_SUCCESS);
    EXPECT_EQ(st->NumberOfTableEntries, 2u);
    EXPECT_EQ(fw.find_table(guid), &second);
    EXPECT_EQ(bs->InstallConfigurationTable(&guid, nullptr), EFI_SUCCESS);
    ASSERT_EQ(st->NumberOfTableEntries, 1u);
    // The remaining entry has moved up to index 0, so removal leaves no gap in the array.
    EXPECT_TRUE(efi_guid_equal(st->ConfigurationTable[0].VendorGuid, EFI_RT_PROPERTIES_TABLE_GUID));
    EXPECT_EQ(fw.find_table(guid), nullptr);
}

TEST_F(FirmwareTest, NthCallFailsAndOnlyThat) {
    fw.fail_call(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    void *blocks[3] = {};
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &blocks[0]), EFI_SUCCESS);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &blocks[1]), EFI_OUT_OF_RESOURCES);
    // An injected failure returns before the service does any work, so the output pointer keeps
    // its initial null.
    EXPECT_EQ(blocks[1], nullptr);
    EXPECT_EQ(bs->AllocatePool(EfiLoaderData, 8, &blocks[2]), EFI_SUCCESS);
    // The failed call counts as well: three calls, but only two live blocks.
    EXPECT_EQ(fw.calls(Service::AllocatePool), 3u);
    EXPECT_EQ(fw.live_allocations().size(), 2u);
    bs->FreePool(blocks[0]);
    bs->FreePool(blocks[2]);

    // From the first call on, so every OutputString fails, and the failed writes must not appear
    // in the console record.
    fw.fail_calls_from(Service::ConOutOutputString, 1, EFI_DEVICE_ERROR);
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = fw.system_table()->ConOut;
    EXPECT_EQ(out->OutputString(out, u"x"), EFI_DEVICE_ERROR);
    EXPECT_EQ(out->OutputString(out, u"y"), EFI_DEVICE_ERROR);
    EXPECT_TRUE(fw.console_writes().empty());
}

TEST_F(FirmwareTest, HookSeesTheCountAndMayChangeTheWorld) {
    // Models a map that grows between the sizing call and the fetch. The hook runs before the
    // service, so the region added on call 2 is already part of that call's answer.
    fw.set_hook(Service::GetMemoryMap, [&](unsigned n) -> std::optional<EFI_STATUS> {
        if (n == 2)
            fw.add_region(EfiReservedMemoryType, 0x2000, 1);
        return std::nullopt;
    });
    UINTN size = 0, key, descriptor_size;
    UINT32 version;
    bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
    EXPECT_EQ(size, 48u);
    bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
    // The 48 bytes from the first call no longer suffice; the size rises to two descriptors of 48.
    EXPECT_EQ(size, 96u);
}

TEST_F(FirmwareTest, OnlyTheMapMayFollowAFailedExit) {
    UINTN key = fw.map_key();
    // A key that does not match the current map makes the exit fail, which puts the firmware into
    // the state this test is about.
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key + 1), EFI_INVALID_PARAMETER);
    UINTN size = 0, descriptor_size;
    UINT32 version;
    bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
    EXPECT_TRUE(fw.faults().empty());
    void *p;
    // The allocation still works and is only recorded as a fault, so the block has to be released
    // below.
    bs->AllocatePool(EfiLoaderData, 8, &p);
    EXPECT_EQ(fw.faults().size(), 1u);
    bs->FreePool(p);
    // The key is read afresh, because the pool calls in between may have changed the map. Exiting
    // is still possible after the earlier failure.
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
}

TEST_F(FirmwareTest, LoadOptionsEndAtAnInaccessiblePage) {
    // The threadsafe style runs the death test in a newly executed copy of the test program
    // instead of a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fw.set_load_options(u"abc");
    const auto *options = static_cast<const char16_t *>(fw.loaded_image()->LoadOptions);
    EXPECT_EQ(fw.loaded_image()->LoadOptionsSize, 6u);
    EXPECT_EQ(options[2], u'c');
    // Three char16_t are 6 bytes, so options + 3 is the first address after the data and must be
    // the start of the guard page.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(options + 3) % EFI_PAGE_SIZE, 0u);
    // The volatile access keeps the compiler from dropping a read whose result is unused; without
    // it nothing would touch the page.
    EXPECT_DEATH((void)*const_cast<volatile const char16_t *>(options + 3), "");
}

TEST_F(FirmwareTest, HandlesAndDevicePaths) {
    // Two nodes back to back in memory, as a device path requires: a vendor node followed by the
    // end node.
    struct Path {
        VENDOR_DEVICE_PATH vendor;
        EFI_DEVICE_PATH_PROTOCOL end;
    };
    const EFI_GUID media = {
        0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
    // Node lengths are stored as two bytes, low byte first. The vendor node has 20 bytes, a 4-byte
    // header and a 16-byte GUID; the end node is just its 4-byte header.
    Path own = {{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}}, media},
                {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
    int load_file;
    EFI_HANDLE handle = fw.new_handle();
    fw.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, &own);
    fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);

    // A copy at another address, so the lookup has to match the path by its contents and not by
    // its pointer.
    Path asked = own;
    EFI_DEVICE_PATH_PROTOCOL *path = &asked.vendor.Header;
    EFI_HANDLE found = nullptr;
    ASSERT_EQ(bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &found), EFI_SUCCESS);
    EXPECT_EQ(found, handle);
    // On success the path is advanced past the part that matched, leaving only the end node.
    EXPECT_EQ(path, &asked.end);

    UINTN size = 0;
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    // The size is in bytes for one matching handle, so this check expects 4-byte handles, as on a
    // 32-bit target.
    EXPECT_EQ(size, 4u);
    // When no handle has the protocol the answer is EFI_NOT_FOUND, not a too-small buffer.
    EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr),
              EFI_NOT_FOUND);
    void *interface;
    EXPECT_EQ(bs->LocateProtocol(&EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
    EXPECT_EQ(interface, &load_file);
}

TEST_F(FirmwareTest, WaitRunsTheVirtualClock) {
    EFI_EVENT timer;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 100000000), EFI_SUCCESS); // 10 s
    // Times are in units of 100 ns, so the key arrives at 3 s, well before the timer at 10 s.
    fw.queue_key({0, u'y'}, 30000000);
    EFI_EVENT events[2] = {fw.system_table()->ConIn->WaitForKey, timer};
    // A value that is no valid index for two events, so the check below shows that the call wrote
    // it.
    UINTN index = 9;
    ASSERT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    // The clock jumps to the moment the first event is ready and no further; no real time has to
    // pass.
    EXPECT_EQ(fw.now_100ns(), 30000000u);
    EFI_INPUT_KEY key;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = fw.system_table()->ConIn;
    ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    // Reading took the only key out of the queue, so the next wait can end only through the timer.
    EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
    ASSERT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(fw.now_100ns(), 100000000u);
    // An open event counts as held even after its timer has fired; only CloseEvent clears it from
    // the report.
    EXPECT_NE(fw.leak_report(), "");
    EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(FirmwareTest, Variables) {
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE,
                    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
    EFI_RUNTIME_SERVICES *rt = fw.system_table()->RuntimeServices;
    UINT8 value = 0;
    UINTN size = 0;
    UINT32 attributes = 0;
    // A size of 0 makes this a sizing call: it fails but sets size to 1, which the next call then
    // passes in.
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, &value),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, &value),
              EFI_SUCCESS);
    EXPECT_EQ(value, 1);
    // Boot service access is 2 and runtime access is 4, so both together give 6.
    EXPECT_EQ(attributes, 6u);
    // The attributes pointer is optional, and a variable that was not set is reported as missing.
    EXPECT_EQ(rt->GetVariable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &size, &value),
              EFI_NOT_FOUND);
}

} // namespace
