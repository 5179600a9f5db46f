#!/usr/bin/python3
"""The cache and MMU code on QEMU's CPUs. QEMU models no caches, so what these runs can
see is the state the routines leave behind:

  cpu-*        the processor ID QEMU reports, and SCTLR at the hand-over: the probe
               kernel run alone gives SCTLR as QEMU resets it, and the image must hand
               over exactly that value changed the way the enable and disable routines
               of the CPU's table row change it;
  pagetable-*  the section table left below the kernel, read back by the probe
               (bootargs "probe.pagetable"), entry for entry against the model: built
               by the loaded image before it moves, by an image far below the window,
               and by the moved copy when a table built at once would hit the image.

  cache_qemu.py BUILD_DIR SCENARIO | --list
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'e2e'))

import harness  # noqa: E402
from harness import Failure  # noqa: E402
from cache_table_test import expected_row  # noqa: E402
import section_table_model as model  # noqa: E402

LIMIT = 60
V7_IMAGE, V5_IMAGE, V4T_IMAGE = 'orvak.img', 'images/armv5te.img', 'images/armv4t.img'
PROBE = ('tests', 'probe', 'probe.bin')

# What each routine does to SCTLR, from the routines' descriptions.
ENABLE = {
    None: lambda s: s,
    'v4_mmu_caches_enable': lambda s: s | 0x503d,
    'v6_mmu_caches_enable': lambda s: ((s & ~0x2) | 0x400000) | 0x503d,
    'fa526_mmu_caches_enable': lambda s: s | 0x100d,
    # QEMU's CPUs with the CPUID scheme all have a VMSA, so M goes on.
    'v7_mmu_caches_enable': lambda s: (s & ~0x10000002) | 0x40503d,
    'mpu4_caches_enable': lambda s: s | 0x102d,
    'mpu3_caches_enable': lambda s: s | 0xd,
}
DISABLE = {
    None: lambda s: s,
    'v4_mmu_caches_disable': lambda s: s & ~0xd,
    'v7_mmu_caches_disable': lambda s: s & ~0x5,
    'mpu4_caches_disable': lambda s: s & ~0xd,
    'mpu3_caches_disable': lambda s: s & ~0xd,
}


def machine_args(machine: str) -> tuple:
    """(machine, memory, extra arguments) for QEMU's own loader on that board."""
    if machine == 'virt':
        return 'virt', '1G', []
    return machine, '128M', ['-semihosting']


def boot(ctx, machine: str, cpu: str, kernel: str, *extra):
    board, memory, args = machine_args(machine)
    command = harness.qemu(board, '-kernel', kernel, *args, *extra, cpu=cpu, memory=memory)
    result = ctx.run(command, LIMIT, until='probe-end')
    return harness.report_of(result), result


def cpu_scenario(machine: str, cpu: str, image: str, midr: int, row: str):
    def scenario(ctx):
        baseline, _ = boot(ctx, machine, cpu, ctx.build_file(*PROBE))
        report, result = boot(ctx, machine, cpu, ctx.build_file(*image.split('/')))
        expected = expected_row(row)
        enable, disable = expected.enable, expected.disable
        reset = baseline.number('sctlr')
        checks = harness.Checks(f'{cpu}, row {row}: {enable}, {disable}')
        checks.equal('midr', report.number('midr'), midr)
        checks.equal('midr of the probe alone', baseline.number('midr'), midr)
        checks.equal('sctlr', report.number('sctlr'),
                     DISABLE[disable](ENABLE[enable](reset)) & 0xffffffff)
        checks.equal('intact', report.get('intact'), '1')
        checks.finish(f'SCTLR at reset {reset:#010x}\n' + result.describe())
    return scenario


# QEMU 7.2's A-profile CPUs that boot on these boards, their IDs and table rows (by the
# names cache_table_test.py gives them). The ARMv5TE image runs on every ARMv5 and ARMv6
# part, the ARMv4T one on the ti925t.
CPUS = [
    ('virt', 'cortex-a7', V7_IMAGE, 0x410fc075, 'CPUID'),
    ('virt', 'cortex-a15', V7_IMAGE, 0x414fc0f0, 'CPUID'),
    ('virt', 'max', V7_IMAGE, 0x411fd070, 'CPUID'),
    ('versatilepb', 'cortex-a8', V7_IMAGE, 0x410fc080, 'CPUID'),
    ('versatilepb', 'cortex-a9', V7_IMAGE, 0x410fc090, 'CPUID'),
    ('versatilepb', 'arm1176', V5_IMAGE, 0x410fb767, 'CPUID'),
    ('versatilepb', 'arm11mpcore', V5_IMAGE, 0x410fb022, 'CPUID'),
    ('versatilepb', 'arm1136', V5_IMAGE, 0x4117b363, 'ARMv6'),
    ('versatilepb', 'arm1136-r2', V5_IMAGE, 0x4107b362, 'ARMv6'),
    ('versatilepb', 'arm1026', V5_IMAGE, 0x4106a262, 'ARMv5TEJ'),
    ('versatilepb', 'arm926', V5_IMAGE, 0x41069265, 'ARM926'),
    ('versatilepb', 'arm946', V5_IMAGE, 0x41059461, 'ARM94x'),
    ('versatilepb', 'ti925t', V4T_IMAGE, 0x54029252, 'ARMv4T'),
    ('versatilepb', 'pxa250', V5_IMAGE, 0x69052100, 'ARMv5TE'),
    ('versatilepb', 'pxa255', V5_IMAGE, 0x69052d00, 'ARMv5TE'),
    ('versatilepb', 'pxa260', V5_IMAGE, 0x69052903, 'ARMv5TE'),
    ('versatilepb', 'pxa261', V5_IMAGE, 0x69052d05, 'ARMv5TE'),
    ('versatilepb', 'pxa262', V5_IMAGE, 0x69052d06, 'ARMv5TE'),
    ('versatilepb', 'pxa270-a0', V5_IMAGE, 0x69054110, 'ARMv5TE'),
    ('versatilepb', 'pxa270-c5', V5_IMAGE, 0x69054117, 'ARMv5TE'),
]


# --- Section tables -------------------------------------------------------------------

def compare_table(report, destination: int, attrs: int, code: int, context: str,
                  spans=()):
    checks = harness.Checks(f'section table for destination {destination:#x}')
    checks.equal('entry', report.number('entry'), destination)
    checks.equal('pt.base', report.number('pt.base'), model.table_base(destination))
    try:
        actual = model.expand_runs(report.all('pt'))
    except ValueError as error:
        raise Failure(f'{error}\n{context}')
    wrong = model.differences(actual, model.section_table(destination, attrs, code, spans))
    checks.true('entries as the model has them', not wrong, '\n    ' + '\n    '.join(wrong))
    checks.finish(context)


def elf_of(image: str) -> str:
    """The ELF the build linked for an image: orvak.elf for orvak.img, armv5te.elf for
    images/armv5te.img."""
    return os.path.splitext(os.path.basename(image))[0] + '.elf'


def code_address(ctx, image: str, load: int) -> int:
    symbols = harness.symbols(ctx.build_file(elf_of(image)))
    return load + symbols['build_section_table']


VERSATILEPB_TREE = """/dts-v1/;
/ {
	#address-cells = <1>;
	#size-cells = <1>;
	compatible = "arm,versatile-pb";
	chosen { stdout-path = "/uart@101f1000"; };
	memory@0 { device_type = "memory"; reg = <0x0 0x8000000>; };
	uart@101f1000 { compatible = "arm,pl011", "arm,primecell"; reg = <0x101f1000 0x1000>; };
};
"""
QEMU_LOAD_OFFSET = 0x10000  # QEMU's loader puts a raw image at RAM + 64 KiB


def pagetable_direct(machine: str, cpu: str, image: str, ram: int, attrs: int):
    """QEMU's loader: the image at RAM + 64 KiB, above the kernel, so the table is built
    from the loaded image, which then moves itself out of the kernel's way."""
    def scenario(ctx):
        extra = ['-append', 'probe.pagetable']
        if machine != 'virt':
            source, tree = ctx.work_file('board.dts'), ctx.work_file('board.dtb')
            with open(source, 'w') as f:
                f.write(VERSATILEPB_TREE)
            subprocess.run(['dtc', '-I', 'dts', '-O', 'dtb', '-o', tree, source], check=True)
            extra += ['-dtb', tree]
        report, result = boot(ctx, machine, cpu, ctx.build_file(*image.split('/')), *extra)
        code = code_address(ctx, image, ram + QEMU_LOAD_OFFSET)
        compare_table(report, ram + 0x8000, attrs, code, result.describe())
    return scenario


LOADER_IMAGE = 0x40200000


def loader_run(ctx, usable_base: int, usable_size: int, image: str = None,
               image_address: int = LOADER_IMAGE):
    """QEMU's generic loader as the bootloader, with a tree whose usable memory decides
    the RAM start and whose bootargs ask for the page-table dump."""
    tree = harness.usable_memory_tree(ctx, usable_base, usable_size, 'probe.pagetable')
    command = harness.qemu('virt', *harness.loader_boot(ctx, image or ctx.build_file(V7_IMAGE),
                                                        image_address, tree),
                           cpu='cortex-a15')
    result = ctx.run(command, LIMIT, until='probe-end')
    return harness.report_of(result), result


def pagetable_above_image(ctx):
    """RAM starts above the image: the kernel destination, the table and the window all
    lie above it, so the caches go on at once and only the entries of the running
    code's own sections make that code executable."""
    ram = 0x48000000
    report, result = loader_run(ctx, ram, 0x10000000)
    code = code_address(ctx, V7_IMAGE, LOADER_IMAGE)
    if (code >> 20) >= (ram >> 20):
        raise Failure('the image code is not below the window: the scenario proves nothing')
    compare_table(report, ram + 0x8000, model.ATTRS_V7, code, result.describe())


def pagetable_deferred(ctx):
    """RAM starts at the image: a table built at once would land on the image itself,
    so the enable waits for the moved copy, whose table-building code then runs."""
    ram = LOADER_IMAGE
    report, result = loader_run(ctx, ram, 0x40000000 - (ram - 0x40000000))
    symbols = harness.symbols(ctx.build_file(elf_of(V7_IMAGE)))
    with open(ctx.build_file(V7_IMAGE), 'rb') as f:
        _, _, unpacked = harness.payload_layout(f.read())
    destination = ram + 0x8000
    # The copy: above the kernel (its address still carrying the deferral bit) by the
    # move margin, from the 32-byte boundary below the restart point on.
    copy = (destination + 1 + unpacked + symbols['orvak_move_margin']) & ~0xff
    moved_from = LOADER_IMAGE + (symbols['check_overlap_and_move'] & ~31)
    code = copy + LOADER_IMAGE + symbols['build_section_table'] - moved_from
    checks = harness.Checks('deferred enable')
    checks.equal('intact', report.get('intact'), '1')
    checks.finish(result.describe())
    compare_table(report, destination, model.ATTRS_V7, code, result.describe())


def code_stretch(symbols: dict, at: int) -> tuple:
    """The image's code, (first byte, end), when its file starts at at."""
    return at + symbols['__text_start'], at + symbols['__code_end']


def pagetable_across_boundary(ctx):
    """The image at a 32-byte boundary that puts a 1 MiB boundary between the start-up
    code and the table-building code, below the window: every section of the code must
    stay executable, or the return from the enable operation faults."""
    symbols = harness.symbols(ctx.build_file(elf_of(V7_IMAGE)))
    boundary = 0x40300000
    address = (boundary - symbols['build_section_table'] + 31) & ~31
    if (address + symbols['choose_kernel_address']) >> 20 == boundary >> 20:
        raise Failure('the start-up code does not lie below the boundary: the scenario '
                      'proves nothing')
    ram = 0x48000000
    report, result = loader_run(ctx, ram, 0x10000000, image_address=address)
    checks = harness.Checks('image across a section boundary')
    checks.equal('intact', report.get('intact'), '1')
    checks.finish(result.describe())
    code = address + symbols['build_section_table']
    compare_table(report, ram + 0x8000, model.ATTRS_V7, code, result.describe(),
                  [code_stretch(symbols, address)])


def pagetable_copy_outside_window(ctx):
    """A size word of 256 MiB: the table is built before the self-move, and the copy
    lands above the kernel's end, outside the 256 MiB window; its code must stay
    executable there. The stream still holds the probe, which checks itself."""
    symbols = harness.symbols(ctx.build_file(elf_of(V7_IMAGE)))
    size, ram = 0x10000000, 0x40000000
    load, destination = ram + QEMU_LOAD_OFFSET, ram + 0x8000
    path = ctx.work_file('large.img')
    with open(ctx.build_file(V7_IMAGE), 'rb') as f, open(path, 'wb') as out:
        out.write(harness.with_size_word(f.read(), size))
    copy = (destination + size + symbols['orvak_move_margin']) & ~0xff
    offset = copy - (load + (symbols['check_overlap_and_move'] & ~31))
    if copy < model.window(destination)[1]:
        raise Failure('the copy lies inside the window: the scenario proves nothing')
    report, result = boot(ctx, 'virt', 'cortex-a15', path, '-append', 'probe.pagetable')
    checks = harness.Checks('moved copy outside the window')
    checks.equal('intact', report.get('intact'), '1')
    checks.finish(result.describe())
    compare_table(report, destination, model.ATTRS_V7, load + symbols['build_section_table'],
                  result.describe(),
                  [code_stretch(symbols, load), code_stretch(symbols, load + offset)])


SCENARIOS = {
    'pagetable-across-boundary': pagetable_across_boundary,
    'pagetable-copy-outside-window': pagetable_copy_outside_window,
    'pagetable-virt-a15': pagetable_direct('virt', 'cortex-a15', V7_IMAGE, 0x40000000,
                                           model.ATTRS_V7),
    'pagetable-above-image': pagetable_above_image,
    'pagetable-deferred': pagetable_deferred,
    'pagetable-versatilepb-arm926': pagetable_direct('versatilepb', 'arm926', V5_IMAGE, 0,
                                                     model.ATTRS_V4),
    'pagetable-versatilepb-arm1136': pagetable_direct('versatilepb', 'arm1136', V5_IMAGE, 0,
                                                      model.ATTRS_V4),
    'pagetable-versatilepb-arm1176': pagetable_direct('versatilepb', 'arm1176', V5_IMAGE, 0,
                                                      model.ATTRS_V7),
}
for machine, cpu, image, midr, row in CPUS:
    SCENARIOS[f'cpu-{cpu}'] = cpu_scenario(machine, cpu, image, midr, row)

if __name__ == '__main__':
    harness.main(SCENARIOS)
