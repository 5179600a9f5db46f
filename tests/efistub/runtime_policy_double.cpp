// The main flow's runtime-mapping policy for test binaries that do not link the main
// flow. Weak, so that the main flow's own definitions win wherever it is linked, and
// the tests set the values they need.
#include "efistub/exit_boot.h"

__attribute__((weak)) uint8_t flat_virtual_mapping = 0;
__attribute__((weak)) uint64_t runtime_virt_base = 0x20000000;
