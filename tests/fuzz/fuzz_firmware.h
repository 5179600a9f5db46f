// The little firmware the fuzz targets run against: pool memory from malloc, so that
// the address sanitizer sees every byte past a block, and a console that discards.
#pragma once

#include <stddef.h>

#include "efistub/efi.h"

// Points the stub's system_table at the fuzz firmware.
void fuzz_firmware_install();
// Pool blocks handed out and not yet given back.
size_t fuzz_firmware_live_blocks();
