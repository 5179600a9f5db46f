#!/usr/bin/python3
"""The linked cpu_cache_op_table against the table the Decompressor must carry, and
the row that processor IDs select in it: the tricky IDs of the matching rule and the ID
of every 32-bit A-profile CPU that QEMU 7.2 emulates (read from QEMU itself).

  cache_table_test.py ELF
"""
import collections
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e'))
import elf_image  # noqa: E402

# The expected table in order, independent of the code: a name of the test's own, by
# which the cases pick their row (so a row inserted renumbers nothing), then id, mask,
# enable, disable, clean (None where the operation returns at once).
Row = collections.namedtuple('Row', 'name id mask enable disable clean')
V4_ENABLE, V4_DISABLE = 'v4_mmu_caches_enable', 'v4_mmu_caches_disable'
BY_READS, V5TEJ = 'v4_caches_clean_by_reads', 'v5tej_caches_clean'
EXPECTED_ROWS = [Row(*row) for row in (
    ('pre-ARM7', 0x41000000, 0xff00f000, None, None, None),
    ('ARMv3 ARM7', 0x41007000, 0xfff8fe00, None, None, None),
    ('ARM720T', 0x41807200, 0xffffff00, V4_ENABLE, V4_DISABLE, None),
    ('ARM740T', 0x41007400, 0xff00ff00, 'mpu3_caches_enable', 'mpu3_caches_disable',
     'v3_caches_invalidate'),
    ('ARM94x', 0x41009400, 0xff00ff00, 'mpu4_caches_enable', 'mpu4_caches_disable',
     'mpu4_caches_clean'),
    ('ARM926', 0x41069260, 0xff0ffff0, V4_ENABLE, V4_DISABLE, V5TEJ),
    ('other ARM7', 0x00007000, 0x0000f000, None, None, None),
    ('SA-110', 0x4401a100, 0xffffffe0, V4_ENABLE, V4_DISABLE, BY_READS),
    ('SA-1110', 0x6901b110, 0xfffffff0, V4_ENABLE, V4_DISABLE, BY_READS),
    ('Marvell 0x69x', 0x56056900, 0xffffff00, V4_ENABLE, V4_DISABLE, BY_READS),
    ('Marvell 0x8xx', 0x56158000, 0xfffff000, V4_ENABLE, V4_DISABLE, V5TEJ),
    ('Marvell ARMv5TE', 0x56050000, 0xff0f0000, V4_ENABLE, V4_DISABLE, V5TEJ),
    ('FA526', 0x66015261, 0xff01fff1, 'fa526_mmu_caches_enable', V4_DISABLE,
     'fa526_caches_clean'),
    ('ARMv4T', 0x00020000, 0x000f0000, V4_ENABLE, V4_DISABLE, BY_READS),
    ('ARMv5TE', 0x00050000, 0x000f0000, V4_ENABLE, V4_DISABLE, BY_READS),
    ('ARMv5TEJ', 0x00060000, 0x000f0000, V4_ENABLE, V4_DISABLE, V5TEJ),
    ('ARMv6', 0x0007b000, 0x000ff000, 'v6_mmu_caches_enable', V4_DISABLE, 'v6_caches_clean'),
    ('CPUID', 0x000f0000, 0x000f0000, 'v7_mmu_caches_enable', 'v7_mmu_caches_disable',
     'v7_caches_clean_range'),
    ('other', 0x00000000, 0x00000000, None, None, None),
)]
ROW_WORDS = 5
ROW_NAMES = [row.name for row in EXPECTED_ROWS]
assert len(set(ROW_NAMES)) == len(ROW_NAMES), 'every row needs a name of its own'


def expected_row(name: str) -> Row:
    return EXPECTED_ROWS[ROW_NAMES.index(name)]


# Processor ID and the row it must select, stated per case rather than computed, so a
# wrong id, mask or row order shows up as a disagreement.
CASES = [
    # The matching rule's edge cases.
    ('ARM, CPUID scheme, part 0xc07', 0x410fc070, 'CPUID'),
    ('ARM, CPUID scheme, part 0xb76', 0x410fb760, 'CPUID'),
    ('ARM, architecture 7, part 0xb36', 0x4107b360, 'ARMv6'),
    ('ARM, CPUID scheme, part 0x0xx: pre-ARM7 row first', 0x410f0120, 'pre-ARM7'),
    ('ARM, CPUID scheme, part 0x7xx: ARM7 row first', 0x410f7000, 'other ARM7'),
    ('Intel, CPUID scheme, part 0x7xx: ARM7 row first', 0x690f7123, 'other ARM7'),
    ('ARM926, any variant and revision', 0x41f6926f, 'ARM926'),
    ('ARM, part 0x926 under architecture 5', 0x41059260, 'ARMv5TE'),
    ('ARM, architecture 1, part 0x900', 0x41019000, 'other'),
    ('ARM, architecture 3, part 0x900', 0x41039000, 'other'),
    ('ARM, architecture 4, part 0x926', 0x41049260, 'other'),
    ('FA526, bits 16 and 0 set', 0x66015261, 'FA526'),
    ('FA526 part, even revision', 0x66015260, 'other'),
    ('FA526 part, bit 16 clear', 0x66005261, 'other'),
    ('ARM610', 0x41560610, 'pre-ARM7'),
    ('ARM710', 0x41007100, 'ARMv3 ARM7'),
    ('ARM720T', 0x41807204, 'ARM720T'),
    ('ARM7TDMI', 0x41807700, 'other ARM7'),
    ('ARM740T', 0x41807400, 'ARM740T'),
    ('ARM940T', 0x41129400, 'ARM94x'),
    ('SA-110', 0x4401a102, 'SA-110'),
    ('Digital Equipment part 0xa12, beyond SA-1100', 0x4401a120, 'other'),
    ('SA-1110 revision 0', 0x6901b110, 'SA-1110'),
    ('Marvell variant 0, part 0x69x', 0x56056901, 'Marvell 0x69x'),
    ('Marvell variant 1, part 0x8xx', 0x56158001, 'Marvell 0x8xx'),
    ('Marvell variant 2, ARMv5TE', 0x56256131, 'Marvell ARMv5TE'),
    ('Marvell variant 1, part 0x9xx', 0x56159001, 'Marvell ARMv5TE'),
    ('other implementer, ARMv4T', 0x54029252, 'ARMv4T'),
    ('other implementer, ARMv5TEJ', 0x69069260, 'ARMv5TEJ'),
    ('ARMv6 part outside 0xbxx', 0x4107c000, 'other'),
    ('unknown implementer, architecture 0', 0x12345678, 'other'),
    ('zero', 0x00000000, 'other'),
    # QEMU 7.2's CPUs, IDs as QEMU reports them.
    ('QEMU arm926', 0x41069265, 'ARM926'),
    ('QEMU arm946', 0x41059461, 'ARM94x'),
    ('QEMU arm1026', 0x4106a262, 'ARMv5TEJ'),
    ('QEMU arm1136', 0x4117b363, 'ARMv6'),
    ('QEMU arm1136-r2', 0x4107b362, 'ARMv6'),
    ('QEMU arm1176', 0x410fb767, 'CPUID'),
    ('QEMU arm11mpcore', 0x410fb022, 'CPUID'),
    ('QEMU cortex-a7', 0x410fc075, 'CPUID'),
    ('QEMU cortex-a8', 0x410fc080, 'CPUID'),
    ('QEMU cortex-a9', 0x410fc090, 'CPUID'),
    ('QEMU cortex-a15', 0x414fc0f0, 'CPUID'),
    ('QEMU max', 0x411fd070, 'CPUID'),
    ('QEMU ti925t', 0x54029252, 'ARMv4T'),
    ('QEMU sa1100', 0x4401a11b, 'SA-110'),
    ('QEMU sa1110', 0x6901b119, 'SA-1110'),
    ('QEMU pxa250', 0x69052100, 'ARMv5TE'),
    ('QEMU pxa255', 0x69052d00, 'ARMv5TE'),
    ('QEMU pxa260', 0x69052903, 'ARMv5TE'),
    ('QEMU pxa261', 0x69052d05, 'ARMv5TE'),
    ('QEMU pxa262', 0x69052d06, 'ARMv5TE'),
] + [(f'QEMU pxa270 {name}', 0x69054110 + rev, 'ARMv5TE')
     for name, rev in (('a0', 0), ('a1', 1), ('b0', 2), ('b1', 3), ('c0', 4), ('c5', 7))]


def first_match(rows: list, midr: int) -> Row:
    """The dispatcher's rule: the first row with ((MIDR xor id) and mask) == 0."""
    for row in rows:
        if (midr ^ row.id) & row.mask == 0:
            return row
    return None


class CacheTable(unittest.TestCase):
    elf = None

    @classmethod
    def setUpClass(cls):
        cls.symbols = elf_image.symbols(cls.elf)
        cls.names = {}
        for name, value in cls.symbols.items():
            cls.names.setdefault(value, set()).add(name)
        base = cls.symbols['cpu_cache_op_table']
        cls.size = cls.symbols['cpu_cache_op_table_size']
        count = cls.size // (4 * ROW_WORDS)
        raw = elf_image.words(cls.elf, base, ROW_WORDS * count)
        # A linked row takes the name of the expected row in its place: a row missing,
        # added or out of order then shows as the wrong name.
        names = ROW_NAMES + [f'row {n} of {count}'
                             for n in range(len(ROW_NAMES) + 1, count + 1)]
        cls.linked = []
        for i, name in enumerate(names[:count]):
            address = base + 4 * ROW_WORDS * i
            row = raw[ROW_WORDS * i:ROW_WORDS * (i + 1)]
            slots = [cls.decode(word, address + 4 * (2 + k)) for k, word in enumerate(row[2:])]
            cls.linked.append(Row(name, row[0], row[1], *slots))

    @classmethod
    def decode(cls, word: int, address: int):
        """None for a return, the routine's name for a branch, else a description."""
        if word == elf_image.MOV_PC_LR:
            return None
        target = elf_image.branch_target(word, address)
        if target is None:
            return f'neither a branch nor a return: {word:#010x}'
        routines = cls.names.get(target, set()) & ROUTINES
        if len(routines) != 1:
            return f'a branch to {target:#x} ({sorted(cls.names.get(target, ()))})'
        return routines.pop()

    def test_rows(self):
        self.assertEqual(self.size, 4 * ROW_WORDS * len(EXPECTED_ROWS), 'bytes in the table')
        for expected, linked in zip(EXPECTED_ROWS, self.linked):
            with self.subTest(row=expected.name):
                self.assertEqual((linked.id, linked.mask), (expected.id, expected.mask),
                                 'id and mask')
                self.assertEqual(linked[3:], expected[3:], 'enable, disable, clean')

    def test_the_expected_table_agrees_with_the_cases(self):
        for name, midr, row in CASES:
            with self.subTest(name, midr=hex(midr)):
                self.assertEqual(first_match(EXPECTED_ROWS, midr).name, row)

    def test_the_linked_table_selects_the_expected_routines(self):
        for name, midr, row in CASES:
            with self.subTest(name, midr=hex(midr)):
                chosen = first_match(self.linked, midr)
                self.assertEqual(chosen.name if chosen else None, row, 'row')
                self.assertEqual(chosen[3:], expected_row(row)[3:], 'routines')

    def test_every_routine_is_named_by_some_case(self):
        # The case list is only worth as much as the rows it reaches.
        reached = {first_match(EXPECTED_ROWS, midr).name for _, midr, _ in CASES}
        self.assertEqual(reached, set(ROW_NAMES))


ROUTINES = {name for row in EXPECTED_ROWS for name in row[3:] if name}

if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(f'usage: {sys.argv[0]} ELF')
    CacheTable.elf = sys.argv.pop(1)
    unittest.main()
