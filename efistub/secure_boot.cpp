// Secure-boot state from the "SecureBoot", "SetupMode" and "MokSBStateRT" variables.
#include "efistub/secure_boot.h"

#include "efistub/globals.h"
#include "efistub/log.h"

namespace {

// Every variable read here holds one byte; asking for exactly one makes a larger
// variable fail with EFI_BUFFER_TOO_SMALL instead of overrunning the byte.
EFI_STATUS read_byte_variable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 *attributes,
                              UINT8 *byte) {
    UINTN size = 1;
    return system_table->RuntimeServices->GetVariable(name, &vendor, attributes, &size, byte);
}

} // namespace

int query_secure_boot_state() {
    UINT8 secure_boot = 0;
    EFI_STATUS status =
        read_byte_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return secure_boot_disabled;
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_unknown;
    }

    // A failed read leaves the byte at 0: not in setup mode.
    UINT8 setup_mode = 0;
    read_byte_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    // In setup mode no platform key is enrolled, so nothing is being verified.
    if (secure_boot == 0 || setup_mode == 1)
        return secure_boot_disabled;

    // Only the volatile copy counts: a non-volatile variable of that name could have
    // been planted by anyone who could write variables before this boot.
    UINT32 attributes = 0;
    UINT8 moksb_state = 0;
    status = read_byte_variable(u"MokSBStateRT", MOK_VARIABLE_GUID, &attributes, &moksb_state);
    if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && moksb_state == 1)
        return secure_boot_disabled;

    log_printf(LOG_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}
