# Decompressor sources linked into the image (the C++ ones also into the unit tests).
set(ORVAK_BOOT_ASM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/startup.S
  ${CMAKE_CURRENT_LIST_DIR}/cache_ops.S
  ${CMAKE_CURRENT_LIST_DIR}/cache_table.S
  ${CMAKE_CURRENT_LIST_DIR}/cache_v4.S
  ${CMAKE_CURRENT_LIST_DIR}/cache_v6.S
  ${CMAKE_CURRENT_LIST_DIR}/cache_v7.S
  ${CMAKE_CURRENT_LIST_DIR}/cache_mpu.S
  ${CMAKE_CURRENT_LIST_DIR}/section_table.S
  ${CMAKE_CURRENT_LIST_DIR}/kernel_entry.S
  ${CMAKE_CURRENT_LIST_DIR}/hyp.S)
set(ORVAK_BOOT_CXX_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/console_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/halt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unpack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xz/xz_crc32.cpp)
# Runs before the got is fixed up, so it is built like the EFI stub: pc-relative only.
set(ORVAK_BOOT_EARLY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ram_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/road_memory.cpp)
set(ORVAK_BOOT_SOURCES ${ORVAK_BOOT_ASM_SOURCES} ${ORVAK_BOOT_CXX_SOURCES})
