/* The decoder heap: a bump allocator with a count of live blocks. Memory comes back
 * only when every block has been given back; then the heap starts over. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uintptr_t heap_start;
extern uintptr_t heap_end;
extern uintptr_t heap_cursor;
extern uint32_t heap_alloc_count;

/* Returns a 4-byte-aligned block of size bytes, or NULL; a negative size is refused.
 * After a refusal every request fails until all blocks are back. Needs the got and
 * bss to be valid. */
void *heap_alloc(int size);

/* Gives a block back; the address is not looked at. */
void heap_free(void *block);

#ifdef __cplusplus
}
#endif
