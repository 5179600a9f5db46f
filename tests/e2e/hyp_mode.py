#!/usr/bin/python3
"""HYP mode, on virt with virtualization=on, with the GICv2 of the default machine and
with GICv3 (whose system registers the set-up enables).

The road: QEMU's loader enters the image in HYP mode; a 20 MiB kernel makes the image
move itself, and the kernel must then be entered in HYP mode through the Hyp Trap slot
of the moved copy's kernel_entry_hyp_vectors, with HYP's controls cleared.

The calls: a shim (tests/shims/hyp_calls.S) calls hyp_mode_setup in the loaded image and
then, from SVC mode, the image's hypercalls, and reports what each left behind; started
in SVC mode it checks that the set-up returns without a trace."""
import harness
from bootloader_road import check_handover

LIMIT = 60  # seconds; a run takes about one

LOAD = 0x40010000  # where QEMU's loader puts the raw image on virt
KERNEL = 0x40008000
VIRT_TREE = 0x48000000

MODE_SVC, MODE_HYP = 0x13, 0x1a
PSR_A, PSR_I, PSR_F, PSR_T, PSR_E = 1 << 8, 1 << 7, 1 << 6, 1 << 5, 1 << 9
R4_R7 = 1 << 4 | 1 << 7

SCTLR_CP15BEN, SCTLR_ITD, SCTLR_SED = 1 << 5, 1 << 7, 1 << 8
SCTLR_WXN, SCTLR_UWXN = 1 << 19, 1 << 20
SCTLR_CLEARED = SCTLR_ITD | SCTLR_SED | SCTLR_WXN | SCTLR_UWXN

# As tests/e2e/CMakeLists.txt builds the shim. QEMU puts a tree of its own at the RAM
# start (1 MiB) when it loads no kernel; the shim and the image go above it.
CALLS_IMAGE = 0x40200000
CALLS_PARAMS = 0x40180000
PRESET_HDCR = 0xfe6  # HPMN 6 and bits 5-11
BAD_CALL = 0x0badca11


def machine(gic: int, hyp: bool = True) -> str:
    return 'virt' + (',virtualization=on' if hyp else '') + f',gic-version={gic}'


def road(cpu: str, gic: int):
    def scenario(ctx):
        path = ctx.build_file('orvak.img')
        table = harness.symbols(ctx.build_file('orvak.elf'))
        offset = harness.self_move_offset(table, open(path, 'rb').read(), LOAD, KERNEL)
        result = ctx.run(harness.qemu(machine(gic), '-kernel', path, cpu=cpu), LIMIT,
                         until='probe-end')
        report = harness.report_of(result)
        checks = check_handover(report, 0xffffffff, VIRT_TREE, KERNEL, mode='hyp')
        checks.equal('hvbar', report.number('hvbar'),
                     LOAD + table['kernel_entry_hyp_vectors'] + offset)
        checks.equal('hcr', report.number('hcr'), 0)
        checks.equal('hsctlr', report.number('hsctlr'), 0)
        # Taken as an exception into HYP mode: the entry masks A, I and F and, with
        # HSCTLR 0, enters A32 little-endian.
        checks.equal('cpsr E, A, I, F, T, mode', report.number('cpsr') & 0x3ff,
                     PSR_A | PSR_I | PSR_F | MODE_HYP)
        checks.finish(result.describe())
    return scenario


def check_setup_common(checks, report, mode):
    entry = report.number('entry.cpsr')
    checks.equal('entry mode', entry & 0x1f, mode)
    changed = report.number('setup.changed')
    checks.equal('registers changed other than r4 and r7 (bit n: rn, 13: sp)',
                 changed & ~R4_R7, 0)
    checks.equal('setup.r4 (the mode field)', report.number('setup.r4'), mode)
    checks.equal('mode and masks after the set-up', report.number('setup.cpsr') & 0x3ff,
                 entry & 0x3ff)


def check_setup_hyp(checks, report, vectors, gic):
    check_setup_common(checks, report, MODE_HYP)
    checks.equal('hvbar', report.number('hvbar'), vectors)
    for name in ('hcr', 'hcptr', 'hstr', 'hsctlr'):
        checks.true(f'preset.{name} took', report.number(f'preset.{name}') != 0)
        checks.equal(name, report.number(name), 0)
    checks.equal('preset.hdcr', report.number('preset.hdcr'), PRESET_HDCR)
    checks.equal('hdcr', report.number('hdcr'), PRESET_HDCR & 0x1f)
    preset = report.number('preset.sctlr')
    checks.equal('preset.sctlr CP15BEN clear, the others set',
                 preset & (SCTLR_CP15BEN | SCTLR_CLEARED), SCTLR_CLEARED)
    checks.equal('sctlr', report.number('sctlr'), (preset | SCTLR_CP15BEN) & ~SCTLR_CLEARED)
    for name, source in (('vpidr', 'midr'), ('vmpidr', 'mpidr')):
        checks.true(f'preset.{name} unlike {source}',
                    report.number(f'preset.{name}') != report.number(source))
        checks.equal(name, report.number(name), report.number(source))
    interface = report.number('id_pfr1') >> 28
    if gic == 3:
        checks.true('GIC system registers in ID_PFR1', interface != 0)
        # QEMU's ICC_HSRE reads SRE and Enable as 1 whatever is written: ICH_HCR, which
        # the set-up clears only after reading SRE back, shows that path ran.
        checks.equal('icc_hsre SRE and Enable', report.number('icc_hsre') & 9, 9)
        checks.true('preset.ich_hcr took', report.number('preset.ich_hcr') != 0)
        checks.equal('ich_hcr', report.number('ich_hcr'), 0)
    else:
        # Without the interface an ICC_HSRE access is undefined and would end in a slot
        # of hyp_call_vectors that branches to itself: the run would not finish.
        checks.equal('GIC system registers in ID_PFR1', interface, 0)


def check_hypercalls(checks, report, vectors, shim):
    checks.equal('mode after the drop', report.number('svc.cpsr') & 0x1f, MODE_SVC)
    checks.equal('call 2: r0', report.number('call2.r0'), BAD_CALL)
    checks.equal('call 2: registers changed (bit n: rn, 13: sp)',
                 report.number('call2.changed'), 1)
    checks.equal('call 1: mode', report.number('jump.cpsr') & 0x1f, MODE_HYP)
    checks.equal('call 1: hvbar after call 2', report.number('jump.hvbar'), vectors)
    checks.equal('call 1 to Thumb code: mode', report.number('thumb.cpsr') & 0x1f, MODE_HYP)
    checks.equal('call 1 to Thumb code: pc read (4 ahead in Thumb state)',
                 report.number('thumb.pc'), (shim['jump_thumb'] & ~1) + 4)
    checks.equal('call 0: r0', report.number('call0.r0'), 0)
    checks.true('the next hypercall reached the new vectors', 'returned.r0' not in report)
    checks.equal('own.hvbar', report.number('own.hvbar'), shim['own_vectors'])
    checks.equal('own.cpsr mode', report.number('own.cpsr') & 0x1f, MODE_HYP)
    checks.equal('own.r0 (the call number)', report.number('own.r0'), 2)


def check_setup_svc(checks, report):
    check_setup_common(checks, report, MODE_SVC)
    preset = report.number('preset.sctlr')
    checks.equal('preset.sctlr CP15BEN clear, WXN and UWXN set',
                 preset & (SCTLR_CP15BEN | SCTLR_WXN | SCTLR_UWXN), SCTLR_WXN | SCTLR_UWXN)
    checks.equal('sctlr', report.number('sctlr'), preset)


def calls(cpu: str, gic: int, hyp: bool = True):
    def scenario(ctx):
        table = harness.symbols(ctx.build_file('orvak.elf'))
        shim_elf = ctx.build_file('shims', 'hyp_calls.elf')
        shim = harness.symbols(shim_elf)
        setup = CALLS_IMAGE + table['hyp_mode_setup']
        command = harness.qemu(
            machine(gic, hyp),
            '-device', f'loader,file={ctx.build_file("orvak.img")},'
                       f'addr={CALLS_IMAGE:#x},force-raw=on',
            '-device', f'loader,addr={CALLS_PARAMS:#x},data={setup:#x},data-len=4',
            '-device', f'loader,file={shim_elf},cpu-num=0', cpu=cpu)
        result = ctx.run(command, LIMIT, until='probe-end')
        report = harness.report_of(result)
        checks = harness.Checks('HYP set-up and calls' if hyp else 'set-up in SVC mode')
        if hyp:
            vectors = CALLS_IMAGE + table['hyp_call_vectors']
            check_setup_hyp(checks, report, vectors, gic)
            check_hypercalls(checks, report, vectors, shim)
        else:
            check_setup_svc(checks, report)
        checks.finish(result.describe())
    return scenario


SCENARIOS = {}
for cpu in ('cortex-a15', 'cortex-a7'):
    for gic in (2, 3):
        name = f'{cpu.removeprefix("cortex-")}-gicv{gic}'
        SCENARIOS[f'hyp-road-{name}'] = road(cpu, gic)
        SCENARIOS[f'hyp-calls-{name}'] = calls(cpu, gic)
SCENARIOS['hyp-setup-in-svc'] = calls('cortex-a15', 2, hyp=False)

if __name__ == '__main__':
    harness.main(SCENARIOS)
