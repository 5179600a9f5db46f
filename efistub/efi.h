// Everything the stub knows of UEFI: types and status codes, the system table and its
// services, the protocols it opens and the GUIDs it looks up.
#pragma once

#include "efistub/efi_guids.h"
#include "efistub/efi_protocols.h"
#include "efistub/efi_tables.h"
#include "efistub/efi_types.h"
