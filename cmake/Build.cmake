# One tree, several builds:
#   host          native g++, Debug, AddressSanitizer + UndefinedBehaviorSanitizer; each image a
#                 shared object with its own globals; unit tests, the bench, tools
#   host-release  the same, optimised, for benchmarks
#   firmware      mingw-w64 g++ cross build; each image a PE32+ file, checked by pecheck
#   fuzz          clang with libFuzzer; only the fuzz targets
#
# System code uses fw_library and fw_image; bench and tools use fw_host_library and
# fw_host_executable; tests use fw_test, fw_fuzz, fw_benchmark and fw_test_image.

option(FW_FIRMWARE "Build PE32+ firmware images" OFF)
option(FW_SANITIZE "Host build with ASan and UBSan" OFF)
option(FW_FUZZ "Build libFuzzer targets" OFF)

set(FW_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
cmake_path(NORMAL_PATH FW_ROOT)
include_directories(${FW_ROOT}/include ${FW_ROOT})

set(FW_WARNINGS -Wall -Wextra -Wshadow -Wundef -Wcast-align -Wformat=2 -Werror -Wno-missing-field-initializers)

if(FW_FIRMWARE)
  # Freestanding images: no exceptions, RTTI, thread-safe statics, stack probes or red zone;
  # general registers only, because some firmware starts images with SSE disabled.
  add_compile_options(-ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -mno-red-zone -mno-stack-arg-probe -mgeneral-regs-only
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-strict-aliasing
    -fno-builtin-memcpy -O2 ${FW_WARNINGS})
  add_compile_definitions(FW_FIRMWARE=1)
else()
  add_compile_options(-fno-exceptions -fno-rtti -fno-strict-aliasing ${FW_WARNINGS})
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    # g++ 12 at -O3 warns falsely inside the standard library; the Debug build keeps -Werror.
    add_compile_options(-Wno-error)
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  if(FW_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(FW_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

if(NOT FW_FIRMWARE AND NOT FW_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    find_package(benchmark QUIET)
  endif()
endif()
if(FW_FUZZ)
  enable_testing()
endif()

# The image checker runs on every firmware image. In the firmware build it comes from a host
# build of tools/ made on the side.
if(FW_FIRMWARE)
  include(ExternalProject)
  ExternalProject_Add(fw_host_tools
    SOURCE_DIR ${FW_ROOT}/tools
    BINARY_DIR ${CMAKE_BINARY_DIR}/host-tools
    CMAKE_ARGS -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release -G Ninja
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/host-tools/pecheck/pecheck ${CMAKE_BINARY_DIR}/host-tools/hiipack/hiipack)
  set(FW_PECHECK ${CMAKE_BINARY_DIR}/host-tools/pecheck/pecheck)
endif()

# A library of system code, built for the image build at hand (PIC objects on the host).
function(fw_library NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(FW_FUZZ AND NOT A_SOURCES)
    return()
  endif()
  add_library(${NAME} STATIC ${A_SOURCES})
  if(A_DEPS)
    target_link_libraries(${NAME} PUBLIC ${A_DEPS})
  endif()
endfunction()

# PE subsystem numbers per image kind.
set(FW_SUBSYSTEM_application 10)
set(FW_SUBSYSTEM_bs_driver 11)
set(FW_SUBSYSTEM_rt_driver 12)
set(FW_SUBSYSTEM_pei_core 11)
set(FW_SUBSYSTEM_peim 11)

# An image: a PE32+ file in the firmware build, a shared object with one exported entry point
# (efi_main) and its own globals in the host build. CLASS is deliverable or test.
function(fw_image_target NAME CLASS)
  cmake_parse_arguments(A "" "TYPE" "SOURCES;LIBS;LINK_OPTIONS" ${ARGN})
  if(NOT DEFINED FW_SUBSYSTEM_${A_TYPE})
    message(FATAL_ERROR "fw_image ${NAME}: unknown TYPE '${A_TYPE}'")
  endif()
  set(subsystem ${FW_SUBSYSTEM_${A_TYPE}})
  if(FW_FUZZ)
    return()
  endif()
  if(FW_FIRMWARE)
    add_executable(${NAME} ${A_SOURCES})
    target_link_libraries(${NAME} PRIVATE ${A_LIBS} fw_runtime)
    set_target_properties(${NAME} PROPERTIES SUFFIX ".efi")
    target_link_options(${NAME} PRIVATE -nostdlib -s -Wl,--subsystem,${subsystem} -Wl,-e,efi_main
      -Wl,-Map,$<TARGET_FILE:${NAME}>.map ${A_LINK_OPTIONS})
    add_dependencies(${NAME} fw_host_tools)
    add_custom_command(TARGET ${NAME} POST_BUILD
      COMMAND ${FW_PECHECK} --subsystem ${subsystem} --map $<TARGET_FILE:${NAME}>.map $<TARGET_FILE:${NAME}>
      VERBATIM)
  else()
    # The PE header carries the image kind; a host image exports it as efi_subsystem.
    set(kind_source ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_subsystem.cpp)
    file(CONFIGURE OUTPUT ${kind_source} CONTENT
      "#include <stdint.h>\nextern \"C\" __attribute__((visibility(\"default\"))) const uint16_t efi_subsystem = ${subsystem};\n")
    add_library(${NAME} MODULE ${A_SOURCES} ${kind_source})
    target_link_libraries(${NAME} PRIVATE ${A_LIBS})
    set_target_properties(${NAME} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/images)
    # An image reaches the machine only through the system table: nothing left undefined.
    target_link_options(${NAME} PRIVATE -Wl,-z,defs)
  endif()
  if(CLASS STREQUAL "deliverable")
    set_property(GLOBAL APPEND PROPERTY FW_IMAGES ${NAME})
  else()
    set_property(GLOBAL APPEND PROPERTY FW_TEST_IMAGES ${NAME})
  endif()
  set_property(GLOBAL PROPERTY FW_IMAGE_SUBSYSTEM_${NAME} ${subsystem})
  set_property(GLOBAL PROPERTY FW_IMAGE_TYPE_${NAME} ${A_TYPE})
endfunction()

# The deliverables list: name, kind, directory and image file per line.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/deliverables.txt FW_DELIVERABLE_LINES REGEX "^[A-Za-z]")
set(FW_DELIVERABLE_NAMES "")
foreach(line ${FW_DELIVERABLE_LINES})
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 FW_DELIVERABLE_KIND_${name})
  list(GET fields 2 FW_DELIVERABLE_DIR_${name})
  list(APPEND FW_DELIVERABLE_NAMES ${name})
endforeach()
# Test images the shell still defines with fw_image, until they move under a testing/ folder.
set(FW_PENDING_TEST_IMAGES ConsoleBench)

# A deliverable, one of cmake/deliverables.txt: what vm seeds into its default volume and
# what the firmware ships.
function(fw_image NAME)
  if(NAME IN_LIST FW_PENDING_TEST_IMAGES)
    fw_image_target(${NAME} test ${ARGN})
    return()
  endif()
  cmake_parse_arguments(A "" "TYPE" "" ${ARGN})
  file(RELATIVE_PATH dir ${FW_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT NAME IN_LIST FW_DELIVERABLE_NAMES)
    message(FATAL_ERROR "fw_image ${NAME}: not in cmake/deliverables.txt (an image only tests load is an fw_test_image)")
  elseif(NOT A_TYPE STREQUAL FW_DELIVERABLE_KIND_${NAME} OR NOT dir STREQUAL FW_DELIVERABLE_DIR_${NAME})
    message(FATAL_ERROR "fw_image ${NAME}: ${A_TYPE} in ${dir}, but cmake/deliverables.txt says "
      "${FW_DELIVERABLE_KIND_${NAME}} in ${FW_DELIVERABLE_DIR_${NAME}}")
  endif()
  fw_image_target(${NAME} deliverable ${ARGN})
endfunction()

# An image that only tests load (fixtures, probes, rule breakers): built like a deliverable,
# never seeded or shipped. In a system folder it lives under a testing/ folder.
function(fw_test_image NAME)
  fw_image_target(${NAME} test ${ARGN})
endfunction()

# Every image with its class, kind and directory, for the layout check (tools/layout).
function(fw_write_image_list out)
  set(lines "")
  foreach(class deliverable test)
    if(class STREQUAL "deliverable")
      get_property(images GLOBAL PROPERTY FW_IMAGES)
    else()
      get_property(images GLOBAL PROPERTY FW_TEST_IMAGES)
    endif()
    foreach(image ${images})
      get_property(type GLOBAL PROPERTY FW_IMAGE_TYPE_${image})
      get_target_property(dir ${image} SOURCE_DIR)
      file(RELATIVE_PATH rel ${FW_ROOT} ${dir})
      string(APPEND lines "${image} ${class} ${type} ${rel}\n")
    endforeach()
  endforeach()
  file(WRITE ${out} "${lines}")
endfunction()
if(NOT FW_TOOLS_STANDALONE)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL fw_write_image_list [[${CMAKE_BINARY_DIR}/images.txt]])")
endif()

# Bench and tool code: host builds only.
function(fw_host_library NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(FW_FIRMWARE)
    return()
  endif()
  add_library(${NAME} STATIC ${A_SOURCES})
  if(A_DEPS)
    target_link_libraries(${NAME} PUBLIC ${A_DEPS})
  endif()
endfunction()

function(fw_host_executable NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(FW_FIRMWARE OR FW_FUZZ)
    return()
  endif()
  add_executable(${NAME} ${A_SOURCES})
  if(A_DEPS)
    target_link_libraries(${NAME} PRIVATE ${A_DEPS})
  endif()
endfunction()

# Tests and benchmarks find the tree and the images they load through these definitions, and
# build after those images.
function(fw_locate_build NAME IMAGES)
  target_compile_definitions(${NAME} PRIVATE FW_IMAGE_DIR="${CMAKE_BINARY_DIR}/images"
    FW_SOURCE_DIR="${FW_ROOT}" FW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(IMAGES)
    add_dependencies(${NAME} ${IMAGES})
  endif()
endfunction()

# A GoogleTest executable (host builds). IMAGES names deliverables the test loads; their paths
# reach the test through FW_IMAGE_DIR.
function(fw_test NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;IMAGES;LABELS" ${ARGN})
  if(FW_FIRMWARE OR FW_FUZZ)
    return()
  endif()
  if(NOT TARGET fw_test_main)
    # GoogleTest's main with a check that each test broke no bench rule it did not expect.
    add_library(fw_test_main STATIC ${FW_ROOT}/emu/core/testing/TestMain.cpp)
    target_link_libraries(fw_test_main PUBLIC GTest::gtest)
  endif()
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock fw_test_main)
  fw_locate_build(${NAME} "${A_IMAGES}")
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit;${A_LABELS}")
endfunction()

# A libFuzzer target (fuzz build), run by ctest from its kept seed corpus for FW_FUZZ_SECONDS
# (the environment's at run time, else the cache's: a few seconds; tools/test --full runs longer).
set(FW_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs under ctest unless the environment says")
function(fw_fuzz NAME)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT FW_FUZZ)
    return()
  endif()
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS})
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  set(corpus_args "")
  if(A_CORPUS)
    # Work on a copy so a run never grows the kept corpus.
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${NAME}-corpus)
    set(corpus_args ${work} ${A_CORPUS})
    file(MAKE_DIRECTORY ${work})
  endif()
  add_test(NAME ${NAME} COMMAND sh -c "exec \"$0\" -max_total_time=\${FW_FUZZ_SECONDS:-${FW_FUZZ_SECONDS}} -seed=\${FW_FUZZ_SEED:-1} -timeout=10 -rss_limit_mb=2048 \"$@\""
    $<TARGET_FILE:${NAME}> ${corpus_args})
  set_tests_properties(${NAME} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()

# A benchmark (host-release build), run by tools/bench. It prints
# "bench NAME: ours=... peer=... ratio=..." lines itself (see tools/benchlib/Bench.h).
function(fw_benchmark NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;IMAGES" ${ARGN})
  if(FW_FIRMWARE OR FW_FUZZ)
    return()
  endif()
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS})
  fw_locate_build(${NAME} "${A_IMAGES}")
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Adds every immediate subdirectory that has a CMakeLists.txt, in name order, so a new library
# or command set joins the build by existing.
function(fw_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/Hii.cmake)
