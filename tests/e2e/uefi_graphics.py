#!/usr/bin/python3
"""The display-information table under Debian's firmware with QEMU's ramfb: the mode
the stub leaves set for each kind of "video=efifb:" request, checked field by field
against the device's own configuration (read back by the probe through fw_cfg), the
interactive mode listing and its wait for a key, and no table without a display."""
import re

import harness
import uefi_firmware as uefi

# The modes this firmware's ramfb driver offers, all BGR with 32 bits per pixel; it
# starts in mode 1.
MODES = {0: (640, 480), 1: (800, 600), 2: (1024, 768)}
START_MODE = 1
XRGB8888 = 0x34325258  # "XR24": ramfb's fourcc for the firmware's BGR layout

PROMPT = r'Press any key to continue \(or wait 10 seconds\)\r?\n'
WAIT = 10  # seconds the listing waits without a key


def listing() -> str:
    """The listing the stub prints for "list", line for line."""
    lines = [f'Available graphics modes are 0-{max(MODES)}', '  * = current mode',
             '  - = unusable mode']
    for number, (width, height) in sorted(MODES.items()):
        mark = '*' if number == START_MODE else ' '
        lines.append(f'Mode {number:3d} {mark} : Resolution {width}x{height}-bgr')
    return '\n'.join(lines + ['', 'Press any key to continue (or wait 10 seconds)', ''])


def check_display(checks: harness.Checks, report: harness.Report, mode: int) -> None:
    width, height = MODES[mode]
    line = width * 4
    for key, expected in [('display.video_type', 0x70), ('display.width', width),
                          ('display.height', height), ('display.depth', 32),
                          ('display.base_high', 0), ('display.size', line * height),
                          ('display.line_length', line), ('display.pages', 1),
                          ('display.capabilities', 1),
                          ('display.mem_type', uefi.EFI_RUNTIME_SERVICES_DATA),
                          ('ramfb.width', width), ('ramfb.height', height),
                          ('ramfb.stride', line), ('ramfb.fourcc', XRGB8888)]:
        checks.equal(key, report.number(key) if key in report else None, expected)
    for key, expected in [('display', '1'), ('display.red', '8@16'), ('display.green', '8@8'),
                          ('display.blue', '8@0'), ('display.reserved', '8@24'),
                          ('display.reserved_zero', '1'), ('ramfb', '1')]:
        checks.equal(key, report.get(key), expected)
    # The frame buffer the kernel is told of is the one the device scans out.
    if 'display.base' in report and 'ramfb.address' in report:
        checks.equal('display.base', report.number('display.base'),
                     report.number('ramfb.address'))


def scenario(append: str = None, mode: int = START_MODE, display: bool = True,
             error: str = None, key: bytes = None):
    """A boot through the firmware's kernel loader with the options append. mode: the
    mode the table (and the device) must show; error: the one stub error expected; key:
    typed at the listing's prompt (None for no listing, b'' for one left to time out)."""
    def run(ctx):
        devices = ['-device', 'ramfb'] if display else []
        replies = [(PROMPT, key)] if key else None
        result, report = uefi.boot_probe(
            ctx, uefi.command(ctx, *uefi.kernel_loader(ctx, append), *devices),
            replies=replies)
        checks = harness.Checks('display-information table')
        checks.equal('efi.systab', report.get('efi.systab'), '1')
        if display:
            check_display(checks, report, mode)
        else:
            checks.equal('display', report.get('display'), '0')
            checks.equal('ramfb', report.get('ramfb'), '0')
        errors = [line for line in uefi.stub_lines(result) if 'ERROR' in line]
        checks.equal('stub errors', errors, [f'EFI stub: ERROR: {error}'] if error else [])
        text = uefi.console(result)
        if key is None:
            checks.true('no mode listing', 'Available graphics modes' not in text)
        else:
            checks.true('the mode listing, line for line', listing() in text,
                        'expected:\n' + listing())
            prompt = re.search(PROMPT, result.output)
            if prompt:
                # The stub's next line shows when the wait ended.
                shown = result.arrival(PROMPT)
                went_on = result.arrival(r'EFI stub: ', prompt.end())
                waited = went_on - shown if went_on is not None else None
                if key:
                    checks.true('the boot goes on at the key', waited is not None and
                                waited < WAIT / 2, f'waited {waited} s after the prompt')
                else:
                    checks.true('the boot goes on after the wait', waited is not None and
                                WAIT - 0.5 <= waited < 2 * WAIT,
                                f'waited {waited} s after the prompt')
        uefi.finish(checks, result)
    return run


SCENARIOS = {
    'uefi-display-current': scenario(),
    'uefi-display-mode-number': scenario('video=efifb:mode=0', mode=0),
    'uefi-display-mode-invalid': scenario('video=efifb:mode=3',
                                          error='Requested mode is invalid'),
    'uefi-display-resolution': scenario('video=efifb:1024x768-bgr', mode=2),
    'uefi-display-resolution-unmatched': scenario('video=efifb:1024x768-rgb',
                                                  error="Couldn't find requested mode"),
    'uefi-display-auto': scenario('video=efifb:auto', mode=2),
    # The last item decides: the listing is asked for, then overridden.
    'uefi-display-last-item': scenario('video=efifb:list,mode=0', mode=0),
    'uefi-display-list': scenario('video=efifb:list', key=b'k'),
    'uefi-display-list-no-key': scenario('video=efifb:list', key=b''),
    'uefi-display-none': scenario(display=False),
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
