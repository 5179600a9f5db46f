/* Lays out the one file that is a raw boot image and a PE32 application at once:
 * every section's file offset equals its link offset, so bootloaders, the PE loader
 * and the code itself all see the same addresses. Linked at 0 for the shipped image;
 * the audit links a second time at another base to prove nothing else depends on it. */

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_entry_words)

ORVAK_LINK_BASE = DEFINED(orvak_link_base) ? orvak_link_base : 0;
ORVAK_STACK_SIZE = 0x1000;
ORVAK_HEAP_SIZE = 0x10000;

SECTIONS
{
	. = ORVAK_LINK_BASE;
	__image_start = .;

	.head : {
		KEEP(*(.head))
		. = 0x1000;
	}

	.text : {
		__text_start = .;
		/* The start-up road and the cache code keep this order: the self-move and
		 * the re-entry clean rely on where these pieces lie relative to each other. */
		KEEP(*(.text.road))
		KEEP(*(.text.cache_enable))
		KEEP(*(.text.cache_ops))
		KEEP(*(.text.kernel_entry))
		KEEP(*(.text.stub_entry))
		*(.text .text.*)
		. = ALIGN(4);
		__info_table = .;
		KEEP(*(.image_info_table))
		*(.rodata .rodata.*)
		KEEP(*(.payload))
		. = ALIGN(0x1000);
	}

	.data : {
		__data_start = .;
		__got_start = .;
		*(.got.plt) *(.igot.plt) *(.got)
		__got_end = .;
		*(.data .data.*)
		. = ALIGN(512);
		__image_end = .;
	}

	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.*) *(COMMON)
		__bss_end = .;
	}

	__stack_top = __bss_end + ORVAK_STACK_SIZE;
	__decoder_heap_end = __stack_top + ORVAK_HEAP_SIZE;

	/* Header quantities, all relative to the image start so they do not move
	 * with the link base. .data's virtual size covers the whole decoder heap:
	 * the Decompressor writes it after the firmware has been left behind. */
	__image_end_offset = ABSOLUTE(__image_end - __image_start);
	__text_offset = ABSOLUTE(__text_start - __image_start);
	__data_offset = ABSOLUTE(__data_start - __image_start);
	__text_size = ABSOLUTE(__data_start - __text_start);
	__data_file_size = ABSOLUTE(__image_end - __data_start);
	__data_virtual_size = ALIGN(ABSOLUTE(__decoder_heap_end - __data_start), 0x1000);
	__size_of_image = ABSOLUTE(__data_offset + __data_virtual_size);
	__entry_point_offset = ABSOLUTE(stub_entry - __image_start);
	__info_table_offset = ABSOLUTE(__info_table - __image_start);
	__size_word_offset = ABSOLUTE(unpacked_size_word - __image_start);

	/DISCARD/ : {
		*(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes)
		*(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
	}
}

ASSERT(__got_end > __got_start, "orvak layout: the got is empty")
ASSERT(__image_end == __bss_start, "orvak layout: bss must start at the end of the file")
ASSERT(boot_entry == __text_start, "orvak layout: boot_entry must be the first instruction at 0x1000")
ASSERT(((kernel_entry_hyp_vectors - __image_start) & 31) == 0,
	"orvak layout: kernel_entry_hyp_vectors is not 32-byte aligned")
ASSERT(((hyp_call_vectors - __image_start) & 31) == 0,
	"orvak layout: hyp_call_vectors is not 32-byte aligned")
ASSERT(orvak_move_margin >= (kernel_entry_hyp_vectors - fixup_clear_unpack_boot) + 254,
	"orvak layout: move_margin does not cover the code that runs from the old copy")
ASSERT(cpu_cache_op_dispatch < kernel_entry_hyp_vectors && efi_reenter_head < reentry_stack_word
	&& kernel_entry_hyp_vectors < jump_to_kernel && jump_to_kernel < hyp_mmu_off_jump
	&& hyp_mmu_off_jump < efi_reenter_head,
	"orvak layout: the range efi_reenter_head cleans does not hold the code it must")
