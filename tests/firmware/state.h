// The test firmware's inner state, shared by the files that implement its services.
#pragma once

#include <array>
#include <deque>
#include <list>

#include "tests/firmware/firmware.h"

namespace test_firmware {

// The interface pointers are held as plain addresses; destroying a record does not free what they
// point to.
struct HandleRecord {
    std::vector<std::pair<EFI_GUID, void *>> protocols;
    void *find(const EFI_GUID &guid) const;
};

struct EventRecord {
    uint32_t type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    void *context;
    bool armed = false;
    uint64_t deadline = 0;
    uint64_t period = 0;
    bool signaled = false;
    // Marks an event that leak_report leaves out, so it does not count as one the program forgot
    // to close.
    bool key_event = false;
};

// Describes one block from allocate_pool. Its page count covers the guard, so bytes is always
// smaller than pages times the page size.
struct PoolRecord {
    uint64_t block;
    uint64_t pages;
    // The size the caller asked for, which is also the offset of the first guard byte.
    uint64_t bytes;
    EFI_MEMORY_TYPE type;
};

// A run of pages still owned by the caller. Records do not match allocation calls one to one,
// since a partial release can shrink a record or split it in two.
struct PageRecord {
    uint64_t base;
    uint64_t pages;
    EFI_MEMORY_TYPE type;
};

struct FailureRule {
    unsigned first;
    unsigned last;
    EFI_STATUS status;
};

struct QueuedKey {
    EFI_INPUT_KEY key;
    uint64_t at;
};

struct State {
    explicit State(const Config &config);
    ~State();

    Config config;

    EFI_SYSTEM_TABLE system_table{};
    EFI_BOOT_SERVICES boot_services{};
    EFI_RUNTIME_SERVICES runtime_services{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
    SIMPLE_TEXT_OUTPUT_MODE con_out_mode{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in{};
    EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
    std::u16string vendor = u"Orvak test firmware";

    // Calls.
    std::array<unsigned, static_cast<size_t>(Service::Count)> call_counts{};
    std::vector<Service> call_log;
    std::array<std::vector<FailureRule>, static_cast<size_t>(Service::Count)> rules;
    std::array<std::function<std::optional<EFI_STATUS>(unsigned)>,
               static_cast<size_t>(Service::Count)>
        hooks;
    std::vector<std::string> faults;
    bool exit_attempted = false;
    // SetVirtualAddressMap is refused until this is true.
    bool exited = false;

    // Counts the call and decides whether it runs: a status means "return this".
    std::optional<EFI_STATUS> enter(Service service);
    void fault(const std::string &what);

    // Memory.
    void *arena = nullptr;
    size_t arena_bytes = 0;
    // With ram_end this bounds the memory that can really be read and written, end exclusive. Pool
    // comes only from here, while page allocations may fall outside once no backed place fits.
    uint64_t ram_base = 0;
    uint64_t ram_end = 0;
    std::vector<EFI_MEMORY_DESCRIPTOR> map; // sorted by address, no overlaps
    // Applied to a copy each time the map is reported; when unset, the map is reported in address
    // order.
    std::function<void(std::vector<EFI_MEMORY_DESCRIPTOR> &)> reorder;
    // Advanced by set_range_type and add_region, so each allocation, release or added region makes
    // earlier keys stale. Reading the map leaves it alone.
    UINTN map_key = 1;
    // Kept apart from the pool records so that free_pages cannot release a pool block, nor
    // free_pool a page allocation.
    std::vector<PageRecord> page_blocks;
    std::vector<PoolRecord> pool_blocks;
    void *options_mapping = nullptr;
    size_t options_mapping_bytes = 0;

    // Does not look at the current type, so callers check the range first, through
    // range_is_conventional, find_top_down or the allocation records.
    void set_range_type(uint64_t base, uint64_t pages, EFI_MEMORY_TYPE type);
    bool range_is_conventional(uint64_t base, uint64_t pages) const;
    // Highest free place of pages at or below limit; backed memory first.
    std::optional<uint64_t> find_top_down(uint64_t pages, uint64_t limit) const;
    EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE kind, EFI_MEMORY_TYPE type, UINTN pages,
                              EFI_PHYSICAL_ADDRESS *memory);
    EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
    EFI_STATUS free_pool(void *buffer);
    EFI_STATUS get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *buffer, UINTN *key,
                              UINTN *descriptor_size, UINT32 *version);
    // Called when a block is freed and again for blocks still live in leak_report, so overruns
    // show even in leaked blocks.
    void check_pool_guard(const PoolRecord &block);
    std::vector<EFI_MEMORY_DESCRIPTOR> reported_map() const;

    // Handles, protocols and configuration tables.
    std::list<HandleRecord> handles; // stable addresses: a handle is its record's address
    HandleRecord *image_handle = nullptr;
    HandleRecord *device_handle = nullptr;
    std::vector<EFI_CONFIGURATION_TABLE> tables;
    std::vector<DisconnectCall> disconnects;

    HandleRecord *find_handle(EFI_HANDLE handle);
    HandleRecord *add_handle();
    void publish_tables();
    EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table);

    // Console, events and time.
    std::vector<std::u16string> console_writes;
    std::deque<QueuedKey> keys;
    // A list keeps each record at a fixed address while others come and go, which pointers to a
    // record such as key_event rely on.
    std::list<EventRecord> events;
    EventRecord *key_event = nullptr;
    uint64_t now = 0;

    EventRecord *find_event(EFI_EVENT event);

    // Runtime.
    std::vector<Variable> variables;
    std::vector<uint8_t> virtual_map;
    // Set by the first accepted SetVirtualAddressMap; a second call is then a fault.
    bool virtual_mode = false;
};

// The firmware in use; the services reach their state through it.
State &current();

void install_boot_services(State &state);
// Reads the revision from system_table, so that header must be set first.
void install_runtime_services(State &state);
void install_console(State &state);

inline bool guid_equal(const EFI_GUID &a, const EFI_GUID &b) { return efi_guid_equal(a, b); }

} // namespace test_firmware
