# orvak_inspect_test(NAME name IMAGE path [DEPENDS target...] [UNPACK] [REJECT text])
#
# Registers the checks of one image with ctest:
#   inspect_<name>         orvak-inspect accepts the image, and rejects each corrupted copy
#                          of it with the rule that the corruption breaks
#   inspect_<name>_pefile  a second PE reader (Debian's pefile) agrees on the PE face
# UNPACK also decodes the whole payload. REJECT is for images built broken on purpose:
# then the one test is that the inspector rejects the image with <text> in its message.
# DEPENDS names the targets that make the image; they join the default build, since
# ctest does not build what its tests need.
include_guard(GLOBAL)

if(NOT ORVAK_HOST_PYTHON)
  find_program(ORVAK_HOST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
endif()
if(NOT TARGET orvak_inspected_images)
  add_custom_target(orvak_inspected_images ALL)
endif()

function(orvak_inspect_test)
  cmake_parse_arguments(T "UNPACK" "NAME;IMAGE;REJECT" "DEPENDS" ${ARGN})
  if(NOT T_NAME OR NOT T_IMAGE)
    message(FATAL_ERROR "orvak_inspect_test needs NAME and IMAGE")
  endif()
  set(dir ${CMAKE_SOURCE_DIR}/tests/image_rules)
  set(inspector ${CMAKE_SOURCE_DIR}/scripts/orvak-inspect)
  set(unpack)
  if(T_UNPACK)
    set(unpack --unpack)
  endif()

  if(DEFINED T_REJECT)
    add_test(NAME inspect_${T_NAME}
      COMMAND ${ORVAK_HOST_PYTHON} ${dir}/check_image_rules.py --inspector ${inspector} ${unpack}
              --expect-rejection "${T_REJECT}" ${T_IMAGE})
    set(tests inspect_${T_NAME})
  else()
    add_test(NAME inspect_${T_NAME}
      COMMAND ${ORVAK_HOST_PYTHON} ${dir}/check_image_rules.py --inspector ${inspector} ${unpack}
              ${T_IMAGE})
    add_test(NAME inspect_${T_NAME}_pefile
      COMMAND ${ORVAK_HOST_PYTHON} ${dir}/check_pefile.py ${T_IMAGE})
    set(tests inspect_${T_NAME} inspect_${T_NAME}_pefile)
  endif()
  # A missing image means the build did not make it: "not run" says so better than a
  # failure inside the checks would.
  set_tests_properties(${tests} PROPERTIES REQUIRED_FILES ${T_IMAGE} LABELS inspect
    TIMEOUT 300)
  if(T_DEPENDS)
    add_dependencies(orvak_inspected_images ${T_DEPENDS})
  endif()
endfunction()
