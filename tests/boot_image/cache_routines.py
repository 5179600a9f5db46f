#!/usr/bin/python3
"""The clean and disable routines run by themselves on QEMU's CPUs, driven through the
gdb stub: the image boots until its first cache operation, then gdb calls an operation
again and again with chosen registers and logs every maintenance operation or load the
routine issues. QEMU models no caches, but it does run the routines' address walks,
loop counts and mode tests, which is what these cases hold to account.

  cache_routines.py BUILD_DIR SCENARIO | --list
"""
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'e2e'))

import harness  # noqa: E402
from harness import Failure  # noqa: E402
import elf_image  # noqa: E402

LIMIT = 120
KERNEL = 0x40008000  # any even kernel destination: the routines only test its bit 0


class Session:
    """One QEMU run stopped at a symbol of the image; calls made from there."""

    def __init__(self, ctx, machine: list, cpu: str, image: str, load: int, stop: str):
        self.ctx, self.machine, self.cpu, self.load = ctx, machine, cpu, load
        self.image = ctx.build_file(*image.split('/'))
        self.elf = ctx.build_file(os.path.splitext(os.path.basename(image))[0] + '.elf')
        self.symbols = elf_image.symbols(self.elf)
        self.stop = self.run_address(stop)
        self.logs = []  # (tag, address, printf arguments)
        self.calls = []

    def run_address(self, symbol: str) -> int:
        return self.load + self.symbols[symbol]

    def find(self, function: str, pattern: str, nth: int = 0) -> int:
        """Run address of the nth instruction of function whose text matches pattern."""
        hits = [a for a, text in elf_image.instructions(self.elf, function)
                if re.search(pattern, text)]
        if len(hits) <= nth:
            raise Failure(f'no instruction /{pattern}/ in {function}')
        return self.load + hits[nth]

    def log(self, tag: str, address: int, value: str = '$r0'):
        self.logs.append((tag, address, value))

    def call(self, name: str, entry: str, registers: dict, overrides=()):
        """overrides: (address, gdb command) applied once when the call passes there."""
        self.calls.append((name, self.run_address(entry), registers, overrides))

    def script(self, sock: str) -> list:
        back = self.run_address('jump_to_kernel')  # never reached by these calls
        # Without symbols gdb's APCS unwinder reads a return address at r11, then the
        # code before it, each time a register is set; with whatever the road left in
        # r11 that code can lie outside memory. The image follows the AAPCS, which keeps
        # no frame pointer, and gdb then reads nothing.
        lines = ['set architecture arm', 'set arm abi AAPCS', 'set pagination off',
                 'set confirm off', f'target remote {sock}', f'break *{self.stop:#x}',
                 'continue', 'delete', f'break *{back:#x}']
        for tag, address, value in self.logs:
            lines += [f'break *{address:#x}', 'commands', 'silent',
                      f'printf "{tag}=%#x\\n", {value}', 'continue', 'end']
        for name, entry, registers, overrides in self.calls:
            lines.append(f'printf "call={name}\\n"')
            lines += [f'set ${reg} = {value:#x}' for reg, value in registers.items()]
            lines += [f'set $lr = {back:#x}', f'set $pc = {entry:#x}']
            for address, command in overrides:
                lines += [f'tbreak *{address:#x}', 'commands', 'silent', command, 'continue',
                          'end']
            lines += ['continue', 'printf "returned=%#x\\n", $pc']
        return lines + ['kill']

    def run(self) -> dict:
        """Per call: the tags logged, in order, as (tag, value); and whether it returned."""
        work = self.ctx.work
        sock = os.path.join(work, 'gdb.sock')
        board, memory = self.machine
        command = harness.qemu(board, '-kernel', self.image, cpu=self.cpu, memory=memory)
        command = [c for c in command if c != '-nographic'] + [
            '-semihosting', '-display', 'none', '-monitor', 'none', '-serial', 'null',
            '-gdb', f'unix:{sock},server=on,wait=off', '-S']
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(sock):
                if qemu.poll() is not None or time.monotonic() > deadline:
                    raise Failure('QEMU did not open its gdb socket')
                time.sleep(0.05)
            script = os.path.join(work, 'calls.gdb')
            with open(script, 'w') as f:
                f.write('\n'.join(self.script(sock)) + '\n')
            result = harness.run([harness.GDB, '-batch', '-nx', '-x', script], LIMIT)
        finally:
            if qemu.poll() is None:
                os.killpg(qemu.pid, signal.SIGKILL)
            qemu.wait()
            qemu.stdout.close()
        if result.timed_out:
            raise Failure('gdb did not finish\n' + result.describe())
        calls, current = {}, None
        back = self.run_address('jump_to_kernel')
        for line in result.output.splitlines():
            key, sep, value = line.partition('=')
            if not sep:
                continue
            if key == 'call':
                current = calls.setdefault(value, {'log': [], 'returned': False})
            elif key == 'returned' and current is not None:
                current['returned'] = int(value, 16) == back
            elif current is not None and any(key == tag for tag, _, _ in self.logs):
                current['log'].append((key, int(value, 16)))
        missing = [name for name, *_ in self.calls if not calls.get(name, {}).get('returned')]
        if missing:
            raise Failure(f'calls that did not return: {missing}\n' + result.describe())
        return calls


def only(log: list, tag: str) -> list:
    return [value for t, value in log if t == tag]


# --- ARMv7: the by-line walk, and the barrier forms by mode ----------------------------

L = 0x40100000  # a line address; QEMU's cortex-a15 has 64-byte data cache lines
# start, end, caches_deferred, lines the walk must clean (explicit, not computed)
V7_RANGES = [
    ('two-lines', L + 1, L + 65, 0, [L, L + 64]),
    ('one-line', L, L + 64, 0, [L]),
    ('empty-at-line-start', L, L, 0, []),
    ('empty-inside-line', L + 1, L + 1, 0, [L]),
    ('end-below-start', L + 0x100, L, 0, []),
    ('across-2-gib', 0x7fffffc1, 0x80000041, 0, [0x7fffffc0, 0x80000000, 0x80000040]),
    ('to-the-top', 0xffffff81, 0, 0, [0xffffff80, 0xffffffc0]),
    ('last-line-only', 0xffffffc1, 0xffffffff, 0, [0xffffffc0]),
    ('deferred', L, L + 0x1000, 1, []),
]


def v7_session(ctx, hyp: bool) -> Session:
    machine = ('virt,virtualization=on' if hyp else 'virt', '1G')
    # In HYP mode the road leaves HYP at once, so calls in HYP start at boot_entry;
    # otherwise at the first clean, in SVC mode with the MMU on.
    stop = 'boot_entry' if hyp else 'caches_clean_range'
    s = Session(ctx, machine, 'cortex-a15', 'orvak.img', 0x40010000, stop)
    s.log('line', s.find('v7_caches_clean_range', r'^mcr\s+15, 0, r0, cr7, cr14, \{1\}'))
    s.log('cp15-barriers', s.find('v7_caches_clean_range', r'^mcr\s+15, 0, r1, cr7, cr5, \{0\}'))
    s.log('barrier-instructions', s.find('v7_caches_clean_range', r'^dsb'))
    s.log('disable-cp15', s.find('v7_mmu_caches_disable', r'^mcr\s+15, 0, r0, cr7, cr10, \{4\}'))
    s.log('disable-instructions', s.find('v7_mmu_caches_disable', r'^dsb'))
    return s


def v7_clean(hyp: bool):
    used, unused = (('barrier-instructions', 'cp15-barriers') if hyp else
                    ('cp15-barriers', 'barrier-instructions'))
    disable_used, disable_unused = (('disable-instructions', 'disable-cp15') if hyp else
                                    ('disable-cp15', 'disable-instructions'))

    def scenario(ctx):
        s = v7_session(ctx, hyp)
        for name, start, end, deferred, _ in V7_RANGES:
            s.call(name, 'caches_clean_range', {'r0': start, 'r1': end, 'r4': KERNEL | deferred})
        s.call('disable', 'mmu_caches_disable', {})
        calls = s.run()
        checks = harness.Checks('v7 clean and disable in ' + ('HYP' if hyp else 'SVC') + ' mode')
        for name, _, _, _, lines in V7_RANGES:
            log = calls[name]['log']
            checks.equal(f'{name}: lines', [hex(v) for v in only(log, 'line')],
                         [hex(v) for v in lines])
            checks.equal(f'{name}: {used}', len(only(log, used)), 1)
            checks.equal(f'{name}: {unused}', len(only(log, unused)), 0)
        log = calls['disable']['log']
        checks.equal(f'disable: {disable_used}', len(only(log, disable_used)), 1)
        checks.equal(f'disable: {disable_unused}', len(only(log, disable_unused)), 0)
        checks.finish()
    return scenario


# --- The clean by reads: how much it reads, in what steps -----------------------------

# CTR value handed to the routine (None: the MIDR, as on a processor without a cache
# type register), caches_deferred, loads, bytes between loads
BY_READS = [
    ('no-cache-type', None, 0, 2048, 32),
    ('size-5-length-2', (5 << 18) | (2 << 12), 0, 1024, 32),
    ('size-5-m-length-2', (5 << 18) | (1 << 14) | (2 << 12), 0, 1536, 32),
    ('size-0-length-3', 3 << 12, 0, 16, 64),
    ('size-2-length-1', (2 << 18) | (1 << 12), 0, 256, 16),
    ('deferred', None, 1, 0, 0),
]


def clean_by_reads(ctx):
    s = Session(ctx, ('versatilepb', '128M'), 'pxa250', 'images/armv5te.img', 0x10000,
                'caches_clean_range')
    s.log('load', s.find('v4_caches_clean_by_reads', r'^ldr\s+r3, \[r0\], r2'))
    after_ctr = s.find('v4_caches_clean_by_reads', r'^teq\s+r3, r9')
    for name, ctr, deferred, _, _ in BY_READS:
        value = 'set $r3 = $r9' if ctr is None else f'set $r3 = {ctr:#x}'
        s.call(name, 'caches_clean_range', {'r0': 0, 'r1': 0, 'r4': KERNEL | deferred},
               [(after_ctr, value)] if not deferred else [])
    calls = s.run()
    first = s.run_address('v4_caches_clean_by_reads') & ~0x3f
    checks = harness.Checks('clean by reads')
    for name, _, _, count, step in BY_READS:
        loads = only(calls[name]['log'], 'load')
        checks.equal(f'{name}: loads', len(loads), count)
        if loads:
            checks.equal(f'{name}: first load', loads[0], first)
            steps = {b - a for a, b in zip(loads, loads[1:])}
            checks.true(f'{name}: every step {step} bytes', steps <= {step}, str(steps))
    checks.finish()


# --- The ARM94x clean by index --------------------------------------------------------

def mpu4_clean(ctx):
    s = Session(ctx, ('versatilepb', '128M'), 'arm946', 'images/armv5te.img', 0x10000,
                'caches_clean_range')
    s.log('index', s.find('mpu4_caches_clean', r'^mcr\s+15, 0, r2, cr7, cr14, \{2\}'),
          '$r2')
    s.call('full', 'caches_clean_range', {'r0': 0, 'r1': 0, 'r4': KERNEL})
    s.call('deferred', 'caches_clean_range', {'r0': 0, 'r1': 0, 'r4': KERNEL | 1})
    calls = s.run()
    words = only(calls['full']['log'], 'index')
    checks = harness.Checks('ARM94x clean by index')
    checks.equal('operations', len(words), 512)
    expected = [(i << 26) | (seg << 5) for seg in range(7, -1, -1) for i in range(63, -1, -1)]
    checks.true('segments 7 to 0, lines 63 to 0 within each', words == expected,
                f'first {[hex(w) for w in words[:3]]}, last {[hex(w) for w in words[-3:]]}')
    checks.equal('deferred: operations', len(only(calls['deferred']['log'], 'index')), 0)
    checks.finish()


SCENARIOS = {
    'routine-v7-svc': v7_clean(hyp=False),
    'routine-v7-hyp': v7_clean(hyp=True),
    'routine-clean-by-reads': clean_by_reads,
    'routine-mpu4-clean': mpu4_clean,
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
