// Device trees built field by field, and the table of broken ones every reader of a tree is
// tested with: headers that point outside, misaligned blocks and pointers, reservation maps
// without their end, structure blocks a walk cannot finish, and files cut short. Each blob
// is laid against an inaccessible page, so a read past its end faults.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "lib/fdt/libfdt_cxx.h"
#include "tests/lib/buffers.h"

namespace orvak_test {

using blob = std::vector<uint8_t>;

inline void put_be32(blob &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(static_cast<uint8_t>(v >> shift));
}

inline void set_be32(blob &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline uint32_t get_be32(const blob &b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Byte offsets of the header's fields.
namespace field {
constexpr size_t totalsize = 4, off_dt_struct = 8, off_dt_strings = 12, off_mem_rsvmap = 16,
                 version = 20, last_comp_version = 24, size_dt_strings = 32, size_dt_struct = 36;
}

constexpr size_t header_bytes = 40;

// Where the blocks go and what else the blob carries. Padding bytes are zero.
struct tree_layout {
    uint32_t version = 17;
    uint32_t last_comp_version = 16;
    size_t pad_before_map = 0;
    size_t pad_before_struct = 0;
    size_t pad_before_strings = 0;
    bool end_tag = true;   // FDT_END closes the structure block
    bool map_last = false; // the reservation map after the strings, ending the blob
    bool map_terminated = true;
};

// The structure block tag by tag and the strings it names; blob() lays them out with a
// header. The blob's size is a multiple of 8, so a blob placed against the guard page
// starts 8-aligned.
class tree_builder {
  public:
    tree_builder &begin_node(const std::string &name) {
        put_be32(structure_, FDT_BEGIN_NODE);
        structure_.insert(structure_.end(), name.begin(), name.end());
        structure_.push_back(0);
        align(structure_, 4);
        return *this;
    }
    tree_builder &end_node() { return tag(FDT_END_NODE); }
    tree_builder &tag(uint32_t t) {
        put_be32(structure_, t);
        return *this;
    }
    tree_builder &cells(const std::string &name, std::initializer_list<uint32_t> values) {
        blob value;
        for (uint32_t v : values)
            put_be32(value, v);
        return property(name, value);
    }
    tree_builder &text(const std::string &name, const std::string &value) {
        return property(name, blob(value.c_str(), value.c_str() + value.size() + 1));
    }
    tree_builder &property(const std::string &name, const blob &value) {
        return raw_property(static_cast<uint32_t>(value.size()), string_offset(name), value);
    }
    // A property header as given, followed by value bytes that need not match its length.
    tree_builder &raw_property(uint32_t length, uint32_t name_offset, const blob &value = {}) {
        put_be32(structure_, FDT_PROP);
        put_be32(structure_, length);
        put_be32(structure_, name_offset);
        structure_.insert(structure_.end(), value.begin(), value.end());
        align(structure_, 4);
        return *this;
    }
    tree_builder &reserve(uint64_t address, uint64_t size) {
        reservations_.push_back({address, size});
        return *this;
    }
    uint32_t string_offset(const std::string &name) {
        std::string all(strings_.begin(), strings_.end());
        for (size_t at = 0; at < all.size(); at += std::strlen(all.c_str() + at) + 1)
            if (all.compare(at, std::string::npos, name.c_str(), name.size() + 1) == 0)
                return static_cast<uint32_t>(at);
        uint32_t at = static_cast<uint32_t>(strings_.size());
        strings_.insert(strings_.end(), name.begin(), name.end());
        strings_.push_back(0);
        return at;
    }
    size_t structure_size() const { return structure_.size(); }
    uint32_t strings_size() const { return static_cast<uint32_t>(strings_.size()); }

    blob build(const tree_layout &l = {}) const {
        blob b(header_bytes, 0);
        b.resize(b.size() + l.pad_before_map);
        blob map;
        for (const auto &r : reservations_) {
            put_be32(map, static_cast<uint32_t>(r.first >> 32));
            put_be32(map, static_cast<uint32_t>(r.first));
            put_be32(map, static_cast<uint32_t>(r.second >> 32));
            put_be32(map, static_cast<uint32_t>(r.second));
        }
        if (l.map_terminated)
            map.resize(map.size() + 16);
        size_t map_at = b.size();
        if (!l.map_last)
            b.insert(b.end(), map.begin(), map.end());
        b.resize(b.size() + l.pad_before_struct);
        size_t struct_at = b.size();
        b.insert(b.end(), structure_.begin(), structure_.end());
        if (l.end_tag)
            put_be32(b, FDT_END);
        size_t struct_size = b.size() - struct_at;
        b.resize(b.size() + l.pad_before_strings);
        size_t strings_at = b.size();
        b.insert(b.end(), strings_.begin(), strings_.end());
        align(b, 8);
        if (l.map_last) {
            map_at = b.size();
            b.insert(b.end(), map.begin(), map.end());
        }
        set_be32(b, 0, FDT_MAGIC);
        set_be32(b, field::totalsize, static_cast<uint32_t>(b.size()));
        set_be32(b, field::off_dt_struct, static_cast<uint32_t>(struct_at));
        set_be32(b, field::off_dt_strings, static_cast<uint32_t>(strings_at));
        set_be32(b, field::off_mem_rsvmap, static_cast<uint32_t>(map_at));
        set_be32(b, field::version, l.version);
        set_be32(b, field::last_comp_version, l.last_comp_version);
        set_be32(b, field::size_dt_strings, static_cast<uint32_t>(strings_.size()));
        set_be32(b, field::size_dt_struct, static_cast<uint32_t>(struct_size));
        return b;
    }

  private:
    static void align(blob &b, size_t to) { b.resize((b.size() + to - 1) / to * to); }

    blob structure_, strings_;
    std::vector<std::pair<uint64_t, uint64_t>> reservations_;
};

// The memory of every tree here: one region, 0x80000000 to 0xc0000000. A RAM start
// candidate of 0x40000000 lies outside it, so a tree that is read gives 0x80000000 and one
// that is refused gives the candidate back.
constexpr uint32_t tree_ram = 0x80000000;
constexpr uint32_t candidate_outside = 0x40000000;

// A board's tree: cells, a memory node, one reservation, and a device node last. What a
// row breaks in the structure goes into the device node, after everything the RAM start
// needs, so that a reader that does not refuse the tree meets it.
inline tree_builder board_tree_until_device(size_t *device_at = nullptr) {
    tree_builder t;
    t.reserve(0x48000000, 0x1000);
    t.begin_node("").cells("#address-cells", {1}).cells("#size-cells", {1});
    t.text("model", "board");
    t.begin_node("memory@80000000").text("device_type", "memory");
    t.cells("reg", {tree_ram, 0x40000000}).end_node();
    if (device_at != nullptr)
        *device_at = t.structure_size();
    t.begin_node("serial@9000000").text("compatible", "arm,pl011");
    return t;
}

inline tree_builder &close_board_tree(tree_builder &t) { return t.end_node().end_node(); }

inline blob board_tree(const tree_layout &l = {}) {
    tree_builder t = board_tree_until_device();
    return close_board_tree(t).build(l);
}

// b grown at its end, inside totalsize, so that placed against the guard page it starts
// residue bytes past an 8-byte boundary (b's own size is a multiple of 8).
inline blob starting_past_boundary(blob b, size_t residue) {
    b.resize(b.size() + (8 - residue) % 8);
    set_be32(b, field::totalsize, static_cast<uint32_t>(b.size()));
    return b;
}

struct hostile_tree {
    const char *name;
    blob bytes;
    // The blob is a file cut short: fewer bytes than its totalsize, so it can only be
    // given with its size.
    bool cut;
    // libfdt's header check alone refuses it.
    bool header_refused;
};

inline void PrintTo(const hostile_tree &t, std::ostream *os) { *os << t.name; }

// The row's name as a test name.
inline std::string test_name(const hostile_tree &t) {
    std::string name = t.name;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

inline std::vector<hostile_tree> hostile_trees() {
    std::vector<hostile_tree> rows;
    auto header = [&](const char *name, size_t at, uint32_t value, bool refused = true) {
        blob b = board_tree();
        set_be32(b, at, value);
        rows.push_back({name, b, false, refused});
    };
    auto structure = [&](const char *name, void (*add)(tree_builder &), tree_layout l = {}) {
        tree_builder t = board_tree_until_device();
        add(t);
        rows.push_back({name, t.build(l), false, false});
    };
    const blob good = board_tree();
    const uint32_t total = static_cast<uint32_t>(good.size());

    header("totalsize below the header", field::totalsize, 20);
    header("totalsize above INT_MAX", field::totalsize, 0x80000000);
    header("structure block starting past totalsize", field::off_dt_struct, total + 64);
    header("structure block running past totalsize", field::size_dt_struct, total);
    header("structure block size that wraps", field::size_dt_struct, 0xfffffffc);
    header("strings block starting past totalsize", field::off_dt_strings, total + 4);
    header("strings block running past totalsize", field::size_dt_strings, total);
    header("reservation map past totalsize", field::off_mem_rsvmap, total + 16);
    header("reservation map inside the header", field::off_mem_rsvmap, 24);
    header("last compatible version above 17", field::last_comp_version, 18);
    {
        blob b = board_tree({.version = 3, .last_comp_version = 2});
        rows.push_back({"version before 16", b, false, false});
    }

    rows.push_back(
        {"tree pointer not 4-byte aligned", starting_past_boundary(good, 2), false, false});
    rows.push_back({"reservation map at 4 past an 8-byte boundary (the pointer)",
                    starting_past_boundary(good, 4), false, false});
    rows.push_back({"reservation map at 4 past an 8-byte boundary (the offset)",
                    board_tree({.pad_before_map = 4}), false, false});
    rows.push_back({"structure block offset not a multiple of 4",
                    board_tree({.pad_before_struct = 2}), false, false});
    rows.push_back({"strings block offset not a multiple of 4",
                    board_tree({.pad_before_strings = 1}), false, false});

    rows.push_back({"reservation map without its terminating entry",
                    board_tree({.map_last = true, .map_terminated = false}), false, false});
    {
        blob b = board_tree({.map_last = true});
        b.resize(b.size() - 8);
        set_be32(b, field::totalsize, static_cast<uint32_t>(b.size()));
        rows.push_back({"reservation map whose terminating entry totalsize cuts", b, false, false});
    }

    structure("property length that steps back onto its own tag",
              [](tree_builder &t) { close_board_tree(t.raw_property(0xfffffff4, 0)); });
    structure("property value past the end of the structure block",
              [](tree_builder &t) { close_board_tree(t.raw_property(0x10000, 0)); });
    structure("unknown tag", [](tree_builder &t) { close_board_tree(t.tag(5)); });
    structure("property name offset past the strings block", [](tree_builder &t) {
        close_board_tree(t.raw_property(4, t.strings_size(), {0, 0, 0, 1}));
    });
    structure("no end tag", [](tree_builder &t) { close_board_tree(t); }, {.end_tag = false});
    structure("node left open", [](tree_builder &t) { t.end_node(); });
    structure("second root node",
              [](tree_builder &t) { close_board_tree(t).begin_node("").end_node(); });
    {
        size_t device_at = 0;
        tree_builder t = board_tree_until_device(&device_at);
        blob b = close_board_tree(t).build();
        // Three bytes into the device node's name.
        set_be32(b, field::size_dt_struct, static_cast<uint32_t>(device_at + 4 + 3));
        rows.push_back({"structure block ending inside a node name", b, false, false});
    }
    {
        // A name whose NUL lies just past the strings block.
        tree_builder t = board_tree_until_device();
        t.text("zz-last-name", "x");
        blob b = close_board_tree(t).build();
        set_be32(b, field::size_dt_strings, get_be32(b, field::size_dt_strings) - 1);
        rows.push_back({"property name without its NUL in the strings block", b, false, false});
    }

    for (size_t size : {size_t{8}, header_bytes - 1})
        rows.push_back({size == 8 ? "file of 8 bytes" : "file one byte shorter than a header",
                        blob(good.begin(), good.begin() + size), true, false});
    return rows;
}

// The rows a reader can be given without their size: every one but the cut files.
inline std::vector<hostile_tree> whole_hostile_trees() {
    std::vector<hostile_tree> whole;
    for (hostile_tree &t : hostile_trees())
        if (!t.cut)
            whole.push_back(std::move(t));
    return whole;
}

// The rows of the given names, in that order.
inline std::vector<hostile_tree> hostile_trees_named(std::initializer_list<const char *> names) {
    std::vector<hostile_tree> all = hostile_trees(), chosen;
    for (const char *name : names) {
        auto it = std::find_if(all.begin(), all.end(), [&](const hostile_tree &t) {
            return std::strcmp(t.name, name) == 0;
        });
        if (it == all.end())
            ADD_FAILURE() << "no hostile tree named " << name;
        else
            chosen.push_back(*it);
    }
    return chosen;
}

// A blob laid against an inaccessible page: any read past its last byte faults.
class fenced_tree {
  public:
    explicit fenced_tree(const blob &b) {
        if (b.size() > size_t(fence_.end() - fence_.begin()))
            ADD_FAILURE() << "a tree of " << b.size() << " bytes does not fit the fence";
        at_ = fence_.end() - b.size();
        std::memcpy(at_, b.data(), b.size());
    }
    void *data() const { return at_; }
    uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at_)); }

  private:
    page_fence fence_;
    unsigned char *at_;
};

} // namespace orvak_test
