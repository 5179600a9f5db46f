"""The end-to-end harness: runs QEMU under a hard time limit, captures the serial
console, parses the probe kernel's report, and builds the disks and image copies the
scenarios boot. Every run gets its own directory; QEMU is always killed at the end."""
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

# The scenarios read the image's symbols through the harness.
from elf_image import symbols  # noqa: F401

QEMU = 'qemu-system-arm'
GDB = 'gdb-multiarch'


class Failure(Exception):
    pass


# --- QEMU runs ------------------------------------------------------------------------

class Run:
    def __init__(self, output: str, returncode, timed_out: bool, command: list,
                 registers: str = '', timeline: list = None):
        self.output = output
        self.returncode = returncode
        self.timed_out = timed_out
        self.command = command
        self.registers = registers
        # (seconds since the start, console bytes received by then), one a read.
        self.timeline = timeline or []

    def arrival(self, pattern: str, after: int = 0):
        """Seconds from the start until the first match of pattern at or after offset
        after had arrived in full, or None when it never did."""
        match = re.compile(pattern).search(self.output, after)
        if not match:
            return None
        for seconds, received in self.timeline:
            if received >= match.end():
                return seconds
        return None

    def describe(self) -> str:
        state = 'timed out' if self.timed_out else f'exit status {self.returncode}'
        text = (f'command: {" ".join(self.command)}\n{state}\n'
                f'--- console ---\n{self.output}\n--- end of console ---')
        if self.registers:
            text += f'\n--- CPU state at the time limit ---\n{self.registers}'
        return text


def _monitor_registers(path: str) -> str:
    """The CPU state from QEMU's monitor: where a hung run is stuck."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as monitor:
            monitor.settimeout(2)
            monitor.connect(path)
            monitor.sendall(b'info registers\n')
            data, deadline = b'', time.monotonic() + 2
            while time.monotonic() < deadline and data.count(b'(qemu)') < 2:
                try:
                    chunk = monitor.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                data += chunk
        text = re.sub(r'\x1b\[[0-9;]*[A-Za-z]', '', data.decode('latin-1'))
        text = text.split('info registers', 1)[-1].replace('(qemu)', '')
        # The core registers; the floating-point bank says nothing about a hang.
        return text.split('s00=', 1)[0].strip()
    except OSError as error:
        return f'(monitor not reached: {error})'


def _kill(process: subprocess.Popen) -> None:
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()


def run(command: list, limit: float, until: str = None, monitor: str = None,
        replies: list = None) -> Run:
    """Runs command with stdin closed, its stdout and stderr merged as the console.
    Stops at the first match of the regular expression until, at exit, or after limit
    seconds (timed_out); the process group is killed in every case. With monitor (a
    socket path), QEMU's monitor listens there and a timed-out run records the CPU
    state. With replies, a list of (pattern, bytes), stdin is the console's input
    instead: each reply is typed once, in order, when its pattern matches the console
    after the point where the one before it matched."""
    if monitor:
        command = command + ['-monitor', f'unix:{monitor},server=on,wait=off']
    registers = ''
    pending = [(re.compile(p), keys) for p, keys in (replies or [])]
    process = subprocess.Popen(command,
                               stdin=subprocess.PIPE if pending else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    start = time.monotonic()
    deadline = start + limit
    chunks, timed_out, timeline, received, answered = [], False, [], 0, 0
    pattern = re.compile(until) if until else None
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            ready, _, _ = select.select([process.stdout], [], [], min(left, 0.5))
            if ready:
                data = os.read(process.stdout.fileno(), 65536)
                if not data:
                    break
                chunks.append(data)
                received += len(data)
                timeline.append((time.monotonic() - start, received))
                text = b''.join(chunks).decode('latin-1')
                while pending:
                    match = pending[0][0].search(text, answered)
                    if not match:
                        break
                    try:
                        process.stdin.write(pending.pop(0)[1])
                        process.stdin.flush()
                    except BrokenPipeError:
                        pending.clear()  # QEMU is going; what it printed still counts
                    answered = match.end()
                if pattern and pattern.search(text):
                    break
    finally:
        if timed_out and monitor:
            registers = _monitor_registers(monitor)
        _kill(process)
        rest = process.stdout.read()
        if rest:
            chunks.append(rest)
            timeline.append((time.monotonic() - start, received + len(rest)))
        process.stdout.close()
        if process.stdin:
            try:
                process.stdin.close()
            except BrokenPipeError:
                pass
    return Run(b''.join(chunks).decode('latin-1'), process.returncode, timed_out, command,
               registers, timeline)


def qemu(machine: str, *args, memory: str = '1G', cpu: str = None) -> list:
    """The common command line: serial on stdio, no network, no sound, no reboot."""
    command = [QEMU, '-M', machine, '-m', memory, '-nographic', '-nic', 'none', '-no-reboot',
               '-audiodev', 'none,id=silent']
    if cpu:
        command += ['-cpu', cpu]
    return command + list(args)


# --- The probe's report ---------------------------------------------------------------

class Report:
    """The probe's key=value lines; repeated keys (pt) are kept in order as lists."""

    def __init__(self, lines: list):
        self.pairs = []
        for line in lines:
            key, sep, value = line.partition('=')
            if sep:
                self.pairs.append((key, value))
        self.values = {}
        for key, value in self.pairs:
            self.values.setdefault(key, value)

    def __contains__(self, key):
        return key in self.values

    def get(self, key, default=None):
        return self.values.get(key, default)

    def all(self, key) -> list:
        return [v for k, v in self.pairs if k == key]

    def number(self, key) -> int:
        if key not in self.values:
            raise Failure(f'the report has no {key}')
        return int(self.values[key], 0)

    def prefixed(self, prefix: str) -> dict:
        return {k[len(prefix):]: v for k, v in self.pairs if k.startswith(prefix)}


def parse_report(console: str):
    """The last complete probe-begin .. probe-end block, or None."""
    lines = [line.rstrip('\r') for line in console.split('\n')]
    end = None
    for i in range(len(lines) - 1, -1, -1):
        if lines[i].strip() == 'probe-end':
            end = i
        elif lines[i].strip() == 'probe-begin' and end is not None:
            return Report(lines[i + 1:end])
    return None


def report_of(result: Run) -> Report:
    report = parse_report(result.output)
    if report is None:
        raise Failure('no complete probe report on the console\n' + result.describe())
    return report


# --- Checks ---------------------------------------------------------------------------

class Checks:
    """Collects failed expectations so one run reports all of them."""

    def __init__(self, what: str):
        self.what = what
        self.failures = []

    def equal(self, name: str, actual, expected):
        if actual != expected:
            shown = (lambda v: hex(v) if isinstance(v, int) else repr(v))
            self.failures.append(f'{name}: {shown(actual)}, expected {shown(expected)}')

    def true(self, name: str, condition: bool, detail: str = ''):
        if not condition:
            self.failures.append(f'{name}{": " + detail if detail else ""}')

    def finish(self, context: str = '') -> None:
        if self.failures:
            raise Failure(f'{self.what}:\n  ' + '\n  '.join(self.failures) +
                          (f'\n{context}' if context else ''))


def main(scenarios: dict, argv=None) -> None:
    """Command line of every scenario script: SCRIPT BUILD_DIR NAME runs one scenario,
    SCRIPT --list names them all (for ctest)."""
    argv = sys.argv[1:] if argv is None else argv
    if argv == ['--list']:
        print(';'.join(scenarios))
        return
    if len(argv) != 2 or argv[1] not in scenarios:
        sys.exit(f'usage: {sys.argv[0]} BUILD_DIR {{{",".join(scenarios)}}}')
    build_dir, name = argv
    with tempfile.TemporaryDirectory(prefix=f'orvak-e2e-{name}-') as work:
        try:
            scenarios[name](Context(build_dir, work))
        except Failure as failure:
            print(f'FAIL {name}: {failure}')
            sys.exit(1)
    print(f'PASS {name}')


class Context:
    def __init__(self, build_dir: str, work: str):
        self.build_dir = os.path.abspath(build_dir)
        self.work = work

    def build_file(self, *parts) -> str:
        path = os.path.join(self.build_dir, *parts)
        if not os.path.exists(path):
            raise Failure(f'{path} is missing: build it first')
        return path

    def run(self, command: list, limit: float, until: str = None, replies: list = None) -> Run:
        """harness.run with the monitor on a socket of this run's own."""
        return run(command, limit, until, monitor=self.work_file('monitor.sock'),
                   replies=replies)

    def work_file(self, name: str) -> str:
        return os.path.join(self.work, name)

    def private_copy(self, source: str, name: str) -> str:
        path = self.work_file(name)
        shutil.copyfile(source, path)
        return path


# --- Images ---------------------------------------------------------------------------

BOOT_HEADER_INFO_OFFSET = 0x38
XZ_MAGIC = b'\xfd7zXZ\0'
KLSZ = 0x5a534c4b


def _varint(data: bytes, pos: int):
    value, shift = 0, 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7f) << shift
        shift += 7
        if not byte & 0x80:
            return value, pos


def payload_layout(image: bytes):
    """(stream start, stream end, unpacked size) from the image's own tables: the info
    table's size word follows the stream, whose length its index and footer give."""
    info, = struct.unpack_from('<I', image, BOOT_HEADER_INFO_OFFSET)
    words, tag, size_word = struct.unpack_from('<III', image, info)
    if words != 6 or tag != KLSZ:
        raise Failure(f'no KLSZ entry in the info table at {info:#x}')
    unpacked = int.from_bytes(image[size_word:size_word + 4], 'little')
    footer = size_word - 12
    if image[footer + 10:footer + 12] != b'YZ':
        raise Failure('the payload does not end in an XZ stream footer')
    backward, = struct.unpack_from('<I', image, footer + 4)
    index = footer - (backward + 1) * 4
    if image[index] != 0:
        raise Failure('no XZ index where the footer says')
    records, pos = _varint(image, index + 1)
    blocks = 0
    for _ in range(records):
        unpadded, pos = _varint(image, pos)
        _, pos = _varint(image, pos)
        blocks += (unpadded + 3) & ~3
    start = index - blocks - 12
    if image[start:start + 6] != XZ_MAGIC:
        raise Failure(f'no XZ stream header at {start:#x}')
    return start, size_word, unpacked


def with_size_word(image: bytes, size: int) -> bytes:
    """A copy of the image whose unpacked size word says size; the stream is kept."""
    _, word, _ = payload_layout(image)
    return image[:word] + struct.pack('<I', size) + image[word + 4:]


def self_move_offset(table: dict, image: bytes, load: int, kernel: int) -> int:
    """How far the start-up road moves the image loaded at load when a kernel unpacked
    at kernel overlaps it: the part from the restart point (rounded down to 32) on goes
    to the kernel's end plus the move margin, rounded down to 256."""
    size_word = table['unpacked_size_word']
    unpacked = int.from_bytes(image[size_word:size_word + 4], 'little')
    destination = (kernel + unpacked + table['orvak_move_margin']) & ~0xff
    source = (load + table['check_overlap_and_move']) & ~31
    return destination - source


# --- QEMU's generic loader as a bootloader --------------------------------------------

LOADER_ENTRY, LOADER_TREE = 0x40100000, 0x44000000


def usable_memory_tree(ctx, base: int, size: int, bootargs: str = None) -> str:
    """QEMU's own virt tree (1 GiB) whose memory node also says orvak,usable-memory
    base + size, which decides the RAM start; optionally with "/chosen" "bootargs"."""
    dtb = ctx.work_file('virt.dtb')
    args = ['-cpu', 'cortex-a15', '-m', '1G', '-nic', 'none', '-display', 'none']
    subprocess.run([QEMU, '-M', f'virt,dumpdtb={dtb}'] + args, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run(['fdtput', '-t', 'x', dtb, '/memory@40000000', 'orvak,usable-memory',
                    '0', f'{base:#x}', '0', f'{size:#x}'], check=True)
    if bootargs:
        subprocess.run(['fdtput', '-t', 's', dtb, '/chosen', 'bootargs', bootargs], check=True)
    return dtb


def loader_boot(ctx, image: str, image_address: int, tree: str,
                tree_address: int = LOADER_TREE) -> list:
    """QEMU arguments that put the image and the tree where the test wants them and
    enter the image's first byte as a bootloader does: r0 = 0, r1 = all ones, r2 = the
    tree, through a few instructions at LOADER_ENTRY."""
    entry = ctx.work_file('entry.bin')
    with open(entry, 'wb') as f:
        f.write(struct.pack('<7I',
                            0xe3a00000,  # mov r0, #0
                            0xe3e01000,  # mvn r1, #0
                            0xe59f2004,  # ldr r2, [pc, #4]: the tree
                            0xe59ff004,  # ldr pc, [pc, #4]: the image
                            0xe1a00000, tree_address, image_address))
    return ['-device', f'loader,file={tree},addr={tree_address:#x},force-raw=on',
            '-device', f'loader,file={image},addr={image_address:#x},force-raw=on',
            '-device', f'loader,file={entry},addr={LOADER_ENTRY:#x},force-raw=on',
            '-device', f'loader,addr={LOADER_ENTRY:#x},cpu-num=0']


# --- Disks ----------------------------------------------------------------------------

def fat_image(path: str, files: dict, size_kib: int) -> None:
    """A FAT file system in a file, made without mounting: files maps paths inside
    ("EFI/BOOT/BOOTARM.EFI") to host files."""
    subprocess.run(['mkfs.vfat', '-C', path, str(size_kib)], check=True,
                   stdout=subprocess.DEVNULL)
    made = set()
    for inside, source in files.items():
        parts = inside.split('/')[:-1]
        for depth in range(1, len(parts) + 1):
            folder = '/'.join(parts[:depth])
            if folder not in made:
                subprocess.run(['mmd', '-i', path, '::' + folder], check=True)
                made.add(folder)
        subprocess.run(['mcopy', '-i', path, source, '::' + inside], check=True)


def mbr_disk(path: str, partition: str, start_lba: int = 2048) -> None:
    """A disk with one primary FAT32 (LBA) partition holding the file partition."""
    size = os.path.getsize(partition)
    sectors = (size + 511) // 512
    entry = struct.pack('<B3sB3sII', 0x80, b'\xff\xff\xfe', 0x0c, b'\xff\xff\xfe',
                        start_lba, sectors)
    mbr = bytearray(512)
    mbr[446:462] = entry
    mbr[510:512] = b'\x55\xaa'
    with open(path, 'wb') as disk, open(partition, 'rb') as part:
        disk.write(mbr)
        disk.write(bytes(start_lba * 512 - 512))
        shutil.copyfileobj(part, disk)
        disk.write(bytes(sectors * 512 - size))


# --- The gdb stub ---------------------------------------------------------------------

def first_stop(command: list, breakpoints: list, limit: float, work: str, reads: dict = None):
    """Runs command stopped at reset with QEMU's gdb stub on a socket of its own, lets
    it run to the first of the breakpoints and returns (pc, values, console): values
    maps each name of reads to what gdb printed for its printf format and argument
    there, e.g. {'message': ('%s', '(char *)$r0')}. pc is None when no breakpoint was
    reached in time."""
    reads = reads or {}
    sock = os.path.join(work, 'gdb.sock')
    console = os.path.join(work, 'console.txt')
    # The serial console goes to a file: gdb's batch run owns the terminal.
    command = [c for c in command if c != '-nographic'] + [
        '-display', 'none', '-monitor', 'none', '-serial', f'file:{console}',
        '-gdb', f'unix:{sock},server=on,wait=off', '-S']
    qemu_process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(sock):
            if qemu_process.poll() is not None or time.monotonic() > deadline:
                raise Failure('QEMU did not open its gdb socket: ' +
                              qemu_process.stdout.read().decode('latin-1'))
            time.sleep(0.05)
        script = ['set architecture arm', 'set pagination off', f'target remote {sock}']
        script += [f'break *{address:#x}' for address in breakpoints]
        script += ['continue', 'printf "stop-pc=%#x\\n", $pc']
        script += [f'printf "stop-{name}={form}\\n", {argument}'
                   for name, (form, argument) in reads.items()]
        script += ['kill']
        gdb = [GDB, '-batch', '-nx'] + [a for line in script for a in ('-ex', line)]
        result = run(gdb, limit)
    finally:
        _kill(qemu_process)
        qemu_process.stdout.close()
    serial = ''
    if os.path.exists(console):
        with open(console, 'rb') as f:
            serial = f.read().decode('latin-1')
    pc = re.search(r'^stop-pc=(0x[0-9a-f]+)', result.output, re.M)
    values = {}
    for name in reads:
        found = re.search(rf'^stop-{re.escape(name)}=(.*)$', result.output, re.M)
        if found:
            values[name] = found.group(1)
    if (result.timed_out or not pc or int(pc.group(1), 16) not in breakpoints or
            len(values) != len(reads)):
        return None, {}, serial + '\n--- gdb ---\n' + result.output
    return int(pc.group(1), 16), values, serial


def halt_message(command: list, breakpoints: list, limit: float, work: str):
    """The first of the breakpoints reached (halt_with_message where it may run) and the
    message r0 points at there: (message, pc, console), or (None, None, console)."""
    pc, values, console = first_stop(command, breakpoints, limit, work,
                                     {'message': ('%s', '(char *)$r0')})
    if pc is None:
        return None, None, console
    return values['message'], pc, console


# --- A software TPM -------------------------------------------------------------------

SWTPM = 'swtpm'
_PR_SET_PDEATHSIG = 1


def _die_with_parent() -> None:
    # swtpm outlives nothing: should the harness itself be killed (ctest's own limit),
    # the kernel ends swtpm too.
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class Swtpm:
    """A TPM 2.0 emulator with its state in a directory of this run's own, for QEMU's
    tpm-tis-device; killed when the with-block ends, whatever happened in it."""

    def __init__(self, work: str, limit: float = 10):
        self.state = os.path.join(work, 'tpm-state')
        self.socket = os.path.join(work, 'swtpm.sock')
        self.limit = limit
        self.process = None

    def __enter__(self):
        os.makedirs(self.state, exist_ok=True)
        self.process = subprocess.Popen(
            [SWTPM, 'socket', '--tpm2', '--tpmstate', f'dir={self.state}',
             '--ctrl', f'type=unixio,path={self.socket}'],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=_die_with_parent)
        deadline = time.monotonic() + self.limit
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                output = self.process.stdout.read1().decode('latin-1') \
                    if self.process.poll() is not None else ''
                self.__exit__(None, None, None)
                raise Failure(f'swtpm did not open its control socket {output}')
            time.sleep(0.05)
        return self

    def qemu_args(self) -> list:
        return ['-chardev', f'socket,id=chrtpm,path={self.socket}',
                '-tpmdev', 'emulator,id=tpm0,chardev=chrtpm',
                '-device', 'tpm-tis-device,tpmdev=tpm0']

    def __exit__(self, *exc):
        if self.process:
            _kill(self.process)
            self.process.stdout.close()
            self.process = None
        return False
