// The value of the "video" option, behind its "efifb:" prefix, as a request to the
// graphics step.
#pragma once

#include <stdint.h>

enum video_request_kind : uint32_t {
    VIDEO_REQUEST_NONE = 0,
    VIDEO_REQUEST_MODE = 1,
    VIDEO_REQUEST_RESOLUTION = 2,
    VIDEO_REQUEST_AUTO = 3,
    VIDEO_REQUEST_LIST = 4,
};

struct video_request_record {
    uint32_t kind;
    union {
        uint32_t mode;  // kind 1
        uint32_t width; // kind 2
    };
    uint32_t height;      // kind 2
    int32_t pixel_format; // kind 2: -1 any, else an EFI_GRAPHICS_PIXEL_FORMAT
    uint8_t depth;        // kind 2: bits per pixel, 0 any
};

// 1 when text begins with every byte of prefix (an empty prefix always matches).
int has_prefix(const char *text, const char *prefix);

// Folds one option value (the text after "efifb:") into video_request. Items it does
// not recognise are passed over; the last recognised item decides.
void parse_video_option(const char *text);
