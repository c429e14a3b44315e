# Strings at build time. fw_hii_strings(TARGET t NAME n FILE f [GUID g] [CARRY]) runs hiipack on
# the strings file f and adds to target t:
#   n.h    enum : EFI_STRING_ID { STR_... = 1, ... }, extern const UINT8 n[] (the string packages
#          behind a 32-bit length that counts itself) and, with a GUID, n_GUID;
#   n.cpp  the bytes; with CARRY also the image's own package list (GUID n_GUID), which the
#          loader installs on the image handle as EFI_HII_PACKAGE_LIST_PROTOCOL.
# The GUID may also come from a "#guid" line of the file. See emu/hii/README.md.
include_guard(GLOBAL)

function(fw_hii_strings)
  cmake_parse_arguments(A "CARRY" "TARGET;NAME;FILE;GUID" "" ${ARGN})
  if(NOT A_TARGET OR NOT A_NAME OR NOT A_FILE)
    message(FATAL_ERROR "fw_hii_strings: TARGET, NAME and FILE are required")
  endif()
  if(NOT TARGET ${A_TARGET})
    return()  # a target this build does not make (images in the fuzz build)
  endif()
  cmake_path(ABSOLUTE_PATH A_FILE BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/hii-${A_TARGET})
  file(MAKE_DIRECTORY ${out})
  if(FW_FIRMWARE)
    # Built by the host-tools ExternalProject; its sources stand in for the binary as a dependency.
    set(tool ${CMAKE_BINARY_DIR}/host-tools/hiipack/hiipack)
    file(GLOB tool_deps ${FW_ROOT}/tools/hiipack/*.cpp ${FW_ROOT}/tools/hiipack/*.h)
    list(APPEND tool_deps fw_host_tools)
  else()
    set(tool $<TARGET_FILE:hiipack>)
    set(tool_deps hiipack)
  endif()
  set(args --name ${A_NAME} --out ${out})
  if(A_GUID)
    list(APPEND args --guid ${A_GUID})
  endif()
  if(A_CARRY)
    list(APPEND args --carry)
  endif()
  add_custom_command(OUTPUT ${out}/${A_NAME}.h ${out}/${A_NAME}.cpp
    COMMAND ${tool} ${args} ${A_FILE}
    DEPENDS ${A_FILE} ${tool_deps}
    COMMENT "hiipack ${A_NAME}"
    VERBATIM)
  target_sources(${A_TARGET} PRIVATE ${out}/${A_NAME}.cpp ${out}/${A_NAME}.h)
  target_include_directories(${A_TARGET} PRIVATE ${out})
endfunction()
