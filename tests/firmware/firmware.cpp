// The test firmware's construction, its public interface, call counting and failure
// injection.
#include "tests/firmware/firmware.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tests/firmware/state.h"

namespace test_firmware {

namespace {
// Keeps the state of the one live firmware where free functions can reach it, since services
// called through the EFI tables get no pointer to it. The Firmware constructor builds a State,
// stores its address here and fills the tables; the destructor clears it. Service calls pass
// through State::enter, which counts, logs and checks them and may answer with an injected status,
// while the accessors read the same State.
State *current_state = nullptr;
constexpr uint64_t two_mib = 2u << 20;
} // namespace

// Throws instead of returning null, so a service pointer used before construction or after
// destruction gives a clear error.
State &current() {
    if (current_state == nullptr)
        throw std::logic_error("a firmware service was called with no Firmware in place");
    return *current_state;
}

// The macro makes both the case label and the text from one spelling, so they cannot drift apart.
// A new enumerator needs its own NAME line; without one it comes out as "?".
const char *service_name(Service service) {
    switch (service) {
#define NAME(x)                                                                                    \
    case Service::x:                                                                               \
        return #x
        NAME(RaiseTPL);
        NAME(RestoreTPL);
        NAME(AllocatePages);
        NAME(FreePages);
        NAME(GetMemoryMap);
        NAME(AllocatePool);
        NAME(FreePool);
        NAME(CreateEvent);
        NAME(SetTimer);
        NAME(WaitForEvent);
        NAME(SignalEvent);
        NAME(CloseEvent);
        NAME(CheckEvent);
        NAME(InstallProtocolInterface);
        NAME(ReinstallProtocolInterface);
        NAME(UninstallProtocolInterface);
        NAME(HandleProtocol);
        NAME(RegisterProtocolNotify);
        NAME(LocateHandle);
        NAME(LocateDevicePath);
        NAME(InstallConfigurationTable);
        NAME(LoadImage);
        NAME(StartImage);
        NAME(Exit);
        NAME(UnloadImage);
        NAME(ExitBootServices);
        NAME(GetNextMonotonicCount);
        NAME(Stall);
        NAME(SetWatchdogTimer);
        NAME(ConnectController);
        NAME(DisconnectController);
        NAME(OpenProtocol);
        NAME(CloseProtocol);
        NAME(OpenProtocolInformation);
        NAME(ProtocolsPerHandle);
        NAME(LocateHandleBuffer);
        NAME(LocateProtocol);
        NAME(InstallMultipleProtocolInterfaces);
        NAME(UninstallMultipleProtocolInterfaces);
        NAME(CalculateCrc32);
        NAME(CopyMem);
        NAME(SetMem);
        NAME(CreateEventEx);
        NAME(GetTime);
        NAME(SetTime);
        NAME(GetWakeupTime);
        NAME(SetWakeupTime);
        NAME(SetVirtualAddressMap);
        NAME(ConvertPointer);
        NAME(GetVariable);
        NAME(GetNextVariableName);
        NAME(SetVariable);
        NAME(GetNextHighMonotonicCount);
        NAME(ResetSystem);
        NAME(UpdateCapsule);
        NAME(QueryCapsuleCapabilities);
        NAME(QueryVariableInfo);
        NAME(ConOutReset);
        NAME(ConOutOutputString);
        NAME(ConOutTestString);
        NAME(ConOutQueryMode);
        NAME(ConOutSetMode);
        NAME(ConOutSetAttribute);
        NAME(ConOutClearScreen);
        NAME(ConOutSetCursorPosition);
        NAME(ConOutEnableCursor);
        NAME(ConInReset);
        NAME(ConInReadKeyStroke);
        NAME(TestProtocol);
        NAME(Count);
#undef NAME
    }
    return "?";
}

std::string guid_text(const EFI_GUID &g) {
    // The text takes 36 characters and a terminator, 37 bytes in all. The first two bytes of Data4
    // form the fourth group and the other six the last.
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

State::State(const Config &c) : config(c) {
    // Over-allocate so that the conventional memory starts on a 2 MiB boundary, as the
    // memory of a real machine does.
    arena_bytes = config.ram_bytes + two_mib;
    arena = mmap(nullptr, arena_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (arena == MAP_FAILED)
        throw std::runtime_error("test firmware: no memory for the RAM arena");
    uint64_t start = reinterpret_cast<uintptr_t>(arena);
    // Rounds up to the next 2 MiB boundary: a start of 0x7f0000123000 gives 0x7f0000200000. This
    // skips less than 2 MiB, which the extra space in the arena covers.
    ram_base = (start + two_mib - 1) & ~(two_mib - 1);
    // A partial last page is dropped, so the map describes whole pages only. The mask is built as
    // 64 bits so that inverting it keeps the upper address bits.
    ram_end = ram_base + (config.ram_bytes & ~uint64_t{EFI_PAGE_SIZE - 1});
    map.push_back(
        {EfiConventionalMemory, ram_base, 0, (ram_end - ram_base) / EFI_PAGE_SIZE, EFI_MEMORY_WB});
}

State::~State() {
    // Unmaps from the address mmap returned, not from ram_base, which may lie further in.
    if (arena != nullptr)
        munmap(arena, arena_bytes);
    if (options_mapping != nullptr)
        munmap(options_mapping, options_mapping_bytes);
}

// Only records the misuse; the call goes on, and the test finds the text through faults().
void State::fault(const std::string &what) { faults.push_back(what); }

// A returned status is the call's result; nullopt lets the service do its work. Counting and
// logging come first, so injected failures are included in both and the first call has n = 1.
std::optional<EFI_STATUS> State::enter(Service service) {
    size_t index = static_cast<size_t>(service);
    unsigned n = ++call_counts[index];
    call_log.push_back(service);

    // Relies on the enum order: the runtime services must stay contiguous from GetTime to
    // QueryVariableInfo. Console and TestProtocol calls fall outside this range and are held to
    // the same rules as boot services.
    bool runtime = service >= Service::GetTime && service <= Service::QueryVariableInfo;
    if (exited && !runtime)
        fault(std::string(service_name(service)) + " called after ExitBootServices succeeded");
    else if (exit_attempted && !exited && service != Service::GetMemoryMap &&
             service != Service::ExitBootServices && !runtime)
        fault(std::string(service_name(service)) + " called after a failed ExitBootServices");

    // The hook runs before the rules, so it sees even the calls a rule will fail. When it returns
    // nullopt, the rules still apply.
    if (hooks[index]) {
        if (auto status = hooks[index](n))
            return status;
    }
    // The first matching rule wins, in the order added. With call 2 set to fail with A and then
    // all calls from 1 with B, the results are B, A, B.
    for (const FailureRule &rule : rules[index])
        if (n >= rule.first && n <= rule.last)
            return rule.status;
    return std::nullopt;
}

Firmware::Firmware(const Config &config) : state_(std::make_unique<State>(config)) {
    // Throwing here leaves the existing firmware in place: the destructor, which clears the
    // pointer, does not run for an object whose constructor failed.
    if (current_state != nullptr)
        throw std::logic_error("only one test firmware may exist at a time");
    current_state = state_.get();
    State &s = *state_;

    s.system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    // The major version is in the upper 16 bits and the minor, in tenths, in the lower: 2 and 70
    // stand for UEFI 2.7.
    s.system_table.Hdr.Revision = (2u << 16) | 70;
    s.system_table.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
    s.system_table.FirmwareVendor = s.vendor.data();
    s.system_table.FirmwareRevision = 0x10000;
    s.system_table.BootServices = &s.boot_services;
    s.system_table.RuntimeServices = &s.runtime_services;
    install_boot_services(s);
    install_runtime_services(s);
    install_console(s);

    s.image_handle = s.add_handle();
    s.device_handle = s.add_handle();
    s.loaded_image.Revision = 0x1000;
    s.loaded_image.SystemTable = &s.system_table;
    s.loaded_image.DeviceHandle = s.device_handle;
    s.loaded_image.ImageCodeType = EfiLoaderCode;
    s.loaded_image.ImageDataType = EfiLoaderData;
    // The handle carries a pointer to the same object loaded_image() returns, so load options set
    // later are seen through the protocol too.
    s.image_handle->protocols.push_back({EFI_LOADED_IMAGE_PROTOCOL_GUID, &s.loaded_image});
    s.publish_tables();
}

// This body runs before state_ is destroyed, so the pointer never outlives the State. Another
// Firmware can then be constructed.
Firmware::~Firmware() { current_state = nullptr; }

EFI_SYSTEM_TABLE *Firmware::system_table() { return &state_->system_table; }
EFI_HANDLE Firmware::image_handle() { return state_->image_handle; }
EFI_LOADED_IMAGE_PROTOCOL *Firmware::loaded_image() { return &state_->loaded_image; }

void Firmware::set_load_options(const void *bytes, uint32_t size) {
    State &s = *state_;
    // Replacing the options invalidates the earlier LoadOptions pointer. The new bytes must not
    // come from the old mapping, which is gone before the copy.
    if (s.options_mapping != nullptr)
        munmap(s.options_mapping, s.options_mapping_bytes);
    // For size 10 this gives one data page and one guard page, 8192 bytes; the guard is at offset
    // 4096 and the options start at 4086. The start is therefore not necessarily aligned. Size 0
    // maps the guard page alone and leaves LoadOptions null.
    size_t pages = (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    s.options_mapping_bytes = (pages + 1) * EFI_PAGE_SIZE;
    void *m = mmap(nullptr, s.options_mapping_bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        throw std::runtime_error("test firmware: no memory for the load options");
    s.options_mapping = m;
    char *guard = static_cast<char *>(m) + pages * EFI_PAGE_SIZE;
    mprotect(guard, EFI_PAGE_SIZE, PROT_NONE);
    char *start = guard - size;
    if (size != 0)
        std::memcpy(start, bytes, size);
    s.loaded_image.LoadOptions = size != 0 ? start : nullptr;
    s.loaded_image.LoadOptionsSize = size;
}

void Firmware::set_load_options(const std::u16string &text, bool with_nul) {
    std::u16string copy = text;
    if (with_nul)
        copy.push_back(0);
    // The size is in bytes, two per UTF-16 unit: "ab" gives 4, or 6 with the terminator. Without
    // it, reading a unit past the text hits the guard page.
    set_load_options(copy.data(), static_cast<uint32_t>(copy.size() * 2));
}

void Firmware::fail_call(Service service, unsigned nth, EFI_STATUS status) {
    state_->rules[static_cast<size_t>(service)].push_back({nth, nth, status});
}

// The largest unsigned value as the upper bound leaves the range open-ended.
void Firmware::fail_calls_from(Service service, unsigned nth, EFI_STATUS status) {
    state_->rules[static_cast<size_t>(service)].push_back({nth, ~0u, status});
}

// Replaces any earlier hook for the service; an empty function removes it.
void Firmware::set_hook(Service service, std::function<std::optional<EFI_STATUS>(unsigned)> hook) {
    state_->hooks[static_cast<size_t>(service)] = std::move(hook);
}

unsigned Firmware::calls(Service service) const {
    return state_->call_counts[static_cast<size_t>(service)];
}

// The reference shows later calls as they are added and is valid only while this Firmware exists.
const std::vector<Service> &Firmware::call_log() const { return state_->call_log; }

std::optional<EFI_STATUS> Firmware::enter(Service service) { return state_->enter(service); }

const std::vector<std::string> &Firmware::faults() const { return state_->faults; }

bool Firmware::boot_services_exited() const { return state_->exited; }

const std::vector<uint8_t> &Firmware::virtual_map() const { return state_->virtual_map; }

} // namespace test_firmware
