#!/usr/bin/python3
"""The random-seed and TPM event-log tables under Debian's firmware: a 32-byte seed
from the firmware's RNG protocol when QEMU has a virtio RNG, none without one; and the
event log of a software TPM copied whole, its last event the firmware's last
measurement before the stub ran, none without a TPM."""
import hashlib

import harness
import uefi_firmware as uefi

SEED_BYTES = 32

# TPM_ALG_ID of each bank the firmware's log declares (swtpm's default PCR banks).
ALGORITHMS = {0x0004: 'sha1', 0x000b: 'sha256', 0x000c: 'sha384', 0x000d: 'sha512'}
EV_SEPARATOR = 0x4
EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003
# Events the firmware logs after the copy, into its final-events table only: the two
# of ExitBootServices ("Invocation" and "Returned with Success").
EXIT_EVENTS = 2


def seed_scenario(rng: str = None):
    """rng: QEMU's virtio RNG device, or None for a machine without one."""
    def run(ctx):
        devices = ['-device', rng] if rng else []
        result, report = uefi.boot_probe(
            ctx, uefi.command(ctx, *uefi.kernel_loader(ctx), *devices))
        checks = harness.Checks('random seed table')
        checks.equal('efi.systab', report.get('efi.systab'), '1')
        if rng:
            checks.equal('seed', report.get('seed'), '1')
            checks.equal('seed.size', report.number('seed.size'), SEED_BYTES)
            checks.equal('seed.record_bytes', report.number('seed.record_bytes'),
                         4 + SEED_BYTES)
            seed = bytes.fromhex(report.get('seed.bytes', ''))
            checks.equal('seed bytes', len(seed), SEED_BYTES)
            checks.true('seed bytes not all the same', len(set(seed)) > 1, seed.hex())
            checks.equal('seed.mem_type', report.number('seed.mem_type'),
                         uefi.EFI_ACPI_RECLAIM_MEMORY)
        else:
            checks.equal('seed', report.get('seed'), '0')
        uefi.finish(checks, result)
    return run


def authenticode(image: bytes, algorithm: str) -> bytes:
    """The PE image hash the firmware measures a UEFI application by: headers without
    the checksum and the certificate-table entry, then the sections in file order, then
    whatever follows them short of a certificate table."""
    import pefile
    pe = pefile.PE(data=image, fast_load=True)
    checksum = pe.OPTIONAL_HEADER.get_file_offset() + 64
    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[
        'IMAGE_DIRECTORY_ENTRY_SECURITY']]
    entry = security.get_file_offset()
    headers = pe.OPTIONAL_HEADER.SizeOfHeaders
    digest = hashlib.new(algorithm)
    digest.update(image[:checksum])
    digest.update(image[checksum + 4:entry])
    digest.update(image[entry + 8:headers])
    hashed = headers
    for section in sorted(pe.sections, key=lambda s: s.PointerToRawData):
        if section.SizeOfRawData:
            digest.update(image[section.PointerToRawData:
                                section.PointerToRawData + section.SizeOfRawData])
            hashed += section.SizeOfRawData
    rest = len(image) - hashed - security.Size
    if rest > 0:
        digest.update(image[hashed:hashed + rest])
    return digest.digest()


def tpm_scenario(road: str = None):
    """road: how the firmware starts the image, "disk" (the boot manager measures it
    as an application) or "kernel-loader" (the firmware's loader, which does not);
    None for a machine without a TPM."""
    def run(ctx):
        if road == 'disk':
            disk = ctx.work_file('disk.img')
            harness.fat_image(disk, {'EFI/BOOT/BOOTARM.EFI': ctx.build_file('orvak.img')},
                              32768)
            start = uefi.disk(disk)
        else:
            start = uefi.kernel_loader(ctx)
        checks = harness.Checks('TPM event log table')
        if road is None:
            result, report = uefi.boot_probe(ctx, uefi.command(ctx, *start))
            checks.equal('tpm', report.get('tpm'), '0')
            uefi.finish(checks, result)
            return
        with harness.Swtpm(ctx.work) as tpm:
            result, report = uefi.boot_probe(ctx, uefi.command(ctx, *start, *tpm.qemu_args()))
        checks.equal('tpm', report.get('tpm'), '1')
        checks.equal('tpm.format', report.number('tpm.format'), 2)
        size = report.number('tpm.size')
        checks.equal('tpm.walk_ok', report.get('tpm.walk_ok'), '1')
        checks.equal('tpm.walk_end', report.number('tpm.walk_end'), size)
        checks.true('tpm.problem', 'tpm.problem' not in report, report.get('tpm.problem', ''))
        checks.equal('tpm.tail_zero', report.get('tpm.tail_zero'), '1')
        checks.equal('tpm.mem_type', report.number('tpm.mem_type'), uefi.EFI_LOADER_DATA)
        # The stub is the first to ask for the log, and the firmware puts events in its
        # final-events table only from then on: none before the copy, both exit events
        # after it.
        checks.equal('tpm.final_events_size', report.number('tpm.final_events_size'), 0)
        checks.equal('tpm.final.events', report.number('tpm.final.events'), EXIT_EVENTS)
        checks.equal('tpm.algorithms', report.get('tpm.algorithms'), ','.join(
            f'{alg:04x}:{hashlib.new(name).digest_size}' for alg, name in ALGORITHMS.items()))
        # The copy reaches the firmware's very last event: for the disk road the image's
        # own measurement, otherwise the last separator of the boot.
        if road == 'disk':
            with open(ctx.build_file('orvak.img'), 'rb') as f:
                image = f.read()
            pcr, kind = 4, EV_EFI_BOOT_SERVICES_APPLICATION
            expected = {alg: authenticode(image, name) for alg, name in ALGORITHMS.items()}
        else:
            pcr, kind = 6, EV_SEPARATOR
            expected = {alg: hashlib.new(name, bytes(4)).digest()
                        for alg, name in ALGORITHMS.items()}
        checks.equal('tpm.last.pcr', report.number('tpm.last.pcr'), pcr)
        checks.equal('tpm.last.type', report.number('tpm.last.type'), kind)
        digests = {}
        for item in report.get('tpm.last.digests', '').split(','):
            alg, _, value = item.partition(':')
            if value:
                digests[int(alg, 16)] = bytes.fromhex(value)
        checks.equal('tpm.last.digests', {a: d.hex() for a, d in digests.items()},
                     {a: d.hex() for a, d in expected.items()})
        uefi.finish(checks, result)
    return run


SCENARIOS = {
    'uefi-seed-rng-device': seed_scenario('virtio-rng-device'),
    'uefi-seed-rng-pci': seed_scenario('virtio-rng-pci'),
    'uefi-seed-none': seed_scenario(),
    'uefi-tpm-log-disk': tpm_scenario('disk'),
    'uefi-tpm-log-kernel-loader': tpm_scenario('kernel-loader'),
    'uefi-tpm-none': tpm_scenario(),
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
