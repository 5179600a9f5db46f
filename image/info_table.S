/* Tells loaders where the unpacked size lies and how much memory the kernel and the
 * Decompressor need; the image's own code never reads it. */
	.section .image_info_table, "a"
	.balign	4
	.global image_info_table
image_info_table:
	.long	6			@ words in this entry
	.long	0x5a534c4b		@ "KLSZ"
	.long	__size_word_offset	@ file offset of the unpacked size word
	.long	ORVAK_KERNEL_BSS_SIZE	@ kernel bss above the unpacked image
	.long	0x8000			@ kernel text offset above the RAM start
	.long	0x10000			@ decoder heap size
	.long	0			@ end of the list
