/* Driver and XZ wrapper of the unpacking step. */
#include "boot/unpack.h"

#include "boot/console.h"
#include "boot/heap.h"
#include "lib/bytes.h"
#include "xz.h"

extern "C" {
// The payload: the XZ stream, then the 4-byte unpacked size, then payload_end.
extern const uint8_t payload_start[];
extern const uint8_t payload_end[];
extern const uint8_t unpacked_size_word[4];
}

namespace {

const char *message_for(enum xz_ret ret) {
    switch (ret) {
    case XZ_MEM_ERROR:
        return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
        return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        return "XZ-compressed data is corrupt";
    default:
        return "Bug in the XZ decompressor";
    }
}

} // namespace

extern "C" int unpack_xz_buffer(const uint8_t *input, uint32_t input_size, uint8_t *output,
                                uint32_t output_size, unpack_error_fn error) {
    xz_crc32_init();
    struct xz_dec *decoder = xz_dec_init(XZ_SINGLE, 0);
    if (decoder == nullptr) {
        error("XZ decompressor ran out of memory");
        return -1;
    }
    struct xz_buf buf = {
        .in = input,
        .in_pos = 0,
        .in_size = input_size,
        .out = output,
        .out_pos = 0,
        .out_size = output_size,
    };
    enum xz_ret ret = xz_dec_run(decoder, &buf);
    xz_dec_end(decoder);
    if (ret == XZ_STREAM_END) {
        return 0;
    }
    error(message_for(ret));
    return -1;
}

extern "C" int unpack_payload(uint8_t *output, uintptr_t heap_lo, uintptr_t heap_hi,
                              uint32_t /*machine_number*/) {
    heap_start = heap_lo;
    heap_end = heap_hi;
    console_put_string("Uncompressing Orvak...");
    // The decoder may write no more than the kernel's own size: a damaged stream then
    // fails as corrupt instead of overwriting what lies beyond the kernel's space.
    uint32_t unpacked_size = read_le32(unpacked_size_word);
    uint32_t input_size = static_cast<uint32_t>(payload_end - payload_start);
    if (unpack_xz_buffer(payload_start, input_size, output, unpacked_size, halt_with_message) !=
        0) {
        halt_with_message("decompressor returned an error");
    }
    console_put_string(" done, booting the kernel.\n");
    return 0;
}
