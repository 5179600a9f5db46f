/* The first 4 KiB of the image: entry words for a bootloader, the boot header, and
 * the PE32 headers that make the same file a UEFI application. */

	.section .head, "ax"
	.arm
	.global image_entry_words
image_entry_words:
	/* "MZ" for PE loaders; the pair cancels out, so r5 is unchanged. */
	.long	0xe2255a4d		@ eor r5, r5, #0x4d000
	.long	0xe2255a4d
	.rept	6
	.long	0xe1a00000		@ mov r0, r0
	.endr
	b	boot_entry

	.global boot_header
boot_header:
	.long	0x016f2818		@ boot image magic
	.long	0			@ load address: 0 means position independent
	.long	__image_end_offset	@ bytes to load, and where bss starts
	.long	0x04030201		@ byte-order marker
	.long	0x45454545		@ the next word locates the image info table
	.long	__info_table_offset
	.long	pe_headers - image_entry_words	@ e_lfanew

pe_headers:
	.ascii	"PE\0\0"
	/* COFF file header */
	.short	0x01c2			@ Machine: ARM Thumb-capable (UEFI's 32-bit ARM type)
	.short	2			@ NumberOfSections
	.long	0, 0, 0			@ TimeDateStamp, PointerToSymbolTable, NumberOfSymbols
	.short	optional_header_end - optional_header
	/* Executable, no line numbers, 32-bit, no debug data. Relocations are not
	 * marked stripped: the code runs wherever the loader puts it. */
	.short	0x0306

optional_header:
	.short	0x010b			@ PE32
	.byte	2, 0x14			@ linker version
	.long	__text_size		@ SizeOfCode
	.long	__data_virtual_size	@ SizeOfInitializedData
	.long	0			@ SizeOfUninitializedData
	.long	__entry_point_offset	@ AddressOfEntryPoint: stub_entry
	.long	__text_offset		@ BaseOfCode
	.long	__data_offset		@ BaseOfData
	.long	0			@ ImageBase
	.long	0x1000			@ SectionAlignment
	.long	0x200			@ FileAlignment
	.short	0, 0			@ operating system version
	.short	1, 0			@ image version
	.short	0, 0			@ subsystem version
	.long	0			@ Win32VersionValue
	.long	__size_of_image		@ SizeOfImage
	.long	__text_offset		@ SizeOfHeaders
	.long	0			@ CheckSum
	.short	10			@ Subsystem: EFI application
	.short	0			@ DllCharacteristics
	.long	0, 0, 0, 0		@ stack and heap reserve and commit
	.long	0			@ LoaderFlags
	.long	6			@ NumberOfRvaAndSizes
	/* export, import, resource, exception, certificate, base relocation: none */
	.rept	12
	.long	0
	.endr
optional_header_end:

	/* Section table: file offsets equal virtual addresses. */
	.ascii	".text\0\0\0"
	.long	__text_size		@ VirtualSize
	.long	__text_offset		@ VirtualAddress
	.long	__text_size		@ SizeOfRawData
	.long	__text_offset		@ PointerToRawData
	.long	0, 0			@ relocations, line numbers
	.short	0, 0
	.long	0x60000020		@ code, executable, readable

	.ascii	".data\0\0\0"
	.long	__data_virtual_size
	.long	__data_offset
	.long	__data_file_size
	.long	__data_offset
	.long	0, 0
	.short	0, 0
	.long	0xc0000040		@ initialised data, readable, writable

	.balignl 32, 0xe320f000		@ nop
