// Fuzz target: unpack_xz_buffer on an arbitrary stream, over the real decoder heap. The
// input is the unpacked-size word (four bytes, little-endian; above 16 MiB it counts as
// 16 MiB, to keep the process small) and the stream. The stream and the output each sit
// in a heap block of exactly their size, so the decoder can neither read past the stream
// nor write past the bound the size word gives.
//
// The heap is a 64 KiB block in which only what heap_alloc has handed out and not yet
// taken back is readable (the calls are wrapped at link time), so a block the decoder
// overruns, or one placed outside the heap, is reported. The result is 0, or -1 after
// exactly one message, and every heap block is back afterwards.
#include <sanitizer/asan_interface.h>
#include <stdint.h>
#include <stdlib.h>

#include "boot/console.h"
#include "boot/heap.h"
#include "boot/unpack.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using fuzz::check;

constexpr uint32_t heap_bytes = 0x10000;
constexpr uint32_t largest_output = 16u << 20;

struct HeapBlock {
    void *address;
    int size;
};
HeapBlock handed_out[16];

unsigned messages;

void count_message(const char *message) {
    check(message != nullptr && *message != '\0');
    ++messages;
}

} // namespace

extern "C" {
// What the payload driver beside the wrapper links against; it is not run here.
extern const uint8_t payload_start[1] = {};
extern const uint8_t payload_end[1] = {};
void console_put_string(const char *) {}
[[noreturn]] void halt_with_message(const char *) { abort(); }

void *__real_heap_alloc(int size);
void __real_heap_free(void *block);

void *__wrap_heap_alloc(int size) {
    void *block = __real_heap_alloc(size);
    if (block == nullptr)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(block);
    check(start % 4 == 0 && start >= heap_start && start <= heap_end &&
          static_cast<uint32_t>(size) <= heap_end - start);
    for (HeapBlock &slot : handed_out) {
        if (slot.address == nullptr) {
            slot = {block, size};
            ASAN_UNPOISON_MEMORY_REGION(block, size);
            return block;
        }
    }
    abort(); // more live blocks than the decoder ever holds
}

void __wrap_heap_free(void *block) {
    for (HeapBlock &slot : handed_out) {
        if (slot.address == block && block != nullptr) {
            ASAN_POISON_MEMORY_REGION(block, slot.size);
            slot = {};
            __real_heap_free(block);
            return;
        }
    }
    abort(); // not a block the heap handed out
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Reader in(data, size);
    uint32_t bound = in.u32();
    if (bound > largest_output)
        bound = largest_output;
    fuzz::Block stream(in.rest(), in.left());

    uint8_t *heap = static_cast<uint8_t *>(malloc(heap_bytes));
    uint8_t *output = static_cast<uint8_t *>(malloc(bound != 0 ? bound : 1));
    check(heap != nullptr && output != nullptr);
    ASAN_POISON_MEMORY_REGION(heap, heap_bytes);
    // As the bss is when the road starts.
    heap_start = reinterpret_cast<uintptr_t>(heap);
    heap_end = heap_start + heap_bytes;
    heap_cursor = 0;
    heap_alloc_count = 0;
    messages = 0;

    int result = unpack_xz_buffer(stream.data(), static_cast<uint32_t>(stream.size()), output,
                                  bound, count_message);

    check(result == 0 || result == -1);
    check(messages == (result == 0 ? 0u : 1u));
    check(heap_alloc_count == 0);
    for (const HeapBlock &slot : handed_out)
        check(slot.address == nullptr);
    ASAN_UNPOISON_MEMORY_REGION(heap, heap_bytes);
    free(output);
    free(heap);
    return 0;
}
