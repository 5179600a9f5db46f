#!/usr/bin/python3
"""Data the stub loads from outside the image under Debian's firmware: the initial RAM
disk the firmware's kernel loader serves through LoadFile2 on the vendor media path
(the probe checksums the bytes "/chosen" delimits), and a "dtb=" file on a FAT disk,
named in the load options the firmware's shell passes from startup.nsh."""
import os
import random
import re
import subprocess

import harness
import uefi_firmware as uefi

MIB = 1 << 20
INITRD_WINDOW = 0x20000000  # the disk must end within 512 MiB above the kernel's 4 MiB block
LOADED_INITRD = 'Loaded initrd from ORVAK_EFI_INITRD_MEDIA_GUID device path'
RETURNED = uefi.RETURNED
NOT_FOUND = '0x8000000E'  # EFI_NOT_FOUND as the shell shows a status
SECOND_MARKER = 'second-file'
FIRST_PADDING = 0x2000


def fnv1a(data: bytes) -> int:
    value = 0x811c9dc5
    for byte in data:
        value = ((value ^ byte) * 0x01000193) & 0xffffffff
    return value


def make_initrd(ctx, size: int) -> bytes:
    # Incompressible and position-dependent, so a shifted, cut or partly stale copy
    # cannot checksum the same.
    data = random.Random(size).randbytes(size)
    with open(ctx.work_file('initrd.img'), 'wb') as f:
        f.write(data)
    return data


def initrd_scenario(size: int = None, append: str = None, loaded: bool = True):
    """size: the initrd file given to -initrd (None: no -initrd); loaded: whether the
    stub must hand it to the kernel."""
    def run(ctx):
        data = make_initrd(ctx, size) if size is not None else None
        initrd = ctx.work_file('initrd.img') if data is not None else None
        result, report = uefi.boot_probe(
            ctx, uefi.command(ctx, *uefi.kernel_loader(ctx, append, initrd)))
        checks = harness.Checks('initial RAM disk')
        chosen = report.prefixed('chosen.')
        if loaded:
            checks.equal('initrd.size', report.number('initrd.size'), len(data))
            checks.equal('initrd.checksum', report.number('initrd.checksum'), fnv1a(data))
            checks.equal('initrd.mem_type', report.number('initrd.mem_type'),
                         uefi.EFI_LOADER_DATA)
            start = int(chosen.get('orvak,initrd-start', '0'), 16)
            end = int(chosen.get('orvak,initrd-end', '0'), 16)
            checks.true('the disk starts on a page', start % 4096 == 0, hex(start))
            limit = (report.number('entry') & ~0x3fffff) + INITRD_WINDOW
            checks.true('the disk lies below its limit', 0 < end and end - 1 <= limit,
                        f'ends at {end:#x}, limit {limit:#x}')
        else:
            for key in ('orvak,initrd-start', 'orvak,initrd-end'):
                checks.true(f'no "/chosen" "{key}"', key not in chosen)
            checks.true('no initrd section', 'initrd.size' not in report and
                        'initrd.problem' not in report)
        uefi.expect_stub_messages(checks, result, [LOADED_INITRD] if loaded else [],
                                  [] if loaded else [LOADED_INITRD])
        # The firmware's loader appends " initrd=initrd" to the command line when it
        # serves a disk, blank included even when the line is empty; the stub passes
        # the load options on as they are, whether or not it takes the disk.
        expected = (append or '') + (' initrd=initrd' if size is not None else '')
        checks.equal('bootargs', chosen.get('bootargs'), expected or None)
        uefi.finish(checks, result)
    return run


def marked_tree(ctx, command: list, marker: str, name: str = 'marked.dtb',
                padding: int = 0) -> str:
    """The tree QEMU makes for this very machine, with a "/chosen" property of the test's
    own: the kernel still finds its UART and memory in it, and only this file has the
    marker. padding: free bytes at the end of the blob, counted in its total size."""
    dumped = ctx.work_file('machine.dtb')
    if not os.path.exists(dumped):
        machine = command.index('-M') + 1
        dump = (command[:machine] + [command[machine] + f',dumpdtb={dumped}'] +
                command[machine + 1:])
        subprocess.run(dump, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=30)
    source = subprocess.run(['dtc', '-q', '-I', 'dtb', '-O', 'dts', dumped], check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    source, count = re.subn(r'(\n\tchosen \{\n)', rf'\1\t\torvak,test-marker = "{marker}";\n',
                            source)
    if count != 1:
        raise harness.Failure('no "/chosen" node in the machine\'s tree')
    tree = ctx.work_file(name)
    subprocess.run(['dtc', '-q', '-I', 'dts', '-O', 'dtb', '-p', str(padding), '-o', tree, '-'],
                   input=source, check=True, text=True)
    return tree


def file_name(option: str) -> str:
    """The name the stub opens for a "dtb=" value."""
    return option.lstrip('/\\').replace('/', '\\')


def shell_scenario(dtb: str = None, tree: bool = False, loaded: str = None,
                   second: str = None):
    """The image at \\orvak\\orvak.efi, off the removable-media path, so that the boot
    manager finds nothing and the firmware's shell runs startup.nsh. dtb: the value of
    the "dtb=" option (None: no option); tree: the marked tree is on the disk at
    trees/marked.dtb; second: the value of a second "dtb=" option, with a marked tree of
    another marker on the disk at trees/second.dtb; loaded: where the tree the probe sees
    must come from ("file" or "firmware"), None when the stub must stop instead."""
    def run(ctx):
        disk = ctx.work_file('disk.img')
        command = uefi.command(ctx, *uefi.disk(disk))
        marker = f'marker-{os.path.basename(ctx.work)}'
        names = [name for name in (dtb, second) if name]
        options = ''.join(f' dtb={name}' for name in names)
        files = {}
        if tree:
            # QEMU opens every drive before it dumps the tree: a stand-in for the disk
            # that is still to be made.
            with open(disk, 'wb') as f:
                f.truncate(MIB)
            # With a second file the first is the larger, so that a block counted short
            # of the first file shows as a truncated tree.
            files['trees/marked.dtb'] = marked_tree(ctx, command, marker,
                                                    padding=FIRST_PADDING if second else 0)
            if second:
                files['trees/second.dtb'] = marked_tree(ctx, command, SECOND_MARKER,
                                                        'second.dtb')
            os.remove(disk)
        uefi.shell_disk(ctx, disk, options, files)
        replies = uefi.SHELL_REPLIES
        checks = harness.Checks('"dtb=" file')
        if loaded is None:
            result = ctx.run(command, uefi.LIMIT, until=rf'\n{RETURNED}\r?\n', replies=replies)
            checks.true('the image returned to the shell', re.search(
                rf'\n{RETURNED}\r?\n', result.output) is not None)
            checks.true('no probe report', 'probe-begin' not in result.output)
            status = re.search(rf'\n{uefi.STATUS} (\w+)\r?\n', result.output)
            checks.equal('status', status.group(1) if status else None, NOT_FOUND)
            # The first named file that is not on the disk stops the load.
            name = next(file_name(n) for n in names
                        if file_name(n).replace('\\', '/') not in files)
            uefi.expect_stub_messages(checks, result, [
                f'ERROR: Failed to open file: {name}', 'ERROR: Failed to load device tree!'],
                ['Exiting boot services...'])
            uefi.finish(checks, result)
            return
        result, report = uefi.boot_probe(ctx, command, replies=replies)
        chosen = report.prefixed('chosen.')
        if loaded == 'file':
            checks.equal('chosen.orvak,test-marker', chosen.get('orvak,test-marker'), marker)
            uefi.expect_stub_messages(checks, result, ['Using DTB from command line'],
                                      ['Using DTB from configuration table'])
        else:
            checks.true('no marker', 'orvak,test-marker' not in chosen)
            uefi.expect_stub_messages(checks, result, ['Using DTB from configuration table'],
                                      ['Using DTB from command line'])
        # The shell passes its whole command line, the image's own path first.
        checks.equal('bootargs', chosen.get('bootargs'), f'fs0:\\orvak\\orvak.efi{options}')
        checks.equal('efi.systab', report.get('efi.systab'), '1')
        uefi.finish(checks, result)
    return run


SCENARIOS = {
    'uefi-initrd': initrd_scenario(3 * MIB + 5),
    'uefi-initrd-one-byte': initrd_scenario(1),
    'uefi-initrd-none': initrd_scenario(None, loaded=False),
    'uefi-initrd-noinitrd': initrd_scenario(MIB, append='noinitrd', loaded=False),
    # Separators after the prefix are skipped and '/' becomes '\'.
    'uefi-dtb-file': shell_scenario('/trees/marked.dtb', tree=True, loaded='file'),
    'uefi-dtb-firmware-tree': shell_scenario(tree=True, loaded='firmware'),
    'uefi-dtb-missing': shell_scenario('/trees/absent.dtb', tree=True),
    # Read back to back into one block: the first file's header makes the tree.
    'uefi-dtb-two-files': shell_scenario('/trees/marked.dtb', tree=True, loaded='file',
                                         second='trees/second.dtb'),
    'uefi-dtb-second-missing': shell_scenario('/trees/marked.dtb', tree=True,
                                              second='trees/absent.dtb'),
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
