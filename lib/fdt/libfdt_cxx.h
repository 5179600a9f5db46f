/* libfdt for C++ callers: the library's header declares its functions without C
 * linkage. */
#pragma once

extern "C" {
#include "libfdt.h"
}
