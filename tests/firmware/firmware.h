// A UEFI firmware for the unit tests: a system table with boot and runtime services,
// configuration tables, a page-accurate memory map over real memory, pool and page
// accounting, a console that records what it is given, handles and protocols,
// variables, events on a virtual clock, and failure injection for any call by count.
//
// One Firmware exists at a time; the services find it through a static pointer, as a
// firmware's services find their own state. Addresses handed out are host addresses,
// so the code under test can use what it allocates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efistub/efi.h"

namespace test_firmware {

// Every call that can be counted, logged and made to fail.
enum class Service {
    // Boot services.
    RaiseTPL,
    RestoreTPL,
    AllocatePages,
    FreePages,
    GetMemoryMap,
    AllocatePool,
    FreePool,
    CreateEvent,
    SetTimer,
    WaitForEvent,
    SignalEvent,
    CloseEvent,
    CheckEvent,
    InstallProtocolInterface,
    ReinstallProtocolInterface,
    UninstallProtocolInterface,
    HandleProtocol,
    RegisterProtocolNotify,
    LocateHandle,
    LocateDevicePath,
    InstallConfigurationTable,
    LoadImage,
    StartImage,
    Exit,
    UnloadImage,
    ExitBootServices,
    GetNextMonotonicCount,
    Stall,
    SetWatchdogTimer,
    ConnectController,
    DisconnectController,
    OpenProtocol,
    CloseProtocol,
    OpenProtocolInformation,
    ProtocolsPerHandle,
    LocateHandleBuffer,
    LocateProtocol,
    InstallMultipleProtocolInterfaces,
    UninstallMultipleProtocolInterfaces,
    CalculateCrc32,
    CopyMem,
    SetMem,
    CreateEventEx,
    // Runtime services.
    GetTime,
    SetTime,
    GetWakeupTime,
    SetWakeupTime,
    SetVirtualAddressMap,
    ConvertPointer,
    GetVariable,
    GetNextVariableName,
    SetVariable,
    GetNextHighMonotonicCount,
    ResetSystem,
    UpdateCapsule,
    QueryCapsuleCapabilities,
    QueryVariableInfo,
    // Console protocols.
    ConOutReset,
    ConOutOutputString,
    ConOutTestString,
    ConOutQueryMode,
    ConOutSetMode,
    ConOutSetAttribute,
    ConOutClearScreen,
    ConOutSetCursorPosition,
    ConOutEnableCursor,
    ConInReset,
    ConInReadKeyStroke,
    // Calls of protocols that a test installs (see Firmware::enter).
    TestProtocol,
    Count
};

const char *service_name(Service service);

struct Config {
    // Real memory behind the conventional memory the map starts with; its base is
    // 2 MiB-aligned.
    uint32_t ram_bytes = 64u << 20;
    // Firmware on ARM usually reports a stride larger than the 40 bytes of the fields;
    // code that assumes 40 then fails here.
    uint32_t descriptor_size = 48;
    uint32_t descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    // Whether GetMemoryMap reports DescriptorSize when it returns EFI_BUFFER_TOO_SMALL.
    bool descriptor_size_on_too_small = true;
};

struct Allocation {
    enum class Kind { Pages, Pool } kind;
    EFI_MEMORY_TYPE type;
    uint64_t address; // pages: first page; pool: the block
    uint64_t pages;   // pages taken from the map
    uint64_t bytes;   // pool: the size asked for; pages: pages * 4096
};

struct Variable {
    std::u16string name;
    EFI_GUID guid;
    uint32_t attributes;
    std::vector<uint8_t> data;
};

struct DisconnectCall {
    EFI_HANDLE controller;
    EFI_HANDLE driver;
    EFI_HANDLE child;
};

struct State;

class Firmware {
  public:
    explicit Firmware(const Config &config = Config());
    ~Firmware();
    Firmware(const Firmware &) = delete;
    Firmware &operator=(const Firmware &) = delete;

    EFI_SYSTEM_TABLE *system_table();
    EFI_HANDLE image_handle();
    // Installed on image_handle(); its DeviceHandle is a handle of its own.
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image();
    // Copies size bytes of load options so that they end right before an inaccessible
    // page: reading past LoadOptionsSize faults.
    void set_load_options(const void *bytes, uint32_t size);
    void set_load_options(const std::u16string &text, bool with_nul = false);

    // --- Calls, failure injection and misuse -----------------------------------------
    // The nth call (1-based, counted from construction) of service returns status and
    // does nothing else.
    void fail_call(Service service, unsigned nth, EFI_STATUS status);
    // Every call from the nth on fails so.
    void fail_calls_from(Service service, unsigned nth, EFI_STATUS status);
    // Runs before every call of service with its 1-based count; a status it returns is
    // the call's result and the service does nothing else.
    void set_hook(Service service, std::function<std::optional<EFI_STATUS>(unsigned)> hook);
    unsigned calls(Service service) const;
    const std::vector<Service> &call_log() const;
    // Counts a call of a protocol a test installed and applies injection and the rules
    // after ExitBootServices to it, as for the firmware's own services: returns the
    // injected status when there is one.
    std::optional<EFI_STATUS> enter(Service service);
    // What the code under test did wrong: bad frees, overwritten guard bytes, calls
    // after ExitBootServices, calls of services the firmware does not model.
    const std::vector<std::string> &faults() const;

    // --- Memory -------------------------------------------------------------------
    // Adds descriptors that no real memory backs (other types, or conventional memory for
    // placement tests whose pages are never written). Allocations that let the firmware
    // choose the place take backed memory first.
    void add_region(EFI_MEMORY_TYPE type, uint64_t base, uint64_t pages,
                    uint64_t attribute = EFI_MEMORY_WB);
    // The descriptors as GetMemoryMap reports them, in its order.
    std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
    // Reorders the reported map (the map is kept sorted by address).
    void set_map_order(std::function<void(std::vector<EFI_MEMORY_DESCRIPTOR> &)> reorder);
    UINTN map_key() const;
    uint64_t ram_base() const;
    uint64_t ram_bytes() const;
    std::vector<Allocation> live_allocations() const;
    // One line per live allocation and open event; empty when nothing is held.
    std::string leak_report() const;
    // The memory type of the page holding address (EfiMaxMemoryType outside the map).
    EFI_MEMORY_TYPE type_at(uint64_t address) const;

    // --- Configuration tables -------------------------------------------------------
    void install_table(const EFI_GUID &guid, void *table);
    void *find_table(const EFI_GUID &guid) const;

    // --- Handles and protocols --------------------------------------------------------
    EFI_HANDLE new_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
    std::vector<DisconnectCall> disconnect_calls() const;

    // --- Console --------------------------------------------------------------------
    // Every OutputString call's string, in order.
    const std::vector<std::u16string> &console_writes() const;
    std::u16string console_text() const;
    // The console text in UTF-8 (units that are not valid UTF-16 become U+FFFD).
    std::string console_utf8() const;
    void clear_console();
    // A key that becomes readable once the virtual clock reaches at_100ns.
    void queue_key(EFI_INPUT_KEY key, uint64_t at_100ns = 0);
    // The virtual clock in 100 ns units, advanced by Stall and by waits.
    uint64_t now_100ns() const;

    // --- Runtime ----------------------------------------------------------------------
    void set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                      const std::vector<uint8_t> &data);
    const Variable *variable(const std::u16string &name, const EFI_GUID &guid) const;
    bool boot_services_exited() const;
    // The map given to SetVirtualAddressMap, as bytes; empty when it was not called.
    const std::vector<uint8_t> &virtual_map() const;

  private:
    std::unique_ptr<State> state_;
};

std::string guid_text(const EFI_GUID &guid);

} // namespace test_firmware
