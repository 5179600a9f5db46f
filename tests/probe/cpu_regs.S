/* The probe's instructions that need ARMv7 (generic timer, HYP registers, PSCI
 * conduits). Each is called only after the CPU has been shown to have the feature. */
	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt
	.arch_extension sec
	.text

/* ---------------------------------------------------------------------------------
 * probe_read_cntvct: Out: r0 = CNTVCT[31:0], r1 = CNTVCT[63:32].
 * Clobbers nothing else. Stack: none. Only with the generic timer (ID_PFR1[19:16]).
 * --------------------------------------------------------------------------------- */
	.global probe_read_cntvct
	.type probe_read_cntvct, %function
probe_read_cntvct:
	isb
	mrrc	p15, 1, r0, r1, c14
	bx	lr
	.size probe_read_cntvct, . - probe_read_cntvct

/* ---------------------------------------------------------------------------------
 * probe_read_hyp_regs: Out: r0 = HVBAR, r1 = HCR, r12 = HSCTLR.
 * Clobbers nothing else. Stack: none. HYP mode only.
 * --------------------------------------------------------------------------------- */
	.global probe_read_hyp_regs
	.type probe_read_hyp_regs, %function
probe_read_hyp_regs:
	mrc	p15, 4, r0, c12, c0, 0
	mrc	p15, 4, r1, c1, c1, 0
	mrc	p15, 4, r12, c1, c0, 0
	bx	lr
	.size probe_read_hyp_regs, . - probe_read_hyp_regs

/* ---------------------------------------------------------------------------------
 * probe_psci_hvc / probe_psci_smc(function id = r0): the PSCI call through either
 * conduit; returns the PSCI status in r0 if the call comes back. AAPCS.
 * --------------------------------------------------------------------------------- */
	.global probe_psci_hvc
	.type probe_psci_hvc, %function
probe_psci_hvc:
	hvc	#0
	bx	lr
	.size probe_psci_hvc, . - probe_psci_hvc

	.global probe_psci_smc
	.type probe_psci_smc, %function
probe_psci_smc:
	smc	#0
	bx	lr
	.size probe_psci_smc, . - probe_psci_smc
