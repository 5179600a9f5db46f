# orvak_payload(): packs a kernel into the payload (XZ stream, then the size word).
# orvak_image(): compiles every image source for one architecture, links the image at 0,
# links it again at another base for the position-independence audit, and makes the
# flat file.

include(${CMAKE_SOURCE_DIR}/image/sources.cmake)
include(${CMAKE_SOURCE_DIR}/boot/sources.cmake)
include(${CMAKE_SOURCE_DIR}/efistub/sources.cmake)
include(${CMAKE_SOURCE_DIR}/lib/sources.cmake)

find_program(ORVAK_HOST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(ORVAK_AUDIT_BASE 0x10000000)

# A payload's rule names the target that makes it: Make finds a file made in another
# directory only through that target, while Ninja needs nothing of the kind.
function(orvak_payload)
  cmake_parse_arguments(P "" "NAME;KERNEL;FROM;CUT;OUTPUT_VAR" "DEPENDS" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/payloads/${P_NAME}.payload)
  if(P_FROM)
    # Derived from a packed payload: no second compression.
    get_property(from_target GLOBAL PROPERTY orvak_payload_target:${P_FROM})
    add_custom_command(OUTPUT ${out}
      COMMAND ${ORVAK_HOST_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/pack-payload
              --cut ${P_CUT} --from ${P_FROM} ${out}
      DEPENDS ${P_FROM} ${from_target} ${CMAKE_SOURCE_DIR}/scripts/pack-payload
      COMMENT "Deriving payload ${P_NAME}" VERBATIM)
  else()
    # DEPENDS: the targets that make the kernel file, if any.
    add_custom_command(OUTPUT ${out}
      COMMAND ${ORVAK_HOST_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/pack-payload ${P_KERNEL} ${out}
      DEPENDS ${P_KERNEL} ${P_DEPENDS} ${CMAKE_SOURCE_DIR}/scripts/pack-payload
      COMMENT "Compressing ${P_KERNEL}" VERBATIM)
  endif()
  add_custom_target(payload_${P_NAME} DEPENDS ${out})
  set_property(GLOBAL PROPERTY orvak_payload_target:${out} payload_${P_NAME})
  set(${P_OUTPUT_VAR} ${out} PARENT_SCOPE)
endfunction()

function(orvak_image)
  cmake_parse_arguments(IMG "ALL" "NAME;ARCH;PAYLOAD;BSS_SIZE;OUTPUT" "" ${ARGN})
  if(NOT IMG_BSS_SIZE)
    set(IMG_BSS_SIZE 0)
  endif()
  set(name ${IMG_NAME})
  set(arch_flags -marm -march=${IMG_ARCH} -mfloat-abi=soft -mno-unaligned-access)
  set(common_flags ${arch_flags} -fpic -fvisibility=hidden -ffreestanding -fno-builtin
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
    -fno-tree-loop-distribute-patterns -nostdlib -ffunction-sections -Os -g)
  set(cxx_flags -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  # Code that runs before the got is fixed up must reach everything pc-relative.
  set(pc_relative -include ${CMAKE_SOURCE_DIR}/image/pc_relative.h)

  # Each image assembles the payload through a file of its own: a source property holds
  # for every target of a directory, so the shared payload.S could carry only one
  # image's dependency on its payload.
  set(image_sources ${ORVAK_IMAGE_SOURCES})
  list(REMOVE_ITEM image_sources ${CMAKE_SOURCE_DIR}/image/payload.S)
  set(payload_source ${CMAKE_CURRENT_BINARY_DIR}/${name}_payload.S)
  file(CONFIGURE OUTPUT ${payload_source} CONTENT "#include \"image/payload.S\"\n")
  list(APPEND image_sources ${payload_source})

  # The Decompressor's own code reaches its objects through the got.
  add_library(${name}_boot OBJECT ${image_sources} ${ORVAK_BOOT_SOURCES})
  # The RAM-start choice, the library routines and libfdt run before the fix-up and
  # before bss is cleared: they may hold no data at all. The EFI stub runs before the
  # fix-up too, with its variables in .data.
  add_library(${name}_early OBJECT ${ORVAK_BOOT_EARLY_SOURCES} ${ORVAK_LIB_SOURCES})
  add_library(${name}_stub OBJECT ${ORVAK_EFISTUB_SOURCES})
  add_library(${name}_xz OBJECT ${ORVAK_XZ_SOURCES})
  add_library(${name}_fdt OBJECT ${ORVAK_LIBFDT_SOURCES})

  foreach(lib ${name}_boot ${name}_early ${name}_stub ${name}_xz ${name}_fdt)
    target_compile_options(${lib} PRIVATE ${common_flags}
      $<$<COMPILE_LANGUAGE:CXX>:${cxx_flags}> $<$<COMPILE_LANGUAGE:C>:-std=gnu11>)
    target_include_directories(${lib} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/boot/xz
      ${CMAKE_SOURCE_DIR}/lib/fdt ${ORVAK_XZ_DIR} ${ORVAK_LIBFDT_DIR})
    target_compile_definitions(${lib} PRIVATE ORVAK_IMAGE=1
      ORVAK_PAYLOAD_FILE="${IMG_PAYLOAD}" ORVAK_KERNEL_BSS_SIZE=${IMG_BSS_SIZE})
  endforeach()
  foreach(lib ${name}_boot ${name}_early ${name}_stub)
    target_compile_options(${lib} PRIVATE $<$<NOT:$<COMPILE_LANGUAGE:ASM>>:-Wall -Wextra -Werror>)
  endforeach()
  foreach(lib ${name}_early ${name}_stub ${name}_fdt)
    target_compile_options(${lib} PRIVATE $<$<NOT:$<COMPILE_LANGUAGE:ASM>>:${pc_relative}>)
  endforeach()
  # The stub's variables are initialised data after the got: nothing clears bss for it.
  target_compile_options(${name}_stub PRIVATE -fno-zero-initialized-in-bss)
  foreach(lib ${name}_xz ${name}_fdt)
    target_compile_options(${lib} PRIVATE -w)
  endforeach()
  # libfdt's own sources assume int32_t is int; the bare-metal compiler says long. The
  # two are the same 32 bits, so only the declarations need to agree.
  target_compile_options(${name}_fdt PRIVATE -U__INT32_TYPE__ -D__INT32_TYPE__=int
    -U__UINT32_TYPE__ "-D__UINT32_TYPE__=unsigned int")
  set_source_files_properties(${payload_source}
    TARGET_DIRECTORY ${name}_boot PROPERTIES OBJECT_DEPENDS ${IMG_PAYLOAD})
  get_property(payload_target GLOBAL PROPERTY orvak_payload_target:${IMG_PAYLOAD})
  if(payload_target)
    add_dependencies(${name}_boot ${payload_target})
  endif()

  set(objects $<TARGET_OBJECTS:${name}_boot> $<TARGET_OBJECTS:${name}_early>
    $<TARGET_OBJECTS:${name}_stub> $<TARGET_OBJECTS:${name}_xz> $<TARGET_OBJECTS:${name}_fdt>)
  set(link_flags ${arch_flags} -nostdlib -static -Wl,--gc-sections -Wl,--no-undefined
    -Wl,-T,${CMAKE_SOURCE_DIR}/image/orvak.ld -Wl,--fatal-warnings)
  set(out_dir ${CMAKE_BINARY_DIR})
  get_filename_component(img_stem ${IMG_OUTPUT} NAME_WE)

  add_executable(${name}_elf ${objects})
  set_target_properties(${name}_elf PROPERTIES OUTPUT_NAME ${img_stem} SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${out_dir} LINK_DEPENDS ${CMAKE_SOURCE_DIR}/image/orvak.ld)
  target_link_options(${name}_elf PRIVATE ${link_flags} -Wl,-Map,${out_dir}/${img_stem}.map)

  add_executable(${name}_audit_elf ${objects})
  set_target_properties(${name}_audit_elf PROPERTIES OUTPUT_NAME ${img_stem}.audit SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${out_dir}/audit LINK_DEPENDS ${CMAKE_SOURCE_DIR}/image/orvak.ld)
  # The base must be defined before the link script reads it.
  target_link_options(${name}_audit_elf PRIVATE -Wl,--defsym=orvak_link_base=${ORVAK_AUDIT_BASE}
    ${link_flags})

  set(elf ${out_dir}/${img_stem}.elf)
  set(audit_elf ${out_dir}/audit/${img_stem}.audit.elf)
  get_filename_component(img_dir ${IMG_OUTPUT} DIRECTORY)
  # Ninja makes an output's directory itself; Make does not.
  add_custom_command(OUTPUT ${IMG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${img_dir}
    COMMAND ${ORVAK_HOST_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/check-early-code
            $<TARGET_OBJECTS:${name}_stub>
            --no-data $<TARGET_OBJECTS:${name}_early> $<TARGET_OBJECTS:${name}_fdt>
    COMMAND ${CMAKE_OBJCOPY} -O binary ${elf} ${IMG_OUTPUT}.tmp
    COMMAND ${CMAKE_OBJCOPY} -O binary ${audit_elf} ${out_dir}/audit/${img_stem}.audit.img
    COMMAND ${ORVAK_HOST_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/pi-audit
            ${elf} ${IMG_OUTPUT}.tmp ${out_dir}/audit/${img_stem}.audit.img ${ORVAK_AUDIT_BASE}
    COMMAND ${CMAKE_COMMAND} -E rename ${IMG_OUTPUT}.tmp ${IMG_OUTPUT}
    DEPENDS ${name}_elf ${name}_audit_elf ${CMAKE_SOURCE_DIR}/scripts/pi-audit
            ${CMAKE_SOURCE_DIR}/scripts/check-early-code
    COMMENT "Making ${IMG_OUTPUT}" VERBATIM COMMAND_EXPAND_LISTS)
  if(IMG_ALL)
    add_custom_target(${name}_image ALL DEPENDS ${IMG_OUTPUT})
  else()
    add_custom_target(${name}_image DEPENDS ${IMG_OUTPUT})
  endif()
endfunction()
