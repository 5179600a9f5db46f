#!/usr/bin/python3
"""The section-table model against the facts the table must show for chosen kernel
destinations; the QEMU runs in cache_qemu.py then hold the real table to the model."""
import unittest

from section_table_model import (ATTRS_V4, ATTRS_V7, ENTRIES, SECTION, UNCACHED,
                                 section_table, table_base, window)

B = 0x40000000  # a multiple of 256 MiB
FAR = 0x20000000  # code address far from every window below


def inside(entries, attrs, code=None):
    """Indices of the cacheable entries, leaving out the code sections when given."""
    skip = {code >> 20, (code >> 20) + 1} if code is not None else set()
    return [i for i, e in enumerate(entries) if e & 0xfff == 0xc00 | attrs and i not in skip]


class Window(unittest.TestCase):
    # destination, table base, window start, first and last section inside
    CASES = [
        (B + 0x8000, B + 0x4000, B, B, B + 255 * SECTION),
        (B + 0x48000, B + 0x44000, B + 0x40000, B + SECTION, B + 256 * SECTION),
        (0x8000, 0x4000, 0, 0, 255 * SECTION),
        (B + 0x4000, B, B, B, B + 255 * SECTION),
        (B + 0x3ffe, B - 0x4000, B - 0x40000, B, B + 255 * SECTION),
    ]

    def test_table_and_window(self):
        for destination, base, start, first, last in self.CASES:
            with self.subTest(destination=hex(destination)):
                self.assertEqual(table_base(destination), base)
                self.assertEqual(window(destination)[0], start)
                for attrs in (ATTRS_V4, ATTRS_V7):
                    cached = inside(section_table(destination, attrs, FAR), attrs, FAR)
                    self.assertEqual(cached, list(range(first >> 20, (last >> 20) + 1)))

    def test_outside_entries_are_uncached(self):
        entries = section_table(B + 0x48000, ATTRS_V7, FAR)
        self.assertEqual(entries[B >> 20], B | UNCACHED)
        self.assertEqual(entries[(B >> 20) + 257], (B + 257 * SECTION) | UNCACHED)

    def test_the_section_at_zero(self):
        # destination, attributes, entry 0
        for destination, attrs, entry in ((0x8000, ATTRS_V7, 0xc0e), (0x8000, ATTRS_V4, 0xc1e),
                                          (B + 0x8000, ATTRS_V7, 0xc12),
                                          (B + 0x8000, ATTRS_V4, 0xc12)):
            with self.subTest(destination=hex(destination), attrs=hex(attrs)):
                self.assertEqual(section_table(destination, attrs, FAR)[0], entry)


class RunningCode(unittest.TestCase):
    def test_code_sections_keep_the_window_attributes(self):
        # code address, window far away: its section and the next are cacheable
        for code in (0x40101234, 0x401ffffc, 0x00000000):
            for attrs in (ATTRS_V4, ATTRS_V7):
                with self.subTest(code=hex(code), attrs=hex(attrs)):
                    entries = section_table(0x90008000, attrs, code)
                    p = code >> 20
                    self.assertEqual(entries[p], p * SECTION | 0xc00 | attrs)
                    self.assertEqual(entries[p + 1], (p + 1) * SECTION | 0xc00 | attrs)
                    self.assertEqual(entries[p + 2], (p + 2) * SECTION | UNCACHED)
                    self.assertEqual(len(inside(entries, attrs)), 258)

    def test_code_in_the_last_section_has_no_next(self):
        entries = section_table(0x90008000, ATTRS_V7, 0xfff00010)
        self.assertEqual(len(entries), ENTRIES)
        self.assertEqual(entries[ENTRIES - 1], 0xfff00c0e)
        self.assertEqual(entries[0], UNCACHED)

    def test_code_stretches_keep_the_window_attributes(self):
        # The stretch crosses a section boundary (a 32-byte load address may put one
        # between the road and the table-building code), and a moved copy lies above.
        stretches = [(0x402ffe20, 0x4030c000), (0x50008900, 0x50120000)]
        entries = section_table(0x90008000, ATTRS_V7, 0x40300010, stretches)
        self.assertEqual(inside(entries, ATTRS_V7)[:3], [0x402, 0x403, 0x404])
        self.assertEqual(inside(entries, ATTRS_V7)[3:6], [0x500, 0x501, 0x502])
        self.assertEqual(entries[0x401], 0x40100000 | UNCACHED)
        self.assertEqual(entries[0x405], 0x40500000 | UNCACHED)
        self.assertEqual(entries[0x503], 0x50300000 | UNCACHED)

    def test_a_window_at_the_top_wraps_to_nothing(self):
        # A start at or above 0xf0000000: only the two code sections are cacheable.
        entries = section_table(0xf0048000, ATTRS_V7, 0x40000000)
        self.assertEqual(inside(entries, ATTRS_V7), [0x400, 0x401])


if __name__ == '__main__':
    unittest.main()
