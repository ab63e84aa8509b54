# Build rules shared by every target.

# Adds every subfolder that has a CMakeLists.txt: modules join the build by existing.
function(vantrel_add_subfolders)
  file(GLOB _folders LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_folder ${_folders})
    if(IS_DIRECTORY ${_folder} AND EXISTS ${_folder}/CMakeLists.txt)
      add_subdirectory(${_folder})
    endif()
  endforeach()
endfunction()
#
# Firmware code (lib/, targets/, applications/) is built with warnings as errors, without exceptions and
# RTTI in C++, with printf-family builtins off (so every call reaches the printf routing), and is
# linked into executables that route the allocation calls of all their objects to the firmware heap.
# Host code (platform/, sim/, tests/) keeps the host's allocator.

# The host build is native (LP64): this kind of machine cannot execute 32-bit programs. Records that
# cross a wire or a file use fixed-size types and are checked with static_assert.

set(VANTREL_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)

# Unwind tables and frame pointers everywhere: debuggers and the sanitizers walk the tasks' stacks.
add_compile_options(-funwind-tables -fno-omit-frame-pointer)

if(VANTREL_SANITIZE)
  # -O1 is the sanitizers' usual level: unoptimised, the device ran the scenario tests four times slower.
  add_compile_options(-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(VANTREL_SANITIZE=1)
endif()

set(VANTREL_FIRMWARE_C_FLAGS -fno-builtin-printf -fno-builtin-sprintf -fno-builtin-snprintf
    -fno-builtin-vsnprintf -fno-builtin-puts -fno-builtin-putchar -fno-builtin-malloc -fno-builtin-calloc
    -fno-builtin-free -fno-builtin-realloc)

# A static library of firmware code.
function(vantrel_firmware_library name)
  set(_sources ${ARGN})
  if(NOT _sources)
    # A module folder with headers only so far still gives its include path and links.
    set(_sources ${CMAKE_BINARY_DIR}/empty.c)
    file(WRITE ${_sources} "")
  endif()
  add_library(${name} STATIC ${_sources})
  vantrel_register_image_library(${name})
  target_compile_options(${name} PRIVATE ${VANTREL_WARNINGS} ${VANTREL_FIRMWARE_C_FLAGS}
                         $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()

# Libraries of the firmware image: every firmware and platform library outside tests/ and bench/. The
# benchmarks' own tables (a device without a service) must not be in the group either: the linker would
# take the first tables it meets there for the product's device.
function(vantrel_register_image_library name)
  set(_tests_dir ${CMAKE_SOURCE_DIR}/tests)
  set(_bench_dir ${CMAKE_SOURCE_DIR}/bench)
  cmake_path(IS_PREFIX _tests_dir ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE _in_tests)
  cmake_path(IS_PREFIX _bench_dir ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE _in_bench)
  if(NOT _in_tests AND NOT _in_bench)
    set_property(GLOBAL APPEND PROPERTY VANTREL_IMAGE_LIBRARIES ${name})
  endif()
endfunction()

# A static library of host code (models, the kernel, the virtual device).
function(vantrel_host_library name)
  add_library(${name} STATIC ${ARGN})
  vantrel_register_image_library(${name})
  target_compile_options(${name} PRIVATE ${VANTREL_WARNINGS})
endfunction()

# Allocation calls of every object in the executable go to the firmware heap. Host code that must use
# the host allocator calls C++ new (served by the shared C++ runtime) or the __real_ names.
set(VANTREL_HEAP_WRAP_LINK_OPTIONS
    -Wl,--wrap=malloc -Wl,--wrap=free -Wl,--wrap=calloc -Wl,--wrap=realloc -Wl,--wrap=strdup)

function(vantrel_firmware_executable name)
  target_link_options(${name} PRIVATE ${VANTREL_HEAP_WRAP_LINK_OPTIONS})
endfunction()

# Links every firmware library into an executable (the whole image), resolving the libraries' mutual
# references in one group. Call it after all libraries are defined (at the end of the top CMakeLists).
# Arguments of a deferred call are read when it runs, so the name is fixed into the code now.
function(vantrel_link_firmware_image_later name)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL vantrel_link_firmware_image [[${name}]])")
endfunction()

function(vantrel_link_firmware_image name)
  get_property(_libs GLOBAL PROPERTY VANTREL_IMAGE_LIBRARIES)
  target_link_libraries(${name} PRIVATE -Wl,--start-group ${_libs} -Wl,--end-group)
endfunction()

# A GoogleTest binary of firmware code whose tests are registered one by one with the given label. Its
# main (tests/support) sends the log to standard output and the console to standard error, where death
# tests read crash reports.
# DEFAULT_BUILD: the binary's cases also run in CI's default stage (see vantrel_default_stage below), for
# what only the optimised build shows.
function(vantrel_test name label)
  cmake_parse_arguments(T "DEFAULT_BUILD" "" "SOURCES;LIBS;SANITIZE_CASES" ${ARGN})
  _vantrel_test_sources(_sources ${T_SOURCES})
  add_executable(${name} ${_sources} $<TARGET_OBJECTS:firmware_test_main>)
  _vantrel_test_common(${name} ${T_LIBS})
  vantrel_firmware_executable(${name})
  # The image's libraries refer to each other (the kernel calls the runtime's hooks): one group after
  # the test's own libraries resolves whatever they pull in.
  vantrel_link_firmware_image_later(${name})
  _vantrel_discover_tests(${name} ${label} "${T_SANITIZE_CASES}" ${T_DEFAULT_BUILD})
endfunction()

# A GoogleTest binary of host code only (no firmware heap).
function(vantrel_host_test name label)
  cmake_parse_arguments(T "DEFAULT_BUILD" "" "SOURCES;LIBS;SANITIZE_CASES" ${ARGN})
  _vantrel_test_sources(_sources ${T_SOURCES})
  add_executable(${name} ${_sources})
  _vantrel_test_common(${name} ${T_LIBS})
  _vantrel_discover_tests(${name} ${label} "${T_SANITIZE_CASES}" ${T_DEFAULT_BUILD})
endfunction()

# End-to-end binaries (label e2e) wait on real time and on the host's programs. Each case runs in the
# default build; under the sanitizers only the cases SANITIZE_CASES names (GoogleTest patterns: the paths
# that reach parsers of outside input) run, and a binary without any is not built there.
function(_vantrel_discover_tests name label sanitize_cases default_build)
  set(_filter)
  if(VANTREL_SANITIZE AND label STREQUAL "e2e")
    if(NOT sanitize_cases)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
    list(JOIN sanitize_cases ":" _patterns)
    set(_filter TEST_FILTER ${_patterns})
  endif()
  gtest_discover_tests(${name} NO_PRETTY_VALUES ${_filter} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
  if(default_build)
    # A second label, given once the discovered cases are read in (the discovery's own properties take
    # no list).
    set(_labelling ${CMAKE_CURRENT_BINARY_DIR}/${name}_default_build.cmake)
    file(WRITE ${_labelling}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${label};default_build\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labelling})
  elseif(label STREQUAL "unit" OR label STREQUAL "scenario")
    set_property(GLOBAL APPEND PROPERTY VANTREL_SANITIZE_STAGE_BINARIES ${name})
  endif()
endfunction()

# CI's two stages (tools/test). The sanitize build runs every test it has: each unit and scenario test, the
# fuzz targets, the end-to-end cases that reach parsers of outside input. The default build runs the
# end-to-end tests, the benchmarks and the tests labelled default_build (checks of the built code and
# binaries marked DEFAULT_BUILD), and for that builds the target default_stage: the image's libraries
# (the built-code checks read them) and every executable of the build but the unit and scenario binaries
# that run under the sanitizers only. Called once all targets are defined.
function(vantrel_default_stage)
  get_property(_skipped GLOBAL PROPERTY VANTREL_SANITIZE_STAGE_BINARIES)
  get_property(_targets GLOBAL PROPERTY VANTREL_IMAGE_LIBRARIES)
  set(_folders ${CMAKE_SOURCE_DIR})
  while(_folders)
    list(POP_FRONT _folders _folder)
    get_property(_subfolders DIRECTORY ${_folder} PROPERTY SUBDIRECTORIES)
    list(APPEND _folders ${_subfolders})
    get_property(_folder_targets DIRECTORY ${_folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target ${_folder_targets})
      get_target_property(_type ${_target} TYPE)
      get_target_property(_excluded ${_target} EXCLUDE_FROM_ALL)
      if(_type STREQUAL "EXECUTABLE" AND NOT _excluded AND NOT _target IN_LIST _skipped)
        list(APPEND _targets ${_target})
      endif()
    endforeach()
  endwhile()
  add_custom_target(default_stage)
  add_dependencies(default_stage ${_targets})
endfunction()

function(_vantrel_test_common name)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_options(${name} PRIVATE ${VANTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock)
  vantrel_test_code(${name})
endfunction()

# A test's own sources build as for debugging, and the code under test keeps the build's optimisation in
# its own libraries: GCC's -Og takes about 0.65 of -O2's time over them, clang's -O0 with the sanitizers
# about half of -O1's.
if(VANTREL_SANITIZE)
  set(VANTREL_TEST_CODE_OPTIONS -O0)
elseif(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(VANTREL_TEST_CODE_OPTIONS -Og)
endif()

# GoogleTest and GoogleMock are parsed once per build (tests/CMakeLists.txt), not in every source; the
# precompiled header is made with the same options as its users.
function(vantrel_test_code name)
  target_compile_options(${name} PRIVATE ${VANTREL_TEST_CODE_OPTIONS})
  if(TARGET gtest_pch)
    target_precompile_headers(${name} REUSE_FROM gtest_pch)
  endif()
endfunction()

# Fixture sources that many test binaries list, compiled once: each is an object library of tests/support
# named after the file, and a test that lists the source links those objects instead. Only fixtures
# whose code reads no definition of the test binary belong here.
set(VANTREL_SHARED_FIXTURE_SOURCES tests/storage/storage_fixture.cpp tests/settings/settings_fixture.cpp
    tests/web_server/api_fakes.cpp tests/intercom/link_fixture.cpp)

function(_vantrel_test_sources out)
  set(_result)
  foreach(_source ${ARGN})
    set(_shared "")
    if(NOT _source MATCHES "^\\$<")
      cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE _path)
      cmake_path(RELATIVE_PATH _path BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
      if(_path IN_LIST VANTREL_SHARED_FIXTURE_SOURCES)
        cmake_path(GET _path STEM _shared)
      endif()
    endif()
    if(_shared)
      list(APPEND _result $<TARGET_OBJECTS:${_shared}_objects>)
    else()
      list(APPEND _result ${_source})
    endif()
  endforeach()
  set(${out} ${_result} PARENT_SCOPE)
endfunction()
