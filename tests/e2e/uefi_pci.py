#!/usr/bin/python3
"""Bus mastering on PCI under Debian's firmware: a PCIe root port and a PCI-to-PCI
bridge on the root bus, a virtio RNG behind each, which the firmware drives and so
leaves bus mastering on, up through the bridge. With "efi=disable_early_pci_dma" the
stub disconnects the functions behind the bridges and turns the bridges' bus mastering
off before the exit from boot services; without it the command registers stay as the
firmware left them. The probe reads them through the ECAM window the tree names."""
import re

import harness
import uefi_firmware as uefi
from uefi_road import check_uefi_handover

COMMAND_IO, COMMAND_MEMORY, COMMAND_BUS_MASTER = 0x1, 0x2, 0x4
CLASS_PCI_BRIDGE = 0x0604

# QEMU's devices at slots of the root bus chosen here; the firmware numbers the buses
# behind them.
BRIDGES = {
    'PCIe root port': ('00:03.0', '1b36:000c'),
    'PCI-to-PCI bridge': ('00:04.0', '1b36:0001'),
}
DEVICES = ['-device', 'pcie-root-port,id=rootport,chassis=1,bus=pcie.0,addr=0x3',
           '-device', 'virtio-rng-pci,bus=rootport',
           '-device', 'pci-bridge,id=p2pbridge,chassis_nr=2,bus=pcie.0,addr=0x4',
           '-device', 'virtio-rng-pci,bus=p2pbridge,addr=0x1']
FUNCTION = re.compile(r'([0-9a-f]{4}:[0-9a-f]{4}),([0-9a-f]{4}),([0-9a-f]{4})(?:,([0-9a-f]{2}))?')


def functions(report) -> dict:
    """Location to (vendor:device, class, command, secondary bus or None)."""
    found = {}
    for location, value in report.prefixed('pci.').items():
        if location == 'ecam':
            continue
        match = FUNCTION.fullmatch(value)
        if not match:
            raise harness.Failure(f'unreadable PCI function {location}={value}')
        ident, cls, command, secondary = match.groups()
        found[location] = (ident, int(cls, 16), int(command, 16),
                           int(secondary, 16) if secondary else None)
    return found


def scenario(disable: bool):
    def run(ctx):
        append = 'probe.pci' + (' efi=disable_early_pci_dma' if disable else '')
        result, report = uefi.boot_probe(
            ctx, uefi.command(ctx, *uefi.kernel_loader(ctx, append), *DEVICES))
        checks = check_uefi_handover(report, bootargs=append)
        checks.what = 'PCI bus mastering and the UEFI hand-over'
        checks.equal('pci', report.get('pci'), '1')
        found = functions(report)
        for name, (location, ident) in BRIDGES.items():
            if location not in found:
                checks.true(f'{name} at {location}', False, 'not in the report')
                continue
            bridge_ident, cls, command, secondary = found[location]
            checks.equal(f'{name} vendor:device', bridge_ident, ident)
            checks.equal(f'{name} class', cls, CLASS_PCI_BRIDGE)
            behind = [(loc, f) for loc, f in found.items()
                      if secondary is not None and int(loc[:2], 16) == secondary]
            checks.equal(f'{name}: functions behind it', len(behind), 1)
            # The stub clears Bus Master Enable alone; the windows stay open.
            checks.equal(f'{name} command: I/O, memory, bus master',
                         command & (COMMAND_IO | COMMAND_MEMORY | COMMAND_BUS_MASTER),
                         COMMAND_IO | COMMAND_MEMORY | (0 if disable else COMMAND_BUS_MASTER))
            for loc, (_, _, device_command, _) in behind:
                # Disconnected, the firmware's driver gives the device back with bus
                # mastering off; still driven, it keeps it.
                checks.equal(f'{name}: device {loc} bus master', device_command &
                             COMMAND_BUS_MASTER, 0 if disable else COMMAND_BUS_MASTER)
        errors = [line for line in uefi.stub_lines(result) if 'ERROR' in line]
        checks.equal('stub errors', errors, [])
        uefi.finish(checks, result)
    return run


SCENARIOS = {
    'uefi-pci-bus-master-off': scenario(disable=True),
    'uefi-pci-bus-master-kept': scenario(disable=False),
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
