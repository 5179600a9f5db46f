/* Links the generated streams into the test binary; the build puts their folder on the include path. */
	.section .rodata
	.macro fixture name, file
	.global fixture_\name\()_begin, fixture_\name\()_end
fixture_\name\()_begin:
	.incbin	"\file"
fixture_\name\()_end:
	.endm

	fixture plain, "plain.bin"
	fixture arm_crc32, "arm_crc32.xz"
	fixture lzma2_none, "lzma2_none.xz"
	fixture arm_crc64, "arm_crc64.xz"
	fixture arm_sha256, "arm_sha256.xz"
	fixture x86_crc32, "x86_crc32.xz"

/* The image's payload symbols, for unpack_payload. */
	.global payload_start, payload_end, unpacked_size_word
payload_start:
	.incbin	"payload.bin"
payload_end:
	.set	unpacked_size_word, payload_end - 4
	.section .note.GNU-stack, "", %progbits
