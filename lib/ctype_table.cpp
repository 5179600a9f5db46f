// ctype_table: the class bits of every byte, ASCII in the lower half and Latin-1 (with its
// C1 controls) in the upper one. A plain table of constants: it sits in read-only data,
// reached relative to the program counter, with nothing to relocate.
#include "lib/ctype.h"

#define C CTYPE_CONTROL
#define S CTYPE_SPACE
#define B CTYPE_BLANK
#define P CTYPE_PUNCT
#define D (CTYPE_DIGIT | CTYPE_HEX)
#define UX (CTYPE_UPPER | CTYPE_HEX)
#define LX (CTYPE_LOWER | CTYPE_HEX)
#define U CTYPE_UPPER
#define L CTYPE_LOWER

// One row of sixteen bytes per line.
// clang-format off
extern "C" const uint8_t ctype_table[256] = {
    C,     C,  C,  C,  C,  C,  C,  C, C, C | S, C | S, C | S, C | S, C | S, C, C, // 0x00
    C,     C,  C,  C,  C,  C,  C,  C, C, C,     C,     C,     C,     C,     C, C, // 0x10
    S | B, P,  P,  P,  P,  P,  P,  P, P, P,     P,     P,     P,     P,     P, P, // 0x20
    D,     D,  D,  D,  D,  D,  D,  D, D, D,     P,     P,     P,     P,     P, P, // 0x30
    P,     UX, UX, UX, UX, UX, UX, U, U, U,     U,     U,     U,     U,     U, U, // 0x40
    U,     U,  U,  U,  U,  U,  U,  U, U, U,     U,     P,     P,     P,     P, P, // 0x50
    P,     LX, LX, LX, LX, LX, LX, L, L, L,     L,     L,     L,     L,     L, L, // 0x60
    L,     L,  L,  L,  L,  L,  L,  L, L, L,     L,     P,     P,     P,     P, C, // 0x70
    C,     C,  C,  C,  C,  C,  C,  C, C, C,     C,     C,     C,     C,     C, C, // 0x80
    C,     C,  C,  C,  C,  C,  C,  C, C, C,     C,     C,     C,     C,     C, C, // 0x90
    S | B, P,  P,  P,  P,  P,  P,  P, P, P,     P,     P,     P,     P,     P, P, // 0xa0
    P,     P,  P,  P,  P,  P,  P,  P, P, P,     P,     P,     P,     P,     P, P, // 0xb0
    U,     U,  U,  U,  U,  U,  U,  U, U, U,     U,     U,     U,     U,     U, U, // 0xc0
    U,     U,  U,  U,  U,  U,  U,  P, U, U,     U,     U,     U,     U,     U, L, // 0xd0
    L,     L,  L,  L,  L,  L,  L,  L, L, L,     L,     L,     L,     L,     L, L, // 0xe0
    L,     L,  L,  L,  L,  L,  L,  P, L, L,     L,     L,     L,     L,     L, L, // 0xf0
};
// clang-format on
