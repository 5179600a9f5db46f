# EFI stub sources linked into the image (and compiled into the unit tests).
set(ORVAK_EFISTUB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cpu_registers.S)
# The stub's C++ sources; the unit tests compile exactly these.
set(ORVAK_EFISTUB_CXX_SOURCES)
foreach(unit console cpu_state exit_boot fdt_handover files globals graphics initrd log memory
    options pci print random_seed secure_boot stub_entry tpm_log video_option)
  list(APPEND ORVAK_EFISTUB_CXX_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${unit}.cpp)
endforeach()
list(APPEND ORVAK_EFISTUB_SOURCES ${ORVAK_EFISTUB_CXX_SOURCES})
