// Files named in the load options, read from the volume the image was loaded from.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"

// The longest file name taken from the load options, in UTF-16 units without its NUL.
constexpr uint32_t file_name_max_units = 255;

// Finds the next occurrence of prefix (prefix_bytes long, no case folding, anywhere,
// also inside a word) in the units of text, with at least one unit after it. Skips the
// '/' and '\' units that follow it and copies the name after them into name (room for
// file_name_max_units units and a NUL): at most file_name_max_units units, ended by NUL,
// line feed or space (consumed with the name), each '/' stored as '\'. Returns the
// number of units consumed up to the end of the name, or 0 when the prefix does not
// occur; name is then left alone.
uint32_t next_file_option(const CHAR16 *text, uint32_t units, const CHAR16 *prefix,
                          uint32_t prefix_bytes, CHAR16 *name);

// Loads every file that the loaded image's load options name after prefix from the
// volume of its DeviceHandle into one block of EfiLoaderData pages, back to back in
// the order of the names. The block is placed below soft_limit when that is lower than
// hard_limit and there is room, else below hard_limit. On success stores the block's
// address and the total byte size (both 0 when no file is named or every named file is
// empty); the caller gives the block back with release_pages(size, address). On failure
// reports it, holds nothing and stores nothing. Boot services only.
EFI_STATUS load_option_files(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *prefix,
                             uint32_t prefix_bytes, uint32_t soft_limit, uint32_t hard_limit,
                             uint32_t *addr_out, uint32_t *size_out);
