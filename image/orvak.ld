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
		/* The cache code, in the order its section names give: the enable stretch,
		 * then from the dispatcher on everything the self-move and the re-entry
		 * clean run from the old copy. Gaps here run as no-ops, and the stretch
		 * ends at the 32-byte boundary where the HYP vectors begin. The fill is
		 * "mov r0, r0"; ld writes the pattern's bytes most significant first. */
		FILL(0x0000a0e1)
		__cache_enable_start = .;
		KEEP(*(SORT(.text.cache_enable.*)))
		__cache_ops_start = .;
		KEEP(*(SORT(.text.cache_ops.*)))
		. = ALIGN(32);
		__cache_ops_end = .;
		FILL(0)
		KEEP(*(.text.kernel_entry))
		KEEP(*(.text.stub_entry))
		*(.text .text.*)
		__code_end = .;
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
/* The cache stretch: entry points ahead of their routines, the enable side wholly below
 * the dispatcher (it never runs during a self-move), the dispatcher first and its
 * table right behind it, and nothing of it beyond the HYP vectors. */
ASSERT(mmu_caches_enable == __cache_enable_start && fixup_clear_unpack_boot < mmu_caches_enable,
	"orvak layout: the enable entry point must open the cache code, after the road")
ASSERT(build_section_table < __cache_ops_start && mmu_enable_tail < __cache_ops_start
	&& v4_mmu_caches_enable < __cache_ops_start && v6_mmu_caches_enable < __cache_ops_start
	&& fa526_mmu_caches_enable < __cache_ops_start && v7_mmu_caches_enable < __cache_ops_start
	&& mpu4_caches_enable < __cache_ops_start && mpu3_caches_enable < __cache_ops_start,
	"orvak layout: an enable routine lies beyond the dispatcher")
ASSERT(cpu_cache_op_dispatch == __cache_ops_start && cpu_cache_op_dispatch < cpu_cache_op_table
	&& cpu_cache_op_table + cpu_cache_op_table_size == mmu_caches_disable,
	"orvak layout: the dispatcher, then its table, then the disable entry point")
ASSERT(mmu_caches_disable < v4_mmu_caches_disable && mmu_caches_disable < v7_mmu_caches_disable
	&& mmu_caches_disable < mpu4_caches_disable && mmu_caches_disable < mpu3_caches_disable
	&& v4_mmu_caches_disable < caches_clean_range && v7_mmu_caches_disable < caches_clean_range
	&& mpu4_caches_disable < caches_clean_range && mpu3_caches_disable < caches_clean_range,
	"orvak layout: the disable routines must lie between their entry point and the clean one")
ASSERT(caches_clean_range < v4_caches_clean_by_reads && v4_caches_clean_by_reads < __cache_ops_end
	&& caches_clean_range < v5tej_caches_clean && v5tej_caches_clean < __cache_ops_end
	&& caches_clean_range < fa526_caches_clean && fa526_caches_clean < __cache_ops_end
	&& caches_clean_range < v6_caches_clean && v6_caches_clean < __cache_ops_end
	&& caches_clean_range < v7_caches_clean_range && v7_caches_clean_range < __cache_ops_end
	&& caches_clean_range < mpu4_caches_clean && mpu4_caches_clean < __cache_ops_end
	&& caches_clean_range < v3_caches_invalidate && v3_caches_invalidate < __cache_ops_end,
	"orvak layout: the clean routines must lie between their entry point and the HYP vectors")
ASSERT(__cache_ops_end == kernel_entry_hyp_vectors,
	"orvak layout: the cache stretch must end where kernel_entry_hyp_vectors begins")
/* With the image loaded at a 4 KiB boundary, all of the road and the cache code then
 * share one 1 MiB section with build_section_table, whose entry it always makes
 * cacheable and executable. */
ASSERT(__cache_ops_end - __text_start <= 0x1000,
	"orvak layout: the road and the cache code no longer fit in the first code page")
ASSERT(orvak_move_margin >= (kernel_entry_hyp_vectors - fixup_clear_unpack_boot) + 254,
	"orvak layout: move_margin does not cover the code that runs from the old copy")
ASSERT(cpu_cache_op_dispatch < kernel_entry_hyp_vectors && efi_reenter_head < reentry_stack_word
	&& kernel_entry_hyp_vectors < jump_to_kernel && jump_to_kernel < hyp_mmu_off_jump
	&& hyp_mmu_off_jump < efi_reenter_head,
	"orvak layout: the range efi_reenter_head cleans does not hold the code it must")
