#!/usr/bin/python3
"""The linked cpu_cache_op_table against the table the Decompressor must carry, and
the row that processor IDs select in it: the tricky IDs of the matching rule and the ID
of every 32-bit A-profile CPU that QEMU 7.2 emulates (read from QEMU itself).

  cache_table_test.py ELF
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'e2e'))
import elf_image  # noqa: E402

# The expected table, independent of the code: id, mask, enable, disable, clean (None
# where the operation returns at once).
V4_ENABLE, V4_DISABLE = 'v4_mmu_caches_enable', 'v4_mmu_caches_disable'
BY_READS, V5TEJ = 'v4_caches_clean_by_reads', 'v5tej_caches_clean'
EXPECTED_ROWS = [
    (0x41000000, 0xff00f000, None, None, None),
    (0x41007000, 0xfff8fe00, None, None, None),
    (0x41807200, 0xffffff00, V4_ENABLE, V4_DISABLE, None),
    (0x41007400, 0xff00ff00, 'mpu3_caches_enable', 'mpu3_caches_disable',
     'v3_caches_invalidate'),
    (0x41009400, 0xff00ff00, 'mpu4_caches_enable', 'mpu4_caches_disable',
     'mpu4_caches_clean'),
    (0x41069260, 0xff0ffff0, V4_ENABLE, V4_DISABLE, V5TEJ),
    (0x00007000, 0x0000f000, None, None, None),
    (0x4401a100, 0xffffffe0, V4_ENABLE, V4_DISABLE, BY_READS),
    (0x6901b110, 0xfffffff0, V4_ENABLE, V4_DISABLE, BY_READS),
    (0x56056900, 0xffffff00, V4_ENABLE, V4_DISABLE, BY_READS),
    (0x56158000, 0xfffff000, V4_ENABLE, V4_DISABLE, V5TEJ),
    (0x56050000, 0xff0f0000, V4_ENABLE, V4_DISABLE, V5TEJ),
    (0x66015261, 0xff01fff1, 'fa526_mmu_caches_enable', V4_DISABLE, 'fa526_caches_clean'),
    (0x00020000, 0x000f0000, V4_ENABLE, V4_DISABLE, BY_READS),
    (0x00050000, 0x000f0000, V4_ENABLE, V4_DISABLE, BY_READS),
    (0x00060000, 0x000f0000, V4_ENABLE, V4_DISABLE, V5TEJ),
    (0x0007b000, 0x000ff000, 'v6_mmu_caches_enable', V4_DISABLE, 'v6_caches_clean'),
    (0x000f0000, 0x000f0000, 'v7_mmu_caches_enable', 'v7_mmu_caches_disable',
     'v7_caches_clean_range'),
    (0x00000000, 0x00000000, None, None, None),
]
ROW_WORDS = 5

# Processor ID and the row (counted from 1) it must select, stated per case rather than
# computed, so a wrong id, mask or row order shows up as a disagreement.
CASES = [
    # The matching rule's edge cases.
    ('ARM, CPUID scheme, part 0xc07', 0x410fc070, 18),
    ('ARM, CPUID scheme, part 0xb76', 0x410fb760, 18),
    ('ARM, architecture 7, part 0xb36', 0x4107b360, 17),
    ('ARM, CPUID scheme, part 0x0xx: pre-ARM7 row first', 0x410f0120, 1),
    ('ARM, CPUID scheme, part 0x7xx: ARM7 row first', 0x410f7000, 7),
    ('Intel, CPUID scheme, part 0x7xx: ARM7 row first', 0x690f7123, 7),
    ('ARM926, any variant and revision', 0x41f6926f, 6),
    ('ARM, part 0x926 under architecture 5', 0x41059260, 15),
    ('ARM, architecture 1, part 0x900', 0x41019000, 19),
    ('ARM, architecture 3, part 0x900', 0x41039000, 19),
    ('ARM, architecture 4, part 0x926', 0x41049260, 19),
    ('FA526, bits 16 and 0 set', 0x66015261, 13),
    ('FA526 part, even revision', 0x66015260, 19),
    ('FA526 part, bit 16 clear', 0x66005261, 19),
    ('ARM610', 0x41560610, 1),
    ('ARM710', 0x41007100, 2),
    ('ARM720T', 0x41807204, 3),
    ('ARM7TDMI', 0x41807700, 7),
    ('ARM740T', 0x41807400, 4),
    ('ARM940T', 0x41129400, 5),
    ('SA-110', 0x4401a102, 8),
    ('Digital Equipment part 0xa12, beyond SA-1100', 0x4401a120, 19),
    ('SA-1110 revision 0', 0x6901b110, 9),
    ('Marvell variant 0, part 0x69x', 0x56056901, 10),
    ('Marvell variant 1, part 0x8xx', 0x56158001, 11),
    ('Marvell variant 2, ARMv5TE', 0x56256131, 12),
    ('Marvell variant 1, part 0x9xx', 0x56159001, 12),
    ('other implementer, ARMv4T', 0x54029252, 14),
    ('other implementer, ARMv5TEJ', 0x69069260, 16),
    ('ARMv6 part outside 0xbxx', 0x4107c000, 19),
    ('unknown implementer, architecture 0', 0x12345678, 19),
    ('zero', 0x00000000, 19),
    # QEMU 7.2's CPUs, IDs as QEMU reports them.
    ('QEMU arm926', 0x41069265, 6),
    ('QEMU arm946', 0x41059461, 5),
    ('QEMU arm1026', 0x4106a262, 16),
    ('QEMU arm1136', 0x4117b363, 17),
    ('QEMU arm1136-r2', 0x4107b362, 17),
    ('QEMU arm1176', 0x410fb767, 18),
    ('QEMU arm11mpcore', 0x410fb022, 18),
    ('QEMU cortex-a7', 0x410fc075, 18),
    ('QEMU cortex-a8', 0x410fc080, 18),
    ('QEMU cortex-a9', 0x410fc090, 18),
    ('QEMU cortex-a15', 0x414fc0f0, 18),
    ('QEMU max', 0x411fd070, 18),
    ('QEMU ti925t', 0x54029252, 14),
    ('QEMU sa1100', 0x4401a11b, 8),
    ('QEMU sa1110', 0x6901b119, 9),
    ('QEMU pxa250', 0x69052100, 15),
    ('QEMU pxa255', 0x69052d00, 15),
    ('QEMU pxa260', 0x69052903, 15),
    ('QEMU pxa261', 0x69052d05, 15),
    ('QEMU pxa262', 0x69052d06, 15),
] + [(f'QEMU pxa270 {name}', 0x69054110 + rev, 15)
     for name, rev in (('a0', 0), ('a1', 1), ('b0', 2), ('b1', 3), ('c0', 4), ('c5', 7))]


def first_match(rows: list, midr: int) -> int:
    """The dispatcher's rule: the first row with ((MIDR xor id) and mask) == 0, from 1."""
    for number, row in enumerate(rows, 1):
        if (midr ^ row[0]) & row[1] == 0:
            return number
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
        raw = elf_image.words(cls.elf, base, ROW_WORDS * len(EXPECTED_ROWS))
        cls.linked = []
        for i in range(len(EXPECTED_ROWS)):
            address = base + 4 * ROW_WORDS * i
            row = raw[ROW_WORDS * i:ROW_WORDS * (i + 1)]
            slots = [cls.decode(word, address + 4 * (2 + k)) for k, word in enumerate(row[2:])]
            cls.linked.append((row[0], row[1], *slots))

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
        for number, (expected, linked) in enumerate(zip(EXPECTED_ROWS, self.linked), 1):
            with self.subTest(row=number):
                self.assertEqual(linked[:2], expected[:2], 'id and mask')
                self.assertEqual(linked[2:], expected[2:], 'enable, disable, clean')

    def test_the_expected_table_agrees_with_the_cases(self):
        for name, midr, row in CASES:
            with self.subTest(name, midr=hex(midr)):
                self.assertEqual(first_match(EXPECTED_ROWS, midr), row)

    def test_the_linked_table_selects_the_expected_routines(self):
        for name, midr, row in CASES:
            with self.subTest(name, midr=hex(midr)):
                chosen = first_match(self.linked, midr)
                self.assertEqual(chosen, row, 'row')
                self.assertEqual(self.linked[chosen - 1][2:], EXPECTED_ROWS[row - 1][2:],
                                 'routines')

    def test_every_routine_is_named_by_some_case(self):
        # The case list is only worth as much as the rows it reaches.
        reached = {first_match(EXPECTED_ROWS, midr) for _, midr, _ in CASES}
        self.assertEqual(reached, set(range(1, len(EXPECTED_ROWS) + 1)))


ROUTINES = {name for row in EXPECTED_ROWS for name in row[2:] if name}

if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(f'usage: {sys.argv[0]} ELF')
    CacheTable.elf = sys.argv.pop(1)
    unittest.main()
