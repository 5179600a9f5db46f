// Output to the firmware's text console (ConOut), valid only while boot services are.
#pragma once

#include "efistub/efi.h"

// Hands a NUL-terminated UTF-16 string to ConOut->OutputString; returns its status.
EFI_STATUS console_out_utf16(const CHAR16 *string);

// Writes an 8-bit text read as UTF-8, with a carriage return before every line feed.
// Bytes that do not form a valid UTF-8 character pass through as units of their own
// value. An empty text makes no firmware call.
void console_puts(const char *text);
