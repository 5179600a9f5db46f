// Forced into the EFI stub's sources when they are built for the unit tests: the
// library routines under the names tests/lib/renamed.h gives them, and the stub's
// formatter as stub_vsnprintf and stub_snprintf, so that the test binaries keep the C
// library's own snprintf to compare with. under_test.h declares them for the tests.
#pragma once

#include "tests/lib/renamed.h"

#define vsnprintf stub_vsnprintf
#define snprintf stub_snprintf
