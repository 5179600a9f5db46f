# Library routines linked into the image (and compiled into the unit tests), with the
# device-tree check both roads make before libfdt reads a tree. Paths are relative to this
# file, so the unit-test project, whose source directory is tests/, can include it too.
set(ORVAK_LIB_SOURCES)
foreach(routine ctype_table division memchr memcmp memcpy memmove memset strcmp strlen
    strncmp strnlen strrchr strstr strtoull fdt/tree_check)
  list(APPEND ORVAK_LIB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${routine}.cpp)
endforeach()
