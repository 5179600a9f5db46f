set(ORVAK_IMAGE_SOURCES
  ${CMAKE_SOURCE_DIR}/image/head.S
  ${CMAKE_SOURCE_DIR}/image/info_table.S
  ${CMAKE_SOURCE_DIR}/image/payload.S)
