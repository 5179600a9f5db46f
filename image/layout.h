/* Build-time quantities of the image, shared by assembly and C++. */
#pragma once

#define KERNEL_TEXT_OFFSET 0x8000 /* kernel above the RAM start (or the 2 MiB base) */
#define BOOT_STACK_SIZE 0x1000
#define DECODER_HEAP_SIZE 0x10000
#define PAGE_TABLE_SIZE 0x4000
#define RAM_START_ALIGN_MASK 0xf8000000 /* 128 MiB block of the running code */

/* Bytes above a copy's end that keep the code still running from the old copy out of
 * the destination during a self-move; the linker checks it covers that code. */
#define MOVE_MARGIN 0x900
