/* The compressed kernel: one XZ stream followed directly by the unpacked size as a
 * little-endian word, at whatever alignment the stream leaves it. */
	.section .payload, "a"
	.global payload_start, payload_end, unpacked_size_word
payload_start:
	.incbin	ORVAK_PAYLOAD_FILE
payload_end:
	.set	unpacked_size_word, payload_end - 4
