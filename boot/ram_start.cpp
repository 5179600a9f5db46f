/* The RAM start used on the bootloader road. Runs before the got is fixed up and
 * before bss is cleared, on boot_stack: it may reach no global data. */
#include "boot/ram_start.h"

extern "C" uint32_t choose_ram_start(uint32_t candidate, const void * /*tree*/) {
    return candidate;
}
