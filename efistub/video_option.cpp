// The "video=efifb:" value: a comma-separated list of mode number, resolution, "auto"
// and "list" items, of which the last recognised one decides.
#include "efistub/video_option.h"

#include "efistub/globals.h"
#include "lib/ctype.h"
#include "lib/libc.h"

int has_prefix(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

namespace {

bool item_ends(const char *p) { return *p == ',' || *p == 0; }

int digit_value(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (is_digit(u))
        return u - '0';
    if (is_xdigit(u))
        return to_lower(u) - 'a' + 10;
    return 99;
}

// Reads the digits of base at p, modulo 2^32, and returns the first byte after them.
// No sign, no blanks, no overflow check.
const char *read_number(const char *p, unsigned base, uint32_t *value) {
    uint32_t v = 0;
    for (int d; (d = digit_value(*p)) < static_cast<int>(base); ++p)
        v = v * base + static_cast<uint32_t>(d);
    *value = v;
    return p;
}

// A decimal number that must begin with a digit; NULL when none does.
const char *read_decimal(const char *p, uint32_t *value) {
    if (!is_digit(static_cast<unsigned char>(*p)))
        return nullptr;
    return read_number(p, 10, value);
}

// "mode=" and a number: 0x and a hexadecimal digit give hexadecimal, another leading 0
// octal (the 0 counting as a digit), else decimal; no digits at all read as 0.
bool parse_mode_item(const char *p) {
    if (!has_prefix(p, "mode="))
        return false;
    p += 5;
    uint32_t mode;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && is_xdigit(static_cast<unsigned char>(p[2])))
        p = read_number(p + 2, 16, &mode);
    else if (p[0] == '0')
        p = read_number(p, 8, &mode);
    else
        p = read_number(p, 10, &mode);
    if (!item_ends(p))
        return false;
    video_request.kind = VIDEO_REQUEST_MODE;
    video_request.mode = mode;
    return true;
}

// WxH, then optionally '-' and "rgb", "bgr" or a depth.
bool parse_resolution_item(const char *p) {
    uint32_t width, height, depth = 0;
    int32_t pixel_format = -1;
    p = read_decimal(p, &width);
    if (p == nullptr || *p != 'x')
        return false;
    p = read_decimal(p + 1, &height);
    if (p == nullptr)
        return false;
    if (*p == '-') {
        ++p;
        if (has_prefix(p, "rgb")) {
            pixel_format = 0; // PixelRedGreenBlueReserved8BitPerColor
            p += 3;
        } else if (has_prefix(p, "bgr")) {
            pixel_format = 1; // PixelBlueGreenRedReserved8BitPerColor
            p += 3;
        } else {
            p = read_decimal(p, &depth);
            if (p == nullptr)
                return false;
        }
    }
    if (!item_ends(p))
        return false;
    video_request.kind = VIDEO_REQUEST_RESOLUTION;
    video_request.width = width;
    video_request.height = height;
    video_request.pixel_format = pixel_format;
    video_request.depth = static_cast<uint8_t>(depth);
    return true;
}

bool parse_word_item(const char *p, const char *word, video_request_kind kind) {
    size_t n = strlen(word);
    if (!has_prefix(p, word) || !item_ends(p + n))
        return false;
    video_request.kind = kind;
    return true;
}

} // namespace

void parse_video_option(const char *text) {
    const char *p = text;
    while (*p != 0) {
        if (!parse_mode_item(p) && !parse_resolution_item(p) &&
            !parse_word_item(p, "auto", VIDEO_REQUEST_AUTO))
            parse_word_item(p, "list", VIDEO_REQUEST_LIST);
        while (*p != ',' && *p != 0)
            ++p;
        if (*p == ',')
            ++p;
    }
}
