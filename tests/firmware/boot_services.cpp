// The boot services table of the test firmware. Each entry counts its call, applies
// injected failures and the rules after ExitBootServices, then does its work; services
// the firmware does not model are reported as faults.
#include <algorithm>
#include <cstring>

#include "tests/firmware/state.h"

namespace test_firmware {

// Declares s for the rest of the function, so it has to come first in the body. An injected status
// returns before any argument is checked or any output written. The last statement has no
// semicolon because the caller supplies it.
#define ENTER(service)                                                                             \
    State &s = current();                                                                          \
    if (auto injected = s.enter(Service::service))                                                 \
    return *injected

namespace {

// The fault makes the call visible to the test even when the code under test copes with
// EFI_UNSUPPORTED. An injected status returns from ENTER earlier, so this fault is not recorded
// then.
EFI_STATUS unmodelled(State &s, Service service) {
    s.fault(std::string("unexpected call of ") + service_name(service));
    return EFI_UNSUPPORTED;
}

// Device paths: nodes of Type, SubType and a 16-bit little-endian length.
size_t node_length(const EFI_DEVICE_PATH_PROTOCOL *node) {
    // The bytes are combined one at a time, low byte first: 0x0c, 0x01 gives 0x10c, or 268. This
    // needs no alignment of the node.
    return node->Length[0] | (node->Length[1] << 8);
}

// SubType is not looked at, so the end of one instance in a multi-instance path stops a walk just
// as the end of the whole path does.
bool is_end_node(const EFI_DEVICE_PATH_PROTOCOL *node) {
    return node->Type == END_DEVICE_PATH_TYPE;
}

// The length includes the node's own header, so adding it to the node's address reaches the next
// one. A walk must test for the end node before stepping, since nothing valid need follow it.
const EFI_DEVICE_PATH_PROTOCOL *next_node(const EFI_DEVICE_PATH_PROTOCOL *node) {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const uint8_t *>(node) + node_length(node));
}

// When prefix (up to its end node) begins path, the node of path after it; else NULL.
const EFI_DEVICE_PATH_PROTOCOL *match_prefix(const EFI_DEVICE_PATH_PROTOCOL *prefix,
                                             const EFI_DEVICE_PATH_PROTOCOL *path) {
    // Both paths advance in step. Lengths are compared before the bytes, so memcmp covers exactly
    // one node in each path.
    while (!is_end_node(prefix)) {
        if (is_end_node(path) || node_length(prefix) != node_length(path) ||
            std::memcmp(prefix, path, node_length(prefix)) != 0)
            return nullptr;
        prefix = next_node(prefix);
        path = next_node(path);
    }
    // For equal paths this is the end node of path, not NULL. A prefix that is only an end node
    // matches every path and returns its start.
    return path;
}

// The priority level is not tracked: the old level is reported as TPL_APPLICATION whatever was
// raised before. The return type has no room for a status, so the result of enter is dropped.
EFI_TPL EFIAPI raise_tpl(EFI_TPL) {
    current().enter(Service::RaiseTPL);
    return TPL_APPLICATION;
}

void EFIAPI restore_tpl(EFI_TPL) { current().enter(Service::RestoreTPL); }

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory) {
    // The memory services do only the common entry step here and leave the work and its checks to
    // the State method of the same name.
    ENTER(AllocatePages);
    return s.allocate_pages(type, memory_type, pages, memory);
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    ENTER(FreePages);
    return s.free_pages(memory, pages);
}

EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                 UINTN *descriptor_size, UINT32 *version) {
    ENTER(GetMemoryMap);
    return s.get_memory_map(size, map, key, descriptor_size, version);
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
    ENTER(AllocatePool);
    return s.allocate_pool(type, size, buffer);
}

EFI_STATUS EFIAPI free_pool(void *buffer) {
    ENTER(FreePool);
    return s.free_pool(buffer);
}

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context,
                               EFI_EVENT *event) {
    ENTER(CreateEvent);
    if (event == nullptr) {
        s.fault("CreateEvent: no Event");
        return EFI_INVALID_PARAMETER;
    }
    // The event handle is the address of the stored record. The container must therefore keep its
    // elements in place while others are added or erased.
    s.events.push_back({type, tpl, notify, context});
    *event = &s.events.back();
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
    ENTER(SetTimer);
    EventRecord *e = s.find_event(event);
    // The enumerators run TimerCancel, TimerPeriodic, TimerRelative, so one comparison rejects
    // everything beyond the known delay types.
    if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) {
        s.fault("SetTimer: not a timer event, or a bad delay type");
        return EFI_INVALID_PARAMETER;
    }
    e->armed = type != TimerCancel;
    // Setting or cancelling a timer also discards a signal that no wait has consumed yet.
    e->signaled = false;
    // The trigger counts from the current virtual time in units of 100 ns. At time 500 a periodic
    // trigger of 100 gives deadline 600 and period 100.
    e->deadline = s.now + trigger;
    // A period of zero marks a one-shot timer, which wait_for_event disarms once it has expired.
    e->period = type == TimerPeriodic ? trigger : 0;
    return EFI_SUCCESS;
}

// Time is virtual: a wait that nothing satisfies yet moves the clock to the earliest
// moment at which a timer expires or a queued key arrives.
EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
    ENTER(WaitForEvent);
    if (count == 0 || events == nullptr || index == nullptr) {
        s.fault("WaitForEvent: bad arguments");
        return EFI_INVALID_PARAMETER;
    }
    // The largest value stands for never, and best equal to count means that no event has been
    // chosen.
    uint64_t best_time = ~uint64_t{0};
    UINTN best = count;
    for (UINTN i = 0; i < count; ++i) {
        EventRecord *e = s.find_event(events[i]);
        if (e == nullptr) {
            s.fault("WaitForEvent: unknown event");
            return EFI_INVALID_PARAMETER;
        }
        // The order matters: a signal already set is ready now, the key event follows the head of
        // the key queue, and an armed timer follows its deadline. Moments in the past are raised
        // to now, so the clock cannot run backwards.
        uint64_t ready = ~uint64_t{0};
        if (e->signaled)
            ready = s.now;
        else if (e->key_event && !s.keys.empty())
            ready = std::max(s.now, s.keys.front().at);
        else if (e->armed)
            ready = std::max(s.now, e->deadline);
        // The strict comparison gives a tie to the lower index and keeps an event that can never
        // be ready from being chosen. With a timer due at 50 and a key due at 30, the key wins and
        // the clock moves to 30.
        if (ready < best_time) {
            best_time = ready;
            best = i;
        }
    }
    // Real firmware would block here for good. The fault ends the wait so that the test can fail
    // instead of hanging.
    if (best == count) {
        s.fault("WaitForEvent: nothing could ever signal these events");
        return EFI_UNSUPPORTED;
    }
    s.now = best_time;
    EventRecord *e = s.find_event(events[best]);
    // The wait consumes the signal. A key stays queued, though, so waiting again without reading
    // it returns at once.
    e->signaled = false;
    // A timer may have been signalled by hand before it was due, and the deadline test leaves its
    // schedule alone then. A periodic timer steps from its old deadline, not from now: with
    // deadline 100 and period 100, a wait at 250 sets 200, so the next wait returns immediately.
    if (e->armed && !e->key_event && e->deadline <= s.now) {
        e->armed = e->period != 0;
        e->deadline += e->period;
    }
    *index = best;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI signal_event(EFI_EVENT event) {
    ENTER(SignalEvent);
    EventRecord *e = s.find_event(event);
    if (e == nullptr)
        return EFI_INVALID_PARAMETER;
    // Only the flag is set; the notify function is not called. The flag lasts until a wait
    // consumes it or set_timer clears it.
    e->signaled = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
    ENTER(CloseEvent);
    // Searches by itself instead of calling find_event because erase needs an iterator.
    auto it = std::find_if(s.events.begin(), s.events.end(),
                           [&](const EventRecord &e) { return &e == event; });
    // The key event belongs to the console and con_in keeps pointing at it, so closing it is
    // refused.
    if (it == s.events.end() || it->key_event) {
        s.fault("CloseEvent: not an event the code created");
        return EFI_INVALID_PARAMETER;
    }
    s.events.erase(it);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI check_event(EFI_EVENT) {
    ENTER(CheckEvent);
    return unmodelled(s, Service::CheckEvent);
}

EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE *, const EFI_GUID *, EFI_INTERFACE_TYPE,
                                             void *) {
    ENTER(InstallProtocolInterface);
    return unmodelled(s, Service::InstallProtocolInterface);
}

EFI_STATUS EFIAPI reinstall_protocol_interface(EFI_HANDLE, const EFI_GUID *, void *, void *) {
    ENTER(ReinstallProtocolInterface);
    return unmodelled(s, Service::ReinstallProtocolInterface);
}

EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE, const EFI_GUID *, void *) {
    ENTER(UninstallProtocolInterface);
    return unmodelled(s, Service::UninstallProtocolInterface);
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
    ENTER(HandleProtocol);
    HandleRecord *h = s.find_handle(handle);
    if (h == nullptr || protocol == nullptr || interface == nullptr) {
        s.fault("HandleProtocol: unknown handle or a NULL argument");
        return EFI_INVALID_PARAMETER;
    }
    // A missing protocol is a normal answer and records no fault. The caller's pointer is left as
    // it was. An interface stored as NULL counts as missing too.
    void *found = h->find(*protocol);
    if (found == nullptr)
        return EFI_UNSUPPORTED;
    *interface = found;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI register_protocol_notify(const EFI_GUID *, EFI_EVENT, void **) {
    ENTER(RegisterProtocolNotify);
    return unmodelled(s, Service::RegisterProtocolNotify);
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *,
                                UINTN *size, EFI_HANDLE *buffer) {
    ENTER(LocateHandle);
    // A search by protocol needs a GUID, while AllHandles ignores it. The loop below relies on
    // this check when it dereferences protocol.
    if (size == nullptr || type == ByRegisterNotify ||
        (type == ByProtocol && protocol == nullptr)) {
        s.fault("LocateHandle: bad arguments");
        return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> found;
    for (HandleRecord &h : s.handles)
        if (type == AllHandles || h.find(*protocol) != nullptr)
            found.push_back(&h);
    if (found.empty())
        return EFI_NOT_FOUND;
    UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
    // Supports the usual pair of calls, first for the size and then for the data. With two handles
    // of 8 bytes and a size of 0, the caller gets 16 and EFI_BUFFER_TOO_SMALL.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    // Checked only after the size, because a caller that is asking for the size may pass a NULL
    // buffer.
    if (buffer == nullptr) {
        s.fault("LocateHandle: no buffer");
        return EFI_INVALID_PARAMETER;
    }
    std::copy(found.begin(), found.end(), buffer);
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                     EFI_HANDLE *device) {
    ENTER(LocateDevicePath);
    if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) {
        s.fault("LocateDevicePath: a NULL argument");
        return EFI_INVALID_PARAMETER;
    }
    // The handle whose own path is the longest prefix of the given one wins.
    HandleRecord *best = nullptr;
    // The part of the given path that the best match leaves over, NULL until something matches.
    const EFI_DEVICE_PATH_PROTOCOL *rest = nullptr;
    for (HandleRecord &h : s.handles) {
        auto *own =
            static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(h.find(EFI_DEVICE_PATH_PROTOCOL_GUID));
        // A handle has to carry both a device path and the wanted protocol. A closer device
        // without the protocol is passed over in favour of one further up the path.
        if (own == nullptr || h.find(*protocol) == nullptr)
            continue;
        const EFI_DEVICE_PATH_PROTOCOL *after = match_prefix(own, *path);
        // Each candidate points into the same given path, so a higher address means a longer
        // prefix. On a tie the earlier handle stays.
        if (after != nullptr && (rest == nullptr || after > rest)) {
            best = &h;
            rest = after;
        }
    }
    // Neither output has been written at this point, so a failed search leaves the caller's path
    // and device unchanged.
    if (best == nullptr)
        return EFI_NOT_FOUND;
    *device = best;
    *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(rest);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, void *table) {
    ENTER(InstallConfigurationTable);
    // The work sits in State so that Firmware::install_table can share it without passing through
    // the call counting.
    return s.install_configuration_table(guid, table);
}

EFI_STATUS EFIAPI load_image(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, void *, UINTN,
                             EFI_HANDLE *) {
    ENTER(LoadImage);
    return unmodelled(s, Service::LoadImage);
}

EFI_STATUS EFIAPI start_image(EFI_HANDLE, UINTN *, CHAR16 **) {
    ENTER(StartImage);
    return unmodelled(s, Service::StartImage);
}

EFI_STATUS EFIAPI exit_image(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
    ENTER(Exit);
    return unmodelled(s, Service::Exit);
}

EFI_STATUS EFIAPI unload_image(EFI_HANDLE) {
    ENTER(UnloadImage);
    return unmodelled(s, Service::UnloadImage);
}

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image, UINTN key) {
    // ENTER is written out here because the attempt has to be noted even when an injected failure
    // makes the call return early. The flag is set after enter, which therefore sees it as earlier
    // calls left it.
    State &s = current();
    auto injected = s.enter(Service::ExitBootServices);
    s.exit_attempted = true;
    if (injected)
        return *injected;
    if (s.exited) {
        s.fault("ExitBootServices called again after it succeeded");
        return EFI_INVALID_PARAMETER;
    }
    if (image != s.image_handle) {
        s.fault("ExitBootServices: not the image handle");
        return EFI_INVALID_PARAMETER;
    }
    // A stale key is an expected outcome, not a fault: the caller is meant to fetch the memory map
    // again and retry with the new key.
    if (key != s.map_key)
        return EFI_INVALID_PARAMETER;
    s.exited = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_next_monotonic_count(UINT64 *) {
    ENTER(GetNextMonotonicCount);
    return unmodelled(s, Service::GetNextMonotonicCount);
}

EFI_STATUS EFIAPI stall(UINTN microseconds) {
    ENTER(Stall);
    // The clock counts 100 ns units, ten to a microsecond, so a stall of 1000 adds 10000. Widening
    // first keeps the product from overflowing where UINTN has 32 bits. Timers passed on the way
    // are noticed by the next wait.
    s.now += uint64_t{microseconds} * 10;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_watchdog_timer(UINTN, UINT64, UINTN, CHAR16 *) {
    ENTER(SetWatchdogTimer);
    // Accepted without effect: no watchdog is modelled, so none can expire.
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI connect_controller(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *,
                                     BOOLEAN) {
    ENTER(ConnectController);
    return unmodelled(s, Service::ConnectController);
}

EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver,
                                        EFI_HANDLE child) {
    ENTER(DisconnectController);
    // Only the controller is checked. Driver and child are recorded as given for the test to
    // inspect, and no protocol is removed from the handle.
    if (s.find_handle(controller) == nullptr) {
        s.fault("DisconnectController: unknown controller handle");
        return EFI_INVALID_PARAMETER;
    }
    s.disconnects.push_back({controller, driver, child});
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_protocol(EFI_HANDLE, const EFI_GUID *, void **, EFI_HANDLE, EFI_HANDLE,
                                UINT32) {
    ENTER(OpenProtocol);
    return unmodelled(s, Service::OpenProtocol);
}

EFI_STATUS EFIAPI close_protocol(EFI_HANDLE, const EFI_GUID *, EFI_HANDLE, EFI_HANDLE) {
    ENTER(CloseProtocol);
    return unmodelled(s, Service::CloseProtocol);
}

EFI_STATUS EFIAPI open_protocol_information(EFI_HANDLE, const EFI_GUID *,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *) {
    ENTER(OpenProtocolInformation);
    return unmodelled(s, Service::OpenProtocolInformation);
}

EFI_STATUS EFIAPI protocols_per_handle(EFI_HANDLE, EFI_GUID ***, UINTN *) {
    ENTER(ProtocolsPerHandle);
    return unmodelled(s, Service::ProtocolsPerHandle);
}

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, void *, UINTN *,
                                       EFI_HANDLE **) {
    ENTER(LocateHandleBuffer);
    return unmodelled(s, Service::LocateHandleBuffer);
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *protocol, void *, void **interface) {
    ENTER(LocateProtocol);
    if (protocol == nullptr || interface == nullptr) {
        s.fault("LocateProtocol: a NULL argument");
        return EFI_INVALID_PARAMETER;
    }
    // The first handle in creation order that has the protocol wins. Unlike handle_protocol, a
    // failed search sets the caller's pointer to NULL.
    for (HandleRecord &h : s.handles) {
        if (void *found = h.find(*protocol)) {
            *interface = found;
            return EFI_SUCCESS;
        }
    }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI install_multiple(EFI_HANDLE *, ...) {
    ENTER(InstallMultipleProtocolInterfaces);
    return unmodelled(s, Service::InstallMultipleProtocolInterfaces);
}

EFI_STATUS EFIAPI uninstall_multiple(EFI_HANDLE, ...) {
    ENTER(UninstallMultipleProtocolInterfaces);
    return unmodelled(s, Service::UninstallMultipleProtocolInterfaces);
}

EFI_STATUS EFIAPI calculate_crc32(const void *, UINTN, UINT32 *) {
    ENTER(CalculateCrc32);
    return unmodelled(s, Service::CalculateCrc32);
}

void EFIAPI copy_mem(void *destination, const void *source, UINTN length) {
    // The service returns nothing, so an injected result can only show as a copy that did not
    // happen. memmove is used because CopyMem allows overlapping buffers.
    if (!current().enter(Service::CopyMem))
        std::memmove(destination, source, length);
}

void EFIAPI set_mem(void *buffer, UINTN size, UINT8 value) {
    // SetMem takes the size before the value, the reverse of memset.
    if (!current().enter(Service::SetMem))
        std::memset(buffer, value, size);
}

EFI_STATUS EFIAPI create_event_ex(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const void *, const EFI_GUID *,
                                  EFI_EVENT *) {
    ENTER(CreateEventEx);
    return unmodelled(s, Service::CreateEventEx);
}

} // namespace

void *HandleRecord::find(const EFI_GUID &guid) const {
    for (const auto &[g, interface] : protocols)
        if (guid_equal(g, guid))
            return interface;
    return nullptr;
}

// Compares addresses without dereferencing the argument, so a bogus or NULL handle simply yields
// NULL.
HandleRecord *State::find_handle(EFI_HANDLE handle) {
    for (HandleRecord &h : handles)
        if (&h == handle)
            return &h;
    return nullptr;
}

// The address of the record serves as the EFI handle, so records must not move when later ones are
// added.
HandleRecord *State::add_handle() {
    handles.emplace_back();
    return &handles.back();
}

EventRecord *State::find_event(EFI_EVENT event) {
    for (EventRecord &e : events)
        if (&e == event)
            return &e;
    return nullptr;
}

// Has to run after every change to tables, since growing the vector can move its storage and leave
// the system table with a dangling pointer and an old count.
void State::publish_tables() {
    system_table.NumberOfTableEntries = static_cast<UINTN>(tables.size());
    system_table.ConfigurationTable = tables.empty() ? nullptr : tables.data();
}

// A table replaces an entry of the same GUID; NULL removes the entry.
EFI_STATUS State::install_configuration_table(const EFI_GUID *guid, void *table) {
    if (guid == nullptr) {
        fault("InstallConfigurationTable: no GUID");
        return EFI_INVALID_PARAMETER;
    }
    auto it = std::find_if(tables.begin(), tables.end(), [&](const EFI_CONFIGURATION_TABLE &t) {
        return guid_equal(t.VendorGuid, *guid);
    });
    if (table == nullptr) {
        // Nothing has changed on this path, so returning without publishing is correct.
        if (it == tables.end())
            return EFI_NOT_FOUND;
        tables.erase(it);
    } else if (it != tables.end()) {
        // Replacing in place keeps the entry's position and the table count.
        it->VendorTable = table;
    } else {
        tables.push_back({*guid, table});
    }
    publish_tables();
    return EFI_SUCCESS;
}

void install_boot_services(State &s) {
    EFI_BOOT_SERVICES &bs = s.boot_services;
    bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    // Copied from the system table, whose revision must be set before this runs.
    bs.Hdr.Revision = s.system_table.Hdr.Revision;
    bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
    // The entries are plain functions that find their state through current(), so the table works
    // on whichever State is current at the call, not on s as such.
    bs.RaiseTPL = raise_tpl;
    bs.RestoreTPL = restore_tpl;
    bs.AllocatePages = allocate_pages;
    bs.FreePages = free_pages;
    bs.GetMemoryMap = get_memory_map;
    bs.AllocatePool = allocate_pool;
    bs.FreePool = free_pool;
    bs.CreateEvent = create_event;
    bs.SetTimer = set_timer;
    bs.WaitForEvent = wait_for_event;
    bs.SignalEvent = signal_event;
    bs.CloseEvent = close_event;
    bs.CheckEvent = check_event;
    bs.InstallProtocolInterface = install_protocol_interface;
    bs.ReinstallProtocolInterface = reinstall_protocol_interface;
    bs.UninstallProtocolInterface = uninstall_protocol_interface;
    bs.HandleProtocol = handle_protocol;
    bs.RegisterProtocolNotify = register_protocol_notify;
    bs.LocateHandle = locate_handle;
    bs.LocateDevicePath = locate_device_path;
    bs.InstallConfigurationTable = install_configuration_table;
    bs.LoadImage = load_image;
    bs.StartImage = start_image;
    bs.Exit = exit_image;
    bs.UnloadImage = unload_image;
    bs.ExitBootServices = exit_boot_services;
    bs.GetNextMonotonicCount = get_next_monotonic_count;
    bs.Stall = stall;
    bs.SetWatchdogTimer = set_watchdog_timer;
    bs.ConnectController = connect_controller;
    bs.DisconnectController = disconnect_controller;
    bs.OpenProtocol = open_protocol;
    bs.CloseProtocol = close_protocol;
    bs.OpenProtocolInformation = open_protocol_information;
    bs.ProtocolsPerHandle = protocols_per_handle;
    bs.LocateHandleBuffer = locate_handle_buffer;
    bs.LocateProtocol = locate_protocol;
    bs.InstallMultipleProtocolInterfaces = install_multiple;
    bs.UninstallMultipleProtocolInterfaces = uninstall_multiple;
    bs.CalculateCrc32 = calculate_crc32;
    bs.CopyMem = copy_mem;
    bs.SetMem = set_mem;
    bs.CreateEventEx = create_event_ex;
}

// Public interface.

void Firmware::install_table(const EFI_GUID &guid, void *table) {
    // Calls State directly, so the test's own setup is neither counted nor subject to injected
    // failures. The status is dropped; removing a GUID that is not there does nothing.
    state_->install_configuration_table(&guid, table);
}

void *Firmware::find_table(const EFI_GUID &guid) const {
    for (const EFI_CONFIGURATION_TABLE &t : state_->tables)
        if (guid_equal(t.VendorGuid, guid))
            return t.VendorTable;
    return nullptr;
}

EFI_HANDLE Firmware::new_handle() { return state_->add_handle(); }

void Firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
    HandleRecord *h = state_->find_handle(handle);
    // A bad handle here is a mistake in the test itself, so it throws instead of recording a fault
    // against the code under test.
    if (h == nullptr)
        throw std::logic_error("install_protocol: unknown handle");
    // The pair is bound by reference so that the assignment changes the stored interface. Each
    // GUID thus appears at most once on a handle.
    for (auto &[g, i] : h->protocols) {
        if (guid_equal(g, guid)) {
            i = interface;
            return;
        }
    }
    h->protocols.push_back({guid, interface});
}

// Returns a copy, which later calls do not alter.
std::vector<DisconnectCall> Firmware::disconnect_calls() const { return state_->disconnects; }

} // namespace test_firmware
