/* The probe: linked at 0 and run wherever it was entered, so nothing may hold an
 * absolute address. Code and constants first, then the scratch window (entry state,
 * bss, stack), which is zeros in the file; the post-build step appends the filler. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(probe_start)

PROBE_STACK_SIZE = 0x4000;

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.entry))
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
	}
	.got : { *(.got) *(.got.plt) *(.igot.plt) }
	. = ALIGN(16);
	.scratch (NOLOAD) : {
		__scratch_start = .;
		. += 0x40;		/* entry_state */
		*(.bss .bss.*) *(COMMON)
		. = ALIGN(16);
		. += PROBE_STACK_SIZE;
		__scratch_end = .;
	}
	/DISCARD/ : {
		*(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes)
		*(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.rel.*)
	}
}

ASSERT(SIZEOF(.got) == 0, "probe: something is reached through the got")
ASSERT(probe_start == 0, "probe: the entry must be the first instruction")
