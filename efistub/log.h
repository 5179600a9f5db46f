// Levelled, formatted messages on the firmware console.
#pragma once

// A levelled message starts with the byte 0x01 and a level digit; log_printf shows it
// only while log_level is above the digit, behind the prefix "EFI stub: ". The digit
// is a separate literal so that it cannot join the escape.
#define LOG_ERROR                                                                                  \
    "\x01"                                                                                         \
    "3"
#define LOG_WARNING                                                                                \
    "\x01"                                                                                         \
    "4"
#define LOG_INFO                                                                                   \
    "\x01"                                                                                         \
    "6"
#define LOG_DEBUG                                                                                  \
    "\x01"                                                                                         \
    "7"
// No level and no prefix, but skipped like a level.
#define LOG_CONTINUE                                                                               \
    "\x01"                                                                                         \
    "c"

// Formats the message into 256 bytes and writes it with console_puts. Returns the
// length of the formatted text, 0 when the level filter dropped it, or -1 when the text
// needed 256 bytes or more (its first 255 are shown, then "[Message truncated]\n").
int log_printf(const char *format, ...);
