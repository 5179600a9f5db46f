/* Unpacking the payload through XZ Embedded's single-call decoder. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*unpack_error_fn)(const char *message);

/* Decodes the XZ stream at input into output, writing at most output_size bytes.
 * Returns 0, or -1 after passing the failure's message to error. The decoder's memory
 * comes from the heap and is all given back before the result is looked at. */
int unpack_xz_buffer(const uint8_t *input, uint32_t input_size, uint8_t *output,
                     uint32_t output_size, unpack_error_fn error);

/* Unpacks the image's payload to output with the decoder heap [heap_lo, heap_hi).
 * Called once, from the join point of the start-up road, after the got fix-up and the
 * bss clear. Returns 0; halts on any failure. */
int unpack_payload(uint8_t *output, uintptr_t heap_lo, uintptr_t heap_hi, uint32_t machine_number);

#ifdef __cplusplus
}
#endif
