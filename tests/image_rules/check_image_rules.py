#!/usr/bin/python3
"""check_image_rules.py --inspector PATH IMAGE [--unpack]
check_image_rules.py --inspector PATH IMAGE --expect-rejection TEXT

Runs the inspector on IMAGE, which must pass; then on corrupted copies of it, each of which
breaks one layout rule and must be rejected naming that rule. With --expect-rejection the
image itself must be rejected with TEXT in the message (for images built broken on purpose).

The test finds the parts it corrupts on its own (the XZ magic by search, the rest from the
headers), so that a fault in the inspector's way of locating them cannot hide itself.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def u32(img, at):
    return struct.unpack_from('<I', img, at)[0]


def put_u32(img, at, value):
    struct.pack_into('<I', img, at, value)


def put_u16(img, at, value):
    struct.pack_into('<H', img, at, value)


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def refresh_crc(img, start, length):
    """Rewrites the CRC32 stored right after [start, start + length)."""
    put_u32(img, start + length, zlib.crc32(img[start:start + length]))


def read_vli(buf, pos):
    value = shift = 0
    while True:
        byte = buf[pos]
        value |= (byte & 0x7f) << shift
        pos += 1
        shift += 7
        if not byte & 0x80:
            return value, pos


class Layout:
    """Offsets of the parts that the corruptions aim at."""

    def __init__(self, img):
        self.info = u32(img, 0x38)
        self.size_word = u32(img, self.info + 8)
        # The last magic before the size word: the decoder's own copy of it lies in the
        # read-only data in front of the payload.
        self.stream = img.rfind(b'\xfd7zXZ\x00', self.info, self.size_word)
        assert self.stream > 0, 'no XZ stream in the image'
        self.block = self.stream + 12
        self.block_size = (img[self.block] + 1) * 4
        self.footer = self.size_word - 12
        self.index = self.footer - (u32(img, self.footer + 4) + 1) * 4
        self.index_size = self.footer - self.index
        _, pos = read_vli(img, self.index + 1)       # the record count
        _, pos = read_vli(img, pos)                  # unpadded size
        self.uncompressed_vli = pos
        self.data_start = u32(img, 0x110 + 12)
        self.data_vsize = u32(img, 0x110 + 8)
        self.image_end = u32(img, 0x2c)


def set_data_vsize(img, vsize):
    """A consistent rewrite of the three fields that carry .data's virtual size."""
    lay = Layout(img)
    put_u32(img, 0x110 + 8, vsize)
    put_u32(img, 0x60, vsize)
    put_u32(img, 0x90, lay.data_start + vsize)


def size_of_image_short_of_heap(img):
    # .data's virtual size rounded up to 512 from the end of the stack: SizeOfImage covers
    # bss and the stack but not the decoder heap above them. 0x418 is the Decompressor's
    # bss (CRC table and heap words).
    lay = Layout(img)
    set_data_vsize(img, align_up(lay.image_end + 0x418 + 0x1000 - lay.data_start, 0x200))


def unaligned_size_of_image(img):
    lay = Layout(img)
    set_data_vsize(img, lay.data_vsize + 0x200)


def size_of_image_off_data(img):
    put_u32(img, 0x90, u32(img, 0x90) + 0x1000)


def init_data_differs(img):
    put_u32(img, 0x60, u32(img, 0x60) + 0x1000)


def size_word_shifted(img):
    # The stream and the info table stay; the word itself lands one byte late.
    lay = Layout(img)
    word = img[lay.size_word:lay.size_word + 4]
    img[lay.size_word:lay.size_word + 5] = b'\0' + word


def size_word_offset_past_word(img):
    lay = Layout(img)
    put_u32(img, lay.info + 8, lay.size_word + 4)


def stream_cut_short(img):
    # What a truncated payload looks like: the stream loses its tail, the size word stays.
    lay = Layout(img)
    word = bytes(img[lay.size_word:lay.size_word + 4])
    cut = lay.size_word - 16
    img[cut:lay.data_start] = word + bytes(lay.data_start - cut - 4)
    put_u32(img, lay.info + 8, cut)


def stream_header_crc_flipped(img):
    img[Layout(img).stream + 8] ^= 0x01


def block_header_crc_flipped(img):
    lay = Layout(img)
    img[lay.block + lay.block_size - 1] ^= 0x80


def index_crc_flipped(img):
    lay = Layout(img)
    img[lay.footer - 2] ^= 0x10


def footer_crc_flipped(img):
    img[Layout(img).footer] ^= 0x04


def check_type_crc64(img):
    lay = Layout(img)
    img[lay.stream + 7] = 0x04
    refresh_crc(img, lay.stream + 6, 2)


def footer_flags_differ(img):
    lay = Layout(img)
    img[lay.footer + 9] = 0x00
    # The footer's CRC32 precedes the bytes it covers.
    put_u32(img, lay.footer, zlib.crc32(img[lay.footer + 4:lay.footer + 10]))


def filter_not_bcj_arm(img):
    lay = Layout(img)
    assert img[lay.block + 2] == 0x07
    img[lay.block + 2] = 0x05        # the PowerPC converter
    refresh_crc(img, lay.block, lay.block_size - 4)


def index_uncompressed_size_wrong(img):
    lay = Layout(img)
    img[lay.uncompressed_vli] ^= 0x02
    refresh_crc(img, lay.index, lay.index_size - 4)


def lzma2_control_invalid(img):
    lay = Layout(img)
    img[lay.block + lay.block_size] = 0x03


def kernel_crc_flipped(img):
    lay = Layout(img)
    img[lay.index - 1] ^= 0x01


def fill_after_size_word(img):
    lay = Layout(img)
    img[lay.data_start - 1] = 0x5a


def got_payload_end_before_size_word(img):
    # A payload_end that stops at the stream would hand the decoder 4 bytes too few.
    lay = Layout(img)
    got = img[lay.data_start:lay.image_end]
    at = lay.data_start + bytes(got).index(struct.pack('<I', lay.size_word + 4))
    put_u32(img, at, lay.size_word)


def file_padded(img):
    img.extend(bytes(512))


def machine_x86(img):
    put_u16(img, 0x44, 0x014c)


def subsystem_boot_driver(img):
    put_u16(img, 0x9c, 11)


def import_directory(img):
    put_u32(img, 0xc0, 0x2000)
    put_u32(img, 0xc4, 0x28)


def e_lfanew_wrong(img):
    put_u32(img, 0x3c, 0x80)


def entry_outside_text(img):
    put_u32(img, 0x68, Layout(img).data_start + 0x10)


def entry_thumb(img):
    put_u32(img, 0x68, u32(img, 0x68) | 1)


def data_raw_pointer_moved(img):
    put_u32(img, 0x110 + 20, u32(img, 0x110 + 20) - 0x200)


def size_of_code_wrong(img):
    put_u32(img, 0x5c, u32(img, 0x5c) + 0x1000)


def entry_branch_wrong(img):
    put_u32(img, 0x20, 0xea0003f5)


def header_nop_missing(img):
    put_u32(img, 0x13c, 0)


def header_fill_dirty(img):
    img[0x800] = 0xff


def info_offset_misaligned(img):
    put_u32(img, 0x38, u32(img, 0x38) + 2)


def info_tag_wrong(img):
    put_u32(img, Layout(img).info + 4, 0x5a534c4c)


def info_heap_wrong(img):
    put_u32(img, Layout(img).info + 20, 0x8000)


def text_characteristics_writable(img):
    put_u32(img, 0xe8 + 36, 0xe0000020)


# (name, corruption, text the rejection must contain, needs --unpack)
CASES = [
    ('wrong boot magic', lambda img: put_u32(img, 0x24, 0x016f2819),
     'boot image magic', False),
    ('load address not 0', lambda img: put_u32(img, 0x28, 0x8000), 'load address must be 0', False),
    ('byte order swapped', lambda img: put_u32(img, 0x30, 0x01020304), 'byte-order marker', False),
    ('file padded past image_end', file_padded, 'image_end must equal the file size', False),
    ('e_lfanew wrong', e_lfanew_wrong, 'e_lfanew must be 0x40', False),
    ('entry branch misses 0x1000', entry_branch_wrong, 'branch to boot_entry', False),
    ('bad PE machine', machine_x86, 'Machine must be 0x1c2', False),
    ('not an EFI application', subsystem_boot_driver, 'Subsystem (EFI application) must be 0xa',
     False),
    ('import directory', import_directory, 'import data directory must be empty', False),
    ('SizeOfImage short of the heap', size_of_image_short_of_heap,
     'SizeOfImage must cover the decoder heap', False),
    ('SizeOfImage not a page multiple', unaligned_size_of_image,
     '.data VirtualSize must be a multiple of 4 KiB', False),
    ('SizeOfImage beyond .data', size_of_image_off_data,
     'SizeOfImage must equal the start of .data plus its VirtualSize', False),
    ('SizeOfInitializedData differs', init_data_differs,
     'SizeOfInitializedData must equal the VirtualSize of .data', False),
    ('SizeOfCode wrong', size_of_code_wrong, 'SizeOfCode must equal the size of .text', False),
    ('.data raw pointer moved', data_raw_pointer_moved,
     '.data PointerToRawData must equal its VirtualAddress', False),
    ('.text writable', text_characteristics_writable, '.text Characteristics must be', False),
    ('entry point in .data', entry_outside_text, 'entry point must lie inside .text', False),
    ('Thumb entry point', entry_thumb, 'word-aligned A32 instruction', False),
    ('no-op fill missing', header_nop_missing, 'no-op words 0xe320f000', False),
    ('header fill dirty', header_fill_dirty, 'zero-filled up to 0x1000', False),
    ('info table offset misaligned', info_offset_misaligned,
     'info table offset must be 4-aligned', False),
    ('info table tag wrong', info_tag_wrong, 'tagged "KLSZ"', False),
    ('info table heap size wrong', info_heap_wrong, 'heap size must be 0x10000', False),
    ('size word shifted by a byte', size_word_shifted,
     "unpacked size word must equal the index's uncompressed size", False),
    ('size word offset past the word', size_word_offset_past_word,
     'must end with "YZ" directly before the unpacked size word', False),
    ('stream cut short', stream_cut_short,
     'must end with "YZ" directly before the unpacked size word', False),
    ('stream header CRC flipped', stream_header_crc_flipped,
     'stream header CRC32 must be valid', False),
    ('block header CRC flipped', block_header_crc_flipped,
     'block header CRC32 must be valid', False),
    ('index CRC flipped', index_crc_flipped, 'stream index CRC32 must be valid', False),
    ('footer CRC flipped', footer_crc_flipped, 'stream footer CRC32 must be valid', False),
    ('check type CRC64', check_type_crc64, 'check type CRC32', False),
    ('footer flags differ', footer_flags_differ, 'footer flags must repeat the header flags',
     False),
    ('filter not BCJ for ARM', filter_not_bcj_arm, 'first filter must be BCJ for ARM', False),
    ('index uncompressed size wrong', index_uncompressed_size_wrong,
     "LZMA2 chunks must unpack to the index's uncompressed size", False),
    ('LZMA2 first chunk broken', lzma2_control_invalid,
     'first LZMA2 chunk must reset the dictionary', False),
    ('fill after the size word', fill_after_size_word, 'followed by zeros up to .data', False),
    ('got payload_end short of the size word', got_payload_end_before_size_word,
     'the got must hold payload_end', False),
    ('kernel CRC flipped', kernel_crc_flipped, 'the payload must decode', True),
]


def run(inspector, image, unpack=False):
    cmd = [sys.executable, inspector, image] + (['--unpack'] if unpack else [])
    return subprocess.run(cmd, capture_output=True, text=True)


def expect_rejected(result, text, what):
    problems = []
    if result.returncode != 1:
        problems.append(f'exit status {result.returncode}, expected 1')
    if 'Traceback' in result.stderr:
        problems.append('the inspector crashed')
    if text not in result.stderr:
        problems.append(f'message does not name the rule "{text}"')
    if problems:
        return [f'{what}: ' + '; '.join(problems) + f'\n    stderr: {result.stderr.strip()}']
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--inspector', required=True)
    parser.add_argument('--unpack', action='store_true')
    parser.add_argument('--expect-rejection')
    parser.add_argument('image')
    args = parser.parse_args()

    if args.expect_rejection:
        failures = expect_rejected(run(args.inspector, args.image, args.unpack),
                                   args.expect_rejection, args.image)
        for f in failures:
            print(f'FAIL {f}')
        return 1 if failures else 0

    result = run(args.inspector, args.image, args.unpack)
    if result.returncode != 0:
        print(f'FAIL the inspector rejects {args.image}:\n{result.stderr}')
        return 1
    print(result.stdout)

    with open(args.image, 'rb') as f:
        original = f.read()
    failures = []
    with tempfile.TemporaryDirectory(prefix='orvak-inspect-') as tmp:
        for name, corrupt, text, unpack in CASES:
            img = bytearray(original)
            corrupt(img)
            assert img != original, f'{name}: the corruption changed nothing'
            path = os.path.join(tmp, name.replace(' ', '-').replace('/', '-') + '.img')
            with open(path, 'wb') as f:
                f.write(img)
            result = run(args.inspector, path, unpack)
            failed = expect_rejected(result, text, name)
            failures += failed
            print(f'{"FAIL" if failed else "ok  "} {name}: {result.stderr.strip()}')
            os.remove(path)
    for f in failures:
        print(f'FAIL {f}')
    print(f'{len(CASES) - len(failures)} of {len(CASES)} corrupted copies rejected as expected')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
