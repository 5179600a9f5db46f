# The unit tests are a project of their own in the target's Linux ABI (tests/CMakeLists.txt),
# built here as an external project with its own toolchain and run by this tree's ctest.
include(ExternalProject)

get_filename_component(orvak_unit_source_root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(orvak_unit_binary_dir ${CMAKE_BINARY_DIR}/unit)

find_program(ORVAK_NINJA ninja)
if(ORVAK_NINJA)
  set(orvak_unit_generator CMAKE_GENERATOR Ninja)
else()
  set(orvak_unit_generator)
endif()

ExternalProject_Add(unit_tests
  SOURCE_DIR ${orvak_unit_source_root}/tests
  BINARY_DIR ${orvak_unit_binary_dir}
  PREFIX ${CMAKE_BINARY_DIR}/unit-prefix
  ${orvak_unit_generator}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${orvak_unit_source_root}/cmake/arm-linux-gnueabihf.cmake
    -DORVAK_SOURCE_DIR=${orvak_unit_source_root}
    -DORVAK_DEPS_DIR=${ORVAK_DEPS_DIR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

# ctest in this tree also runs every case the unit project lists (once it is built).
set(orvak_unit_ctest_file ${CMAKE_BINARY_DIR}/unit-tests.ctest)
file(WRITE ${orvak_unit_ctest_file} "subdirs(\"${orvak_unit_binary_dir}\")\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${orvak_unit_ctest_file})
