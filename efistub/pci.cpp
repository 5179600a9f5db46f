// PCI bus-master shutdown through the PCI I/O protocol.
#include "efistub/pci.h"

#include "efistub/globals.h"
#include "efistub/log.h"

namespace {

// PCI configuration space, laid out as every PCI function has it.
constexpr UINT32 pci_command_offset = 0x04;
constexpr UINT16 pci_command_bus_master = 0x0004;
// Sub-class in the low byte, base class in the high byte.
constexpr UINT32 pci_class_offset = 0x0a;
constexpr UINT16 pci_class_vga = 0x0300;
constexpr UINT16 pci_class_pci_bridge = 0x0604;

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
    void *interface = nullptr;
    EFI_STATUS status =
        system_table->BootServices->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS)
        return nullptr;
    return static_cast<EFI_PCI_IO_PROTOCOL *>(interface);
}

EFI_STATUS read_config16(EFI_PCI_IO_PROTOCOL *pci, UINT32 offset, UINT16 *value) {
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

// Functions on bus 0 sit on the root complex, where no bridge forwards their
// requests; a VGA controller keeps its driver so that the console stays visible.
void disconnect_if_behind_bridge(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    UINTN segment, bus, device, function;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
        return;
    UINT16 pci_class;
    if (read_config16(pci, pci_class_offset, &pci_class) != EFI_SUCCESS ||
        pci_class == pci_class_vga)
        return;
    system_table->BootServices->DisconnectController(handle, nullptr, nullptr);
}

// A bridge without Bus Master Enable forwards no memory request from behind it, which
// covers devices whose drivers could not be disconnected.
void stop_bridge_bus_mastering(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    UINT16 pci_class;
    if (read_config16(pci, pci_class_offset, &pci_class) != EFI_SUCCESS ||
        pci_class != pci_class_pci_bridge)
        return;
    UINT16 command;
    if (read_config16(pci, pci_command_offset, &command) != EFI_SUCCESS ||
        (command & pci_command_bus_master) == 0)
        return;
    command &= static_cast<UINT16>(~pci_command_bus_master);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command_offset, 1, &command) != EFI_SUCCESS)
        log_printf(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
}

} // namespace

void disable_bridge_bus_mastering() {
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    UINTN size = 0;
    EFI_STATUS status =
        bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        log_printf(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    void *block = nullptr;
    if (bs->AllocatePool(EfiLoaderData, size, &block) != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    EFI_HANDLE *pci_handle = static_cast<EFI_HANDLE *>(block);
    if (bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, pci_handle) !=
        EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        bs->FreePool(pci_handle);
        return;
    }

    UINTN count = size / sizeof(EFI_HANDLE);
    // Drivers first: a driver stopped after its bridge lost bus mastering could still
    // be waiting on DMA that will never complete.
    for (UINTN i = 0; i < count; ++i)
        disconnect_if_behind_bridge(pci_handle[i]);
    for (UINTN i = 0; i < count; ++i)
        stop_bridge_bus_mastering(pci_handle[i]);
    bs->FreePool(pci_handle);
}
