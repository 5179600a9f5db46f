# EFI stub sources linked into the image (and compiled into the unit tests).
set(ORVAK_EFISTUB_SOURCES
  ${CMAKE_SOURCE_DIR}/efistub/stub_entry.S)
