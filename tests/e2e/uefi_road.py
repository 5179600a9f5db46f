#!/usr/bin/python3
"""The UEFI road: Debian's firmware for 32-bit ARM starts the image as the removable
media boot file EFI/BOOT/BOOTARM.EFI of a FAT disk. Until the EFI stub's main flow
exists the stub returns EFI_UNSUPPORTED, which the firmware's boot manager reports for
that boot option."""
import re

import harness
from harness import Failure

LIMIT = 120  # seconds; the firmware reaches the boot option in a few
CODE = '/usr/share/AAVMF/AAVMF32_CODE.fd'
VARS = '/usr/share/AAVMF/AAVMF32_VARS.fd'
DISK_SLOT = 5  # PCI device of the disk, so that its boot option can be told apart


def firmware_command(ctx, disk: str) -> list:
    variables = ctx.private_copy(VARS, 'vars.fd')
    return harness.qemu(
        'virt', '-boot', 'menu=on,splash-time=0',
        '-drive', f'if=pflash,format=raw,readonly=on,file={CODE}',
        '-drive', f'if=pflash,format=raw,file={variables}',
        '-drive', f'if=none,file={disk},format=raw,id=hd0',
        '-device', f'virtio-blk-pci,drive=hd0,addr={DISK_SLOT:#x}', cpu='cortex-a15')


def boot_disk(ctx) -> str:
    disk = ctx.work_file('disk.img')
    harness.fat_image(disk, {'EFI/BOOT/BOOTARM.EFI': ctx.build_file('orvak.img')}, 32768)
    return disk


def stub_unsupported(ctx):
    command = firmware_command(ctx, boot_disk(ctx))
    result = ctx.run(command, LIMIT, until=r'failed to (start|load) Boot[0-9A-F]{4}[^\n]*\n')
    console = re.sub(r'\x1b\[[0-9;=?]*[A-Za-z]', '', result.output)
    ours = rf'Boot([0-9A-F]{{4}}) "[^"]*" from [^\n]*Pci\({DISK_SLOT:#x},0x0\)[^\n]*'
    started = re.search(r'BdsDxe: starting ' + ours, console)
    if not started:
        raise Failure('the firmware did not start the image\n' + result.describe())
    option = started.group(1)
    failed = re.search(rf'BdsDxe: failed to start Boot{option} [^\n]*: (\w[\w ]*)', console)
    if not failed:
        raise Failure(f'no status reported for Boot{option}\n' + result.describe())
    # EFI_UNSUPPORTED (0x80000003) as the firmware names it.
    if failed.group(1).strip() != 'Unsupported':
        raise Failure(f'Boot{option} ended with "{failed.group(1)}", expected Unsupported\n' +
                      result.describe())


SCENARIOS = {
    'uefi-stub-unsupported': stub_unsupported,
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
