/* The memory the bootloader road writes once it knows the kernel destination, checked
 * before the first byte is written: the 16 KiB page table below the kernel, the kernel's
 * unpacked span, and the copy of the image that goes on to unpack with its bss, stack and
 * heap (the moved copy when the kernel would cover the running image). The record is
 * filled on boot_stack by choose_kernel_address; the offsets serve the assembly. */
#pragma once

#define ROAD_KERNEL 0       /* in: kernel_destination with caches_deferred, as in r4 */
#define ROAD_SIZE 4         /* in: the unpacked size word */
#define ROAD_KERNEL_BSS 8   /* in: the kernel's bss above its image (info table) */
#define ROAD_TREE 12        /* in: the bootloader's r2; out: the address handed over */
#define ROAD_RESTART 16     /* in: run address of the restart point */
#define ROAD_JOIN 20        /* in: run address of the join point */
#define ROAD_BSS_START 24   /* in: run address of bss (the end of the file image) */
#define ROAD_HEAP_END 28    /* in: run address of the end of the decoder heap */
#define ROAD_COPY_OFFSET 32 /* out: how far the self-move will move the image, or 0 */
#define ROAD_RECORD_SIZE 40 /* a multiple of 8, so the stack stays aligned */

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

struct road_memory {
    uint32_t kernel;
    uint32_t size;
    uint32_t kernel_bss;
    uint32_t tree;
    uint32_t restart;
    uint32_t join;
    uint32_t bss_start;
    uint32_t heap_end;
    uint32_t copy_offset;
    uint32_t reserved;
};

static_assert(offsetof(road_memory, kernel) == ROAD_KERNEL);
static_assert(offsetof(road_memory, size) == ROAD_SIZE);
static_assert(offsetof(road_memory, kernel_bss) == ROAD_KERNEL_BSS);
static_assert(offsetof(road_memory, tree) == ROAD_TREE);
static_assert(offsetof(road_memory, restart) == ROAD_RESTART);
static_assert(offsetof(road_memory, join) == ROAD_JOIN);
static_assert(offsetof(road_memory, bss_start) == ROAD_BSS_START);
static_assert(offsetof(road_memory, heap_end) == ROAD_HEAP_END);
static_assert(offsetof(road_memory, copy_offset) == ROAD_COPY_OFFSET);
static_assert(sizeof(road_memory) == ROAD_RECORD_SIZE);

/* Returns NULL when the kernel and the copy that runs end below 4 GiB, after moving a
 * device tree whose content lies in memory the road or the kernel will write to just
 * above all of it (8-byte aligned; the new address in road->tree); copy_offset says
 * where the self-move will put the image, for the section table. Otherwise the message
 * the road halts with, and nothing has been written. Called before the got fix-up and
 * the bss clear, MMU off, on boot_stack: reaches no global data. */
extern "C" const char *plan_road_memory(road_memory *road);

/* The halt messages, for the tests. */
#define ROAD_SIZE_WRAPS "Unpacked kernel size runs past the end of the address space"
#define ROAD_TREE_NO_ROOM "No room above the kernel to move the device tree to"
#endif
