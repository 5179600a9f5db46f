/* The start-up road: the hand-written code from the first instruction after the image
 * head to the jump into the kernel. The words the code, its comments and its tests use:
 *
 *   road           the one path through this code each boot, from the image's entry to
 *                  the kernel; nothing on it returns. The bootloader road starts at
 *                  boot_entry, the UEFI road at efi_reenter_head (kernel_entry.S), and
 *                  both end at jump_to_kernel.
 *   station        one stretch of the road under a symbol of its own. Five stations lie
 *                  back to back, none called and none returning, each falling or jumping
 *                  into the next: boot_entry, choose_kernel_address,
 *                  check_overlap_and_move, fixup_clear_unpack_boot and jump_to_kernel
 *                  (kernel_entry.S).
 *   restart point  the first instruction of check_overlap_and_move, where the road goes
 *                  on in the copy after a self-move (when the unpacked kernel would
 *                  overwrite the running image, the image copies itself above the
 *                  kernel's end and restarts there).
 *   join point     fixup_clear_unpack_boot, where the UEFI road joins the bootloader road.
 *
 * Road registers, valid from the station that sets them to the hand-over:
 *   r4  kernel_destination; bit 0 is caches_deferred
 *   r7  machine number
 *   r8  boot-parameter address (device tree or tags), handed to the kernel; a tree the
 *       road or the kernel would write over is moved first
 *   sp  top of boot_stack; the decoder heap starts there
 *   SPSR of the current mode holds entry_psr; only its mode field is ever read
 */
#include "image/asm.h"
#include "image/layout.h"
#include "boot/arm.h"
#include "boot/road_memory.h"

	.syntax unified
	.arm
	/* HYP-only instructions stand beside plain ARMv4 code; they run only on a
	 * processor that entered in HYP mode. */
	.arch	armv7-a
	.arch_extension virt
	.section .text.road, "ax"

/* reg := the unpacked size, read a byte at a time since the word need not be aligned;
 * its place comes pc-relative from size_word_offset. Clobbers r0-r2. */
	.macro read_unpacked_size reg
	adr	r0, size_word_offset
	ldr	r1, [r0]
	add	r1, r0, r1
	ldrb	\reg, [r1]
	ldrb	r2, [r1, #1]
	orr	\reg, \reg, r2, lsl #8
	ldrb	r2, [r1, #2]
	orr	\reg, \reg, r2, lsl #16
	ldrb	r2, [r1, #3]
	orr	\reg, \reg, r2, lsl #24
	.endm

/* ---------------------------------------------------------------------------------
 * boot_entry: entered from image_entry_words.
 * In:       r1 = machine number, r2 = boot-parameter address; no other register is read.
 * Out:      r7 = machine number, r8 = boot-parameter address, SPSR_svc = the entry CPSR
 *           (entry_psr). Falls into choose_kernel_address.
 * Clobbers: r0, r1, r4, r9, lr, flags; entered in HYP mode also SPSR_hyp and ELR_hyp.
 * Stack:    none.
 * State:    entered with the MMU off in any mode but FIQ (user mode needs a semihosting
 *           monitor); leaves in SVC mode with IRQ and FIQ masked (from HYP also
 *           asynchronous aborts, HYP set up by hyp_mode_setup), the MMU off and the caches
 *           as the bootloader left them.
 * --------------------------------------------------------------------------------- */
func boot_entry
	mrs	r9, cpsr
	bl	hyp_mode_setup
	mov	r7, r1
	mov	r8, r2

	tst	r9, #3
	bne	1f
	/* User mode: the debug monitor switches us to SVC mode and keeps r7-r9. */
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	SEMIHOSTING_SVC
1:	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	mrs	r1, cpsr
	and	r1, r1, #PSR_MODE_MASK
	teq	r1, #PSR_MODE_HYP
	bne	2f
	/* HYP cannot drop to SVC with msr: take an exception return instead. */
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0
	adr	r1, 3f
	msr	elr_hyp, r1
	eret
2:	msr	cpsr_c, r0
3:	msr	spsr_cxsf, r9		@ entry_psr, parked for the rest of the road
	.long	0, 0			@ fill on the path of execution: runs as no-ops
endfunc boot_entry

/* ---------------------------------------------------------------------------------
 * choose_kernel_address: RAM start, kernel destination, the memory the road will
 * write, and caches now or later.
 * In:       r8 = boot-parameter address.
 * Out:      r4 = kernel_destination (bit 0 set when the cache enable must wait for the
 *           join point), sp = top of boot_stack, r8 = the tree's new address when it had
 *           to move. Halts on a size word the address space cannot hold. Falls into
 *           check_overlap_and_move.
 * Clobbers: r0-r3, r5, r6, r9-r12, lr, flags.
 * Stack:    the road record (ROAD_RECORD_SIZE bytes) at the top of boot_stack, and below
 *           it what choose_ram_start and plan_road_memory use; sp back at the top on exit.
 * State:    entered in SVC mode with IRQ and FIQ masked and the MMU off; leaves with the
 *           MMU and caches on as the CPU table row says, or still off with caches_deferred
 *           set.
 * --------------------------------------------------------------------------------- */
func choose_kernel_address
	mov	r0, pc
	and	r0, r0, #RAM_START_ALIGN_MASK
	adr	r1, stack_offset_word
	ldr	sp, [r1]
	add	sp, sp, r1
	mov	r1, r8
	bl	choose_ram_start
	add	r4, r0, #KERNEL_TEXT_OFFSET

	/* The page table goes in the 16 KiB below r4. Between the running code and the
	 * end of heap plus 1 MiB it could land on the image, its bss, stack or heap, so
	 * the enable waits until the image is out of the way. */
	mov	r0, pc			@ P: this instruction + 8
	adr	r1, check_overlap_and_move - 8
	ldr	r2, page_table_headroom
	add	r1, r1, r2		@ B: bss end + 16 KiB + 1 MiB - 8
	cmp	r0, r4
	bhs	1f
	cmp	r4, r1
	orrlo	r4, r4, #1		@ caches_deferred

	/* Before anything is written: a size word that would run the kernel or the moved
	 * copy past 4 GiB halts, and a device tree in memory that the road or the kernel
	 * will write moves above all of it. The plan also says where the copy will run,
	 * so that the section table keeps that code executable too. */
1:	sub	sp, sp, #ROAD_RECORD_SIZE
	read_unpacked_size r3
	str	r3, [sp, #ROAD_SIZE]
	adr	r0, stack_offset_word
	ldmia	r0, {r1, r2}
	add	r1, r1, r0
	add	r1, r1, #DECODER_HEAP_SIZE
	str	r1, [sp, #ROAD_HEAP_END]
	add	r2, r2, r0		@ bss starts where the file image ends
	str	r2, [sp, #ROAD_BSS_START]
	ldr	r3, kernel_bss_word
	str	r3, [sp, #ROAD_KERNEL_BSS]
	str	r4, [sp, #ROAD_KERNEL]
	str	r8, [sp, #ROAD_TREE]
	adr	r0, check_overlap_and_move
	str	r0, [sp, #ROAD_RESTART]
	adr	r0, fixup_clear_unpack_boot
	str	r0, [sp, #ROAD_JOIN]
	mov	r0, sp
	bl	plan_road_memory
	teq	r0, #0
	blne	halt_with_message	@ r0 = the message; never returns
	ldr	r8, [sp, #ROAD_TREE]
	ldr	r5, [sp, #ROAD_COPY_OFFSET]
	add	sp, sp, #ROAD_RECORD_SIZE

	tst	r4, #1
	bleq	mmu_caches_enable	@ r5 = where the copy will run, relative to here
endfunc choose_kernel_address

/* ---------------------------------------------------------------------------------
 * check_overlap_and_move: the restart point. If the unpacked kernel would overwrite the
 * running image, copy the image above the kernel's end and restart in the copy.
 * In:       r4 = kernel_destination (with caches_deferred), r7 = machine number,
 *           r8 = boot-parameter address, SPSR = entry_psr.
 * Out:      at fixup_clear_unpack_boot with sp = top of boot_stack of the image that
 *           continues (this one or its copy); r4, r7, r8 and SPSR unchanged.
 * Clobbers: r0-r3, r5, r6, r9-r12, lr, flags.
 * Stack:    none (sp is set, not used).
 * State:    SVC mode with IRQ and FIQ masked; MMU and caches on, or off with
 *           caches_deferred set, and so on exit; a copy is cleaned from the data cache
 *           before it runs.
 * --------------------------------------------------------------------------------- */
func check_overlap_and_move
	adr	r0, stack_offset_word
	ldmia	r0, {r1, r2}
	add	sp, r0, r1		@ top of boot_stack
	add	r6, r0, r2		@ image_end

	read_unpacked_size r9

	add	r10, sp, #(DECODER_HEAP_SIZE + PAGE_TABLE_SIZE)
	cmp	r4, r10
	bhs	fixup_clear_unpack_boot	@ kernel starts above heap and page table
	add	r10, r4, r9
	adr	r0, fixup_clear_unpack_boot
	cmp	r10, r0
	bls	fixup_clear_unpack_boot	@ kernel ends below the code still to run

	add	r10, r10, #MOVE_MARGIN
	bic	r10, r10, #0xff		@ D: destination of the copy
	adr	r11, check_overlap_and_move
	bic	r11, r11, #31		@ S: start of what is copied

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	1f
	/* From here to the jump into the copy no hypercall is made, so the copy's
	 * handler may already serve them. */
	adr_far	r0, hyp_call_vectors
	sub	r0, r0, r11
	add	r0, r0, r10
	bl	hypcall_set_vectors

1:	sub	r6, r6, r11
	add	r6, r6, #31
	bic	r6, r6, #31		@ L: may reach up to 31 bytes into bss
	add	r6, r6, r11		@ source pointer, from the top
	add	r10, r10, r6
	sub	r10, r10, r11		@ destination pointer
	/* Top down, eight words loaded before any is stored: the destination lies
	 * above the source, so overlapping ranges copy correctly. */
2:	ldmdb	r6!, {r0-r3, r5, r9, r12, lr}
	stmdb	r10!, {r0-r3, r5, r9, r12, lr}
	cmp	r6, r11
	bhi	2b

	sub	r6, r10, r11		@ offset of the copy; kept in r6 across the clean
	mov	r0, r10
	add	r1, sp, r6		@ the copy, its bss and its stack
	bl	caches_clean_range
	adr	r0, check_overlap_and_move
	add	pc, r0, r6
endfunc check_overlap_and_move

/* ---------------------------------------------------------------------------------
 * fixup_clear_unpack_boot: the join point of both roads.
 * In:       r4 = kernel_destination (with caches_deferred), r7 = machine number,
 *           r8 = boot-parameter address, sp = top of boot_stack, SPSR = entry_psr; got as
 *           stored in the file, bss not cleared.
 * Out:      jump_to_kernel with caches_deferred clear in r4, directly or through HYP mode.
 *           Never returns.
 * Clobbers: r0-r3, r5, r6, r9-r12, lr, flags.
 * Stack:    boot_stack below sp, for unpack_payload and the compiled code it calls; the
 *           decoder heap lies above sp.
 * State:    entered in SVC mode (on the UEFI road in the mode efi_reenter_head leaves)
 *           with the MMU and caches on, or off with caches_deferred set; leaves with the
 *           kernel cleaned to memory and the PL1 MMU and data cache off.
 * --------------------------------------------------------------------------------- */
func fixup_clear_unpack_boot
	adr	r0, head_layout_words
	ldmia	r0, {r1, r2, r3, r11, r12}	@ self, bss start, bss end, got start, got end
	subs	r0, r0, r1		@ displacement from the link address
	beq	2f
	add	r2, r2, r0
	add	r3, r3, r0
	add	r11, r11, r0
	add	r12, r12, r0
1:	ldr	r1, [r11]
	add	r1, r1, r0
	str	r1, [r11], #4
	cmp	r11, r12
	blo	1b

2:	mov	r0, #0
	mov	r1, #0
	mov	r11, #0
	mov	r12, #0
	/* 16 bytes a step: the last may run up to 12 bytes into the empty stack. */
3:	stmia	r2!, {r0, r1, r11, r12}
	cmp	r2, r3
	blo	3b

	tst	r4, #1
	bic	r4, r4, #1
	mov	r5, #0			@ the image runs here to the end
	blne	mmu_caches_enable

	mov	r0, r4
	mov	r1, sp
	add	r2, sp, #DECODER_HEAP_SIZE
	mov	r3, r7
	bl	unpack_payload

	read_unpacked_size r9
	mov	r0, r4
	add	r1, r4, r9
	bl	caches_clean_range
	bl	mmu_caches_disable

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	teq	r0, #PSR_MODE_HYP
	bne	jump_to_kernel
	/* Back to HYP for the kernel: the second hypercall lands in the Hyp Trap slot of
	 * kernel_entry_hyp_vectors, which branches to jump_to_kernel. */
	adr_far	r0, kernel_entry_hyp_vectors
	bl	hypcall_set_vectors
	hvc	#0
	b	.
endfunc fixup_clear_unpack_boot

/* Layout words, read pc-relative. The first five hold link addresses and are read as
 * one block; the others are offsets from their own (or the stack word's) address. */
	.type head_layout_words, %object
head_layout_words:
	.long	head_layout_words
	.long	__bss_start
	.long	__bss_end
	.long	__got_start
	.long	__got_end
stack_offset_word:
	.long	__stack_top - stack_offset_word
	.long	__image_end - stack_offset_word
page_table_headroom:
	.long	__bss_end - check_overlap_and_move + PAGE_TABLE_SIZE + 0x100000
size_word_offset:
	.long	unpacked_size_word - size_word_offset
kernel_bss_word:
	.long	ORVAK_KERNEL_BSS_SIZE
	.size head_layout_words, . - head_layout_words

	.global orvak_move_margin
	.set	orvak_move_margin, MOVE_MARGIN
