// The runtime services of the test firmware: a variable store and the virtual address
// map; the clock, capsule and reset services are not modelled.
#include <algorithm>
#include <cstring>

#include "tests/firmware/state.h"

namespace test_firmware {

namespace {

// A string cannot be built from a null pointer, so null becomes the empty name.
std::u16string name_of(const CHAR16 *name) { return name != nullptr ? name : u""; }

// A variable is identified by name and GUID together, so the same name may exist under two GUIDs.
// The iterator is valid only until the vector next grows or loses an element.
std::vector<Variable>::iterator find_variable(State &s, const std::u16string &name,
                                              const EFI_GUID &guid) {
    return std::find_if(s.variables.begin(), s.variables.end(), [&](const Variable &v) {
        return v.name == name && guid_equal(v.guid, guid);
    });
}

// Must be the first statement of a service: it declares s for the rest of the body and returns
// early when enter supplies a status. It expands to several statements, so it cannot be the
// unbraced body of an if.
#define ENTER(service)                                                                             \
    State &s = current();                                                                          \
    if (auto injected = s.enter(Service::service))                                                 \
    return *injected

// Even a service that is not modelled goes through ENTER, so its calls are counted and a test can
// replace its EFI_UNSUPPORTED with another status.
EFI_STATUS EFIAPI get_time(EFI_TIME *, EFI_TIME_CAPABILITIES *) {
    ENTER(GetTime);
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI set_time(EFI_TIME *) {
    ENTER(SetTime);
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI get_wakeup_time(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
    ENTER(GetWakeupTime);
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI set_wakeup_time(BOOLEAN, EFI_TIME *) {
    ENTER(SetWakeupTime);
    return EFI_UNSUPPORTED;
}

// Accepted once, and only after the exited flag is set. A rejected map leaves virtual_mode false,
// so a later correct call can still succeed.
EFI_STATUS EFIAPI set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                          EFI_MEMORY_DESCRIPTOR *map) {
    ENTER(SetVirtualAddressMap);
    if (!s.exited || s.virtual_mode) {
        s.fault("SetVirtualAddressMap before ExitBootServices, or a second time");
        return EFI_UNSUPPORTED;
    }
    if (map == nullptr || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
        version != s.config.descriptor_version) {
        s.fault("SetVirtualAddressMap: bad map");
        return EFI_INVALID_PARAMETER;
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(map);
    // Kept as raw bytes because descriptor_size may be larger than the structure; indexing it as
    // an array of descriptors would then land on wrong offsets.
    s.virtual_map.assign(bytes, bytes + size);
    s.virtual_mode = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI convert_pointer(UINTN, void **) {
    ENTER(ConvertPointer);
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                               UINTN *size, void *data) {
    ENTER(GetVariable);
    if (name == nullptr || guid == nullptr || size == nullptr) {
        s.fault("GetVariable: a NULL argument");
        return EFI_INVALID_PARAMETER;
    }
    auto it = find_variable(s, name_of(name), *guid);
    if (it == s.variables.end())
        return EFI_NOT_FOUND;
    UINTN needed = static_cast<UINTN>(it->data.size());
    // Checked before the data pointer so that a caller can pass size 0 and no buffer to learn the
    // length. The attributes are not written on this path.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    // A variable with no data needs no buffer. The service below erases on size 0, but
    // Firmware::set_variable can store such an empty one.
    if (data == nullptr && needed != 0) {
        s.fault("GetVariable: no buffer");
        return EFI_INVALID_PARAMETER;
    }
    if (needed != 0)
        std::memcpy(data, it->data.data(), needed);
    *size = needed;
    if (attributes != nullptr)
        *attributes = it->attributes;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_next_variable_name(UINTN *, CHAR16 *, EFI_GUID *) {
    ENTER(GetNextVariableName);
    return EFI_UNSUPPORTED;
}

// Creates, replaces or deletes, depending on the arguments. A replacement takes the new attributes
// along with the new data; nothing of the old value is kept.
EFI_STATUS EFIAPI set_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                               UINTN size, const void *data) {
    ENTER(SetVariable);
    if (name == nullptr || guid == nullptr || (size != 0 && data == nullptr)) {
        s.fault("SetVariable: a NULL argument");
        return EFI_INVALID_PARAMETER;
    }
    auto it = find_variable(s, name_of(name), *guid);
    // Either a zero size or zero attributes means delete, so data passed with attributes 0 is
    // dropped and not stored. Deleting an unknown variable gives EFI_NOT_FOUND.
    if (size == 0 || attributes == 0) {
        if (it == s.variables.end())
            return EFI_NOT_FOUND;
        s.variables.erase(it);
        return EFI_SUCCESS;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // The bytes are copied, so the caller may reuse its buffer after the call.
    Variable v{name_of(name), *guid, attributes, std::vector<uint8_t>(bytes, bytes + size)};
    if (it != s.variables.end())
        *it = v;
    else
        s.variables.push_back(v);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_next_high_monotonic_count(UINT32 *) {
    ENTER(GetNextHighMonotonicCount);
    return EFI_UNSUPPORTED;
}

// Returns nothing, so it cannot use ENTER, whose early return carries a status. The call is still
// counted, any injected status is dropped, and the fault is recorded either way.
void EFIAPI reset_system(EFI_RESET_TYPE, EFI_STATUS, UINTN, void *) {
    State &s = current();
    s.enter(Service::ResetSystem);
    s.fault("ResetSystem called");
}

EFI_STATUS EFIAPI update_capsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
    ENTER(UpdateCapsule);
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI query_capsule_capabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *,
                                             EFI_RESET_TYPE *) {
    ENTER(QueryCapsuleCapabilities);
    return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI query_variable_info(UINT32, UINT64 *, UINT64 *, UINT64 *) {
    ENTER(QueryVariableInfo);
    return EFI_UNSUPPORTED;
}

} // namespace

// The revision is copied from the system table, so that table's header must be filled in before
// this runs.
void install_runtime_services(State &s) {
    EFI_RUNTIME_SERVICES &rs = s.runtime_services;
    rs.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    rs.Hdr.Revision = s.system_table.Hdr.Revision;
    rs.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
    rs.GetTime = get_time;
    rs.SetTime = set_time;
    rs.GetWakeupTime = get_wakeup_time;
    rs.SetWakeupTime = set_wakeup_time;
    rs.SetVirtualAddressMap = set_virtual_address_map;
    rs.ConvertPointer = convert_pointer;
    rs.GetVariable = get_variable;
    rs.GetNextVariableName = get_next_variable_name;
    rs.SetVariable = set_variable;
    rs.GetNextHighMonotonicCount = get_next_high_monotonic_count;
    rs.ResetSystem = reset_system;
    rs.UpdateCapsule = update_capsule;
    rs.QueryCapsuleCapabilities = query_capsule_capabilities;
    rs.QueryVariableInfo = query_variable_info;
}

// Public interface.

void Firmware::set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                            const std::vector<uint8_t> &data) {
    // Goes straight to the store: no call is counted and no failure is injected. Unlike the
    // service, empty data or zero attributes are stored here and do not delete.
    auto it = find_variable(*state_, name, guid);
    Variable v{name, guid, attributes, data};
    if (it != state_->variables.end())
        *it = v;
    else
        state_->variables.push_back(v);
}

// The pointer refers into the variable vector, so adding or deleting a variable can leave it
// dangling. Use it or copy from it before the next change.
const Variable *Firmware::variable(const std::u16string &name, const EFI_GUID &guid) const {
    auto it = find_variable(*state_, name, guid);
    return it != state_->variables.end() ? &*it : nullptr;
}

} // namespace test_firmware
