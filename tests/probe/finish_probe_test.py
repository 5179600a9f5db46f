#!/usr/bin/python3
"""finish-probe at the edges of the sizes it is given: every size it accepts gives a
probe that boots and finds itself intact, every size it cannot serve a one-line error.

  finish_probe_test.py FINISH_PROBE PROBE_CORE
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e'))
import harness  # noqa: E402

HDR_SCRATCH_START = 0x10


def boot(probe: str):
    """The sealed probe entered by QEMU's own loader, as a bootloader would."""
    command = harness.qemu('virt', '-kernel', probe, cpu='cortex-a15')
    return harness.parse_report(harness.run(command, 30, until='probe-end').output)


def main() -> None:
    finish, core = sys.argv[1:]
    with open(core, 'rb') as f:
        _, scratch_end = struct.unpack_from('<II', f.read(), HDR_SCRATCH_START)
    filler_bytes = bytes(range(256)) * 4 + b'\x5a\x5b\x5c'  # not a whole number of words

    # (case, options, filler file contents, expected size or None for a refusal)
    cases = [
        ('only the code and its scratch window', ['--size', scratch_end], None, scratch_end),
        ('one filler word', ['--size', scratch_end + 4], None, scratch_end + 4),
        ('a size rounded down to a word', ['--size', scratch_end + 3], None, scratch_end),
        ('a filler shorter than one function', ['--size', scratch_end + 40], None,
         scratch_end + 40),
        ('below the scratch window', ['--size', scratch_end - 4], None, None),
        ('beyond the 32-bit size word', ['--size', 1 << 32], None, None),
        ('filler from a file', [], filler_bytes, scratch_end + len(filler_bytes) + 1),
        ('an empty filler file', [], b'', scratch_end),
    ]
    failed = 0
    with tempfile.TemporaryDirectory(prefix='orvak-finish-probe-') as work:
        for name, options, filler, expected in cases:
            problem = run_case(finish, core, work, options, filler, expected, scratch_end)
            if problem:
                failed += 1
                print(f'FAIL {name}: {problem}')
    print(f'{len(cases) - failed} passed, {failed} failed')
    sys.exit(1 if failed else 0)


def run_case(finish, core, work, options, filler, expected, scratch_end):
    """None when finish-probe did what the case expects, else what went wrong."""
    out = os.path.join(work, 'probe.bin')
    if os.path.exists(out):
        os.remove(out)
    args = [str(a) for a in options]
    if filler is None:
        args += ['--seed', '7']
    else:
        path = os.path.join(work, 'filler.bin')
        with open(path, 'wb') as f:
            f.write(filler)
        args += ['--filler', path]
    result = subprocess.run([sys.executable, finish, *args, core, out], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if expected is None:
        lines = result.stdout.strip().splitlines()
        if result.returncode == 0 or len(lines) != 1 or \
                not lines[0].startswith('finish-probe: ') or os.path.exists(out):
            return (f'expected a one-line refusal and no output file, got status '
                    f'{result.returncode}:\n{result.stdout}')
        return None
    if result.returncode != 0:
        return f'status {result.returncode}:\n{result.stdout}'
    size = os.path.getsize(out)
    if size != expected:
        return f'{size} bytes, expected {expected}'
    if filler is not None:
        with open(out, 'rb') as f:
            tail = f.read()[scratch_end:]
        if tail != filler + bytes(len(tail) - len(filler)):
            return "the file's bytes do not follow the scratch window"
    report = boot(out)
    if report is None or report.get('intact') != '1' or report.number('size') != expected:
        return 'the probe does not find itself intact: ' + (f'{report.values}' if report else
                                                            'no report')
    return None


if __name__ == '__main__':
    main()
