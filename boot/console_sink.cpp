/* The character sink of this configuration: it writes nothing, so every message is
 * formed and never seen. A board that wants the messages puts its UART here. */
#include "boot/console.h"

extern "C" void console_put_char(char) {}
