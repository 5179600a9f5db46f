/* The PCI functions behind the ECAM window of the tree's generic host bridge, with the
 * command register each holds at entry: what the firmware and the EFI stub left
 * enabled. */
#include "tests/probe/console.h"
#include "tests/probe/report.h"

namespace probe {
namespace {

constexpr uint32_t bus_shift = 20;
constexpr uint32_t device_shift = 15;
constexpr uint32_t function_shift = 12;
constexpr uint32_t devices = 32;
constexpr uint32_t functions = 8;
constexpr uint32_t max_buses = 256;

// Configuration space offsets every PCI function has.
constexpr uint32_t cfg_id = 0x00;      // vendor in the low half, device in the high
constexpr uint32_t cfg_command = 0x04; // command in the low half
constexpr uint32_t cfg_class = 0x08;   // revision, interface, sub-class, base class
constexpr uint32_t cfg_header = 0x0c;  // header type in the third byte
constexpr uint32_t cfg_buses = 0x18;   // bridges: primary, secondary, subordinate
constexpr uint32_t header_multi_function = 0x80;
constexpr uint32_t header_type_mask = 0x7f;
constexpr uint32_t header_type_bridge = 1;

uint32_t config_word(uint32_t function, uint32_t offset) {
    return *reinterpret_cast<const volatile uint32_t *>(function + offset);
}

void put_hex_digits(uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i)
        put_char("0123456789abcdef"[(value >> (i * 4)) & 0xf]);
}

// "pci.BB:DD.F=VVVV:DDDD,CCCC,CMD" with the class as base and sub-class, and for a
// bridge ",SS", its secondary bus.
void report_function(uint32_t bus, uint32_t device, uint32_t function, uint32_t config,
                     uint32_t id) {
    key_begin("pci.");
    put_hex_digits(bus, 2);
    put_char(':');
    put_hex_digits(device, 2);
    put_char('.');
    put_hex_digits(function, 1);
    put_char('=');
    put_hex_digits(id & 0xffff, 4);
    put_char(':');
    put_hex_digits(id >> 16, 4);
    put_char(',');
    put_hex_digits(config_word(config, cfg_class) >> 16, 4);
    put_char(',');
    put_hex_digits(config_word(config, cfg_command) & 0xffff, 4);
    if ((config_word(config, cfg_header) >> 16 & header_type_mask) == header_type_bridge) {
        put_char(',');
        put_hex_digits(config_word(config, cfg_buses) >> 8 & 0xff, 2);
    }
    put_char('\n');
}

bool find_ecam(const Fdt &fdt, uint64_t &base, uint64_t &size, uint32_t &first_bus,
               uint32_t &last_bus) {
    bool found = false;
    fdt.for_each_node([&](const Node &node) {
        if (!fdt.has_string(node, "compatible", "pci-host-ecam-generic") ||
            !fdt.reg(node, 0, base, size))
            return true;
        first_bus = 0;
        last_bus = max_buses - 1;
        Value range;
        if (fdt.property(node, "bus-range", range) && range.size == 8) {
            first_bus = load_be32(range.data);
            last_bus = load_be32(range.data + 4);
        }
        found = true;
        return false;
    });
    return found;
}

} // namespace

void report_pci(const Fdt &fdt) {
    if (!bootargs_has_word(fdt, "probe.pci"))
        return;
    uint64_t base, size;
    uint32_t first_bus, last_bus;
    // With the MMU off only the low 4 GiB are in reach.
    if (!find_ecam(fdt, base, size, first_bus, last_bus) || base >> 32 || (base + size) >> 32 ||
        last_bus < first_bus || last_bus >= max_buses) {
        line_bool("pci", false);
        return;
    }
    line_bool("pci", true);
    line_hex32("pci.ecam", static_cast<uint32_t>(base));
    uint32_t window_buses = static_cast<uint32_t>(size >> bus_shift);
    for (uint32_t bus = first_bus; bus <= last_bus && bus - first_bus < window_buses; ++bus) {
        for (uint32_t device = 0; device < devices; ++device) {
            for (uint32_t function = 0; function < functions; ++function) {
                uint32_t config = static_cast<uint32_t>(base) + ((bus - first_bus) << bus_shift) +
                                  (device << device_shift) + (function << function_shift);
                uint32_t id = config_word(config, cfg_id);
                if ((id & 0xffff) == 0xffff) {
                    if (function == 0)
                        break;
                    continue;
                }
                report_function(bus, device, function, config, id);
                if (function == 0 &&
                    !(config_word(config, cfg_header) >> 16 & header_multi_function))
                    break;
            }
        }
    }
}

} // namespace probe
