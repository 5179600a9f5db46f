// Fuzz target: arbitrary load options through convert_load_options and the resulting
// line through parse_stub_options. The options are copied into a block of exactly
// their size (no terminator), so a read past LoadOptionsSize is an overflow.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tests/efistub/under_test.h"
#include "tests/fuzz/fuzz_firmware.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

bool valid_utf8(const unsigned char *s) {
    while (*s != 0) {
        unsigned n = *s < 0x80 ? 1 : (*s & 0xe0) == 0xc0 ? 2 : (*s & 0xf0) == 0xe0 ? 3 : 4;
        if (n > 1 && (*s & 0xf8) == 0xf8)
            return false;
        for (unsigned i = 1; i < n; ++i)
            if ((s[i] & 0xc0) != 0x80)
                return false;
        s += n;
    }
    return true;
}

} // namespace

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_firmware_install();
    log_level = 7;
    opt_nokaslr = 1;
    opt_noinitrd = opt_novamap = opt_disable_early_pci_dma = 0;
    video_request = {};

    void *options = size != 0 ? malloc(size) : nullptr;
    if (size != 0)
        memcpy(options, data, size);
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    image.LoadOptions = options;
    image.LoadOptionsSize = static_cast<UINT32>(size);

    uint32_t line_size = 0;
    char *line = convert_load_options(&image, &line_size);
    check(line != nullptr);
    size_t length = strlen(line);
    check(length <= command_line_max && length + 1 <= line_size && line_size <= 1024);
    check(valid_utf8(reinterpret_cast<const unsigned char *>(line)));

    check(parse_stub_options(line) == EFI_SUCCESS);
    check(strlen(line) == length); // the parser works on its own copy
    check(log_level == 7 || log_level == 4 || log_level == 10);
    check(opt_nokaslr == 1 && opt_noinitrd <= 1 && opt_novamap <= 1 &&
          opt_disable_early_pci_dma <= 1 && video_request.kind <= VIDEO_REQUEST_LIST);

    system_table->BootServices->FreePool(line);
    check(fuzz_firmware_live_blocks() == 0);
    free(options);
    return 0;
}
