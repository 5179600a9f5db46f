// Forced into the library routines when they are built for the unit tests: under these
// names they sit next to the C library's own and the run-time library's division instead
// of replacing them. under_test.h declares them for the tests.
#pragma once

#define ORVAK_LIB_RENAMED 1

#define memcpy orvak_memcpy
#define memmove orvak_memmove
#define memset orvak_memset
#define memcmp orvak_memcmp
#define memchr orvak_memchr
#define strlen orvak_strlen
#define strnlen orvak_strnlen
#define strcmp orvak_strcmp
#define strncmp orvak_strncmp
#define strrchr orvak_strrchr
#define strstr orvak_strstr
#define strtoull orvak_strtoull
#define __aeabi_uidiv orvak_aeabi_uidiv
#define __aeabi_uidivmod orvak_aeabi_uidivmod
#define __aeabi_idiv orvak_aeabi_idiv
#define __aeabi_idivmod orvak_aeabi_idivmod
#define __udivsi3 orvak_udivsi3
#define __umodsi3 orvak_umodsi3
#define __divsi3 orvak_divsi3
#define __modsi3 orvak_modsi3
