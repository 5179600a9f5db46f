// The configuration-table lookup the stub's steps call, for a test binary whose stub
// sources do not yet include the firmware-memory code that owns it: the same search over
// the system table, so that the steps' tests see the tables the test firmware lists.
#include "efistub/efi.h"
#include "efistub/globals.h"

void *find_config_table(EFI_GUID guid) {
    for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i)
        if (efi_guid_equal(system_table->ConfigurationTable[i].VendorGuid, guid))
            return system_table->ConfigurationTable[i].VendorTable;
    return nullptr;
}
