// query_secure_boot_state over the three variables, their sizes, attributes and vendors,
// and failing reads.
#include <string>
#include <vector>

#include "efistub/secure_boot.h"
#include "tests/efistub/stub_test.h"

namespace {

using test_firmware::Service;

// The two attribute sets differ in the non-volatile bit alone, and the table turns on it: with
// SecureBoot 1 and SetupMode 0, a one-byte MokSBStateRT of 1 gives disabled when stored with this
// set and enabled when stored with the other.
constexpr uint32_t volatile_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t non_volatile_rt = EFI_VARIABLE_NON_VOLATILE | volatile_rt;

// One variable as a case wants it stored. A variable that exists with zero bytes cannot be
// expressed, because install skips empty data. The vendor pointer is borrowed, so the GUID must
// outlive the setting, which for the static table means the rest of the run.
struct variable_setting {
    std::vector<uint8_t> data; // empty: the variable does not exist
    uint32_t attributes = non_volatile_rt;
    const EFI_GUID *vendor = nullptr; // nullptr: the vendor the stub reads it under
};

const variable_setting none;
variable_setting nv(std::vector<uint8_t> data) { return {data, non_volatile_rt}; }
variable_setting rt(std::vector<uint8_t> data) { return {data, volatile_rt}; }
// The setting comes in by value, so the result keeps its data and attributes and differs in the
// vendor alone. The address of the argument is stored, not a copy of the GUID.
variable_setting under(const EFI_GUID &vendor, variable_setting setting) {
    setting.vendor = &vendor;
    return setting;
}

// Being constexpr, these can serve as case labels in expected_console as well as table values.
constexpr int unknown = secure_boot_unknown;
constexpr int disabled = secure_boot_disabled;
constexpr int enabled = secure_boot_enabled;

// The read count pins where the query stops: 1 after SecureBoot, 2 after SetupMode, 3 after
// MokSBStateRT. SecureBoot 0 still expects 2, so SetupMode is read before that value decides. The
// same numbering picks the failing call: with SetupMode stored as 1, failing call 2 moves the
// result from disabled after 2 reads to enabled after 3.
struct secure_boot_case {
    const char *what;
    variable_setting secure_boot, setup_mode, moksb_state;
    int state;
    unsigned reads;
    unsigned fail_read = 0; // 1-based GetVariable call to fail, 0 for none
    EFI_STATUS fail_status = EFI_SUCCESS;
};

const std::vector<secure_boot_case> &cases() {
    static const std::vector<secure_boot_case> table = {
        {"no SecureBoot: nothing else is read", none, nv({1}), rt({1}), disabled, 1},
        {"SecureBoot 0", nv({0}), nv({0}), none, disabled, 2},
        {"SecureBoot 1 in setup mode", nv({1}), nv({1}), none, disabled, 2},
        {"no SetupMode, volatile MokSBStateRT 1", nv({1}), none, rt({1}), disabled, 3},
        {"SetupMode 0, volatile MokSBStateRT 1", nv({1}), nv({0}), rt({1}), disabled, 3},
        {"non-volatile MokSBStateRT 1 is not believed", nv({1}), nv({0}), nv({1}), enabled, 3},
        {"SecureBoot 1, no MokSBStateRT", nv({1}), nv({0}), none, enabled, 3},
        {"SecureBoot 2 counts as on", nv({2}), nv({0}), none, enabled, 3},
        {"SecureBoot 0xff counts as on", nv({0xff}), none, none, enabled, 3},
        {"MokSBStateRT 0", nv({1}), nv({0}), rt({0}), enabled, 3},
        {"MokSBStateRT 2", nv({1}), nv({0}), rt({2}), enabled, 3},
        {"SetupMode 2 is not setup mode", nv({1}), nv({2}), none, enabled, 3},
        {"two-byte SecureBoot", nv({1, 0}), nv({1}), none, unknown, 1},
        {"two-byte SetupMode is not setup mode", nv({1}), nv({1, 1}), none, enabled, 3},
        // Each read asks for one byte afresh, whatever the read before it reported.
        {"two-byte SetupMode and MokSBStateRT", nv({1}), nv({1, 0}), rt({1, 0}), enabled, 3},
        {"SecureBoot under another vendor", under(MOK_VARIABLE_GUID, nv({1})), none, none, disabled,
         1},
        {"SetupMode under another vendor", nv({1}), under(MOK_VARIABLE_GUID, nv({1})), none,
         enabled, 3},
        {"MokSBStateRT under the global vendor", nv({1}), nv({0}),
         under(EFI_GLOBAL_VARIABLE, rt({1})), enabled, 3},
        {"SecureBoot read fails", nv({1}), none, none, unknown, 1, 1, EFI_DEVICE_ERROR},
        {"SecureBoot read denied", nv({0}), none, none, unknown, 1, 1, EFI_SECURITY_VIOLATION},
        {"SetupMode read fails: not in setup mode", nv({1}), nv({1}), none, enabled, 3, 2,
         EFI_DEVICE_ERROR},
        {"MokSBStateRT read fails", nv({1}), nv({0}), rt({1}), enabled, 3, 3, EFI_DEVICE_ERROR},
    };
    return table;
}

// A setting's own vendor replaces the one passed in. The variable then exists where the query does
// not look, so SecureBoot under the MOK vendor expects the same result as no SecureBoot: disabled
// after 1 read.
void install(test_firmware::Firmware &firmware, const std::u16string &name, const EFI_GUID &vendor,
             const variable_setting &setting) {
    if (!setting.data.empty())
        firmware.set_variable(name, setting.vendor != nullptr ? *setting.vendor : vendor,
                              setting.attributes, setting.data);
}

// Each state has its own message, or none.
std::u16string expected_console(int state) {
    switch (state) {
    case unknown:
        return u"EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
    case enabled:
        return u"EFI stub: UEFI Secure Boot is enabled.\r\n";
    }
    // Disabled ends here. The console is compared as a whole, so any output in that state fails
    // the case.
    return u"";
}

// One firmware per case, each with its own variable store and call counts.
TEST(SecureBootState, TableOfCases) {
    for (const secure_boot_case &c : cases()) {
        SCOPED_TRACE(c.what);
        test_firmware::Firmware firmware;
        // The global must point at this case's firmware before the query runs.
        system_table = firmware.system_table();
        reset_stub_globals();
        install(firmware, u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot);
        install(firmware, u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode);
        install(firmware, u"MokSBStateRT", MOK_VARIABLE_GUID, c.moksb_state);
        if (c.fail_read != 0)
            firmware.fail_call(Service::GetVariable, c.fail_read, c.fail_status);

        EXPECT_EQ(query_secure_boot_state(), c.state);
        EXPECT_EQ(firmware.console_text(), expected_console(c.state));
        EXPECT_EQ(firmware.calls(Service::GetVariable), c.reads);
        EXPECT_THAT(firmware.faults(), ::testing::IsEmpty());
        EXPECT_EQ(firmware.leak_report(), "");
        // The firmware is destroyed at the end of each pass, so the global must not keep its
        // table.
        system_table = nullptr;
    }
}

// "quiet" hides the enabled notice but never the error.
TEST(SecureBootState, MessagesFollowTheLogLevel) {
    // SetupMode and MokSBStateRT are left out, so {1} reads as enabled and the two-byte {1, 1} as
    // unknown.
    struct {
        int32_t log_level;
        std::vector<uint8_t> secure_boot;
        std::u16string shown;
    } rows[] = {
        {4, {1}, u""},
        {4, {1, 1}, u"EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
        {7, {1}, u"EFI stub: UEFI Secure Boot is enabled.\r\n"},
    };
    for (const auto &row : rows) {
        test_firmware::Firmware firmware;
        system_table = firmware.system_table();
        reset_stub_globals();
        // Set after the reset, so that the query runs at the row's level.
        log_level = row.log_level;
        firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, non_volatile_rt, row.secure_boot);
        query_secure_boot_state();
        EXPECT_EQ(firmware.console_text(), row.shown) << row.log_level;
        system_table = nullptr;
    }
    // The last row leaves the level at 7; the reset keeps it from carrying over into later tests.
    reset_stub_globals();
}

} // namespace
