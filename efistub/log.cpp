// The level filter and prefix of the stub's messages.
#include "efistub/log.h"

#include <stdarg.h>

#include "efistub/console.h"
#include "efistub/globals.h"
#include "efistub/print.h"

namespace {
constexpr unsigned log_message_bytes = 256;
}

int log_printf(const char *format, ...) {
    if (format[0] == '\x01' && format[1] >= '0' && format[1] <= '7') {
        // At log_level 7 digits 0 to 6 pass and 7 is dropped.
        if (log_level <= format[1] - '0')
            return 0;
        console_puts("EFI stub: ");
        format += 2;
    } else if (format[0] == '\x01' && format[1] == 'c') {
        if (log_level < 0)
            return 0;
        format += 2;
    } else if (log_level < 0) {
        // Plain messages are dropped only at a negative level, so at 0 they still appear while all
        // digits are silent.
        return 0;
    }

    char message[log_message_bytes];
    va_list arguments;
    va_start(arguments, format);
    int n = vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);

    console_puts(message);
    // n is the full length wanted: 255 still fits beside the terminator, 256 does not. As
    // unsigned, a negative n also lands here.
    if (static_cast<unsigned>(n) >= log_message_bytes) {
        console_puts("[Message truncated]\n");
        return -1;
    }
    return n;
}
