// Fuzz target: the new device tree built from an arbitrary old one. The input is a mode
// byte and the old tree. Bit 0 of the mode picks the road: clear, the tree is the
// firmware's configuration table, taken through fdt_from_config_table (padded with zeros
// to a header when shorter, its totalsize cut to its block, as the firmware's memory
// would be read); set, it is a dtb= file whose size is the tree's byte count, in a block
// of exactly that size. Bit 1 adds a command line, bit 2 an initial RAM disk, bits 4 to 6
// misalign the firmware's tree (a file lies in pages the stub took).
//
// Whatever the tree, fill_new_fdt ends: with EFI_SUCCESS and a new tree that passes
// libfdt's full check, walks to its end and holds the "/chosen" values and no
// reservations; or with EFI_LOAD_ERROR. It never writes the old tree and holds no pool
// block afterwards.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "efistub/fdt_handover.h"
#include "efistub/globals.h"
#include "tests/fuzz/fdt_walk.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using fuzz::check;

constexpr char command_line[] = "console=ttyAMA0 root=/dev/vda";
constexpr uint64_t initrd_addr = 0x48000000;
constexpr uint64_t initrd_size = 0x123456;

uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_be32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

bool has_u64(const void *tree, int node, const char *name, uint64_t value) {
    int len;
    const uint8_t *p = static_cast<const uint8_t *>(fdt_getprop(tree, node, name, &len));
    return p != nullptr && len == 8 && (uint64_t{be32(p)} << 32 | be32(p + 4)) == value;
}

void check_new_tree(const void *tree, bool with_command_line, bool with_initrd) {
    check(fuzz::tree_is_sound(tree, new_fdt_block_size));
    check(fdt_num_mem_rsv(tree) == 0);
    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    check(chosen >= 0);
    int len;
    const char *bootargs = static_cast<const char *>(fdt_getprop(tree, chosen, "bootargs", &len));
    if (with_command_line)
        check(bootargs != nullptr && len == sizeof command_line &&
              memcmp(bootargs, command_line, sizeof command_line) == 0);
    if (with_initrd) {
        check(has_u64(tree, chosen, "orvak,initrd-start", initrd_addr));
        check(has_u64(tree, chosen, "orvak,initrd-end", initrd_addr + initrd_size));
    }
    check(has_u64(tree, chosen, "orvak,uefi-system-table",
                  reinterpret_cast<uintptr_t>(system_table)));
    check(has_u64(tree, chosen, "orvak,uefi-mmap-start", UINT64_MAX));
    for (const char *name :
         {"orvak,uefi-mmap-size", "orvak,uefi-mmap-desc-size", "orvak,uefi-mmap-desc-ver"}) {
        const uint8_t *p = static_cast<const uint8_t *>(fdt_getprop(tree, chosen, name, &len));
        check(p != nullptr && len == 4 && be32(p) == UINT32_MAX);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_firmware_install();
    fuzz::Reader in(data, size);
    uint8_t mode = in.u8();
    bool from_file = mode & 1;
    bool with_command_line = mode & 2;
    bool with_initrd = mode & 4;
    // A dtb= file lies in pages the stub took, so only the firmware's tree can come at
    // any address.
    size_t misalignment = from_file ? 0 : (mode >> 4) & 7;

    std::vector<uint8_t> tree(in.rest(), in.rest() + in.left());
    if (from_file && tree.empty())
        return 0; // no file of no bytes is handed over
    if (!from_file) {
        if (tree.size() < sizeof(fdt_header))
            tree.resize(sizeof(fdt_header));
        if (be32(tree.data()) == FDT_MAGIC && be32(tree.data() + 4) > tree.size())
            put_be32(tree.data() + 4, static_cast<uint32_t>(tree.size()));
    }
    fuzz::Block old_tree(tree.data(), tree.size(), misalignment);

    uint32_t fdt_addr = old_tree.address();
    uint32_t fdt_size = static_cast<uint32_t>(tree.size());
    if (!from_file) {
        fuzz_firmware_set_table(EFI_DTB_TABLE_GUID, old_tree.data());
        fdt_size = 0x5a5a5a5a;
        void *found = fdt_from_config_table(&fdt_size);
        check(found == nullptr || found == old_tree.data());
        if (found == nullptr) {
            check(fdt_size == 0x5a5a5a5a);
            fdt_addr = 0;
            fdt_size = 0;
        } else {
            check(fdt_size == be32(tree.data() + 4));
        }
    }

    void *block = malloc(new_fdt_block_size);
    check(block != nullptr);
    uint32_t new_fdt = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
    EFI_STATUS status =
        fill_new_fdt(fdt_addr, fdt_size, new_fdt, with_initrd ? initrd_addr : 0,
                     with_initrd ? initrd_size : 0, with_command_line ? command_line : nullptr);

    check(status == EFI_SUCCESS || status == EFI_LOAD_ERROR);
    // No old tree: the empty tree is always made.
    if (fdt_addr == 0)
        check(status == EFI_SUCCESS);
    if (status == EFI_SUCCESS)
        check_new_tree(block, with_command_line, with_initrd);
    check(memcmp(old_tree.data(), tree.data(), tree.size()) == 0);
    check(fuzz_firmware_live_blocks() == 0);
    free(block);
    return 0;
}
