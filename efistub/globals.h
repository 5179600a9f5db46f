// The stub's global variables. They live in initialised data (.data), are reached
// relative to the program counter and hold no link-time address, so they are valid
// before the Decompressor fixes up its got and need no relocation.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"
#include "efistub/video_option.h"

// The firmware's system table, as stub_entry receives it; every service is reached
// through it.
extern EFI_SYSTEM_TABLE *system_table;

// Messages whose level digit is not below this value are dropped. Signed: the level
// filter compares signed values.
extern int32_t log_level;

// Option flags, each 0 or 1.
extern uint8_t opt_nokaslr;
extern uint8_t opt_noinitrd;
extern uint8_t opt_nochunk;
extern uint8_t opt_novamap;
extern uint8_t opt_disable_early_pci_dma;

// What the "video" option asked of the graphics step.
extern video_request_record video_request;
