// The EFI stub's entry point and main flow: every step in its fixed order, the
// variables that carry results from one step to the next, and the clean-up when a step
// the kernel cannot do without fails before the exit from boot services.
#include "efistub/stub_entry.h"

#include "efistub/cpu_state.h"
#include "efistub/fdt_handover.h"
#include "efistub/files.h"
#include "efistub/globals.h"
#include "efistub/graphics.h"
#include "efistub/initrd.h"
#include "efistub/log.h"
#include "efistub/memory.h"
#include "efistub/options.h"
#include "efistub/random_seed.h"
#include "efistub/secure_boot.h"
#include "efistub/tpm_log.h"
#include "lib/bytes.h"
#include "lib/libc.h"

uint8_t flat_virtual_mapping = 0;
uint64_t runtime_virt_base = 0x20000000;

namespace {

constexpr uint32_t systab_signature_lo = 0x20494249; // "IBI "
constexpr uint32_t systab_signature_hi = 0x54535953; // "SYST"
constexpr uint32_t properties_runtime_nx_pe_data = 0x1;
constexpr uint32_t rt_supported_mask = 0x3fff;
constexpr uint32_t rt_supported_set_virtual_address_map = 0x80;
constexpr uint32_t initrd_window = 0x20000000; // 512 MiB above the kernel's 4 MiB block
constexpr uint32_t four_mib_mask = 0x3fffff;
constexpr uint32_t no_limit = 0xffffffff;

// "dtb=" as the UTF-16 units the load options carry, without a terminator.
constexpr CHAR16 dtb_prefix[] = {u'd', u't', u'b', u'='};

// Everything the flow takes from the firmware for the kernel, in the order the steps
// take it; a NULL pointer or a size of 0 is not held. After a successful exit from boot
// services it all stays for the kernel; on a failure before the first exit call
// release_taken gives it back. The tables the steps install for the kernel alone (CPU
// state, TPM log, random seed, memory reservations) are not in it: they stay installed
// whatever happens later.
struct taken_resources {
    char *cmdline = nullptr;                           // pool
    display_info_record *display_info = nullptr;       // pool, installed as a table
    uint32_t window_addr = 0, window_size = 0;         // pages: the kernel window
    uint32_t tree_files_addr = 0, tree_files_size = 0; // pages: the "dtb=" files
    uint32_t initrd_addr = 0, initrd_size = 0;         // pages
};

// What the steps hand on to one another and to the kernel.
struct flow_state {
    EFI_HANDLE image_handle;
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
    taken_resources taken = {};
    uint32_t image_addr = 0; // where the kernel is unpacked
    // The old tree: the "dtb=" files, the firmware's tree, or none (address 0).
    uint32_t fdt_addr = 0, fdt_size = 0;
    uint32_t new_fdt = 0;
    // From the first ExitBootServices call on, no boot service may be called: a failure
    // then releases nothing and reports nothing.
    bool exit_called = false;
};

EFI_BOOT_SERVICES *boot() { return system_table->BootServices; }

// The graphics probe: a display-information table for the kernel when a graphics device
// answers; nothing that happens here stops the boot, and nothing is printed.
display_info_record *probe_graphics() {
    UINTN size = 0;
    EFI_GUID gop = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    EFI_STATUS status = boot()->LocateHandle(ByProtocol, &gop, nullptr, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) {
        return nullptr;
    }
    display_info_record *record = alloc_display_info_table();
    if (record == nullptr) {
        return nullptr;
    }
    if (setup_graphics_output(record, &gop, size) != EFI_SUCCESS) {
        free_display_info_table(record);
        return nullptr;
    }
    return record;
}

// Gives back what the flow holds, the last taken first. Only before the first
// ExitBootServices call.
void release_taken(const taken_resources &taken) {
    release_pages(taken.initrd_size, taken.initrd_addr);
    release_pages(taken.tree_files_size, taken.tree_files_addr);
    release_pages(taken.window_size, taken.window_addr);
    free_display_info_table(taken.display_info);
    if (taken.cmdline != nullptr) {
        boot()->FreePool(taken.cmdline);
    }
}

// The runtime-mapping policy: how SetVirtualAddressMap is to be used, from what the
// firmware declares.
void choose_runtime_mapping() {
    const void *properties = find_config_table(EFI_PROPERTIES_TABLE_GUID);
    flat_virtual_mapping =
        properties != nullptr &&
        (read_le32(static_cast<const uint8_t *>(properties) + 8) & properties_runtime_nx_pe_data);

    const void *rt_properties = find_config_table(EFI_RT_PROPERTIES_TABLE_GUID);
    uint32_t supported = rt_supported_mask;
    if (rt_properties != nullptr) {
        supported = read_le32(static_cast<const uint8_t *>(rt_properties) + 4) & rt_supported_mask;
    }
    if ((supported & rt_supported_set_virtual_address_map) == 0) {
        opt_novamap = 1;
    }
}

// The memory-reservation table: an empty list for the kernel. Optional: failures are
// reported and the boot goes on; the record stays allocated on every path.
void install_memreserve_head() {
    void *record = nullptr;
    if (boot()->AllocatePool(EfiLoaderData, sizeof(memreserve_record), &record) != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    memset(record, 0, sizeof(memreserve_record));
    EFI_GUID guid = MEMRESERVE_CONFIG_TABLE_GUID;
    if (boot()->InstallConfigurationTable(&guid, record) != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
    }
}

bool contains_dtb_option(const char *cmdline) {
    return cmdline != nullptr && strstr(cmdline, "dtb=") != nullptr;
}

// The device-tree choice: the "dtb=" files while secure boot is off, else the firmware's
// tree, else none, for which the exit from boot services makes an empty one. Only files
// that cannot be loaded stop the boot.
EFI_STATUS choose_device_tree(flow_state &flow) {
    if (query_secure_boot_state() == secure_boot_disabled) {
        EFI_STATUS status = load_option_files(flow.loaded_image, dtb_prefix, sizeof(dtb_prefix),
                                              no_limit, no_limit, &flow.fdt_addr, &flow.fdt_size);
        if (status != EFI_SUCCESS) {
            log_printf(LOG_ERROR "ERROR: Failed to load device tree!\n");
            return status;
        }
        if (flow.fdt_addr != 0) {
            flow.taken.tree_files_addr = flow.fdt_addr;
            flow.taken.tree_files_size = flow.fdt_size;
        }
    } else if (contains_dtb_option(flow.taken.cmdline)) {
        log_printf(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
    }
    if (flow.fdt_addr != 0) {
        log_printf(LOG_INFO "Using DTB from command line\n");
    } else {
        flow.fdt_addr = reinterpret_cast<uintptr_t>(fdt_from_config_table(&flow.fdt_size));
        if (flow.fdt_addr != 0) {
            log_printf(LOG_INFO "Using DTB from configuration table\n");
        }
    }
    if (flow.fdt_addr == 0) {
        log_printf(LOG_INFO "Generating empty DTB\n");
    }
    return EFI_SUCCESS;
}

// The initial RAM disk, below 512 MiB above the kernel's 4 MiB block. Optional: a
// failure is reported and the boot goes on without one.
void load_initrd(flow_state &flow) {
    taken_resources &taken = flow.taken;
    EFI_STATUS status =
        load_initrd_from_device_path(flow.loaded_image, &taken.initrd_addr, &taken.initrd_size,
                                     no_limit, initrd_hard_limit(flow.image_addr));
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to load initrd!\n");
        taken.initrd_addr = 0;
        taken.initrd_size = 0;
    }
}

// Every step up to and including the exit from boot services, in their fixed order. A
// step the kernel cannot do without reports its failure where it happens and returns
// the status; what the steps took until then is in flow.taken.
EFI_STATUS run_steps_to_exit(flow_state &flow, const EFI_SYSTEM_TABLE *table) {
    if (read_le32(&table->Hdr.Signature) != systab_signature_lo ||
        read_le32(reinterpret_cast<const uint8_t *>(&table->Hdr.Signature) + 4) !=
            systab_signature_hi) {
        return EFI_INVALID_PARAMETER;
    }

    EFI_STATUS status = check_cpu_features();
    if (status != EFI_SUCCESS) {
        return status;
    }

    EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    status = boot()->HandleProtocol(flow.image_handle, &loaded_image_guid,
                                    reinterpret_cast<void **>(&flow.loaded_image));
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
        return status;
    }

    uint32_t cmdline_size = 0;
    flow.taken.cmdline = convert_load_options(flow.loaded_image, &cmdline_size);
    if (flow.taken.cmdline == nullptr) {
        log_printf(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    status = parse_stub_options(flow.taken.cmdline);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to parse options\n");
        return status;
    }

    log_printf(LOG_INFO "Booting Orvak Kernel...\n");
    flow.taken.display_info = probe_graphics();

    uint32_t image_size = 0;
    status = place_kernel_image(&flow.image_addr, &image_size, &flow.taken.window_addr,
                                &flow.taken.window_size, flow.loaded_image);
    if (status != EFI_SUCCESS) {
        log_printf(LOG_ERROR "ERROR: Failed to relocate kernel\n");
        return status;
    }

    install_tpm_event_log();

    status = choose_device_tree(flow);
    if (status != EFI_SUCCESS) {
        return status;
    }

    if (!opt_noinitrd) {
        load_initrd(flow);
    }

    install_random_seed();
    choose_runtime_mapping();
    install_memreserve_head();

    status = build_fdt_and_exit_boot(flow.image_handle, &flow.new_fdt, flow.taken.initrd_addr,
                                     flow.taken.initrd_size, flow.taken.cmdline, flow.fdt_addr,
                                     flow.fdt_size, &flow.exit_called);
    if (status != EFI_SUCCESS && !flow.exit_called) {
        log_printf(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    }
    return status;
}

} // namespace

uint32_t initrd_hard_limit(uint32_t image_addr) {
    // Near the top of the address space the sum must not wrap to a low limit.
    uint64_t limit = uint64_t{image_addr & ~four_mib_mask} + initrd_window;
    return limit > no_limit ? no_limit : static_cast<uint32_t>(limit);
}

extern "C" EFI_STATUS EFIAPI stub_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table) {
    system_table = table;
    flow_state flow{image_handle};
    EFI_STATUS status = run_steps_to_exit(flow, table);
    if (status != EFI_SUCCESS) {
        if (!flow.exit_called) {
            release_taken(flow.taken);
        }
        return status;
    }

    record_cpu_state_after_exit();
    efi_reenter_head(flow.image_addr, flow.new_fdt,
                     read_be32(reinterpret_cast<const uint8_t *>(uintptr_t{flow.new_fdt}) + 4));
}
