# Build options, warnings, sanitizers and the small helpers every room uses.

option(ZV_WERROR "Treat warnings as errors" OFF)
option(ZV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZV_TSAN "Build with ThreadSanitizer" OFF)
option(ZV_BENCH "Build the Google Benchmark programs" ON)
option(ZV_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(ZV_TSAN AND (ZV_SANITIZE OR ZV_FUZZ))
  message(FATAL_ERROR "ZV_TSAN excludes ZV_SANITIZE and ZV_FUZZ")
endif()
if(ZV_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ZV_FUZZ needs clang (-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
endif()

add_compile_options(-Wall -Wextra)
if(ZV_WERROR)
  add_compile_options(-Werror)
endif()
# ZV_FUZZ is an AddressSanitizer and UndefinedBehaviorSanitizer build with
# libFuzzer's coverage in every library: the test programs run in it as in
# ZV_SANITIZE, so one build serves the sanitizer suite and the fuzz targets.
# Undefined behaviour aborts like a crash instead of being reported and
# passed over.
if(ZV_SANITIZE OR ZV_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(ZV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Compile time. Instrumented RelWithDebInfo builds use -O1 and line tables
# only (-g1): reports keep their file:line stacks at about half the compile
# time of -O2 -g. The test and benchmark programs' own code (not the libraries
# they check) is built with -O0 and line tables in RelWithDebInfo: it is most
# of the tree's compile time and none of what ships. Benchmark figures come
# from a Release build, which keeps its flags.
if(ZV_SANITIZE OR ZV_FUZZ OR ZV_TSAN)
  add_compile_options("$<$<CONFIG:RelWithDebInfo>:-O1;-g1>")
endif()
set(ZV_CHECK_PROGRAM_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-O0;-g1>")
option(ZV_TEST_PCH "Precompile <gtest/gtest.h> once for every test program" ON)

# The precompiled gtest header the test programs share: an empty program with
# their flags holds it (reading gtest is a third to a half of a test source's
# compile time at -O0). Its own macros are gtest's only, so every test program
# can load it whatever it defines itself; a test program given other compile
# options cannot (gcc refuses the header, -Winvalid-pch).
function(zv_test_pch_target)
  if(TARGET zv_test_pch)
    return()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/zv_test_pch.cpp CONTENT "int main() { return 0; }\n")
  add_executable(zv_test_pch EXCLUDE_FROM_ALL ${PROJECT_BINARY_DIR}/zv_test_pch.cpp)
  target_compile_options(zv_test_pch PRIVATE "${ZV_CHECK_PROGRAM_OPTIONS}")
  target_link_libraries(zv_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(zv_test_pch PRIVATE <gtest/gtest.h>)
  # Without the header's time stamps inside, ccache can keep clang's users.
  # clang's header still holds the build folder's absolute path, so in a
  # clang build its users are shared through ccache only by clones at the
  # same path (gcc's are shared by any clone).
  target_compile_options(zv_test_pch PRIVATE "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
endfunction()

# Room libraries are static, position independent and hidden, so a deliverable
# exports only its entry points.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Sources of a room: every .cpp of the folder except tests (name_test.cpp).
function(zv_room_sources out dir)
  file(GLOB _all CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER _all EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# Unit tests of a room: every name_test.cpp of the folder in one executable.
function(zv_room_tests name dir)
  file(GLOB _tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT _tests)
    return()
  endif()
  add_executable(${name} ${_tests})
  target_compile_options(${name} PRIVATE "${ZV_CHECK_PROGRAM_OPTIONS}")
  if(ZV_TEST_PCH)
    zv_test_pch_target()
    target_precompile_headers(${name} REUSE_FROM zv_test_pch)
  endif()
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  # zv_tests builds every test program and what they run, nothing else
  # (sanitizer builds in CI build this target only).
  if(NOT TARGET zv_tests)
    add_custom_target(zv_tests)
  endif()
  add_dependencies(zv_tests ${name})
endfunction()

# A room's static library. A room with no sources yet becomes an interface
# library, so the tree configures while rooms are filled in.
function(zv_room_library name dir)
  zv_room_sources(_src ${dir})
  if(_src)
    add_library(${name} STATIC ${_src})
    set(_kw PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(_kw INTERFACE)
  endif()
  target_include_directories(${name} ${_kw} ${dir})
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS;DEFINES" ${ARGN})
  if(ARG_PUBLIC_LIBS)
    target_link_libraries(${name} ${_kw} ${ARG_PUBLIC_LIBS})
  endif()
  if(ARG_PRIVATE_LIBS AND _src)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_LIBS})
  endif()
  if(ARG_DEFINES)
    target_compile_definitions(${name} ${_kw} ${ARG_DEFINES})
  endif()
endfunction()
