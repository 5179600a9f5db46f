#!/usr/bin/python3
"""Kernels larger than the smallest kernel window under Debian's firmware: the probe at
40 and 60 MiB as the removable-media boot file, with 128 MiB and 1 GiB of RAM. Where
the firmware's memory holds a window for the whole kernel, the probe arrives intact
with an intact tree, and the final memory map gives the kernel's whole span to the
stub's loader data; where it does not (60 MiB in 128 MiB: the firmware keeps no 64 MiB
of free memory in one piece), the stub reports the placement failure and returns, and
the firmware goes on to its shell, which boots the image's own small kernel intact."""
import re

import harness
import uefi_firmware as uefi
import uefi_road

MIB = 1 << 20
RAM_START = 0x40000000
RETURNED_TO = 'UEFI Interactive Shell'
FAILED_BOOT = re.compile(r'BdsDxe: failed to start Boot[0-9A-F]{4} [^\n]*: (\w[\w ]*)\n')
PLACEMENT_FAILURE = ['ERROR: Unable to allocate memory for uncompressed kernel.',
                     'ERROR: Failed to relocate kernel']


def command(ctx, ram_mib: int, files: dict) -> list:
    disk = ctx.work_file('disk.img')
    harness.fat_image(disk, files, 32768)
    cmd = uefi_road.firmware_command(ctx, *uefi_road.disk_args(disk))
    cmd[cmd.index('-m') + 1] = f'{ram_mib}M'
    return cmd


def check_kernel_in_window(checks: harness.Checks, report: harness.Report, ram_mib: int):
    """The tree the probe reads is the stub's, whole, and lies outside the kernel; the
    loader data that holds the entry reaches at least to the kernel's end."""
    entry, size = report.number('entry'), report.number('size')
    checks.equal('mem.0', report.get('mem.0'), f'{RAM_START:#x}+{ram_mib * MIB:#x}')
    tree = report.number('r2')
    checks.true('the tree lies outside the kernel',
                tree + report.number('dtb.totalsize') <= entry or tree >= entry + size,
                f'tree at {tree:#x}, kernel {entry:#x}+{size:#x}')
    run = int(report.get('efi.mmap.entry_run', '0'), 16)
    checks.true('loader data holds the whole kernel', run >= size,
                f'{run:#x} bytes of it from the entry, the kernel has {size:#x}')


def boots(image: str, ram_mib: int, kernel_mib: int):
    def scenario(ctx):
        cmd = command(ctx, ram_mib, {'EFI/BOOT/BOOTARM.EFI': ctx.build_file('images', image)})
        result, report = uefi.boot_probe(ctx, cmd, limit=uefi_road.LIMIT)
        checks = uefi_road.check_uefi_handover(report)
        checks.equal('size', report.number('size'), kernel_mib * MIB)
        check_kernel_in_window(checks, report, ram_mib)
        uefi.expect_stub_messages(checks, result, ['Exiting boot services...'],
                                  PLACEMENT_FAILURE)
        uefi.finish(checks, result)
    return scenario


def placement_fails(image: str, ram_mib: int):
    """The stub returns before anything is unpacked; the firmware reports its status,
    starts its shell, and startup.nsh boots the small kernel's image from the same disk,
    which finds the firmware, its tables and its memory as they were."""
    def scenario(ctx):
        script = ctx.work_file('startup.nsh')
        with open(script, 'w', newline='\r\n') as f:
            f.write('fs0:\\orvak\\orvak.efi\n')
        cmd = command(ctx, ram_mib, {'EFI/BOOT/BOOTARM.EFI': ctx.build_file('images', image),
                                     'startup.nsh': script,
                                     'orvak/orvak.efi': ctx.build_file('orvak.img')})
        # Any key but ESC ends the shell's five-second wait before startup.nsh.
        result, report = uefi.boot_probe(ctx, cmd, limit=uefi_road.LIMIT,
                                         replies=[(r'any other key to continue', b'\r')])
        console = uefi.console(result)
        checks = uefi_road.check_uefi_handover(report, bootargs='fs0:\\orvak\\orvak.efi')
        check_kernel_in_window(checks, report, ram_mib)
        first = console.split(RETURNED_TO, 1)[0]
        lines = [line for line in first.split('\n') if line.startswith('EFI stub: ')]
        checks.equal('the stub lines of the large image', lines,
                     ['EFI stub: Entering in SVC mode with MMU enabled',
                      'EFI stub: Booting Orvak Kernel...'] +
                     [f'EFI stub: {text}' for text in PLACEMENT_FAILURE])
        failed = FAILED_BOOT.search(first)
        checks.true('the firmware reports a status', failed is not None)
        if failed:
            # EFI_NOT_FOUND (0x8000000e) as the firmware names it.
            checks.equal('status', failed.group(1).strip(), 'Not Found')
        checks.true('the firmware goes on to its shell', RETURNED_TO in console)
        checks.true('the large kernel is not entered', 'probe-begin' not in first)
        uefi.finish(checks, result)
    return scenario


SCENARIOS = {
    'uefi-window-40m-128m': boots('large-40m.img', 128, 40),
    'uefi-window-40m-1g': boots('large-40m.img', 1024, 40),
    'uefi-window-60m-128m': placement_fails('large-60m.img', 128),
    'uefi-window-60m-1g': boots('large-60m.img', 1024, 60),
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
