/* Where the probe's UART is: the tree's choice, or a board default. */
#include "tests/probe/console.h"
#include "tests/probe/report.h"

namespace probe {
namespace {

// Picks the UART's base address, with 0 meaning that none was found. In a valid tree the node
// named by "stdout-path" comes first, then the first node that uart_of accepts. The machine number
// counts only without a valid tree, so a tree with no usable PL011 gives 0 and not a board
// default.
constexpr uint32_t machine_versatile_pb = 0x183;
constexpr uint32_t machine_vexpress = 0x8e0;
constexpr uintptr_t versatile_pb_uart0 = 0x101f1000;
constexpr uintptr_t vexpress_a9_uart0 = 0x10009000; // the legacy memory map

uintptr_t uart_of(const Fdt &fdt, const Node &node) {
    uint64_t base, size;
    if (!fdt.has_string(node, "compatible", "arm,pl011"))
        return 0;
    // A base above 32 bits would be cut by the cast below, so it counts as no UART.
    if (!fdt.reg(node, 0, base, size) || base > 0xffffffffu)
        return 0;
    return static_cast<uintptr_t>(base);
}

// "stdout-path": a path or an alias, either possibly followed by ":options".
uintptr_t stdout_path_uart(const Fdt &fdt) {
    Node chosen, aliases, target;
    Value value;
    if (!fdt.find_path("/chosen", chosen) || !fdt.property(chosen, "stdout-path", value))
        return 0;
    char path[128];
    uint32_t n = 0;
    const char *s = reinterpret_cast<const char *>(value.data);
    // One byte is kept for the NUL. "serial0:115200n8" is copied as "serial0".
    while (n < value.size && n < sizeof(path) - 1 && s[n] != 0 && s[n] != ':') {
        path[n] = s[n];
        ++n;
    }
    path[n] = 0;
    if (path[0] != '/') {
        if (!fdt.find_path("/aliases", aliases))
            return 0;
        Value alias;
        // find_path gets a bare pointer without a length, so the alias must end in a NUL.
        if (!fdt.property(aliases, path, alias) || alias.size == 0 ||
            alias.data[alias.size - 1] != 0)
            return 0;
        return fdt.find_path(reinterpret_cast<const char *>(alias.data), target)
                   ? uart_of(fdt, target)
                   : 0;
    }
    return fdt.find_path(path, target) ? uart_of(fdt, target) : 0;
}

} // namespace

uintptr_t find_uart(const Fdt &fdt, uint32_t machine) {
    if (fdt.valid()) {
        uintptr_t base = stdout_path_uart(fdt);
        if (base != 0)
            return base;
        // base is 0 on entry. The callback returns false at the first match, which ends the walk
        // with that address still in base.
        fdt.for_each_node([&](const Node &node) {
            base = uart_of(fdt, node);
            return base == 0;
        });
        return base;
    }
    switch (machine) {
    case machine_versatile_pb:
        return versatile_pb_uart0;
    case machine_vexpress:
        return vexpress_a9_uart0;
    default:
        return 0;
    }
}

} // namespace probe
