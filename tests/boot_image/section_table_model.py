"""What build_section_table must leave in memory, computed from its rules alone, and
the probe kernel's run-length dump of the table read back into entries."""
import re

ENTRIES = 4096
SECTION = 1 << 20
WINDOW = 256 << 20
ATTRS_V4 = 0x1e  # section, B, C, bit 4
ATTRS_V7 = 0x0e  # section, B, C; bit 4 is execute-never there
AP_FULL = 0xc00
UNCACHED = 0xc12  # AP full, bit 4, section: uncached, unbuffered (and never executed)
MASK32 = 0xffffffff


def table_base(destination: int) -> int:
    return ((destination - 0x4000) & MASK32) & ~0x3fff


def window(destination: int) -> tuple:
    """(start, end) of the cacheable window, end computed in 32 bits as the code does."""
    start = table_base(destination) & ~0x3ffff
    return start, (start + WINDOW) & MASK32


def section_table(destination: int, attrs: int, code: int, spans=()) -> list:
    """The 4096 entries for kernel destination, cacheable attributes and the address of
    the table-building code that ran; spans are further stretches of code, (start, end)
    with the end exclusive: the image's code where it runs and where it will be moved."""
    start, end = window(destination)
    entries = []
    for i in range(ENTRIES):
        base = i * SECTION
        entries.append(base | AP_FULL | attrs if start <= base < end else base | UNCACHED)
    # Every code section and the one after each stretch stay cacheable wherever the
    # window is; past the last section there is no next one.
    for first, last in [(code, code + 1)] + list(spans):
        for i in range(first >> 20, ((last - 1) >> 20) + 2):
            if i < ENTRIES:
                entries[i] = i * SECTION | AP_FULL | attrs | 0x4
    return entries


RUN = re.compile(r'^0x([0-9a-f]{3})-0x([0-9a-f]{3}):0x([0-9a-f]{8})\+0x([0-9a-f]+)$')


def expand_runs(runs: list) -> list:
    """Entries from the probe's pt lines (FIRST-LAST:VALUE+STEP), which must cover every
    index once and in order."""
    entries = []
    for text in runs:
        match = RUN.match(text)
        if not match:
            raise ValueError(f'not a run: {text!r}')
        first, last, value, step = (int(g, 16) for g in match.groups())
        if first != len(entries) or last < first:
            raise ValueError(f'run {text!r} does not continue at entry {len(entries):#x}')
        entries.extend((value + k * step) & MASK32 for k in range(last - first + 1))
    if len(entries) != ENTRIES:
        raise ValueError(f'the runs cover {len(entries)} entries, not {ENTRIES}')
    return entries


def differences(actual: list, expected: list, limit: int = 8) -> list:
    """The first few entries that differ, as text."""
    out = []
    for i, (a, e) in enumerate(zip(actual, expected)):
        if a != e:
            out.append(f'entry {i:#05x}: {a:#010x}, expected {e:#010x}')
            if len(out) == limit:
                break
    return out
