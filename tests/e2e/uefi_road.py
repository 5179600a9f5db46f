#!/usr/bin/python3
"""The UEFI road: Debian's firmware for 32-bit ARM starts the image as the removable
media boot file of a FAT disk, or through its own kernel loader (-kernel, -append), and
U-Boot starts it with bootefi, in SVC and in HYP mode. The EFI stub leaves boot
services and re-enters the Decompressor, and the probe reports the hand-over: r0 = 0,
r1 = 0xffffffff, r2 = the new packed tree, entry at a 2 MiB-aligned base + 0x8000,
MMU and data cache off, "bootargs" as the firmware passed the command line, and the
firmware tables and memory map the stub left for the kernel."""
import re
import subprocess

import harness
from harness import Failure

LIMIT = 120  # seconds; the firmware reaches the boot option in a few
CODE = '/usr/share/AAVMF/AAVMF32_CODE.fd'
VARS = '/usr/share/AAVMF/AAVMF32_VARS.fd'
UBOOT = '/usr/lib/u-boot/qemu_arm/u-boot.bin'
DISK_SLOT = 5  # PCI device of the disk, so that its boot option can be told apart

MEMRESERVE_TABLE = '888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2'
EFI_LOADER_DATA = 2
KERNEL_TEXT_OFFSET = 0x8000
NEW_TREE_BLOCK = 0x200000


def firmware_command(ctx, *args) -> list:
    """Debian's firmware in pflash, with a private copy of its variable store."""
    variables = ctx.private_copy(VARS, 'vars.fd')
    return harness.qemu(
        'virt', '-boot', 'menu=on,splash-time=0',
        '-drive', f'if=pflash,format=raw,readonly=on,file={CODE}',
        '-drive', f'if=pflash,format=raw,file={variables}', *args, cpu='cortex-a15')


def disk_args(disk: str) -> list:
    return ['-drive', f'if=none,file={disk},format=raw,id=hd0',
            '-device', f'virtio-blk-pci,drive=hd0,addr={DISK_SLOT:#x}']


def boot_disk(ctx, image='orvak.img') -> str:
    disk = ctx.work_file('disk.img')
    harness.fat_image(disk, {'EFI/BOOT/BOOTARM.EFI': ctx.build_file(image)}, 32768)
    return disk


def check_uefi_handover(report, mode='svc', bootargs=None):
    """The hand-over state of the UEFI road, and what the stub left for the kernel."""
    checks = harness.Checks('UEFI hand-over')
    checks.equal('r0', report.number('r0'), 0)
    checks.equal('r1', report.number('r1'), 0xffffffff)
    checks.equal('mode', report.get('mode'), mode)
    checks.equal('mmu', report.get('mmu'), '0')
    checks.equal('dcache', report.get('dcache'), '0')
    checks.equal('intact', report.get('intact'), '1')
    entry = report.number('entry')
    checks.equal('entry within its 2 MiB block', entry & 0x1fffff, KERNEL_TEXT_OFFSET)
    checks.equal('dtb', report.get('dtb'), '1')
    # r2 is the new tree: packed, so far smaller than its 2 MiB block.
    if report.get('dtb') == '1':
        checks.true('dtb.totalsize packed', report.number('dtb.totalsize') < NEW_TREE_BLOCK,
                    report.get('dtb.totalsize'))
    checks.equal('chosen.bootargs', report.get('chosen.bootargs'), bootargs)
    checks.equal('efi.systab', report.get('efi.systab'), '1')
    checks.true('memory-reservation table', f'efi.table.{MEMRESERVE_TABLE}' in report)
    checks.equal('efi.mmap.valid', report.get('efi.mmap.valid'), '1')
    # The kernel window and the new tree are the stub's loader data, which the kernel
    # must not take for free memory before it is done with them.
    checks.equal('kernel memory type', report.get('efi.mmap.entry_type'), f'{EFI_LOADER_DATA:#010x}')
    checks.equal('tree memory type', report.get('efi.mmap.tree_type'), f'{EFI_LOADER_DATA:#010x}')
    return checks


def disk_boot(ctx):
    """The removable-media boot file: its boot option carries no command line."""
    result = ctx.run(firmware_command(ctx, *disk_args(boot_disk(ctx))), LIMIT, until='probe-end')
    report = harness.report_of(result)
    checks = check_uefi_handover(report)
    checks.true('started from the disk', re.search(
        rf'BdsDxe: starting Boot[0-9A-F]{{4}} "[^"]*" from [^\n]*Pci\({DISK_SLOT:#x},0x0\)',
        result.output) is not None)
    checks.finish(result.describe())


def kernel_loader(command_line):
    """The firmware's own kernel loader starts the image with the -append text as its
    load options."""
    def scenario(ctx):
        command = firmware_command(ctx, '-kernel', ctx.build_file('orvak.img'),
                                   '-append', command_line)
        result = ctx.run(command, LIMIT, until='probe-end')
        check_uefi_handover(harness.report_of(result), bootargs=command_line).finish(
            result.describe())
    return scenario


def stub_failure(ctx):
    """A step the kernel cannot do without fails: a "dtb=" file that is not there. The
    stub gives back what it took and returns the status, which the firmware reports."""
    command = firmware_command(ctx, '-kernel', ctx.build_file('orvak.img'),
                               '-append', 'dtb=missing.dtb')
    result = ctx.run(command, LIMIT, until=r'failed to (start|load) Boot[0-9A-F]{4}[^\n]*\n')
    console = re.sub(r'\x1b\[[0-9;=?]*[A-Za-z]', '', result.output)
    checks = harness.Checks('stub failure')
    checks.true('the stub says why', 'EFI stub: ERROR: Failed to load device tree!' in console)
    failed = re.search(r'BdsDxe: failed to (?:start|load) Boot[0-9A-F]{4} [^\n]*: (\w[\w ]*)',
                       console)
    checks.true('the firmware reports a status', failed is not None)
    if failed:
        # EFI_NOT_FOUND (0x8000000e) as the firmware names it.
        checks.equal('status', failed.group(1).strip(), 'Not Found')
    checks.true('the kernel is not entered', 'probe-begin' not in console)
    checks.finish(result.describe())


BOOTEFI_SCRIPT = """\
load ${devtype} ${devnum}:${distro_bootpart} ${kernel_addr_r} orvak.img
bootefi ${kernel_addr_r} ${fdt_addr}
"""


def uboot_bootefi_command(ctx, mode) -> list:
    """U-Boot's distro boot runs a boot.scr that starts the image with bootefi, in HYP
    mode when mode is "hyp"."""
    script = ctx.work_file('boot.cmd')
    with open(script, 'w') as f:
        f.write(BOOTEFI_SCRIPT)
    scr = ctx.work_file('boot.scr')
    subprocess.run(['mkimage', '-A', 'arm', '-T', 'script', '-C', 'none', '-d', script,
                    scr], check=True, stdout=subprocess.DEVNULL)
    part, disk = ctx.work_file('part.img'), ctx.work_file('disk.img')
    harness.fat_image(part, {'orvak.img': ctx.build_file('orvak.img'), 'boot.scr': scr},
                      32768)
    harness.mbr_disk(disk, part)
    machine = 'virt,virtualization=on' if mode == 'hyp' else 'virt'
    return harness.qemu(machine, '-bios', UBOOT,
                        '-drive', f'if=none,file={disk},format=raw,id=hd0',
                        '-device', 'virtio-blk-device,drive=hd0', cpu='cortex-a15')


def uboot_bootefi(mode):
    """U-Boot's own UEFI implementation starts the image with bootefi; with the
    virtualisation extensions on it runs it in HYP mode with the HYP MMU on."""
    def scenario(ctx):
        result = ctx.run(uboot_bootefi_command(ctx, mode), LIMIT, until='probe-end')
        report = harness.report_of(result)
        checks = check_uefi_handover(report, mode=mode)
        checks.true('started by bootefi', 'EFI stub: Booting Orvak Kernel' in result.output)
        if mode == 'hyp':
            # Entered through the Hypervisor Call slot with the HYP MMU turned off.
            checks.equal('hsctlr M and C', report.number('hsctlr') & 0x5, 0)
        checks.finish(result.describe())
    return scenario


SCENARIOS = {
    'uefi-disk': disk_boot,
    'uefi-kernel-loader': kernel_loader('console=ttyAMA0 probe.word "quoted words" --'),
    'uefi-stub-failure': stub_failure,
    'uboot-bootefi-svc': uboot_bootefi('svc'),
    'uboot-bootefi-hyp': uboot_bootefi('hyp'),
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
