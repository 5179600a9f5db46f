/* The Decompressor's console output: messages are walked byte by byte into the sink. */
#include "boot/console.h"

extern "C" void console_put_string(const char *text) {
    while (*text != '\0') {
        console_put_char(*text++);
    }
}
