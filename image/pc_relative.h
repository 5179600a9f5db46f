/* Forced into every C and C++ file that may run before the Decompressor fixes up its
 * got (the EFI stub, the library routines, libfdt): with every declaration hidden, the
 * compiler reaches objects and functions relative to the program counter and never
 * through a got entry. */
#pragma GCC visibility push(hidden)
