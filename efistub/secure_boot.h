// Whether UEFI Secure Boot is in force, judged from the firmware's variables.
#pragma once

#include "efistub/efi.h"

inline constexpr int secure_boot_unknown = 1;
inline constexpr int secure_boot_disabled = 2;
inline constexpr int secure_boot_enabled = 3;

// Vendor of "MokSBStateRT", which a first-stage loader publishes when its user turned
// its own image validation off while the firmware's Secure Boot stays on.
constexpr EFI_GUID MOK_VARIABLE_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT" and returns secure_boot_unknown,
// secure_boot_disabled or secure_boot_enabled; firmware errors fold into the answer.
// Boot services active.
int query_secure_boot_state();
