/* The end of every fatal failure of the Decompressor. */
#include "boot/console.h"

extern "C" void halt_with_message(const char *message) {
    console_put_string("\n\n");
    console_put_string(message);
    console_put_string("\n\n -- System halted");
    // Touches no interrupt mask, cache or MMU state: a debugger finds the machine as
    // the failure left it. The asm keeps the compiler from deleting the loop.
    for (;;) {
        asm volatile("");
    }
}

extern "C" void report_division_by_zero(void) { halt_with_message("Attempting division by 0!"); }
