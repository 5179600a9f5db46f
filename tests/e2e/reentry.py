#!/usr/bin/python3
"""The EFI stub's re-entry into the Decompressor, from each processor state a firmware
may leave: a shim (tests/shims/reentry.S) stands in for the stub after the exit from
boot services and calls efi_reenter_head in the loaded image with r0 = kernel
destination, r1 = QEMU's own device tree and r2 = its size, in SVC mode with the PL1
MMU off or on (an identity translation of the shim's own, caches on), in HYP mode with
the HYP MMU off or on, and in System mode.

Each run's probe report must show the road joined at fixup_clear_unpack_boot and went
on to the kernel: r0 = 0, r1 = 0xffffffff, r2 = the tree, entry at the destination, the
kernel intact, the PL1 MMU and data cache off; outside HYP the mode and masks the shim
called with (SVC for System mode, which has no SPSR to keep the entry state in); in HYP
the kernel entered by exception through kernel_entry_hyp_vectors. The page table the
image builds below the kernel tells whether caches_deferred was set: only when the
re-entry found the MMU off does the image turn on a translation of its own."""
import re
import struct
import subprocess

import harness
from harness import Failure

LIMIT = 60  # seconds; a run takes about one

# As tests/e2e/CMakeLists.txt builds the shim. QEMU puts a tree of its own at the RAM
# start when it loads no kernel; the shim and its parameters go above it. The image
# lies far above the kernel's end, where the stub's road never moves it.
RAM = 0x40000000
QEMU_TREE_SPAN = 0x100000
SHIM_PARAMS = 0x40180000
IMAGE = 0x48000000
TREE = 0x4a000000
KERNEL = 0x40208000  # a 2 MiB-aligned base + 0x8000, as the stub chooses
DECODER_HEAP = 0x10000  # from the top of boot_stack
PAGE_TABLE = 0x4000

MODE_SVC, MODE_HYP, MODE_SYS = 0x13, 0x1a, 0x1f
PSR_A, PSR_I, PSR_F = 1 << 8, 1 << 7, 1 << 6
PSR_MODE = 0x1f
PSR_STATE = 0x3ff  # E, A, I, F, T and the mode
SCTLR_M, SCTLR_C, SCTLR_I = 1 << 0, 1 << 2, 1 << 12
HSCTLR_TE = 1 << 30
FLAG_TRANSLATION = 1

KERNEL_SECTION = KERNEL >> 20
PT_RUN = re.compile(r'0x([0-9a-f]+)-0x([0-9a-f]+):0x([0-9a-f]+)\+0x([0-9a-f]+)')
SECTION_TYPE_MASK, SECTION = 0x3, 0x2
SECTION_CB = 0xc


def tree_for(ctx, machine: str) -> tuple:
    """QEMU's own tree for this machine (its /psci method differs with HYP), with
    "probe.pagetable" in /chosen "bootargs" so that the probe shows the page table
    below the kernel. Returns (path, total size)."""
    dtb = ctx.work_file('virt.dtb')
    subprocess.run([harness.QEMU, '-M', f'{machine},dumpdtb={dtb}', '-cpu', 'cortex-a15',
                    '-m', '1G', '-nic', 'none', '-display', 'none'], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=LIMIT)
    subprocess.run(['fdtput', '-t', 's', dtb, '/chosen', 'bootargs', 'probe.pagetable'],
                   check=True)
    with open(dtb, 'rb') as f:
        magic, size = struct.unpack('>II', f.read(8))
    if magic != 0xd00dfeed:
        raise Failure(f'{dtb} is not a flattened device tree')
    return dtb, size


def check_layout(ranges: dict) -> None:
    """The stub's road has no self-move: nothing the run loads or writes may overlap
    the kernel or the page table below it, nor anything else."""
    spans = sorted((start, end, name) for name, (start, end) in ranges.items())
    for (s1, e1, n1), (s2, e2, n2) in zip(spans, spans[1:]):
        if s2 < e1:
            raise Failure(f'{n1} [{s1:#x}, {e1:#x}) overlaps {n2} [{s2:#x}, {e2:#x})')


def shim_lines(console: str) -> dict:
    """What the shim set, as it reported it before the call."""
    return {key: int(value, 16) for key, value in
            re.findall(r'^shim\.(\w+)=0x([0-9a-f]{8})\r?$', console, re.M)}


def page_table(report) -> list:
    """The 4096 entries of the page table below the kernel, from the probe's runs."""
    entries = []
    for run in report.all('pt'):
        match = PT_RUN.fullmatch(run)
        if not match:
            raise Failure(f'unreadable page-table run {run!r}')
        first, last, value, step = (int(g, 16) for g in match.groups())
        if first != len(entries) or last < first:
            raise Failure(f'page-table run {run!r} does not continue at {len(entries):#x}')
        entries.extend((value + k * step) & 0xffffffff for k in range(last - first + 1))
    if len(entries) != 4096:
        raise Failure(f'the page-table runs cover {len(entries)} entries')
    return entries


class Case:
    """One entry state: where the shim calls from, and what the kernel must see."""

    def __init__(self, mode: int, masks: int, translation: bool, kernel_mode: str):
        self.mode = mode
        self.masks = masks
        self.translation = translation
        self.kernel_mode = kernel_mode
        # The image turns on a translation of its own exactly when it found none.
        self.deferred = not translation

    @property
    def hyp(self) -> bool:
        return self.mode == MODE_HYP

    def __call__(self, ctx):
        machine = 'virt,virtualization=on' if self.hyp else 'virt'
        table = harness.symbols(ctx.build_file('orvak.elf'))
        shim_elf = ctx.build_file('shims', 'reentry.elf')
        shim = harness.symbols(shim_elf)
        image = open(ctx.build_file('orvak.img'), 'rb').read()
        _, _, unpacked = harness.payload_layout(image)
        dtb, tree_size = tree_for(ctx, machine)
        check_layout({
            'kernel and its page table': ((KERNEL - PAGE_TABLE) & ~(PAGE_TABLE - 1),
                                          KERNEL + unpacked),
            'image, stack and heap': (IMAGE, IMAGE + table['__stack_top'] + DECODER_HEAP),
            'tree': (TREE, TREE + tree_size),
            'shim': (shim['_start'], shim['_end']),
            'parameters': (SHIM_PARAMS, SHIM_PARAMS + 24),
            "QEMU's tree": (RAM, RAM + QEMU_TREE_SPAN),
        })

        params = ctx.work_file('params.bin')
        with open(params, 'wb') as f:
            f.write(struct.pack('<6I', KERNEL, TREE, tree_size,
                                IMAGE + table['efi_reenter_head'], self.mode | self.masks,
                                FLAG_TRANSLATION if self.translation else 0))
        command = harness.qemu(
            machine,
            '-device', f'loader,file={dtb},addr={TREE:#x},force-raw=on',
            '-device', f'loader,file={ctx.build_file("orvak.img")},addr={IMAGE:#x},'
                       'force-raw=on',
            '-device', f'loader,file={params},addr={SHIM_PARAMS:#x},force-raw=on',
            '-device', f'loader,file={shim_elf},cpu-num=0', cpu='cortex-a15')
        result = ctx.run(command, LIMIT, until='probe-end')
        report = harness.report_of(result)
        left = shim_lines(result.output.split('probe-begin')[0])

        checks = harness.Checks('re-entry hand-over')
        self.check_shim(checks, left)
        checks.equal('r0', report.number('r0'), 0)
        checks.equal('r1', report.number('r1'), 0xffffffff)
        checks.equal('r2', report.number('r2'), TREE)
        checks.equal('entry', report.number('entry'), KERNEL)
        checks.equal('intact', report.get('intact'), '1')
        checks.equal('dtb', report.get('dtb'), '1')
        checks.equal('dtb.totalsize', report.number('dtb.totalsize'), tree_size)
        checks.equal('chosen.bootargs', report.get('chosen.bootargs'), 'probe.pagetable')
        checks.equal('mode', report.get('mode'), self.kernel_mode)
        checks.equal('mmu', report.get('mmu'), '0')
        checks.equal('dcache', report.get('dcache'), '0')
        if self.hyp:
            self.check_hyp(checks, report, table, left)
        else:
            # The road keeps the masks the stub had; A counts as much as I and F.
            checks.equal('cpsr E, A, I, F, T, mode', report.number('cpsr') & PSR_STATE,
                         self.masks | MODE_SVC)
        self.check_page_table(checks, report)
        checks.finish(result.describe())

    def check_shim(self, checks, left):
        """The shim did what the row asks: otherwise the row proves nothing."""
        checks.equal('shim.cpsr mode and masks', left.get('cpsr', 0) & (PSR_MODE | 0x1c0),
                     self.mode | self.masks)
        if self.translation and self.hyp:
            bits = SCTLR_M | SCTLR_C | SCTLR_I | HSCTLR_TE
            checks.equal('shim.hsctlr M, C, I, TE', left.get('hsctlr', 0) & bits, bits)
        elif self.translation:
            bits = SCTLR_M | SCTLR_C
            checks.equal('shim.sctlr M, C', left.get('sctlr', 0) & bits, bits)
        else:
            checks.equal('shim.sctlr M', left.get('sctlr', SCTLR_M) & SCTLR_M, 0)

    def check_hyp(self, checks, report, table, left):
        checks.equal('hvbar', report.number('hvbar'), IMAGE + table['kernel_entry_hyp_vectors'])
        # Entered by exception, whatever the masks at the call: A, I and F set, and A32
        # since TE is clear by then.
        checks.equal('cpsr E, A, I, F, T, mode', report.number('cpsr') & PSR_STATE,
                     PSR_A | PSR_I | PSR_F | MODE_HYP)
        if self.translation:
            # The firmware's HSCTLR but for the HYP MMU, data cache and Thumb
            # exceptions, which the kernel must not inherit.
            expected = left.get('hsctlr', 0) & ~(SCTLR_M | SCTLR_C | HSCTLR_TE)
            checks.equal('hsctlr', report.number('hsctlr'), expected)
            checks.equal('hsctlr.I kept', report.number('hsctlr') & SCTLR_I, SCTLR_I)
        else:
            checks.equal('hsctlr', report.number('hsctlr'), 0)
            checks.equal('hcr', report.number('hcr'), 0)

    def check_page_table(self, checks, report):
        checks.equal('pt.base', report.number('pt.base'), (KERNEL - PAGE_TABLE) & ~0x3fff)
        entries = page_table(report)
        entry = entries[KERNEL_SECTION]
        if self.deferred:
            # Built at the join point: the kernel's section mapped to itself, cacheable.
            checks.true('page table built: kernel section an identity cacheable section',
                        entry & SECTION_TYPE_MASK == SECTION
                        and entry >> 20 == KERNEL_SECTION
                        and entry & SECTION_CB == SECTION_CB,
                        f'entry {KERNEL_SECTION:#x} = {entry:#010x}')
        else:
            # Unpacked under the firmware's translation: the image built nothing.
            checks.true('page table untouched', not any(entries),
                        f'entry {KERNEL_SECTION:#x} = {entry:#010x}')

# The masks at the call differ from row to row and from the bootloader road's (I and F
# set), so that a re-entry that set masks of its own shows in the kernel's CPSR; in HYP
# the exception entry into the kernel must override them.
SCENARIOS = {
    'reentry-svc-mmu-off': Case(MODE_SVC, PSR_F, translation=False, kernel_mode='svc'),
    'reentry-svc-mmu-on': Case(MODE_SVC, PSR_A | PSR_I, translation=True, kernel_mode='svc'),
    'reentry-hyp-mmu-off': Case(MODE_HYP, PSR_A, translation=False, kernel_mode='hyp'),
    'reentry-hyp-mmu-on': Case(MODE_HYP, PSR_F, translation=True, kernel_mode='hyp'),
    'reentry-system-mode': Case(MODE_SYS, PSR_A | PSR_F, translation=False, kernel_mode='svc'),
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
