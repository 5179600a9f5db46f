# The two dependencies are fetched by scripts/setup into deps/; nothing of them is
# committed. Both are compiled unchanged, with the project's adapter headers.
set(ORVAK_DEPS_DIR ${CMAKE_SOURCE_DIR}/deps CACHE PATH "Where scripts/setup put the dependency sources")

foreach(dep xz-embedded libfdt)
  if(NOT EXISTS ${ORVAK_DEPS_DIR}/${dep}/.complete)
    message(FATAL_ERROR "${ORVAK_DEPS_DIR}/${dep} is missing: run scripts/setup first")
  endif()
endforeach()

set(ORVAK_XZ_DIR ${ORVAK_DEPS_DIR}/xz-embedded)
set(ORVAK_LIBFDT_DIR ${ORVAK_DEPS_DIR}/libfdt)
set(ORVAK_XZ_SOURCES
  ${ORVAK_XZ_DIR}/xz_dec_stream.c ${ORVAK_XZ_DIR}/xz_dec_lzma2.c ${ORVAK_XZ_DIR}/xz_dec_bcj.c)
# fdt_strerror.c holds a table of string pointers, absolute addresses that nothing would
# relocate, so it stays out of the image.
set(ORVAK_LIBFDT_SOURCES
  ${ORVAK_LIBFDT_DIR}/fdt.c ${ORVAK_LIBFDT_DIR}/fdt_ro.c ${ORVAK_LIBFDT_DIR}/fdt_rw.c
  ${ORVAK_LIBFDT_DIR}/fdt_wip.c ${ORVAK_LIBFDT_DIR}/fdt_sw.c ${ORVAK_LIBFDT_DIR}/fdt_empty_tree.c
  ${ORVAK_LIBFDT_DIR}/fdt_addresses.c)
