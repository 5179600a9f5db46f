"""Shared by the scenarios of the EFI stub's optional steps: Debian's firmware started
with a private variable store, the image handed to it through the firmware's own kernel
loader (-kernel, -initrd, -append), from a FAT disk, or from the firmware's shell, and
the probe's report and the stub's console lines read back."""
import re

import harness
from uefi_road import CODE, VARS

LIMIT = 90  # seconds; a boot to the probe's report takes a few under TCG

# EFI_MEMORY_TYPE values the final memory map gives the stub's tables.
EFI_LOADER_DATA = 2
EFI_RUNTIME_SERVICES_DATA = 6
EFI_ACPI_RECLAIM_MEMORY = 9

_ESCAPES = re.compile(r'\x1b\[[0-9;=?]*[A-Za-z]')


def command(ctx, *args) -> list:
    variables = ctx.private_copy(VARS, 'vars.fd')
    return harness.qemu(
        'virt', '-boot', 'menu=on,splash-time=0',
        '-drive', f'if=pflash,format=raw,readonly=on,file={CODE}',
        '-drive', f'if=pflash,format=raw,file={variables}', *args, cpu='cortex-a15')


def kernel_loader(ctx, append: str = None, initrd: str = None) -> list:
    """The firmware's kernel loader starts the image with "APPEND initrd=initrd" as its
    load options and serves the initrd through LoadFile2."""
    args = ['-kernel', ctx.build_file('orvak.img')]
    if initrd:
        args += ['-initrd', initrd]
    if append:
        args += ['-append', append]
    return args


def disk(path: str) -> list:
    return ['-drive', f'if=none,file={path},format=raw,id=hd0,readonly=on',
            '-device', 'virtio-blk-pci,drive=hd0']


def console(run: harness.Run) -> str:
    """The console without the firmware's terminal escapes and carriage returns."""
    return _ESCAPES.sub('', run.output).replace('\r', '')


def stub_lines(run: harness.Run) -> list:
    return [line for line in console(run).split('\n') if line.startswith('EFI stub: ')]


def boot_probe(ctx, cmd: list, limit: float = LIMIT, replies: list = None):
    """Runs to the end of the probe's report: (run, report)."""
    result = ctx.run(cmd, limit, until=r'probe-end\r?\n', replies=replies)
    return result, harness.report_of(result)


def expect_stub_messages(checks: harness.Checks, run: harness.Run, present: list,
                         absent: list) -> None:
    lines = stub_lines(run)
    for text in present:
        checks.true(f'console line "EFI stub: {text}"', 'EFI stub: ' + text in lines)
    for text in absent:
        checks.true(f'no console line "EFI stub: {text}"', 'EFI stub: ' + text not in lines)


def finish(checks: harness.Checks, run: harness.Run) -> None:
    checks.finish(run.describe())

