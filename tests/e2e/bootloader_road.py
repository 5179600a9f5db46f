#!/usr/bin/python3
"""The bootloader road: the image entered at offset 0 by QEMU's own loader, by U-Boot,
by a shim that starts it in user mode and by one that hands it a device tree of the
test's own (RAM that QEMU's loader cannot describe); each run's probe report must show
the hand-over state: r0 = 0, r1 and r2 as the bootloader passed them, entry at RAM
start + 0x8000, SVC (or HYP when entered in HYP) with IRQ and FIQ masked, MMU and data
cache off, and the kernel unpacked intact."""
import os
import re
import subprocess

import harness
from harness import Failure

LIMIT = 60  # seconds; a run takes about one

SCTLR_M, SCTLR_C = 1 << 0, 1 << 2


def check_handover(report, r1, r2, entry, mode='svc', tree=True, memory=None):
    checks = harness.Checks('hand-over state')
    checks.equal('r0', report.number('r0'), 0)
    checks.equal('r1', report.number('r1'), r1)
    checks.equal('r2', report.number('r2'), r2)
    checks.equal('entry', report.number('entry'), entry)
    checks.equal('mode', report.get('mode'), mode)
    checks.equal('irq_masked', report.get('irq_masked'), '1')
    checks.equal('fiq_masked', report.get('fiq_masked'), '1')
    checks.equal('mmu', report.get('mmu'), '0')
    checks.equal('dcache', report.get('dcache'), '0')
    if mode == 'hyp':
        checks.equal('hsctlr M and C', report.number('hsctlr') & (SCTLR_M | SCTLR_C), 0)
    checks.equal('intact', report.get('intact'), '1')
    # r2 untouched means the parameters behind it still read as the bootloader wrote
    # them, not only that the pointer survived.
    if tree:
        checks.equal('dtb', report.get('dtb'), '1')
        checks.true('chosen.stdout-path', 'chosen.stdout-path' in report)
    else:
        checks.equal('dtb', report.get('dtb'), '0')
        checks.equal('atags', report.get('atags'), '1')
    if memory:
        checks.equal('mem.0', report.get('mem.0'), memory)
    return checks


def direct(machine, cpu, r1, r2, ram, image='orvak.img', semihosting=False, mode='svc',
           tree=True, memory=None, ram_size='1G'):
    """QEMU's own loader: the raw file at RAM + 0x10000, above the kernel address, so
    a 20 MiB kernel makes the image move itself first."""
    def scenario(ctx):
        args = ['-kernel', ctx.build_file(*image.split('/'))]
        if semihosting:
            args.append('-semihosting')
        command = harness.qemu(machine, *args, cpu=cpu, memory=ram_size)
        result = ctx.run(command, LIMIT, until='probe-end')
        report = harness.report_of(result)
        check_handover(report, r1, r2, ram + 0x8000, mode, tree, memory).finish(
            result.describe())
    return scenario


BOOT_SCRIPT = """\
load ${devtype} ${devnum}:${distro_bootpart} ${kernel_addr_r} orvak.img
bootz ${kernel_addr_r} - ${fdt_addr}
"""


def uboot_run(ctx, boot_script: str, files: dict = None):
    """U-Boot's distro boot runs boot.scr from an MBR disk's FAT partition, beside the
    image and files (name on the partition: host file)."""
    script = ctx.work_file('boot.cmd')
    with open(script, 'w') as f:
        f.write(boot_script)
    scr = ctx.work_file('boot.scr')
    subprocess.run(['mkimage', '-A', 'arm', '-T', 'script', '-C', 'none', '-d', script, scr],
                   check=True, stdout=subprocess.DEVNULL)
    part, disk = ctx.work_file('part.img'), ctx.work_file('disk.img')
    contents = {'orvak.img': ctx.build_file('orvak.img'), 'boot.scr': scr}
    contents.update(files or {})
    harness.fat_image(part, contents, 32768)
    harness.mbr_disk(disk, part)
    command = harness.qemu('virt', '-bios', '/usr/lib/u-boot/qemu_arm/u-boot.bin',
                           '-drive', f'if=none,file={disk},format=raw,id=hd0',
                           '-device', 'virtio-blk-device,drive=hd0', cpu='cortex-a15')
    return ctx.run(command, LIMIT, until='probe-end')


def uboot(ctx):
    """The image loaded at kernel_addr_r and started with bootz."""
    result = uboot_run(ctx, BOOT_SCRIPT)
    report = harness.report_of(result)
    # U-Boot says where the tree it hands over lies: in place or relocated.
    placed = re.search(r'(?:Using Device Tree in place at|Loading Device Tree to) ([0-9a-f]+)',
                       result.output)
    if not placed:
        raise Failure('U-Boot did not say where the device tree is\n' + result.describe())
    checks = check_handover(report, 0, int(placed.group(1), 16), 0x40008000)
    checks.true('started by bootz', 'Starting kernel' in result.output)
    checks.finish(result.describe())


# As tests/e2e/CMakeLists.txt builds the shim. QEMU puts a tree of its own at the RAM
# start (1 MiB) when it loads no kernel; the shim and the image go above it.
SHIM_MACHINE = 0x1234abcd
SHIM_TREE = 0x48000000
SHIM_IMAGE = 0x40200000


def user_mode(ctx):
    """Entered in user mode by a shim whose SVC handler stands in for the semihosting
    monitor; QEMU's semihosting stays off so that the shim sees the call."""
    dtb = ctx.work_file('virt.dtb')
    base = ['-cpu', 'cortex-a15', '-m', '1G', '-nic', 'none', '-display', 'none']
    subprocess.run([harness.QEMU, '-M', f'virt,dumpdtb={dtb}'] + base, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=LIMIT)
    command = harness.qemu(
        'virt', '-device', f'loader,file={dtb},addr={SHIM_TREE:#x},force-raw=on',
        '-device', f'loader,file={ctx.build_file("orvak.img")},addr={SHIM_IMAGE:#x},force-raw=on',
        '-device', f'loader,file={ctx.build_file("shims", "user_entry.elf")},cpu-num=0',
        cpu='cortex-a15')
    result = ctx.run(command, LIMIT, until='probe-end')
    report = harness.report_of(result)
    check_handover(report, SHIM_MACHINE, SHIM_TREE, 0x40008000,
                   memory='0x40000000+0x40000000').finish(result.describe())


# As tests/e2e/CMakeLists.txt builds the tree shim: the image 64 KiB into the 128 MiB
# block at 0x48000000, the tree above a kernel unpacked there and the image's moved copy.
TREE_SHIM_IMAGE = 0x48010000
TREE_SHIM_TREE = 0x4c000000


def own_tree(tree, ram, memory):
    """A tree of the test's own (tests/e2e/trees/), passed by the tree shim: the
    kernel must go to the RAM start its memory nodes give."""
    def scenario(ctx):
        command = harness.qemu(
            'virt',
            '-device', f'loader,file={ctx.build_file("trees", tree + ".dtb")},'
                       f'addr={TREE_SHIM_TREE:#x},force-raw=on',
            '-device', f'loader,file={ctx.build_file("orvak.img")},'
                       f'addr={TREE_SHIM_IMAGE:#x},force-raw=on',
            '-device', f'loader,file={ctx.build_file("shims", "tree_entry.elf")},cpu-num=0',
            cpu='cortex-a15')
        result = ctx.run(command, LIMIT, until='probe-end')
        report = harness.report_of(result)
        check_handover(report, SHIM_MACHINE, TREE_SHIM_TREE, ram + 0x8000,
                       memory=memory).finish(result.describe())
    return scenario


# --- A tree in memory the road or the kernel writes ---------------------------------

TREES = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'trees')
MARKER = 'moved-intact'
FILL_BYTES = 24 * 1024  # the tree's content runs well past the page table's 16 KiB


def fnv1a(data: bytes) -> int:
    h = 0x811c9dc5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xffffffff
    return h


def marked_tree(ctx) -> tuple:
    """A virt tree of the test's own whose "/chosen" carries a marker and a fill of
    FILL_BYTES that the probe checksums: (path, the fill's checksum as reported)."""
    fill = bytes((i * 7 + 3) & 0xff for i in range(FILL_BYTES))
    source, blob = ctx.work_file('marked.dts'), ctx.work_file('marked.dtb')
    with open(source, 'w') as f:
        f.write('/dts-v1/;\n/include/ "virt_devices.dtsi"\n/ {\n'
                '\tmemory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x2000000>; };\n'
                f'\tchosen {{ orvak,test-marker = "{MARKER}";\n'
                f'\t\torvak,test-fill = [{fill.hex()}]; }};\n}};\n')
    subprocess.run(['dtc', '-q', '-i', TREES, '-I', 'dts', '-O', 'dtb', '-o', blob, source],
                   check=True)
    return blob, f'fnv1a:{fnv1a(fill):#010x}/{FILL_BYTES}'


def moved_tree_address(ctx, load: int) -> int:
    """Where the road puts a tree in its way: 8-byte aligned just above the decoder heap
    of the copy that runs, here the one the self-move makes above a 20 MiB kernel."""
    image = open(ctx.build_file('orvak.img'), 'rb').read()
    table = harness.symbols(ctx.build_file('orvak.elf'))
    offset = harness.self_move_offset(table, image, load, 0x40008000)
    return (load + table['__decoder_heap_end'] + offset + 7) & ~7


def check_moved_tree(report, result, r1: int, fill: str, old: int, new: int):
    checks = check_handover(report, r1, new, 0x40008000)
    checks.true('tree moved', new != old)
    checks.equal('marker', report.get('chosen.orvak,test-marker'), MARKER)
    checks.equal('fill', report.get('chosen.orvak,test-fill'), fill)
    checks.finish(result.describe())


MARKED_SCRIPT = """\
load ${devtype} ${devnum}:${distro_bootpart} ${kernel_addr_r} orvak.img
load ${devtype} ${devnum}:${distro_bootpart} ${fdt_addr} marked.dtb
bootz ${kernel_addr_r} - ${fdt_addr}
"""
UBOOT_KERNEL_ADDR_R, UBOOT_FDT_ADDR = 0x40400000, 0x40000000


def uboot_tree_at_ram_start(ctx):
    """U-Boot keeps the tree where it was loaded (fdt_high of all ones), at the RAM
    start, where the page table goes 16 KiB in: the road moves it first."""
    blob, fill = marked_tree(ctx)
    result = uboot_run(ctx, MARKED_SCRIPT, {'marked.dtb': blob})
    if f'Using Device Tree in place at {UBOOT_FDT_ADDR:08x}' not in result.output:
        raise Failure('U-Boot did not keep the tree in place at the RAM start\n' +
                      result.describe())
    check_moved_tree(harness.report_of(result), result, 0, fill, UBOOT_FDT_ADDR,
                     moved_tree_address(ctx, UBOOT_KERNEL_ADDR_R))


def kernel_covers_tree(ctx):
    """QEMU's loader puts the tree at the middle of 32 MiB of RAM, inside the span of a
    20 MiB kernel unpacked at RAM + 0x8000: the road moves it above the moved copy."""
    blob, fill = marked_tree(ctx)
    command = harness.qemu('virt', '-kernel', ctx.build_file('orvak.img'), '-dtb', blob,
                           cpu='cortex-a15', memory='32M')
    result = ctx.run(command, LIMIT, until='probe-end')
    check_moved_tree(harness.report_of(result), result, 0xffffffff, fill, 0x41000000,
                     moved_tree_address(ctx, 0x40010000))


# --- The self-move's decision at its boundary -----------------------------------------

DECODER_HEAP, PAGE_TABLE = 0x10000, 0x4000


def move_boundary(below: int, moves: bool):
    """The image placed so that the kernel destination lies exactly at the top of its
    boot stack plus the decoder heap plus the page table (below = 0: no move, the test
    includes equality) or below bytes under it (a move). A tree's usable memory puts
    the RAM start at 0x48000000, above the image. Whether the road moved shows in which
    join point runs first: the loaded image's, or the copy's. Equality needs the load
    address the stack top's own alignment gives, which in this build may be 16 rather
    than 32 bytes; QEMU, modelling no caches, runs the image there all the same."""
    def scenario(ctx):
        image = ctx.build_file('orvak.img')
        table = harness.symbols(ctx.build_file('orvak.elf'))
        ram = 0x48000000
        kernel = ram + 0x8000
        address = kernel - table['__stack_top'] - DECODER_HEAP - PAGE_TABLE + below
        tree = harness.usable_memory_tree(ctx, ram, 0x10000000)
        command = harness.qemu('virt', *harness.loader_boot(ctx, image, address, tree),
                               cpu='cortex-a15')
        # The page table could land on the image: caches_deferred is set, and the copy's
        # address carries that bit.
        data = open(image, 'rb').read()
        _, _, unpacked = harness.payload_layout(data)
        copy = (kernel + 1 + unpacked + table['orvak_move_margin']) & ~0xff
        offset = copy - ((address + table['check_overlap_and_move']) & ~31)
        loaded_join = address + table['fixup_clear_unpack_boot']
        pc, _, console = harness.first_stop(command, [loaded_join, loaded_join + offset],
                                            LIMIT, ctx.work)
        if pc is None:
            raise Failure(f'neither join point was reached\n{console}')
        checks = harness.Checks(f'kernel {below} bytes below the heap and page table')
        checks.equal('joined in the copy', pc != loaded_join, moves)
        checks.finish(console)
    return scenario


VIRT_TREE = 0x48000000  # QEMU: RAM + min(RAM / 2, 128 MiB), after the (absent) RAM disk
SCENARIOS = {
    'virt-a15': direct('virt', 'cortex-a15', 0xffffffff, VIRT_TREE, 0x40000000,
                       memory='0x40000000+0x40000000'),
    'virt-a7': direct('virt', 'cortex-a7', 0xffffffff, VIRT_TREE, 0x40000000),
    'vexpress-a9': direct('vexpress-a9', 'cortex-a9', 0x8e0, 0x60000100, 0x60000000,
                          semihosting=True, tree=False, memory='0x60000000+0x40000000'),
    'uboot-bootz': uboot,
    'uboot-tree-at-ram-start': uboot_tree_at_ram_start,
    'move-boundary-equal': move_boundary(0, False),
    'move-boundary-below': move_boundary(16, True),
    'kernel-covers-tree': kernel_covers_tree,
    'user-mode': user_mode,
    # The image's block at 0x48000000 outside every region: the RAM start is the lowest
    # base, 0x50100000, rounded up to 2 MiB.
    'ram-start-outside-regions': own_tree('ram_above_image', 0x50200000,
                                          '0x50100000+0x2ff00000'),
    'ram-start-outside-usable': own_tree('usable_above_image', 0x50200000,
                                         '0x40000000+0x40000000'),
    'ram-start-inside-region': own_tree('ram_holds_image', 0x48000000,
                                        '0x48000000+0x8000000'),
}

# Every pre-ARMv7 CPU and the ARMv7 ones without a tree, on the image built for ARMv5TE:
# each takes its own row of the CPU table.
for cpu in ('arm926', 'arm946', 'arm1026', 'arm1136', 'arm1176', 'cortex-a8', 'cortex-a9'):
    SCENARIOS[f'versatilepb-{cpu}'] = direct(
        'versatilepb', cpu, 0x183, 0x100, 0, image='images/armv5te.img', semihosting=True,
        tree=False, memory='0x0+0x8000000', ram_size='128M')

if __name__ == '__main__':
    harness.main(SCENARIOS)
