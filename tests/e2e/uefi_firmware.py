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


# The image off the removable-media path, so that the boot manager finds nothing to
# start and the firmware's shell runs startup.nsh from the disk.
SHELL_IMAGE = 'orvak/orvak.efi'
SHELL_COMMAND = 'fs0:\\orvak\\orvak.efi'
RETURNED = 'orvak-returned'  # startup.nsh echoes it once the image has given control back
STATUS = 'orvak-status'  # and before that, with the status the image returned
# Any key but ESC ends the shell's five-second wait before startup.nsh.
SHELL_REPLIES = [(r'any other key to continue', b'\r')]


def shell_disk(ctx, disk: str, options: str, files: dict = None, utf16: bool = False) -> None:
    """A FAT disk whose startup.nsh starts the image with options (the shell passes its
    whole command line, the image's own path first), echoes STATUS with the status the
    image returned, and then RETURNED. files: more files for the disk. utf16: the script
    in UCS-2 with a byte-order mark, which the shell reads unit by unit, so that the
    options may hold any UTF-16 unit, lone surrogates included."""
    script = ctx.work_file('startup.nsh')
    text = f'{SHELL_COMMAND}{options}\r\necho {STATUS} %lasterror%\r\necho {RETURNED}\r\n'
    with open(script, 'wb') as f:
        f.write(('\ufeff' + text).encode('utf-16-le', 'surrogatepass') if utf16
                else text.encode('ascii'))
    harness.fat_image(disk, {'startup.nsh': script, SHELL_IMAGE: ctx.build_file('orvak.img'),
                             **(files or {})}, 32768)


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

