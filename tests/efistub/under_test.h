// The EFI stub as the tests see it: its declarations, with the formatter under the
// names renamed.h gives it, next to the C library's own.
#pragma once

#include "tests/lib/under_test.h"

#define vsnprintf stub_vsnprintf
#define snprintf stub_snprintf
#include "efistub/print.h"
#undef vsnprintf
#undef snprintf

#include "efistub/console.h"
#include "efistub/globals.h"
#include "efistub/log.h"
#include "efistub/options.h"
#include "efistub/video_option.h"
