/* The decoder heap's bump allocator. */
#include "boot/heap.h"

#include <stddef.h>

extern "C" {
uintptr_t heap_start;
uintptr_t heap_end;
uintptr_t heap_cursor;
uint32_t heap_alloc_count;
}

extern "C" void *heap_alloc(int size) {
    if (size < 0) {
        return NULL;
    }
    uintptr_t cursor = heap_cursor != 0 ? heap_cursor : heap_start;
    uintptr_t block = (cursor + 3) & ~uintptr_t{3};
    uintptr_t end = block + static_cast<uintptr_t>(size);
    // The cursor moves even when the request fails, so the heap keeps refusing until
    // every block is back. A rounding or a sum that wraps past the top counts as past
    // the end and parks the cursor at the top, from where nothing fits any more.
    if (block < cursor || end < block) {
        heap_cursor = UINTPTR_MAX;
        return NULL;
    }
    heap_cursor = end;
    if (end > heap_end - 1) {
        return NULL;
    }
    heap_alloc_count++;
    return reinterpret_cast<void *>(block);
}

extern "C" void heap_free(void *) {
    heap_alloc_count--;
    if (heap_alloc_count == 0) {
        heap_cursor = heap_start;
    }
}
