// The test firmware's memory: a map kept sorted and merged, page allocation by the
// three published strategies, and pool blocks carved from pages with guard bytes
// behind them.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "tests/firmware/state.h"

namespace test_firmware {

namespace {

// New pool memory holds this pattern, so code that relies on zeroed pool shows up.
constexpr uint8_t pool_fill = 0xaf;
// The rest of a pool block's last page; checked when the block is freed.
constexpr uint8_t pool_guard = 0xe5;

// The end is exclusive: a descriptor at 0x1000 with 2 pages ends at 0x3000. The range tests in
// this file treat a range as half-open, so ranges that merely touch do not overlap.
uint64_t end_of(const EFI_MEMORY_DESCRIPTOR &d) {
    return d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
}

// Conventional memory is refused because that type marks free pages in the map; an allocation
// carrying it would look free and could be handed out again.
bool valid_type(EFI_MEMORY_TYPE type) {
    return type < EfiMaxMemoryType && type != EfiConventionalMemory;
}

} // namespace

// Rebuilds the map in address order, cutting each overlapped descriptor into up to three pieces.
// With 8 pages at 0x1000 and a call for 2 pages at 0x3000, the result is 2 old pages at 0x1000, 2
// new ones at 0x3000 and 4 old ones at 0x5000. Addresses that no descriptor covers stay uncovered,
// and the old type is not checked, so callers must first establish that the range may change.
void State::set_range_type(uint64_t base, uint64_t pages, EFI_MEMORY_TYPE type) {
    uint64_t end = base + pages * EFI_PAGE_SIZE;
    std::vector<EFI_MEMORY_DESCRIPTOR> result;
    for (const EFI_MEMORY_DESCRIPTOR &d : map) {
        uint64_t d_end = end_of(d);
        if (d_end <= base || d.PhysicalStart >= end) {
            result.push_back(d);
            continue;
        }
        if (d.PhysicalStart < base) {
            EFI_MEMORY_DESCRIPTOR low = d;
            low.NumberOfPages = (base - d.PhysicalStart) / EFI_PAGE_SIZE;
            result.push_back(low);
        }
        // The copy keeps the attributes, so only the type changes, and a later release can merge
        // the piece with its old neighbours again.
        EFI_MEMORY_DESCRIPTOR mid = d;
        mid.Type = type;
        mid.PhysicalStart = std::max(base, d.PhysicalStart);
        mid.NumberOfPages = (std::min(end, d_end) - mid.PhysicalStart) / EFI_PAGE_SIZE;
        result.push_back(mid);
        if (d_end > end) {
            EFI_MEMORY_DESCRIPTOR high = d;
            high.PhysicalStart = end;
            high.NumberOfPages = (d_end - end) / EFI_PAGE_SIZE;
            result.push_back(high);
        }
    }
    // Neighbours of the same type and attributes are one descriptor, as in real maps.
    map.clear();
    // Comparing with the last descriptor alone is enough because the result is still sorted. A
    // hole between two descriptors prevents the merge.
    for (const EFI_MEMORY_DESCRIPTOR &d : result) {
        if (!map.empty()) {
            EFI_MEMORY_DESCRIPTOR &last = map.back();
            if (last.Type == d.Type && last.Attribute == d.Attribute &&
                end_of(last) == d.PhysicalStart) {
                last.NumberOfPages += d.NumberOfPages;
                continue;
            }
        }
        map.push_back(d);
    }
    // The key moves even if the types end up as they were, so a key read before this call no
    // longer equals the current one.
    ++map_key;
}

// Moves a cursor from base through the sorted map, which lets the range cross several adjacent
// descriptors, for example ones that differ only in attributes. If a hole is reached, no later
// descriptor contains the cursor and the loop runs out to false.
bool State::range_is_conventional(uint64_t base, uint64_t pages) const {
    uint64_t end = base + pages * EFI_PAGE_SIZE;
    uint64_t at = base;
    for (const EFI_MEMORY_DESCRIPTOR &d : map) {
        if (end_of(d) <= at || d.PhysicalStart > at)
            continue;
        if (d.Type != EfiConventionalMemory)
            return false;
        at = end_of(d);
        if (at >= end)
            return true;
    }
    return false;
}

// The first pass accepts only free descriptors lying wholly inside ram_base to ram_end, the second
// the remaining ones. Each pass goes from the highest descriptor down and takes the top of the
// first that fits, so a lower backed place wins over a higher unbacked one.
std::optional<uint64_t> State::find_top_down(uint64_t pages, uint64_t limit) const {
    uint64_t size = pages * EFI_PAGE_SIZE;
    for (int backed_pass = 1; backed_pass >= 0; --backed_pass) {
        for (auto it = map.rbegin(); it != map.rend(); ++it) {
            const EFI_MEMORY_DESCRIPTOR &d = *it;
            if (d.Type != EfiConventionalMemory)
                continue;
            bool backed = d.PhysicalStart >= ram_base && end_of(d) <= ram_end;
            if (backed != (backed_pass == 1))
                continue;
            // The limit is the last usable byte, so one is added before rounding down to a page:
            // 0x5fff gives a top of 0x6000, while 0x5ffe gives 0x5000.
            uint64_t top = std::min(end_of(d), (limit + 1) & ~uint64_t{EFI_PAGE_SIZE - 1});
            // Adding one to an all-ones limit wraps to zero, which would reject every descriptor,
            // so this case takes the descriptor's own end.
            if (limit == ~uint64_t{0})
                top = end_of(d);
            // The second test matters when the sum on the left wraps past zero: the first could
            // then pass, and the subtraction below would wrap as well.
            if (top < d.PhysicalStart + size || top < size)
                continue;
            return top - size;
        }
    }
    return std::nullopt;
}

// Success changes two things together: the map type, which keeps the pages from being found again,
// and a page record, which free_pages needs to accept their release.
EFI_STATUS State::allocate_pages(EFI_ALLOCATE_TYPE kind, EFI_MEMORY_TYPE type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory) {
    if (memory == nullptr || !valid_type(type) || kind >= MaxAllocateType) {
        fault("AllocatePages: invalid argument");
        return EFI_INVALID_PARAMETER;
    }
    if (pages == 0)
        return EFI_NOT_FOUND;
    uint64_t base;
    if (kind == AllocateAddress) {
        base = *memory;
        if (base % EFI_PAGE_SIZE != 0) {
            fault("AllocatePages: AllocateAddress of an address that is not page-aligned");
            return EFI_INVALID_PARAMETER;
        }
        if (!range_is_conventional(base, pages))
            return EFI_NOT_FOUND;
    } else {
        // For AllocateMaxAddress the caller's value is an inclusive upper bound; otherwise the
        // incoming value is ignored and there is no bound.
        uint64_t limit = kind == AllocateMaxAddress ? *memory : ~uint64_t{0};
        std::optional<uint64_t> found = find_top_down(pages, limit);
        if (!found)
            return EFI_OUT_OF_RESOURCES;
        base = *found;
    }
    set_range_type(base, pages, type);
    page_blocks.push_back({base, pages, type});
    *memory = base;
    return EFI_SUCCESS;
}

// Works in two phases. The whole range is checked against the records before anything changes, so
// a release that touches one foreign page leaves records and map as they were.
EFI_STATUS State::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    if (memory % EFI_PAGE_SIZE != 0 || pages == 0) {
        fault("FreePages: unaligned address or no pages");
        return EFI_INVALID_PARAMETER;
    }
    uint64_t end = memory + uint64_t{pages} * EFI_PAGE_SIZE;
    // Every page must belong to a page allocation (never to a pool block); a release may
    // give back part of one, which then splits.
    for (uint64_t at = memory; at < end;) {
        auto it = std::find_if(page_blocks.begin(), page_blocks.end(), [&](const PageRecord &b) {
            return at >= b.base && at < b.base + b.pages * EFI_PAGE_SIZE;
        });
        if (it == page_blocks.end()) {
            std::ostringstream what;
            what << "FreePages: page 0x" << std::hex << at << " was not allocated";
            fault(what.str());
            return EFI_NOT_FOUND;
        }
        // Jumping to the end of the record that was found lets one release span several adjacent
        // allocations, with one lookup for each.
        at = it->base + it->pages * EFI_PAGE_SIZE;
    }
    std::vector<PageRecord> kept;
    for (const PageRecord &b : page_blocks) {
        uint64_t b_end = b.base + b.pages * EFI_PAGE_SIZE;
        if (b_end <= memory || b.base >= end) {
            kept.push_back(b);
            continue;
        }
        // Releasing 2 pages at 0x12000 from a record of 8 pages at 0x10000 keeps 2 pages at
        // 0x10000 here and 4 pages at 0x14000 below.
        if (b.base < memory)
            kept.push_back({b.base, (memory - b.base) / EFI_PAGE_SIZE, b.type});
        if (b_end > end)
            kept.push_back({end, (b_end - end) / EFI_PAGE_SIZE, b.type});
    }
    page_blocks = kept;
    set_range_type(memory, pages, EfiConventionalMemory);
    return EFI_SUCCESS;
}

EFI_STATUS State::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
    if (buffer == nullptr || !valid_type(type)) {
        fault("AllocatePool: invalid argument");
        return EFI_INVALID_PARAMETER;
    }
    // Adding a full page before dividing always leaves at least one guard byte: 0 or 100 bytes
    // take 1 page, 4095 bytes take 1 page with a single guard byte, and 4096 bytes take 2 pages.
    uint64_t pages = (uint64_t{size} + EFI_PAGE_SIZE) / EFI_PAGE_SIZE; // room for a guard
    std::optional<uint64_t> found = find_top_down(pages, ram_end - 1);
    // The search may fall back to unbacked memory below ram_base. Pool must not lie there, because
    // the block is written through a real pointer just below.
    if (!found || *found < ram_base)
        return EFI_OUT_OF_RESOURCES;
    uint64_t base = *found;
    set_range_type(base, pages, type);
    uint8_t *block = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(base));
    std::memset(block, pool_fill, size);
    std::memset(block + size, pool_guard, pages * EFI_PAGE_SIZE - size);
    pool_blocks.push_back({base, pages, size, type});
    *buffer = block;
    return EFI_SUCCESS;
}

// Reports only the first changed byte, with its offset counted from the block's start. For a
// 100-byte block the offsets checked are 100 to 4095.
void State::check_pool_guard(const PoolRecord &b) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(b.block));
    for (uint64_t i = b.bytes; i < b.pages * EFI_PAGE_SIZE; ++i) {
        if (p[i] != pool_guard) {
            std::ostringstream what;
            what << "pool block at 0x" << std::hex << b.block << " of " << std::dec << b.bytes
                 << " bytes was written at offset " << i;
            fault(what.str());
            return;
        }
    }
}

// Only the exact address handed out by allocate_pool matches; a pointer into the middle of a block
// is reported as unknown.
EFI_STATUS State::free_pool(void *buffer) {
    uint64_t address = reinterpret_cast<uintptr_t>(buffer);
    auto it = std::find_if(pool_blocks.begin(), pool_blocks.end(),
                           [&](const PoolRecord &b) { return b.block == address; });
    if (it == pool_blocks.end()) {
        std::ostringstream what;
        what << "FreePool of 0x" << std::hex << address << ", which is not a pool block";
        fault(what.str());
        return EFI_INVALID_PARAMETER;
    }
    check_pool_guard(*it);
    // The record is copied because erasing it invalidates the iterator, and its range is still
    // needed for the map.
    PoolRecord b = *it;
    pool_blocks.erase(it);
    set_range_type(b.block, b.pages, EfiConventionalMemory);
    return EFI_SUCCESS;
}

// The reordering works on a copy, since the allocator and the merging depend on the real map
// staying sorted.
std::vector<EFI_MEMORY_DESCRIPTOR> State::reported_map() const {
    std::vector<EFI_MEMORY_DESCRIPTOR> reported = map;
    if (reorder)
        reorder(reported);
    return reported;
}

EFI_STATUS State::get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *buffer, UINTN *key,
                                 UINTN *descriptor_size, UINT32 *version) {
    if (size == nullptr) {
        fault("GetMemoryMap: no MemoryMapSize");
        return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_MEMORY_DESCRIPTOR> reported = reported_map();
    UINTN stride = config.descriptor_size;
    // The stride comes from the configuration and may exceed the structure: 10 descriptors of 40
    // bytes at a stride of 48 need 480 bytes, and callers must step by 48.
    UINTN needed = static_cast<UINTN>(reported.size()) * stride;
    // This comes before the NULL checks so that a caller can ask for the size with a zero size and
    // no buffer.
    if (*size < needed) {
        *size = needed;
        if (config.descriptor_size_on_too_small) {
            if (descriptor_size != nullptr)
                *descriptor_size = stride;
            if (version != nullptr)
                *version = config.descriptor_version;
        }
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr || key == nullptr || descriptor_size == nullptr || version == nullptr) {
        fault("GetMemoryMap: a NULL argument");
        return EFI_INVALID_PARAMETER;
    }
    uint8_t *out = reinterpret_cast<uint8_t *>(buffer);
    // Clears the gap between the end of each structure and the next stride.
    std::memset(out, 0, needed);
    for (size_t i = 0; i < reported.size(); ++i)
        std::memcpy(out + i * stride, &reported[i], sizeof(EFI_MEMORY_DESCRIPTOR));
    *size = needed;
    *key = map_key;
    *descriptor_size = stride;
    *version = config.descriptor_version;
    return EFI_SUCCESS;
}

// Public interface.

void Firmware::add_region(EFI_MEMORY_TYPE type, uint64_t base, uint64_t pages, uint64_t attribute) {
    State &s = *state_;
    for (const EFI_MEMORY_DESCRIPTOR &d : s.map)
        if (base < end_of(d) && d.PhysicalStart < base + pages * EFI_PAGE_SIZE)
            throw std::logic_error("add_region: the region overlaps the map");
    s.map.push_back({type, base, 0, pages, attribute});
    // The sort restores the order the searches need. Touching regions stay separate here; they are
    // merged at the next set_range_type.
    std::sort(s.map.begin(), s.map.end(),
              [](const auto &a, const auto &b) { return a.PhysicalStart < b.PhysicalStart; });
    ++s.map_key;
}

std::vector<EFI_MEMORY_DESCRIPTOR> Firmware::memory_map() const { return state_->reported_map(); }

void Firmware::set_map_order(std::function<void(std::vector<EFI_MEMORY_DESCRIPTOR> &)> r) {
    state_->reorder = std::move(r);
}

UINTN Firmware::map_key() const { return state_->map_key; }
uint64_t Firmware::ram_base() const { return state_->ram_base; }
uint64_t Firmware::ram_bytes() const { return state_->ram_end - state_->ram_base; }

// Reads the real map, not the reordered one. EfiMaxMemoryType means that no descriptor covers the
// address.
EFI_MEMORY_TYPE Firmware::type_at(uint64_t address) const {
    for (const EFI_MEMORY_DESCRIPTOR &d : state_->map)
        if (address >= d.PhysicalStart && address < end_of(d))
            return static_cast<EFI_MEMORY_TYPE>(d.Type);
    return EfiMaxMemoryType;
}

std::vector<Allocation> Firmware::live_allocations() const {
    std::vector<Allocation> live;
    for (const PageRecord &b : state_->page_blocks)
        live.push_back({Allocation::Kind::Pages, b.type, b.base, b.pages, b.pages * EFI_PAGE_SIZE});
    for (const PoolRecord &b : state_->pool_blocks)
        live.push_back({Allocation::Kind::Pool, b.type, b.block, b.pages, b.bytes});
    return live;
}

// Building the report also checks the guard of each live pool block, so asking for it can record
// new faults. The text is empty when nothing is left open; events marked as key events are not
// counted as leaks.
std::string Firmware::leak_report() const {
    std::ostringstream report;
    for (const PageRecord &b : state_->page_blocks)
        report << "pages at 0x" << std::hex << b.base << std::dec << ": " << b.pages << " of type "
               << b.type << "\n";
    for (const PoolRecord &b : state_->pool_blocks) {
        state_->check_pool_guard(b);
        report << "pool at 0x" << std::hex << b.block << std::dec << ": " << b.bytes
               << " bytes of type " << b.type << "\n";
    }
    for (const EventRecord &e : state_->events)
        if (!e.key_event)
            report << "open event of type 0x" << std::hex << e.type << "\n";
    return report.str();
}

} // namespace test_firmware
