// Definitions of the stub's global variables with their load-time values.
#include "efistub/globals.h"

EFI_SYSTEM_TABLE *system_table = nullptr;

int32_t log_level = 7;

// Accepted for compatibility with command lines written for other loaders; nothing
// ever clears it.
uint8_t opt_nokaslr = 1;
uint8_t opt_noinitrd = 0;
// "nochunk" is accepted and changes nothing, so this flag keeps its load-time value.
uint8_t opt_nochunk = 0;
uint8_t opt_novamap = 0;
uint8_t opt_disable_early_pci_dma = 0;

video_request_record video_request = {};
