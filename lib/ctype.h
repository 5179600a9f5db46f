// Character classes of the 8-bit code the image reads (ASCII with the Latin-1 upper half),
// from one table of class bits.
#pragma once

#include <stdint.h>

// Class bits of ctype_table.
#define CTYPE_UPPER 0x01
#define CTYPE_LOWER 0x02
#define CTYPE_DIGIT 0x04
#define CTYPE_CONTROL 0x08
#define CTYPE_PUNCT 0x10
#define CTYPE_SPACE 0x20 // 0x09-0x0d, 0x20 and the no-break space 0xa0
#define CTYPE_HEX 0x40   // 0-9, a-f, A-F
#define CTYPE_BLANK 0x80 // the printing spaces 0x20 and 0xa0

extern "C" const uint8_t ctype_table[256];

// The names differ from the C library's so that code built for the unit tests, next to
// that library, still gets these classes (0xa0 is white space here, not in the C locale).
inline bool ctype_is(unsigned char c, uint8_t classes) { return (ctype_table[c] & classes) != 0; }
inline bool is_upper(unsigned char c) { return ctype_is(c, CTYPE_UPPER); }
inline bool is_lower(unsigned char c) { return ctype_is(c, CTYPE_LOWER); }
inline bool is_alpha(unsigned char c) { return ctype_is(c, CTYPE_UPPER | CTYPE_LOWER); }
inline bool is_digit(unsigned char c) { return ctype_is(c, CTYPE_DIGIT); }
inline bool is_xdigit(unsigned char c) { return ctype_is(c, CTYPE_HEX); }
inline bool is_alnum(unsigned char c) {
    return ctype_is(c, CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT);
}
inline bool is_space(unsigned char c) { return ctype_is(c, CTYPE_SPACE); }
inline bool is_cntrl(unsigned char c) { return ctype_is(c, CTYPE_CONTROL); }
inline bool is_punct(unsigned char c) { return ctype_is(c, CTYPE_PUNCT); }
inline bool is_graph(unsigned char c) {
    return ctype_is(c, CTYPE_PUNCT | CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT);
}
inline bool is_print(unsigned char c) {
    return ctype_is(c, CTYPE_PUNCT | CTYPE_UPPER | CTYPE_LOWER | CTYPE_DIGIT | CTYPE_BLANK);
}

// Latin-1 pairs its capitals with the small letters 0x20 above them; the small letters
// without a capital (0xdf, 0xff) stay as they are.
inline unsigned char to_lower(unsigned char c) { return is_upper(c) ? c + 0x20 : c; }
inline unsigned char to_upper(unsigned char c) {
    return is_lower(c) && c != 0xdf && c != 0xff ? c - 0x20 : c;
}
