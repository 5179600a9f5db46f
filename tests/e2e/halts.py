#!/usr/bin/python3
"""A payload that does not unpack: the Decompressor halts in halt_with_message with the
decoder's message and never enters the kernel. The halt writes nothing, so the test
stops QEMU there through its gdb stub and reads the message r0 points at."""
import harness
from harness import Failure

LIMIT = 60  # seconds; a halt comes within about one
LOAD = 0x40010000  # where QEMU's loader puts the raw image on virt
KERNEL = 0x40008000

CORRUPT = 'XZ-compressed data is corrupt'
WRONG_MAGIC = 'Input is not in the XZ format (wrong magic bytes)'


def flip_middle(image: bytearray, start: int, end: int) -> None:
    """Sixteen bytes in the middle of the compressed blocks."""
    middle = (start + end) // 2
    for i in range(middle, middle + 16):
        image[i] ^= 0x55


def flip_magic(image: bytearray, start: int, end: int) -> None:
    image[start] ^= 0xff


def halt_breakpoints(elf: str, image: bytes) -> list:
    """halt_with_message where it is loaded and, since a 20 MiB kernel overlaps the
    loaded image, in the copy the self-move makes."""
    table = harness.symbols(elf)
    halt = LOAD + table['halt_with_message']
    return [halt, halt + harness.self_move_offset(table, image, LOAD, KERNEL)]


def expect_halt(ctx, path: str, breakpoints: list, message: str) -> None:
    command = harness.qemu('virt', '-kernel', path, cpu='cortex-a15')
    found, pc, console = harness.halt_message(command, breakpoints, LIMIT, ctx.work)
    if found is None:
        raise Failure(f'no halt at {", ".join(hex(b) for b in breakpoints)}\n{console}')
    checks = harness.Checks('halt')
    checks.equal('message', found, message)
    checks.true('kernel not entered', 'probe-begin' not in console)
    checks.finish(f'halted at {pc:#x}\n--- console ---\n{console}')


def damaged(change, message):
    """A copy of the image with its stream changed in place."""
    def scenario(ctx):
        image = bytearray(open(ctx.build_file('orvak.img'), 'rb').read())
        start, end, _ = harness.payload_layout(image)
        breakpoints = halt_breakpoints(ctx.build_file('orvak.elf'), image)
        change(image, start, end)
        path = ctx.work_file('damaged.img')
        with open(path, 'wb') as f:
            f.write(image)
        expect_halt(ctx, path, breakpoints, message)
    return scenario


def cut(ctx):
    """Built with a stream cut 1000 bytes short and its size word kept."""
    path = ctx.build_file('images', 'cut.img')
    image = open(path, 'rb').read()
    expect_halt(ctx, path, halt_breakpoints(ctx.build_file('cut.elf'), image), CORRUPT)


SIZE_WRAPS = 'Unpacked kernel size runs past the end of the address space'


def size_word(size: int):
    """A size word the address space cannot hold above the kernel at 0x40008000: the
    road halts where it first reads the word, before the self-move or the unpack has
    written anything, so the halt comes in the loaded image."""
    def scenario(ctx):
        image = open(ctx.build_file('orvak.img'), 'rb').read()
        table = harness.symbols(ctx.build_file('orvak.elf'))
        path = ctx.work_file('size.img')
        with open(path, 'wb') as f:
            f.write(harness.with_size_word(image, size))
        expect_halt(ctx, path, [LOAD + table['halt_with_message']], SIZE_WRAPS)
    return scenario


SCENARIOS = {
    'halt-damaged-stream': damaged(flip_middle, CORRUPT),
    'halt-wrong-magic': damaged(flip_magic, WRONG_MAGIC),
    'halt-cut-stream': cut,
    # The kernel's end exactly at 4 GiB, past it, and at the very top.
    'halt-size-ends-at-4gib': size_word(0x100000000 - KERNEL),
    'halt-size-fffffffe': size_word(0xfffffffe),
    'halt-size-ffffffff': size_word(0xffffffff),
    # The kernel itself ends below 4 GiB, but the copy the self-move would make above
    # it, with its stack and heap, would not.
    'halt-size-moved-copy-wraps': size_word(0x100000000 - KERNEL - 0x10000),
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
