/* The Decompressor's console output. */
#include "boot/console.h"

extern "C" void console_put_char(char) {}

extern "C" void console_put_string(const char *text)
{
    while (*text != '\0') {
        console_put_char(*text++);
    }
}
