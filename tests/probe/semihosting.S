/* Semihosting, the power-off of machines without PSCI. Plain ARMv4. */
	.syntax unified
	.arm
	.text

/* ---------------------------------------------------------------------------------
 * probe_semihosting(operation = r0, argument = r1): returns the monitor's r0. AAPCS.
 * Needs a privileged mode (QEMU ignores the call from user mode).
 * --------------------------------------------------------------------------------- */
	.global probe_semihosting
	.type probe_semihosting, %function
probe_semihosting:
	/* A monitor that takes the call as a real exception from SVC mode overwrites
	 * lr_svc. */
	push	{r4, lr}
	svc	0x123456
	pop	{r4, pc}
	.size probe_semihosting, . - probe_semihosting
