/* Assembly conventions: every routine opens with func and closes with endfunc, which
 * give it its symbol type and size. */
#pragma once

#ifdef __ASSEMBLER__
/* clang-format off */
	.macro func name
	.global \name
	.type \name, %function
\name:
	.endm

	.macro endfunc name
	.size \name, . - \name
	.endm

	/* reg := run address of sym, for targets beyond adr's reach; pc-relative only. */
	.macro adr_far reg, sym
	ldr	\reg, 9001f
9000:	add	\reg, pc, \reg
	b	9002f
9001:	.long	\sym - (9000b + 8)
9002:
	.endm
/* clang-format on */
#endif
