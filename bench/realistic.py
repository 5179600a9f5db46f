"""The realistic payload of the benchmark: real 32-bit ARM code and data that Debian's
packages on this machine ship, about 19 MiB, assembled in a fixed order so that every
machine with the same packages makes the same bytes. No operating-system kernel of any
kind is among them.

What a kernel image holds is linked code, read-only data and initialised data, so the
bare-metal C and C++ libraries are linked whole into flat images (no symbols, no debug
information); the other parts are shipped as linked files already.
"""
import os
import subprocess
import sys

NEWLIB = '/usr/lib/arm-none-eabi/newlib'
ARMHF = '/usr/arm-linux-gnueabihf/lib'
PART_ALIGN = 16  # each part starts word-aligned, as linked code does

# (what, Debian package, kind, how: ('file', path) | ('newlib', multilib) | ('flash', path))
PARTS = [
    ("U-Boot for QEMU's ARM machine", 'u-boot-qemu', 'A32',
     ('file', '/usr/lib/u-boot/qemu_arm/u-boot.bin')),
    ('newlib C, math and C++ libraries, ARMv4T', 'libnewlib-arm-none-eabi, '
     'libstdc++-arm-none-eabi-newlib', 'A32', ('newlib', '.')),
    ('the same, ARMv5TE soft-float ABI', 'the same', 'A32', ('newlib', 'arm/v5te/softfp')),
    ('the same, ARMv5TE hard-float ABI', 'the same', 'A32', ('newlib', 'arm/v5te/hard')),
    ('32-bit ARM UEFI firmware, without its padding', 'qemu-efi-arm', 'firmware volume',
     ('flash', '/usr/share/AAVMF/AAVMF32_CODE.fd')),
    ('armhf C library', 'libc6-armhf-cross', 'T32', ('file', f'{ARMHF}/libc.so.6')),
    ('armhf math library', 'libc6-armhf-cross', 'T32', ('file', f'{ARMHF}/libm.so.6')),
    ('armhf C++ library', 'libstdc++6-armhf-cross', 'T32',
     ('file', f'{ARMHF}/libstdc++.so.6')),
    ('armhf GCC support library', 'libgcc-s1-armhf-cross', 'T32',
     ('file', f'{ARMHF}/libgcc_s.so.1')),
    ('armhf undefined-behaviour sanitizer', 'libubsan1-armhf-cross', 'T32',
     ('file', f'{ARMHF}/libubsan.so.1')),
    ('armhf address sanitizer', 'libasan8-armhf-cross', 'T32',
     ('file', f'{ARMHF}/libasan.so.8')),
]


def _need(path: str, package: str) -> None:
    if not os.path.exists(path):
        sys.exit(f'boot-cost: {path} is missing: install {package}')


def _newlib_image(multilib: str, package: str, work: str) -> bytes:
    """The multilib's C, math, C++ and support libraries linked whole at 0 into one flat
    image; what they would call outside themselves stays unresolved."""
    folder = os.path.join(NEWLIB, multilib)
    archives = [os.path.join(folder, name)
                for name in ('libc.a', 'libm.a', 'libstdc++.a', 'libsupc++.a')]
    for archive in archives:
        _need(archive, package)
    name = multilib.replace('/', '-').strip('.-') or 'default'
    stem = os.path.join(work, 'newlib-' + name)
    subprocess.run(['arm-none-eabi-ld', '-o', stem + '.elf', '-Ttext=0', '-e', '0',
                    '--defsym=__dso_handle=0', '--whole-archive', *archives,
                    '--no-whole-archive', '--unresolved-symbols=ignore-all',
                    '--allow-multiple-definition', '--no-warn-rwx-segments'],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(['arm-none-eabi-objcopy', '-O', 'binary', stem + '.elf', stem + '.bin'],
                   check=True)
    with open(stem + '.bin', 'rb') as f:
        return f.read()


def _flash_contents(path: str) -> bytes:
    """A flash image without the zeros and the erased bytes (0xff) that pad it out."""
    with open(path, 'rb') as f:
        data = f.read()
    return data.rstrip(b'\0').rstrip(b'\xff')


def assemble(work: str):
    """Writes the payload's data to work/realistic-filler.bin and its 32-bit ARM (A32)
    parts alone to work/realistic-a32.bin. Returns (filler path, A32 path, parts), parts
    a list of (what, package, kind, bytes)."""
    os.makedirs(work, exist_ok=True)
    whole, a32, parts = bytearray(), bytearray(), []
    for what, package, kind, (how, where) in PARTS:
        if how == 'newlib':
            data = _newlib_image(where, package, work)
        else:
            _need(where, package)
            data = _flash_contents(where) if how == 'flash' else open(where, 'rb').read()
        data += bytes(-len(data) % PART_ALIGN)
        whole += data
        if kind == 'A32':
            a32 += data
        parts.append((what, package, kind, len(data)))
    filler, a32_file = (os.path.join(work, name)
                        for name in ('realistic-filler.bin', 'realistic-a32.bin'))
    for path, data in ((filler, whole), (a32_file, a32)):
        with open(path, 'wb') as f:
            f.write(data)
    return filler, a32_file, parts
