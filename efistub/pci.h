// Stopping bus-master DMA of PCI devices before the firmware is left.
#pragma once

// Disconnects the firmware's drivers from every PCI function off bus 0 that is not a
// VGA controller, then clears Bus Master Enable in every PCI-to-PCI bridge, so that no
// device DMAs into memory the kernel is about to reuse. Failures are reported, never
// returned: the exit from boot services goes on regardless. Boot services active,
// before the final memory map is fetched; its pool block is released before it returns.
void disable_bridge_bus_mastering();
