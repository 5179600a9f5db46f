# orvak_device_trees(TARGET name SOURCE_DIR dir OUTPUT_DIR dir [ALL]): compiles every
# .dts of a folder of test trees with dtc into OUTPUT_DIR/<stem>.dtb, each rebuilt when
# it or any .dtsi beside it changes, behind one custom target. Both the image project and
# the unit-test project include it.
find_program(ORVAK_DTC dtc REQUIRED)

function(orvak_device_trees)
  cmake_parse_arguments(T "ALL" "TARGET;SOURCE_DIR;OUTPUT_DIR" "" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${T_SOURCE_DIR}/*.dts)
  file(GLOB includes CONFIGURE_DEPENDS ${T_SOURCE_DIR}/*.dtsi)
  set(blobs)
  foreach(dts ${sources})
    get_filename_component(stem ${dts} NAME_WE)
    add_custom_command(OUTPUT ${T_OUTPUT_DIR}/${stem}.dtb
      COMMAND ${CMAKE_COMMAND} -E make_directory ${T_OUTPUT_DIR}
      COMMAND ${ORVAK_DTC} -q -I dts -O dtb -o ${T_OUTPUT_DIR}/${stem}.dtb ${dts}
      DEPENDS ${dts} ${includes} VERBATIM)
    list(APPEND blobs ${T_OUTPUT_DIR}/${stem}.dtb)
  endforeach()
  if(T_ALL)
    add_custom_target(${T_TARGET} ALL DEPENDS ${blobs})
  else()
    add_custom_target(${T_TARGET} DEPENDS ${blobs})
  endif()
endfunction()
