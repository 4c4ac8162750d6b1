# Helpers shared by every directory's CMakeLists.txt.

# zelvar_library(<name> SOURCES ... [DEPS ...] [WHOLE_ARCHIVE] [NO_UNITY])
# One static library per directory. WHOLE_ARCHIVE is for directories whose
# units register themselves at start-up (flags, class registries): the
# linker must keep their objects even when nothing refers to them, so the
# public name <name> links the archive whole into every program.
#
# The sources are compiled in unity batches (ZELVAR_LIBRARY_UNITY_BATCH):
# the headers and the graph-library templates a directory's units share are
# then parsed and generated once per batch instead of once per file. The
# names a file keeps to itself (anonymous namespace, `static`) must
# therefore differ between the files of one library:
# scripts/unity_names.py lists those that do not. NO_UNITY compiles the
# library's files one by one; a file with its own compile options is
# always compiled alone.
function(zelvar_library name)
  cmake_parse_arguments(ARG "WHOLE_ARCHIVE;NO_UNITY" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_WHOLE_ARCHIVE)
    set(target ${name}_archive)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE
      "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_archive>")
  else()
    set(target ${name})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZELVAR_LIBRARIES ${target})
  if(TARGET zelvar_library_pch)
    target_precompile_headers(${target} REUSE_FROM zelvar_library_pch)
  endif()
  if(ZELVAR_LIBRARY_UNITY_BATCH GREATER 0 AND NOT ARG_NO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${ZELVAR_LIBRARY_UNITY_BATCH})
  endif()
endfunction()

# Every library batch parses the same standard headers, and a third of
# them the graph library's (about 4 s a batch); the libraries share one
# precompiled form of them, made once with the libraries' own flags. A
# file given options of its own (another optimisation level, other
# instruction sets, its own definitions) marks itself
# SKIP_PRECOMPILE_HEADERS: the precompiled form would not fit it.
set(ZELVAR_LIBRARY_PCH ON CACHE BOOL
    "Precompile the standard and graph-library headers for the libraries")
if(ZELVAR_LIBRARY_PCH AND NOT TARGET zelvar_library_pch)
  add_library(zelvar_library_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/library_pch.cc)
  target_precompile_headers(zelvar_library_pch PRIVATE
    <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstring> <deque>
    <fstream> <functional> <limits> <map> <memory> <mutex> <set> <sstream>
    <string> <thread> <unordered_map> <utility> <vector>
    "${zelvar_SOURCE_DIR}/base/openfst.h")
endif()

# Library sources compiled together per unity batch. 0 compiles every file
# on its own (to find which file a compile error of a batch belongs to).
set(ZELVAR_LIBRARY_UNITY_BATCH 8 CACHE STRING
    "Library sources compiled together per unity batch (0: none)")

# zelvar_test(<name> SOURCES ... [DEPS ...] [DEFINITIONS ...] [BUILD_AFTER ...]
#             [STANDALONE] [NO_UNITY])
# A GoogleTest suite registered with CTest under its own name.
#
# The suites of one directory are compiled into one program,
# <dir>_tests (engine/fstext gives engine_fstext_tests), built as a unity
# build: a file's headers are parsed and its graph and matrix templates are
# instantiated once per batch instead of once per test file, and the
# directory links one program instead of one per suite. CTest still runs
# each suite on its own under its own name: the test <name> runs the
# directory's program with a filter that selects exactly the tests its
# sources define (TEST, TEST_F, TEST_P, TYPED_TEST, TYPED_TEST_P), in a
# process and a temporary directory of its own, as before. A last test,
# <dir>_tests_unlisted, runs whatever test of the program no filter names,
# so a test the scan cannot see still runs.
#
# DEFINITIONS are compile definitions of the suite's sources (in a directory
# program they reach its other files too, so they name things of their own);
# BUILD_AFTER
# names targets the suite needs built before it runs (a program it starts,
# generated model files). STANDALONE keeps the suite a program of its own
# (the target <name>): for a source with its own main(), or a suite whose
# subject is what its program links (flag or class registrations).
# NO_UNITY compiles the suite's sources on their own, for a file whose
# file-local names clash with another test file's.
#
# Without ZELVAR_BUILD_TESTS (a host project's build) it defines nothing.
function(zelvar_test name)
  if(NOT ZELVAR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "STANDALONE;NO_UNITY" ""
                        "SOURCES;DEPS;DEFINITIONS;BUILD_AFTER" ${ARGN})
  set(patterns)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(path ${src} ABSOLUTE)
    if(path MATCHES "^${zelvar_BINARY_DIR}/")
      continue()  # generated code (a test's own schema) defines no test
    endif()
    file(READ ${path} text)
    if(text MATCHES "(^|\n)int main\\(")
      set(ARG_STANDALONE TRUE)
    endif()
    _zelvar_test_patterns(found "${text}")
    list(APPEND patterns ${found})
  endforeach()

  set(tmpdir "${CMAKE_CURRENT_BINARY_DIR}/${name}.tmp")
  file(MAKE_DIRECTORY "${tmpdir}")
  if(ARG_STANDALONE)
    _zelvar_test_program(${name} "${ARG_SOURCES}" "${ARG_DEPS}"
                         "${ARG_DEFINITIONS}" "${ARG_BUILD_AFTER}")
    add_test(NAME ${name} COMMAND ${name}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    if(NOT patterns)
      message(FATAL_ERROR "zelvar_test(${name}): no TEST found in ${ARG_SOURCES}")
    endif()
    _zelvar_directory_tests(program)
    get_property(known DIRECTORY PROPERTY ZELVAR_TEST_SOURCES)
    foreach(src IN LISTS ARG_SOURCES)
      get_filename_component(path ${src} ABSOLUTE)
      if(NOT path IN_LIST known)
        set_property(DIRECTORY APPEND PROPERTY ZELVAR_TEST_SOURCES ${path})
      endif()
      if(ARG_NO_UNITY)
        set_source_files_properties(${path} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY ZELVAR_TEST_DEPS ${ARG_DEPS})
    set_property(DIRECTORY APPEND PROPERTY ZELVAR_TEST_DEFINITIONS ${ARG_DEFINITIONS})
    set_property(DIRECTORY APPEND PROPERTY ZELVAR_TEST_BUILD_AFTER ${ARG_BUILD_AFTER})
    set_property(DIRECTORY APPEND PROPERTY ZELVAR_TEST_PATTERNS ${patterns})
    list(JOIN patterns ":" filter)
    add_test(NAME ${name} COMMAND $<TARGET_FILE:${program}> "--gtest_filter=${filter}"
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  # Each suite gets a temporary directory of its own (GoogleTest's TempDir()
  # reads TEST_TMPDIR), so suites running side by side under `ctest -j`, or
  # from other build trees, never share a file name in /tmp.
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "ZELVAR_TESTDATA=${zelvar_SOURCE_DIR}/testdata;ZELVAR_BUILD=${zelvar_BINARY_DIR};TEST_TMPDIR=${tmpdir}")
endfunction()

# Unity batches of the directory test programs: how many test files are
# compiled as one. 0 compiles every file on its own (to find which file a
# compile error of a batch belongs to).
set(ZELVAR_TEST_UNITY_BATCH 16 CACHE STRING
    "Test files compiled together in the directory test programs (0: none)")

# Test programs (the directory programs, the standalone suites, the fuzz
# replays) and test-only libraries are compiled for a short build, not for a
# debugger: no debug information outside a Debug build, and no
# optimisation (ZELVAR_TEST_OPTIMIZE). Their sources are most of what the
# build compiles, and the graph, matrix and networking templates they
# instantiate compile in 40% less time at -O0 than at -O1. A directory
# whose tests spend their time in code the test files instantiate (the
# graph algorithms of headers, reference loops), and so run several times
# slower unoptimised, sets ZELVAR_TEST_OPTIMIZE to -O1 in its
# CMakeLists.txt. The libraries they test keep the build type's flags, and
# results do not change (-ffp-contract=off, no fast-math: every level
# rounds alike). Sanitized and fuzzing builds compile all test code at -O1:
# their instrumented code is slow enough unoptimised to matter.
if(ZELVAR_SANITIZE OR ZELVAR_FUZZ)
  set(ZELVAR_TEST_OPTIMIZE -O1)
else()
  set(ZELVAR_TEST_OPTIMIZE -O0)
endif()

# zelvar_test_compile_options(<target>)
# Compiles <target> as test code: the directory's ZELVAR_TEST_OPTIMIZE and
# no debug information, outside a Debug build.
function(zelvar_test_compile_options target)
  target_compile_options(${target} PRIVATE
                         "$<$<NOT:$<CONFIG:Debug>>:${ZELVAR_TEST_OPTIMIZE};-g0>")
endfunction()

# Every test file parses GoogleTest, a few standard headers and often the
# graph library; the test programs share one precompiled form of them per
# optimisation level, made once: zelvar_test_pch at -O0 (not in sanitized
# or fuzzing builds), zelvar_test_pch_O1 at -O1; made here, in the top
# directory, so that no directory's own properties reach them.
set(ZELVAR_TEST_PCH ON CACHE BOOL
    "Precompile GoogleTest, common standard and graph-library headers for the test programs")
if(ZELVAR_BUILD_TESTS AND ZELVAR_TEST_PCH AND NOT TARGET zelvar_test_pch_O1)
  set(levels -O1)
  if(ZELVAR_TEST_OPTIMIZE STREQUAL "-O0")
    set(levels -O0 -O1)
  endif()
  foreach(level IN LISTS levels)
    set(pch zelvar_test_pch)
    if(level STREQUAL "-O1")
      set(pch zelvar_test_pch_O1)
    endif()
    add_library(${pch} OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc)
    target_link_libraries(${pch} PRIVATE GTest::gtest)
    # Compiled as the test programs are: position-independent executable
    # code, the test code's options at this level.
    set_target_properties(${pch} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${pch} PRIVATE -fPIE
                           "$<$<NOT:$<CONFIG:Debug>>:${level};-g0>")
    target_precompile_headers(${pch} PRIVATE
      <gtest/gtest.h> <algorithm> <cmath> <cstdint> <cstdlib> <functional>
      <limits> <memory> <random> <sstream> <stdexcept> <string> <thread>
      <utility> <vector> "${zelvar_SOURCE_DIR}/base/openfst.h")
  endforeach()
endif()

# Sets <out_var> to the precompiled-header target for test code of the
# current ZELVAR_TEST_OPTIMIZE (-O0 or -O1); empty without ZELVAR_TEST_PCH.
function(_zelvar_test_pch out_var)
  if(ZELVAR_TEST_OPTIMIZE STREQUAL "-O0")
    set(pch zelvar_test_pch)
  elseif(ZELVAR_TEST_OPTIMIZE STREQUAL "-O1")
    set(pch zelvar_test_pch_O1)
  else()
    message(FATAL_ERROR "ZELVAR_TEST_OPTIMIZE must be -O0 or -O1, not "
                        "'${ZELVAR_TEST_OPTIMIZE}'")
  endif()
  if(NOT TARGET ${pch})
    set(pch "")
  endif()
  set(${out_var} ${pch} PARENT_SCOPE)
endfunction()

# A test program, compiled as test code (above).
function(_zelvar_test_program target sources deps definitions build_after)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  zelvar_test_compile_options(${target})
  _zelvar_test_pch(pch)
  if(pch)
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
  if(definitions)
    target_compile_definitions(${target} PRIVATE ${definitions})
  endif()
  if(build_after)
    add_dependencies(${target} ${build_after})
  endif()
endfunction()

# Sets <out_var> to the name of the current directory's test program and,
# on the first call in a directory, arranges for the program to be made
# once the directory's CMakeLists.txt has been read.
function(_zelvar_directory_tests out_var)
  file(RELATIVE_PATH rel ${zelvar_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" program "${rel}_tests")
  get_property(started DIRECTORY PROPERTY ZELVAR_TEST_PROGRAM SET)
  if(NOT started)
    set_property(DIRECTORY PROPERTY ZELVAR_TEST_PROGRAM ${program})
    cmake_language(DEFER CALL _zelvar_finish_directory_tests)
  endif()
  set(${out_var} ${program} PARENT_SCOPE)
endfunction()

function(_zelvar_finish_directory_tests)
  get_property(program DIRECTORY PROPERTY ZELVAR_TEST_PROGRAM)
  get_property(sources DIRECTORY PROPERTY ZELVAR_TEST_SOURCES)
  get_property(deps DIRECTORY PROPERTY ZELVAR_TEST_DEPS)
  get_property(definitions DIRECTORY PROPERTY ZELVAR_TEST_DEFINITIONS)
  get_property(build_after DIRECTORY PROPERTY ZELVAR_TEST_BUILD_AFTER)
  get_property(patterns DIRECTORY PROPERTY ZELVAR_TEST_PATTERNS)
  list(REMOVE_DUPLICATES deps)
  list(REMOVE_DUPLICATES build_after)
  _zelvar_test_program(${program} "${sources}" "${deps}" "${definitions}"
                       "${build_after}")
  if(ZELVAR_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${program} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${ZELVAR_TEST_UNITY_BATCH})
  endif()
  list(JOIN patterns ":" filter)
  add_test(NAME ${program}_unlisted COMMAND $<TARGET_FILE:${program}> "--gtest_filter=-${filter}"
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(tmpdir "${CMAKE_CURRENT_BINARY_DIR}/${program}_unlisted.tmp")
  file(MAKE_DIRECTORY "${tmpdir}")
  set_tests_properties(${program}_unlisted PROPERTIES TIMEOUT 600
    ENVIRONMENT "ZELVAR_TESTDATA=${zelvar_SOURCE_DIR}/testdata;ZELVAR_BUILD=${zelvar_BINARY_DIR};TEST_TMPDIR=${tmpdir}")
endfunction()

# Sets <out_var> to the GoogleTest filter patterns that select exactly the
# tests defined in <text>: "Suite.Name" for TEST and TEST_F, every
# instantiation of a TEST_P, every type of a TYPED_TEST or TYPED_TEST_P.
function(_zelvar_test_patterns out_var text)
  set(ws "[ \t\r\n]*")
  set(id "[A-Za-z0-9_]+")
  string(REGEX MATCHALL
    "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(${ws}${id}${ws},${ws}${id}"
    found "${text}")
  set(patterns)
  foreach(m IN LISTS found)
    string(REGEX MATCH "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(${ws}(${id})${ws},${ws}(${id})"
           parsed "${m}")
    set(kind ${CMAKE_MATCH_1})
    set(suite ${CMAKE_MATCH_2})
    set(test ${CMAKE_MATCH_3})
    if(kind STREQUAL "TEST" OR kind STREQUAL "TEST_F")
      list(APPEND patterns "${suite}.${test}")
    elseif(kind STREQUAL "TEST_P")
      list(APPEND patterns "*/${suite}.${test}/*" "${suite}.${test}/*")
    elseif(kind STREQUAL "TYPED_TEST")
      list(APPEND patterns "${suite}/*.${test}")
    else()
      list(APPEND patterns "*/${suite}/*.${test}" "${suite}/*.${test}")
    endif()
  endforeach()
  set(${out_var} ${patterns} PARENT_SCOPE)
endfunction()

# zelvar_benchmark(<name> SOURCES ... [DEPS ...])
# A Google Benchmark program; built by `make bench`, never run by the tests.
function(zelvar_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark
                        benchmark::benchmark_main Threads::Threads)
  add_dependencies(benchmarks ${name})
endfunction()

# zelvar_proto_library(<name> PROTOS a.proto ... [DEPS ...])
# Runs protoc on the schema files of one directory. Imports are written
# relative to the project root ("engine/rescorer/lm_rescorer_config.proto"),
# and the generated sources land in the build tree under the same relative
# path, so they are included as "engine/online/recognizer_params.pb.h".
# DEPS names the libraries of the imported schemas.
#
# The generated code joins the directory's one library <name>: when the
# directory also has hand-written code, its zelvar_library(<name> ...) may
# stand before or after this call. The sources are attached once the
# directory's CMakeLists.txt has been read; when no zelvar_library(<name>)
# exists by then, the library is made of the generated code alone.
function(zelvar_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS" ${ARGN})
  zelvar_protoc(srcs PROTOS ${ARG_PROTOS})
  # The arguments are expanded now; the call itself runs at the end of the
  # directory.
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL _zelvar_attach_protos [[${name}]] [[${srcs}]] [[${ARG_DEPS}]])")
endfunction()

# zelvar_protoc(<out_var> PROTOS a.proto ...)
# Only generates: sets <out_var> to the generated sources of the schema files,
# for a schema that a single program compiles in (a test's own messages).
# The program links protobuf::libprotobuf itself.
function(zelvar_protoc out_var)
  cmake_parse_arguments(ARG "" "" "PROTOS" ${ARGN})
  find_package(Protobuf REQUIRED)
  file(RELATIVE_PATH rel ${zelvar_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(srcs)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(base ${proto} NAME_WE)
    set(out_cc ${zelvar_BINARY_DIR}/${rel}/${base}.pb.cc)
    set(out_h ${zelvar_BINARY_DIR}/${rel}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND ${Protobuf_PROTOC_EXECUTABLE} --proto_path=${zelvar_SOURCE_DIR}
              --cpp_out=${zelvar_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} ${Protobuf_PROTOC_EXECUTABLE}
      COMMENT "protoc ${rel}/${proto}"
      VERBATIM)
    list(APPEND srcs ${out_cc} ${out_h})
  endforeach()
  # Generated code is not held to the project's extra warnings.
  set_source_files_properties(${srcs} PROPERTIES COMPILE_OPTIONS "-Wno-extra")
  set(${out_var} ${srcs} PARENT_SCOPE)
endfunction()

function(_zelvar_attach_protos name srcs deps)
  if(NOT TARGET ${name})
    add_library(${name} STATIC)
  endif()
  set(target ${name})
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    # A whole-archive library: its objects live in <name>_archive.
    set(target ${name}_archive)
  endif()
  target_sources(${target} PRIVATE ${srcs})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${deps})
endfunction()

# zelvar_check_no_fma()
# Every multiply and add is rounded on its own, but the baseline instruction
# set has fused multiply-add and a compiler pattern (complex products in the
# vectoriser) can still emit one. This test disassembles the code of every
# library that may hold one (the objects and sections whose bytes hold the
# start of a fused encoding) and fails on any fused instruction, naming the
# library and the function.
function(zelvar_check_no_fma)
  get_property(libs GLOBAL PROPERTY ZELVAR_LIBRARIES)
  set(files)
  foreach(lib IN LISTS libs)
    list(APPEND files "$<TARGET_FILE:${lib}>")
  endforeach()
  # The LLVM disassembler (the install script brings it) reads code several
  # times faster than GNU objdump, the fallback.
  find_program(ZELVAR_LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14)
  set(objdump objdump)
  if(ZELVAR_LLVM_OBJDUMP)
    set(objdump ${ZELVAR_LLVM_OBJDUMP})
  endif()
  add_test(NAME no_fused_multiply_add
           COMMAND bash ${zelvar_SOURCE_DIR}/cmake/check_no_fma.sh
                   --objdump ${objdump} ${files})
  # Started first, so that it never runs alone at the end of a parallel run.
  set_tests_properties(no_fused_multiply_add PROPERTIES COST 1000)
  # The scan and the check on small objects that hold one fused instruction
  # each (every family, the ends of every opcode range) and on clean ones,
  # with the same disassembler.
  add_test(NAME no_fused_multiply_add_finds_each_family
           COMMAND bash ${zelvar_SOURCE_DIR}/cmake/check_no_fma_test.sh
                   --objdump ${objdump} --cc ${CMAKE_C_COMPILER}
                   --ar ${CMAKE_AR})
endfunction()
