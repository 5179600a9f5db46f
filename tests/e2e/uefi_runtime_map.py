#!/usr/bin/python3
"""The virtual addresses of the firmware's runtime regions in the final memory map the
kernel gets, under Debian's firmware. Without options the
stub packs the regions above 0x20000000 in map order: a region keeps its offset within
64 KiB, starts on the next 64 KiB boundary, or on the next 2 MiB one when it is a
2 MiB-aligned region of at least 2 MiB, and the next one follows its end. With
"efi=novamap" every runtime region keeps its physical address."""
import re

import harness
import uefi_firmware as uefi
import uefi_road

VIRTUAL_BASE = 0x20000000
PAGE = 0x1000
SMALL_ALIGNMENT = 0x10000
SECTION = 0x200000
RUNTIME = re.compile(r'(0x[0-9a-f]{8}):(0x[0-9a-f]+)\+(0x[0-9a-f]+)@(0x[0-9a-f]+)')

# A firmware that publishes this table with its runtime code and data kept apart gets
# every region mapped to itself instead.
PROPERTIES_TABLE = '880aaca3-4adc-4a04-9079-b747340825e5'


def runtime_regions(report) -> list:
    """(type, physical start, pages, virtual start) of each runtime descriptor, in map
    order."""
    regions = []
    for value in report.all('efi.mmap.runtime'):
        match = RUNTIME.fullmatch(value)
        if not match:
            raise harness.Failure(f'unreadable runtime descriptor {value!r}')
        regions.append(tuple(int(g, 16) for g in match.groups()))
    return regions


def packed(regions: list) -> list:
    """The virtual start each region gets, from the rule in the module's comment."""
    base, starts = VIRTUAL_BASE, []
    for _, physical, pages, _ in regions:
        low = physical % SMALL_ALIGNMENT
        size = pages * PAGE + low
        alignment = SECTION if physical % SECTION == 0 and size >= SECTION else SMALL_ALIGNMENT
        base = -(-base // alignment) * alignment
        starts.append(base + low)
        base += size
    return starts


def check_map(checks, report, novamap: bool):
    checks.equal('efi.mmap.valid', report.get('efi.mmap.valid'), '1')
    checks.true('no properties table', f'efi.table.{PROPERTIES_TABLE}' not in report)
    regions = runtime_regions(report)
    shown = [f'{physical:#x}+{pages:#x}' for _, physical, pages, _ in regions]
    expected = [physical for _, physical, _, _ in regions] if novamap else packed(regions)
    checks.equal('virtual starts of ' + ', '.join(shown),
                 [f'{virtual:#x}' for *_, virtual in regions],
                 [f'{virtual:#x}' for virtual in expected])
    # Small regions that keep their offsets within 64 KiB. The firmware's variable
    # store, 2 MiB-aligned and 64 MiB long, follows regions that end where 64 KiB
    # alignment reaches a 2 MiB boundary too, so its place does not tell the two
    # alignments apart.
    checks.true('a region with an offset within 64 KiB', any(
        physical % SMALL_ALIGNMENT for _, physical, _, _ in regions))


def scenario(append: str = None, novamap: bool = False):
    def run(ctx):
        result, report = uefi.boot_probe(
            ctx, uefi.command(ctx, *uefi.kernel_loader(ctx, append)))
        checks = uefi_road.check_uefi_handover(report, bootargs=append)
        checks.what = 'runtime virtual map and the UEFI hand-over'
        check_map(checks, report, novamap)
        uefi.finish(checks, result)
    return run


SCENARIOS = {
    'uefi-runtime-map': scenario(),
    'uefi-runtime-novamap': scenario('efi=novamap', novamap=True),
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
