// A check of a device tree for the fuzz targets that cannot loop: the header, then every
// tag of the structure block moving the offset forward up to FDT_END, and only then
// libfdt's full check (which, on its own, steps on the spot over a property whose length
// takes the offset back to its tag). The tree must be 4-byte aligned and readable for
// bufsize bytes.
#pragma once

#include <stddef.h>

#include "lib/fdt/libfdt_cxx.h"

namespace fuzz {

inline bool tree_is_sound(const void *tree, size_t bufsize) {
    if (bufsize < sizeof(fdt_header) || fdt_check_header(tree) != 0 ||
        fdt_totalsize(tree) > bufsize)
        return false;
    int offset = 0;
    for (;;) {
        int next;
        uint32_t tag = fdt_next_tag(tree, offset, &next);
        if (next < 0)
            return false;
        if (tag == FDT_END)
            break;
        if (next <= offset)
            return false;
        offset = next;
    }
    return fdt_check_full(tree, bufsize) == 0;
}

} // namespace fuzz
