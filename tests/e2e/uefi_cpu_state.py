#!/usr/bin/python3
"""The CPU-state record the stub installs as a configuration table, read by the probe
at kernel entry: the CPSR and the control register of the mode (HSCTLR in HYP mode,
SCTLR otherwise) at the stub's entry and after the exit from boot services. Debian's
firmware starts the stub in SVC mode; U-Boot's bootefi on virt with the
virtualisation extensions starts it in HYP mode with the HYP MMU on.

The after-exit half is the state the road then takes to the kernel: the mode and
masks stay (in HYP mode the exception into the kernel sets A, I and F), and of the
control register the road clears the MMU and data cache bits (in HYP mode also
Thumb exceptions) and leaves the rest."""
import harness
import uefi_firmware as uefi
import uefi_road

MODE_SVC, MODE_HYP = 0x13, 0x1a
PSR_MODE = 0x1f
PSR_STATE = 0x3ff  # E, A, I, F, T and the mode
PSR_I, PSR_F = 1 << 7, 1 << 6
CONTROL_M, CONTROL_C = 1 << 0, 1 << 2
HSCTLR_TE = 1 << 30
MODE_NAMES = {MODE_SVC: 'SVC', MODE_HYP: 'HYP'}


def check_record(checks, report, result, mode: int):
    checks.equal('cpu_state', report.get('cpu_state'), '1')
    checks.equal('cpu_state.mem_type', report.number('cpu_state.mem_type'),
                 uefi.EFI_LOADER_DATA)
    before = report.number('cpu_state.cpsr_before')
    after = report.number('cpu_state.cpsr_after')
    control_before = report.number('cpu_state.control_before')
    control_after = report.number('cpu_state.control_after')
    checks.equal('cpsr_before mode', before & PSR_MODE, mode)
    checks.equal('cpsr_after mode', after & PSR_MODE, mode)
    # Both firmwares run the stub under a translation of their own; in HYP mode U-Boot
    # leaves the PL1 MMU off, so only HSCTLR reads so.
    checks.equal('control_before M', control_before & CONTROL_M, CONTROL_M)
    # The stub's first line reports what the record's first half holds.
    uefi.expect_stub_messages(checks, result, [
        f'Entering in {MODE_NAMES.get(before & PSR_MODE, "SVC")} mode with MMU '
        f'{"en" if control_before & CONTROL_M else "dis"}abled'], [])
    kernel_cpsr = report.number('cpsr')
    if mode == MODE_HYP:
        checks.equal('kernel mode', kernel_cpsr & PSR_MODE, after & PSR_MODE)
        checks.equal('kernel hsctlr', report.number('hsctlr'),
                     control_after & ~(CONTROL_M | CONTROL_C | HSCTLR_TE))
    else:
        checks.equal('kernel cpsr E, A, I, F, T, mode', kernel_cpsr & PSR_STATE,
                     after & PSR_STATE)
        checks.equal('kernel sctlr', report.number('sctlr'),
                     control_after & ~(CONTROL_M | CONTROL_C))
    return before, after


def firmware(ctx):
    result, report = uefi.boot_probe(ctx, uefi.command(ctx, *uefi.kernel_loader(ctx)))
    checks = uefi_road.check_uefi_handover(report)
    checks.what = 'CPU-state record and the UEFI hand-over'
    before, after = check_record(checks, report, result, MODE_SVC)
    # The firmware starts the stub with interrupts on and masks them when boot
    # services end: the two halves were read at two different times.
    checks.equal('cpsr_before I and F', before & (PSR_I | PSR_F), 0)
    checks.equal('cpsr_after I and F', after & (PSR_I | PSR_F), PSR_I | PSR_F)
    uefi.finish(checks, result)


def uboot_hyp(ctx):
    result = ctx.run(uefi_road.uboot_bootefi_command(ctx, 'hyp'), uefi_road.LIMIT,
                     until='probe-end')
    report = harness.report_of(result)
    checks = uefi_road.check_uefi_handover(report, mode='hyp')
    checks.what = 'CPU-state record and the UEFI hand-over'
    check_record(checks, report, result, MODE_HYP)
    uefi.finish(checks, result)


SCENARIOS = {
    'uefi-cpu-state-svc': firmware,
    'uboot-cpu-state-hyp': uboot_hyp,
}

if __name__ == '__main__':
    harness.main(SCENARIOS)
