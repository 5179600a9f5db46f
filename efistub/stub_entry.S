/* UEFI entry point. Until the stub's main flow exists the image refuses to run as
 * an EFI application. */
#include "image/asm.h"

	.syntax unified
	.arm
	.section .text.stub_entry, "ax"

/* stub_entry(image_handle = r0, system_table = r1): returns EFI_UNSUPPORTED. */
func stub_entry
	ldr	r0, =0x80000003
	mov	pc, lr
endfunc stub_entry
