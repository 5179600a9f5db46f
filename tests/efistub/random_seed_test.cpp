// install_random_seed: the record's layout, the earlier seed carried over or left, the
// raw algorithm and its one fallback, and what every failure leaves behind.
#include "tests/efistub/stub_test.h"

#include <cstring>
#include <optional>

#include "efistub/random_seed.h"

namespace {

using test_firmware::Service;

// An RNG protocol whose GetRNG answers from a list of statuses (EFI_SUCCESS beyond its
// end). Every call writes its bytes, a failing one too, so that a test sees whether
// they were wiped; call c writes byte i as c * 0x40 + i.
struct FakeRng {
    EFI_RNG_PROTOCOL protocol{};
    test_firmware::Firmware *firmware;
    std::vector<EFI_STATUS> statuses;
    std::vector<std::string> algorithms; // as guid_text gives them, "none" when not given
    std::vector<UINTN> lengths;

    explicit FakeRng(test_firmware::Firmware *fw) : firmware(fw) { protocol.GetRNG = get_rng; }

    static uint8_t byte_of_call(size_t call, size_t i) { return uint8_t(call * 0x40 + i); }

    static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm,
                                     UINTN length, UINT8 *value) {
        FakeRng *rng = reinterpret_cast<FakeRng *>(self);
        if (auto injected = rng->firmware->enter(Service::TestProtocol))
            return *injected;
        rng->algorithms.push_back(algorithm ? test_firmware::guid_text(*algorithm) : "none");
        rng->lengths.push_back(length);
        size_t call = rng->algorithms.size();
        for (UINTN i = 0; i < length; ++i)
            value[i] = byte_of_call(call, i);
        return call <= rng->statuses.size() ? rng->statuses[call - 1] : EFI_SUCCESS;
    }
};

// What FreePool found in each block it released, seen on the way in.
struct FreedBlock {
    uintptr_t address;
    std::vector<uint8_t> bytes;
};
std::vector<FreedBlock> freed;
EFI_FREE_POOL firmware_free_pool;
test_firmware::Firmware *spied_firmware;

EFI_STATUS EFIAPI spy_free_pool(void *buffer) {
    for (const test_firmware::Allocation &a : spied_firmware->live_allocations()) {
        if (a.kind == test_firmware::Allocation::Kind::Pool && a.address == uintptr_t(buffer)) {
            const uint8_t *p = static_cast<const uint8_t *>(buffer);
            freed.push_back({uintptr_t(buffer), std::vector<uint8_t>(p, p + a.bytes)});
        }
    }
    return firmware_free_pool(buffer);
}

const std::string raw = test_firmware::guid_text(EFI_RNG_ALGORITHM_RAW);
const std::string by_default = "none";

const char retaining[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
const char failed_to_obtain[] =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
const char failed_to_allocate[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";

class RandomSeedTest : public StubTest {
  protected:
    FakeRng rng{&firmware};
    EFI_BOOT_SERVICES *bs = nullptr;
    uint8_t *earlier = nullptr;

    void SetUp() override {
        StubTest::SetUp();
        bs = system_table->BootServices;
        freed.clear();
        spied_firmware = &firmware;
        firmware_free_pool = bs->FreePool;
        bs->FreePool = spy_free_pool;
    }

    // What a successful installation leaves for the kernel, and an earlier seed the stub
    // did not take over, go back here, so that the fixture's leak check sees only what
    // the stub itself lost.
    void TearDown() override {
        void *installed = firmware.find_table(RNG_SEED_TABLE_GUID);
        if (installed != nullptr && installed != earlier && is_live(installed))
            firmware_free_pool(installed);
        if (earlier != nullptr && is_live(earlier))
            firmware_free_pool(earlier);
        bs->FreePool = firmware_free_pool;
        StubTest::TearDown();
    }

    bool is_live(const void *block) const {
        for (const test_firmware::Allocation &a : firmware.live_allocations())
            if (a.address == uintptr_t(block))
                return true;
        return false;
    }

    void install_rng() {
        firmware.install_protocol(firmware.new_handle(), EFI_RNG_PROTOCOL_GUID, &rng);
    }

    // An earlier stage's seed: a size word and `bytes` seed bytes 0x11, 0x12, ... in a
    // firmware pool block, listed under the seed GUID.
    void install_earlier_seed(uint32_t size, uint32_t bytes) {
        void *block;
        ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 4 + bytes, &block), EFI_SUCCESS);
        earlier = static_cast<uint8_t *>(block);
        std::memcpy(earlier, &size, 4);
        for (uint32_t i = 0; i < bytes; ++i)
            earlier[4 + i] = earlier_byte(i);
        firmware.install_table(RNG_SEED_TABLE_GUID, earlier);
    }
    void install_earlier_seed(uint32_t size) { install_earlier_seed(size, size); }

    static uint8_t earlier_byte(uint32_t i) { return uint8_t(0x11 + i); }

    // The pool block of the stub's record: the one block of EfiACPIReclaimMemory.
    std::optional<test_firmware::Allocation> record_block() const {
        std::optional<test_firmware::Allocation> found;
        for (const test_firmware::Allocation &a : firmware.live_allocations()) {
            if (a.type == EfiACPIReclaimMemory) {
                EXPECT_FALSE(found) << "more than one record";
                found = a;
            }
        }
        return found;
    }

    const FreedBlock *freed_block(const void *address) const {
        for (const FreedBlock &b : freed)
            if (b.address == uintptr_t(address))
                return &b;
        return nullptr;
    }

    // On a failure path the record goes back, all of its bytes zero by then, and
    // nothing else is freed.
    void expect_record_wiped_and_freed(uint32_t record_bytes) {
        EXPECT_FALSE(record_block()) << "the record is still allocated";
        ASSERT_EQ(freed.size(), 1u);
        EXPECT_EQ(freed[0].bytes, std::vector<uint8_t>(record_bytes, 0));
    }

    void expect_earlier_untouched(uint32_t size, uint32_t bytes) {
        ASSERT_NE(earlier, nullptr);
        EXPECT_TRUE(is_live(earlier));
        EXPECT_EQ(freed_block(earlier), nullptr);
        uint32_t size_word;
        std::memcpy(&size_word, earlier, 4);
        EXPECT_EQ(size_word, size);
        for (uint32_t i = 0; i < bytes; ++i)
            ASSERT_EQ(earlier[4 + i], earlier_byte(i)) << "earlier seed byte " << i;
    }

    // An earlier seed as a case gives it: none, or a size word with the bytes a block of
    // sane size can hold.
    void install_earlier(std::optional<uint32_t> size) {
        if (size)
            install_earlier_seed(*size, std::min(*size, 1024u));
    }
    void expect_earlier_untouched(std::optional<uint32_t> size) {
        if (size)
            expect_earlier_untouched(*size, std::min(*size, 1024u));
        else
            EXPECT_EQ(earlier, nullptr);
    }
    std::string retaining_if(std::optional<uint32_t> earlier_size) {
        return earlier_size ? retaining : "";
    }
};

TEST_F(RandomSeedTest, TableGuidBytes) {
    const uint8_t expected[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                  0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
    EXPECT_EQ(std::memcmp(&RNG_SEED_TABLE_GUID, expected, 16), 0);
}

TEST_F(RandomSeedTest, WithoutAnRngNothingHappens) {
    for (bool with_earlier : {false, true}) {
        SCOPED_TRACE(with_earlier ? "an earlier seed" : "no earlier seed");
        if (with_earlier)
            install_earlier_seed(100);
        unsigned pool_calls = firmware.calls(Service::AllocatePool);

        EXPECT_EQ(install_random_seed(), EFI_NOT_FOUND);
        EXPECT_EQ(firmware.calls(Service::AllocatePool), pool_calls);
        EXPECT_EQ(firmware.calls(Service::InstallConfigurationTable), 0u);
        EXPECT_EQ(firmware.console_utf8(), "");
        EXPECT_EQ(firmware.find_table(RNG_SEED_TABLE_GUID), earlier);
        if (with_earlier)
            expect_earlier_untouched(100, 100);
    }
}

struct RecordCase {
    const char *label;
    std::optional<uint32_t> earlier_size;
    uint32_t carried;
};

void PrintTo(const RecordCase &c, std::ostream *out) { *out << c.label; }

class RandomSeedRecordTest : public RandomSeedTest,
                             public ::testing::WithParamInterface<RecordCase> {};

// Fresh bytes first, then the earlier seed when it is carried over; a carried-over seed
// is wiped (its size word kept) and freed, any other stays as it was, unlisted.
TEST_P(RandomSeedRecordTest, FreshBytesThenTheEarlierSeed) {
    const RecordCase &c = GetParam();
    install_rng();
    install_earlier(c.earlier_size);

    ASSERT_EQ(install_random_seed(), EFI_SUCCESS);

    auto block = record_block();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->kind, test_firmware::Allocation::Kind::Pool);
    EXPECT_EQ(block->bytes, 36u + c.carried);
    const uint8_t *record = static_cast<const uint8_t *>(firmware.find_table(RNG_SEED_TABLE_GUID));
    ASSERT_EQ(uintptr_t(record), block->address);
    uint32_t size_word;
    std::memcpy(&size_word, record, 4);
    EXPECT_EQ(size_word, 32u + c.carried);
    for (uint32_t i = 0; i < 32; ++i)
        ASSERT_EQ(record[4 + i], FakeRng::byte_of_call(1, i)) << "fresh byte " << i;
    for (uint32_t i = 0; i < c.carried; ++i)
        ASSERT_EQ(record[36 + i], earlier_byte(i)) << "carried byte " << i;

    EXPECT_EQ(rng.algorithms, std::vector<std::string>{raw});
    EXPECT_EQ(rng.lengths, std::vector<UINTN>{32});
    EXPECT_EQ(firmware.console_utf8(), "");

    if (c.carried > 0) {
        EXPECT_FALSE(is_live(earlier)) << "the earlier seed was not freed";
        const FreedBlock *seen = freed_block(earlier);
        ASSERT_NE(seen, nullptr);
        std::vector<uint8_t> wiped(4 + c.carried, 0);
        std::memcpy(wiped.data(), &*c.earlier_size, 4);
        EXPECT_EQ(seen->bytes, wiped);
    } else {
        EXPECT_TRUE(freed.empty());
        expect_earlier_untouched(c.earlier_size);
    }
}

INSTANTIATE_TEST_SUITE_P(Earlier, RandomSeedRecordTest,
                         ::testing::Values(RecordCase{"none", std::nullopt, 0},
                                           RecordCase{"size0", 0, 0}, RecordCase{"size1", 1, 1},
                                           RecordCase{"size100", 100, 100},
                                           RecordCase{"size512", 512, 512},
                                           RecordCase{"size513", 513, 0},
                                           RecordCase{"size0xffffffff", 0xffffffffu, 0}),
                         [](const auto &info) { return std::string(info.param.label); });

struct RngCase {
    const char *label;
    std::vector<EFI_STATUS> statuses;
    std::optional<uint32_t> earlier_size;
    std::vector<std::string> algorithms;
    EFI_STATUS result;
};

void PrintTo(const RngCase &c, std::ostream *out) { *out << c.label; }

class RandomSeedRngTest : public RandomSeedTest, public ::testing::WithParamInterface<RngCase> {};

// EFI_UNSUPPORTED on the raw request, and only that, earns one request with the
// default algorithm; whichever call counts decides.
TEST_P(RandomSeedRngTest, RawThenDefaultOnlyWhenUnsupported) {
    const RngCase &c = GetParam();
    install_rng();
    install_earlier(c.earlier_size);
    rng.statuses = c.statuses;
    uint32_t carried = c.earlier_size && *c.earlier_size <= 512 ? *c.earlier_size : 0;

    EXPECT_EQ(install_random_seed(), c.result);
    EXPECT_EQ(rng.algorithms, c.algorithms);
    EXPECT_EQ(rng.lengths, std::vector<UINTN>(c.algorithms.size(), 32));

    if (c.result == EFI_SUCCESS) {
        const uint8_t *record =
            static_cast<const uint8_t *>(firmware.find_table(RNG_SEED_TABLE_GUID));
        ASSERT_NE(record, nullptr);
        for (uint32_t i = 0; i < 32; ++i)
            ASSERT_EQ(record[4 + i], FakeRng::byte_of_call(c.algorithms.size(), i));
        EXPECT_EQ(firmware.console_utf8(), "");
        return;
    }
    expect_record_wiped_and_freed(36 + carried);
    expect_earlier_untouched(c.earlier_size);
    EXPECT_EQ(firmware.find_table(RNG_SEED_TABLE_GUID), earlier);
    EXPECT_EQ(firmware.calls(Service::InstallConfigurationTable), 0u);
    EXPECT_EQ(firmware.console_utf8(), failed_to_obtain + retaining_if(c.earlier_size));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RandomSeedRngTest,
    ::testing::Values(
        RngCase{"RawWorks", {EFI_SUCCESS}, 100, {raw}, EFI_SUCCESS},
        RngCase{"DefaultAfterUnsupported",
                {EFI_UNSUPPORTED},
                std::nullopt,
                {raw, by_default},
                EFI_SUCCESS},
        RngCase{"DefaultAfterUnsupportedWithEarlier",
                {EFI_UNSUPPORTED},
                100,
                {raw, by_default},
                EFI_SUCCESS},
        RngCase{"BothUnsupported",
                {EFI_UNSUPPORTED, EFI_UNSUPPORTED},
                std::nullopt,
                {raw, by_default},
                EFI_UNSUPPORTED},
        RngCase{"DefaultFails",
                {EFI_UNSUPPORTED, EFI_DEVICE_ERROR},
                100,
                {raw, by_default},
                EFI_DEVICE_ERROR},
        RngCase{
            "RawDeviceErrorNotRetried", {EFI_DEVICE_ERROR}, std::nullopt, {raw}, EFI_DEVICE_ERROR},
        RngCase{"RawNotReadyNotRetried", {EFI_NOT_READY}, 512, {raw}, EFI_NOT_READY},
        RngCase{"RawInvalidParameterNotRetried",
                {EFI_INVALID_PARAMETER},
                513,
                {raw},
                EFI_INVALID_PARAMETER}),
    [](const auto &info) { return std::string(info.param.label); });

class RandomSeedFailureTest : public RandomSeedTest,
                              public ::testing::WithParamInterface<std::optional<uint32_t>> {};

TEST_P(RandomSeedFailureTest, AllocationFails) {
    std::optional<uint32_t> earlier_size = GetParam();
    install_rng();
    install_earlier(earlier_size);
    firmware.fail_call(Service::AllocatePool, firmware.calls(Service::AllocatePool) + 1,
                       EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(install_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(rng.algorithms.empty());
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(firmware.calls(Service::InstallConfigurationTable), 0u);
    expect_earlier_untouched(earlier_size);
    EXPECT_EQ(firmware.find_table(RNG_SEED_TABLE_GUID), earlier);
    EXPECT_EQ(firmware.console_utf8(), failed_to_allocate + retaining_if(earlier_size));
}

// The installation failing undoes the record as a failed GetRNG does, and must not
// cost the earlier seed, which is still the one listed.
TEST_P(RandomSeedFailureTest, InstallationFails) {
    std::optional<uint32_t> earlier_size = GetParam();
    install_rng();
    install_earlier(earlier_size);
    uint32_t carried = earlier_size && *earlier_size <= 512 ? *earlier_size : 0;
    firmware.fail_call(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(install_random_seed(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(rng.algorithms.size(), 1u);
    expect_record_wiped_and_freed(36 + carried);
    expect_earlier_untouched(earlier_size);
    EXPECT_EQ(firmware.find_table(RNG_SEED_TABLE_GUID), earlier);
    EXPECT_EQ(firmware.console_utf8(), failed_to_obtain + retaining_if(earlier_size));
}

INSTANTIATE_TEST_SUITE_P(Earlier, RandomSeedFailureTest,
                         ::testing::Values(std::nullopt, 100u, 512u, 513u), [](const auto &info) {
                             return info.param ? "size" + std::to_string(*info.param)
                                               : std::string("none");
                         });

} // namespace
