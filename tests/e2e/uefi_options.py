#!/usr/bin/python3
"""The stub's own options and its command line under Debian's firmware: "quiet" leaves
only errors (and the CPU report, printed before the options are read), "efi=debug"
adds the debug lines, a command line longer than the limit is cut at its last unquoted
blank, and load options beyond ASCII reach the kernel as UTF-8, passed by the
firmware's shell from a startup.nsh in UCS-2."""
import harness
import uefi_firmware as uefi

CPU_REPORT = 'Entering in SVC mode with MMU enabled'
INFO = ['Booting Orvak Kernel...', 'Using DTB from configuration table',
        'Exiting boot services...']
COMMAND_LINE_MAX = 1023  # bytes of UTF-8, the NUL not counted
KERNEL_BASE_SLACK = 0x3000  # the kernel's window starts this far into its 2 MiB block


def quiet(ctx):
    """An error after the options are read: an invalid mode asked of the firmware's
    ramfb driver, which the boot passes over."""
    append = 'quiet video=efifb:mode=3'
    result, report = uefi.boot_probe(
        ctx, uefi.command(ctx, *uefi.kernel_loader(ctx, append), '-device', 'ramfb'))
    checks = harness.Checks('"quiet"')
    checks.equal('chosen.bootargs', report.get('chosen.bootargs'), append)
    checks.equal('stub lines', uefi.stub_lines(result), [
        f'EFI stub: {CPU_REPORT}', 'EFI stub: ERROR: Requested mode is invalid'])
    uefi.finish(checks, result)


def debug(ctx):
    result, report = uefi.boot_probe(
        ctx, uefi.command(ctx, *uefi.kernel_loader(ctx, 'efi=debug')))
    checks = harness.Checks('"efi=debug"')
    entry = report.number('entry')
    # Where the stub put the kernel and the window it reserved around it.
    reserve = (entry & ~0x1fffff) + KERNEL_BASE_SLACK
    lines = uefi.stub_lines(result)
    checks.equal('debug lines', [line for line in lines if line.startswith('EFI stub: DEBUG')],
                 [f'EFI stub: DEBUG: image addr == {entry:#x}, reserve_addr == {reserve:#x}'])
    uefi.expect_stub_messages(checks, result, [CPU_REPORT] + INFO, [])
    uefi.finish(checks, result)


def long_line(head: int, quoted: int) -> str:
    """head bytes without a blank but the one after "console=ttyAMA0", then a blank and
    a quoted text of quoted bytes whose blanks are no places to cut."""
    start = 'console=ttyAMA0 '
    line = start + 'a' * (head - len(start))
    if quoted:
        words = ('q ' * quoted)[:quoted - 2]
        line += f' "{words}" tail'
    return line


def command_line(line: str, kept: str):
    """The firmware's kernel loader passes line; kept is what the kernel must get."""
    def run(ctx):
        result, report = uefi.boot_probe(
            ctx, uefi.command(ctx, *uefi.kernel_loader(ctx, line)))
        checks = harness.Checks('command line length')
        got = report.get('chosen.bootargs', '')
        checks.true('chosen.bootargs length', len(got) == len(kept),
                    f'{len(got)} bytes, expected {len(kept)}')
        checks.equal('chosen.bootargs', report.get('chosen.bootargs'), kept)
        errors = [line for line in uefi.stub_lines(result) if 'ERROR' in line]
        checks.equal('stub errors', errors, [] if kept == line else [
            f'EFI stub: ERROR: Command line is too long: truncated to {len(kept)} bytes'])
        uefi.finish(checks, result)
    return run


# Load-option text and the UTF-8 the command line must carry for it.
CHARACTERS = [
    ('\u00e9', b'\xc3\xa9'),
    ('\u20ac', b'\xe2\x82\xac'),
    ('\U0001f600', b'\xf0\x9f\x98\x80'),  # a surrogate pair
    ('\udc00', b'\xef\xbf\xbd'),  # a lone low surrogate becomes U+FFFD
    ('\ud800y', b'\xef\xbf\xbdy'),  # so does a high one without its pair
    # U+00E0 is C3 A0 in UTF-8, and the parser takes the byte A0 for a blank: "quiet"
    # is a word of its own.
    ('z\u00e0quiet', b'z\xc3\xa0quiet'),
]


def non_ascii(ctx):
    disk = ctx.work_file('disk.img')
    uefi.shell_disk(ctx, disk, ''.join(' ' + text for text, _ in CHARACTERS), utf16=True)
    result, report = uefi.boot_probe(ctx, uefi.command(ctx, *uefi.disk(disk)),
                                     replies=uefi.SHELL_REPLIES)
    checks = harness.Checks('non-ASCII load options')
    expected = uefi.SHELL_COMMAND.encode() + b''.join(b' ' + utf8 for _, utf8 in CHARACTERS)
    value = report.get('chosen.bootargs', '')
    # Not printable: the probe shows the property's bytes, the NUL included.
    got = bytes.fromhex(value[len('bytes:'):]) if value.startswith('bytes:') else value.encode()
    checks.equal('chosen.bootargs', got, expected + b'\0')
    checks.equal('stub lines', uefi.stub_lines(result), [f'EFI stub: {CPU_REPORT}'])
    uefi.finish(checks, result)


SCENARIOS = {
    'uefi-option-quiet': quiet,
    'uefi-option-debug': debug,
    'uefi-command-line-at-limit': command_line(long_line(COMMAND_LINE_MAX, 0),
                                               long_line(COMMAND_LINE_MAX, 0)),
    # The count passes the limit inside the quotes: the cut falls before them.
    'uefi-command-line-too-long': command_line(long_line(1000, 60), long_line(1000, 0)),
    'uefi-load-options-non-ascii': non_ascii,
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
