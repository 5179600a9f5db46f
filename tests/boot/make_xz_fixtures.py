#!/usr/bin/python3
"""Writes the XZ streams the unpacking tests decode, each as a file of its own, and the
plain data they unpack to: BL-rich ARM-like words, so the BCJ filter has work to do.

  make_xz_fixtures.py OUTDIR
"""
import lzma
import os
import random
import struct
import sys


def arm_like_words(count: int) -> bytes:
    rng = random.Random(0x0a7c)
    words = []
    for _ in range(count):
        if rng.random() < 0.3:
            words.append(0xeb000000 | rng.randrange(1 << 24))  # bl
        else:
            words.append(0xe0000000 | rng.randrange(1 << 12) << 12 | rng.randrange(16))
    return struct.pack(f'<{count}I', *words)


def xz(data: bytes, check: int, filters: list) -> bytes:
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=check, filters=filters)


def main() -> None:
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    data = arm_like_words(4096)
    lzma2 = {'id': lzma.FILTER_LZMA2, 'preset': 6}
    arm = {'id': lzma.FILTER_ARM}
    fixtures = {
        'plain.bin': data,
        'arm_crc32.xz': xz(data, lzma.CHECK_CRC32, [arm, lzma2]),
        'lzma2_none.xz': xz(data, lzma.CHECK_NONE, [lzma2]),
        'arm_crc64.xz': xz(data, lzma.CHECK_CRC64, [arm, lzma2]),
        'arm_sha256.xz': xz(data, lzma.CHECK_SHA256, [arm, lzma2]),
        'x86_crc32.xz': xz(data, lzma.CHECK_CRC32, [{'id': lzma.FILTER_X86}, lzma2]),
    }
    # The payload as the image carries it: the stream, then the unpacked size.
    fixtures['payload.bin'] = fixtures['arm_crc32.xz'] + struct.pack('<I', len(data))
    for name, blob in fixtures.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(blob)


if __name__ == '__main__':
    main()
