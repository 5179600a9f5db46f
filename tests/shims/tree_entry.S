/* A stand-in bootloader that hands the image a device tree of the test's own. QEMU's
 * loader rewrites the memory nodes of every tree it passes to fit its own idea of RAM,
 * so only a loader of our own can show a RAM start other than the image's 128 MiB
 * block. Enters the image's first byte with r0-r2 set as a bootloader does, in the mode
 * the CPU was started in. Loaded and started by QEMU's generic loader; addresses come
 * from the build. */
	.syntax unified
	.arm
	.text

#ifndef SHIM_IMAGE
#error "SHIM_IMAGE: where the loader put the image"
#endif
#ifndef SHIM_TREE
#error "SHIM_TREE: where the loader put the device tree"
#endif
#ifndef SHIM_MACHINE
#error "SHIM_MACHINE: the machine number handed over in r1"
#endif

	.global _start
	.type _start, %function
_start:
	mov	r0, #0
	ldr	r1, =SHIM_MACHINE
	ldr	r2, =SHIM_TREE
	ldr	pc, =SHIM_IMAGE
	.size _start, . - _start

	.ltorg
