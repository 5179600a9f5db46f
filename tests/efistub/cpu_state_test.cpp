// check_cpu_features and record_cpu_state_after_exit: the mode report, the record and
// its table, the LPAE test, and every failure path leaving nothing behind.
#include <cstring>
#include <string>

#include "efistub/cpu_state.h"
#include "tests/efistub/cpu_registers_double.h"
#include "tests/efistub/stub_test.h"

namespace {

using test_firmware::Service;

constexpr uint32_t mode_svc = 0x13;
constexpr uint32_t mode_hyp = 0x1a;
// Only bit 0 of either control register decides the report; the other bits are set so
// that a wrong mask or the wrong register shows.
constexpr uint32_t sctlr_on = 0x00c5187d;
constexpr uint32_t sctlr_off = 0x00c5187c;
constexpr uint32_t hsctlr_on = 0x30c51879;
constexpr uint32_t hsctlr_off = 0x30c51878;
constexpr uint32_t lpae_mmfr0 = 0x10201105;

class CpuStateTest : public StubTest {
  protected:
    void SetUp() override {
        StubTest::SetUp();
        cpu_registers = {mode_svc, sctlr_on, hsctlr_off, lpae_mmfr0};
        cpu_hsctlr_reads_outside_hyp = 0;
        cpu_state_ptr = nullptr;
    }

    void TearDown() override {
        EXPECT_EQ(cpu_hsctlr_reads_outside_hyp, 0u);
        StubTest::TearDown();
    }

    // The record outlives the stub on success; the test takes the kernel's place and
    // gives it back, so that the fixture's leak check still sees everything else.
    void release_record() {
        ASSERT_NE(cpu_state_ptr, nullptr);
        EFI_BOOT_SERVICES *bs = firmware.system_table()->BootServices;
        EXPECT_EQ(bs->InstallConfigurationTable(&CPU_STATE_RECORD_GUID, nullptr), EFI_SUCCESS);
        EXPECT_EQ(bs->FreePool(cpu_state_ptr), EFI_SUCCESS);
        cpu_state_ptr = nullptr;
    }

    void expect_no_record() {
        EXPECT_EQ(cpu_state_ptr, nullptr);
        EXPECT_EQ(firmware.find_table(CPU_STATE_RECORD_GUID), nullptr);
        EXPECT_TRUE(firmware.live_allocations().empty());
    }

    std::vector<Service> memory_and_table_calls() const {
        std::vector<Service> calls;
        for (Service s : firmware.call_log())
            if (s == Service::AllocatePool || s == Service::FreePool ||
                s == Service::InstallConfigurationTable)
                calls.push_back(s);
        return calls;
    }
};

constexpr char16_t svc_on_line[] = u"EFI stub: Entering in SVC mode with MMU enabled\r\n";

TEST_F(CpuStateTest, ReportAndRecordFollowTheEntryMode) {
    struct {
        uint32_t cpsr, sctlr, hsctlr;
        const char16_t *report;
        uint32_t control;
    } cases[] = {
        {0x600001d3, sctlr_on, hsctlr_off, u"SVC mode with MMU enabled", sctlr_on},
        {0x000001d3, sctlr_off, hsctlr_on, u"SVC mode with MMU disabled", sctlr_off},
        {0x200001da, sctlr_on, hsctlr_off, u"HYP mode with MMU disabled", hsctlr_off},
        {0x0000001a, sctlr_off, hsctlr_on, u"HYP mode with MMU enabled", hsctlr_on},
        // Bit 5 is the Thumb bit, outside the mode field: still HYP.
        {0x0000003a, sctlr_off, hsctlr_on, u"HYP mode with MMU enabled", hsctlr_on},
        // Every mode that is not HYP is reported as SVC and runs under SCTLR.
        {0x0000001f, sctlr_on, hsctlr_off, u"SVC mode with MMU enabled", sctlr_on},
        {0x00000010, sctlr_off, hsctlr_on, u"SVC mode with MMU disabled", sctlr_off},
        {0x00000016, sctlr_on, hsctlr_off, u"SVC mode with MMU enabled", sctlr_on},
        {0x0000001b, sctlr_off, hsctlr_on, u"SVC mode with MMU disabled", sctlr_off},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "cpsr 0x" << std::hex << c.cpsr);
        cpu_registers = {c.cpsr, c.sctlr, c.hsctlr, lpae_mmfr0};
        firmware.clear_console();

        ASSERT_EQ(check_cpu_features(), EFI_SUCCESS);
        EXPECT_EQ(firmware.console_text(),
                  u"EFI stub: Entering in " + std::u16string(c.report) + u"\r\n");
        ASSERT_NE(cpu_state_ptr, nullptr);
        EXPECT_EQ(firmware.find_table(CPU_STATE_RECORD_GUID), cpu_state_ptr);
        EXPECT_EQ(cpu_state_ptr->cpsr_before_exit, c.cpsr);
        EXPECT_EQ(cpu_state_ptr->control_before_exit, c.control);
        // New pool memory holds a fill pattern: the second half must not pass it on.
        EXPECT_EQ(cpu_state_ptr->cpsr_after_exit, 0u);
        EXPECT_EQ(cpu_state_ptr->control_after_exit, 0u);

        auto live = firmware.live_allocations();
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0].kind, test_firmware::Allocation::Kind::Pool);
        EXPECT_EQ(live[0].type, EfiLoaderData);
        EXPECT_EQ(live[0].bytes, sizeof(cpu_state_record));
        release_record();
    }
}

// Bits 3:0 of ID_MMFR0 read as a signed field: 5 to 7 pass, 0 to 4 and the negative
// 8 to 15 fail; the other fields never matter.
TEST_F(CpuStateTest, VmsaFieldDecidesLpae) {
    struct {
        uint32_t id_mmfr0;
        bool lpae;
    } cases[] = {
        {0x00000000, false}, {0x00000001, false}, {0x00000003, false}, {0x00000004, false},
        {0x00000005, true},  {0x00000006, true},  {0x00000007, true},  {0x00000008, false},
        {0x00000009, false}, {0x0000000c, false}, {0x0000000f, false}, {0x10201104, false},
        {0x10201105, true},  {0xfffffff7, true},  {0xfffffff0, false}, {0x00000050, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "ID_MMFR0 0x" << std::hex << c.id_mmfr0);
        cpu_registers.id_mmfr0 = c.id_mmfr0;
        firmware.clear_console();
        if (c.lpae) {
            EXPECT_EQ(check_cpu_features(), EFI_SUCCESS);
            EXPECT_EQ(firmware.console_text(), svc_on_line);
            release_record();
        } else {
            EXPECT_EQ(check_cpu_features(), EFI_UNSUPPORTED);
            EXPECT_EQ(firmware.console_text(),
                      std::u16string(svc_on_line) +
                          u"EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n");
            expect_no_record();
        }
    }
}

// The kernel must never find the table pointing at a freed block.
TEST_F(CpuStateTest, LpaeRefusalTakesTheTableOutBeforeFreeing) {
    cpu_registers.id_mmfr0 = 0x4;
    bool installed_at_free = true;
    firmware.set_hook(Service::FreePool, [&](unsigned) -> std::optional<EFI_STATUS> {
        installed_at_free = firmware.find_table(CPU_STATE_RECORD_GUID) != nullptr;
        return std::nullopt;
    });
    EXPECT_EQ(check_cpu_features(), EFI_UNSUPPORTED);
    EXPECT_FALSE(installed_at_free);
    EXPECT_EQ(memory_and_table_calls(),
              (std::vector<Service>{Service::AllocatePool, Service::InstallConfigurationTable,
                                    Service::InstallConfigurationTable, Service::FreePool}));
    expect_no_record();
}

TEST_F(CpuStateTest, FirmwareFailuresReleaseTheRecord) {
    struct {
        Service service;
        unsigned nth;
        EFI_STATUS injected;
        uint32_t id_mmfr0;
        EFI_STATUS result;
        const char16_t *error;
    } cases[] = {
        {Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, lpae_mmfr0, EFI_OUT_OF_RESOURCES,
         u"ERROR: allocate_pool() failed"},
        {Service::AllocatePool, 1, EFI_INVALID_PARAMETER, 0x4, EFI_INVALID_PARAMETER,
         u"ERROR: allocate_pool() failed"},
        {Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, lpae_mmfr0,
         EFI_OUT_OF_RESOURCES, u"ERROR: install_configuration_table() failed"},
        {Service::InstallConfigurationTable, 1, EFI_DEVICE_ERROR, 0x4, EFI_DEVICE_ERROR,
         u"ERROR: install_configuration_table() failed"},
        // A refused removal is not looked at: the result stays the LPAE refusal. Last,
        // since the entry it leaves would be seen by the rows after it.
        {Service::InstallConfigurationTable, 2, EFI_NOT_FOUND, 0x4, EFI_UNSUPPORTED,
         u"ERROR: This LPAE kernel is not supported by your CPU"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(test_firmware::service_name(c.service)) + " call " +
                     std::to_string(c.nth));
        firmware.clear_console();
        cpu_registers.id_mmfr0 = c.id_mmfr0;
        firmware.fail_call(c.service, firmware.calls(c.service) + c.nth, c.injected);
        EXPECT_EQ(check_cpu_features(), c.result);
        EXPECT_EQ(firmware.console_text(),
                  std::u16string(svc_on_line) + u"EFI stub: " + c.error + u"\r\n");
        EXPECT_EQ(cpu_state_ptr, nullptr);
        EXPECT_TRUE(firmware.live_allocations().empty()) << firmware.leak_report();
        if (c.nth == 1) {
            EXPECT_EQ(firmware.find_table(CPU_STATE_RECORD_GUID), nullptr);
        }
    }
}

TEST_F(CpuStateTest, SecondHalfRecordsTheStateAfterExit) {
    struct {
        cpu_register_values entry, exit;
        uint32_t control_before, control_after;
    } cases[] = {
        {{0x600001d3, sctlr_on, hsctlr_off, lpae_mmfr0},
         {0x600001d3, sctlr_off, hsctlr_on, lpae_mmfr0},
         sctlr_on,
         sctlr_off},
        {{0x200001da, sctlr_on, hsctlr_on, lpae_mmfr0},
         {0x200001da, sctlr_on, hsctlr_off, lpae_mmfr0},
         hsctlr_on,
         hsctlr_off},
        // A mode change between entry and exit: the control words come from different
        // registers.
        {{0x000001da, sctlr_off, hsctlr_on, lpae_mmfr0},
         {0x000001d3, sctlr_off, hsctlr_on, lpae_mmfr0},
         hsctlr_on,
         sctlr_off},
        {{0x000001d3, sctlr_on, hsctlr_off, lpae_mmfr0},
         {0x000001da, sctlr_on, hsctlr_off, lpae_mmfr0},
         sctlr_on,
         hsctlr_off},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "cpsr 0x" << std::hex << c.entry.cpsr << " then 0x" << c.exit.cpsr);
        cpu_registers = c.entry;
        ASSERT_EQ(check_cpu_features(), EFI_SUCCESS);
        cpu_state_record *record = cpu_state_ptr;
        size_t calls = firmware.call_log().size();

        cpu_registers = c.exit;
        record_cpu_state_after_exit();
        // Boot services are gone by then: not one firmware call.
        EXPECT_EQ(firmware.call_log().size(), calls);
        EXPECT_EQ(cpu_state_ptr, record);
        EXPECT_EQ(record->cpsr_before_exit, c.entry.cpsr);
        EXPECT_EQ(record->control_before_exit, c.control_before);
        EXPECT_EQ(record->cpsr_after_exit, c.exit.cpsr);
        EXPECT_EQ(record->control_after_exit, c.control_after);
        release_record();
    }
}

TEST(CpuStateRecordGuid, StoredInUefiByteOrder) {
    const uint8_t expected[16] = {0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49,
                                  0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2};
    EXPECT_EQ(std::memcmp(&CPU_STATE_RECORD_GUID, expected, sizeof(expected)), 0);
}

} // namespace
