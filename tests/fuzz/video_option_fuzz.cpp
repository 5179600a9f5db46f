// Fuzz target: an arbitrary 8-bit text (not only what the load-options conversion can
// produce) through parse_video_option, and cut into words by split_next_arg as the
// option parser does.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tests/efistub/under_test.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_firmware_install();
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;

    video_request = {};
    parse_video_option(text);
    check(video_request.kind <= VIDEO_REQUEST_LIST);
    if (video_request.kind == VIDEO_REQUEST_RESOLUTION)
        check(video_request.pixel_format >= -1 && video_request.pixel_format <= 1);

    // Every word ends inside the text and the cursor only moves forward.
    char *end = text + strlen(text);
    char *cursor = skip_white_space(text);
    while (*cursor != 0) {
        char *name;
        char *value;
        char *next = split_next_arg(cursor, &name, &value);
        check(next > cursor && next <= end);
        check(name >= cursor && name + strlen(name) <= end);
        if (value != nullptr)
            check(value > name && value + strlen(value) <= end);
        cursor = next;
    }
    free(text);
    return 0;
}
