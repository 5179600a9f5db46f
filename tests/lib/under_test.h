// The library routines as the tests see them: the image's declarations, under the names
// renamed.h gives them, so the C library's own stay usable as the reference.
#pragma once

#include "tests/lib/renamed.h"

#include "lib/ctype.h"
#include "lib/libc.h"

#undef memcpy
#undef memmove
#undef memset
#undef memcmp
#undef memchr
#undef strlen
#undef strnlen
#undef strcmp
#undef strncmp
#undef strrchr
#undef strstr
#undef strtoull
#undef __aeabi_uidiv
#undef __aeabi_uidivmod
#undef __aeabi_idiv
#undef __aeabi_idivmod
#undef __udivsi3
#undef __umodsi3
#undef __divsi3
#undef __modsi3
