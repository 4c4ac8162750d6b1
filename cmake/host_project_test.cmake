# A host project that adds this tree with add_subdirectory and links
# zelvar_host, as the README shows, configured in WORK_DIR (nothing is
# compiled). It must configure without GoogleTest and Google Benchmark (both
# are disabled for the run, so a lookup of either fails it) and without
# looking for gperftools, define no test, benchmark, fuzz or demo-model
# target and no test, and its default build must make the host's program
# and what it links, not the tree's programs.
#
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<dir> -DGENERATOR=Ninja
#         [-DMAKE_PROGRAM=<ninja>] [-DC_COMPILER=...] [-DCXX_COMPILER=...]
#         -P host_project_test.cmake

foreach(var SOURCE_DIR WORK_DIR GENERATOR)
  if(NOT ${var})
    message(FATAL_ERROR "host_project_test: ${var} is not set")
  endif()
endforeach()
# The target and step lists are Ninja's.
if(NOT GENERATOR STREQUAL "Ninja")
  message(FATAL_ERROR "host_project_test: needs the Ninja generator, not ${GENERATOR}")
endif()
set(ninja ninja)
if(MAKE_PROGRAM)
  set(ninja ${MAKE_PROGRAM})
endif()

set(host ${WORK_DIR}/host)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${host})
file(WRITE ${host}/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(my_host LANGUAGES C CXX)
add_subdirectory(\"${SOURCE_DIR}\" zelvar)
add_executable(my_host main.cc)
target_link_libraries(my_host PRIVATE zelvar_host)
")
file(WRITE ${host}/main.cc
     "#include \"engine/online/morwick.h\"\nint main() { return 0; }\n")

set(options -G ${GENERATOR}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
if(MAKE_PROGRAM)
  list(APPEND options -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(C_COMPILER)
  list(APPEND options -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
if(CXX_COMPILER)
  list(APPEND options -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${host} -B ${build} ${options}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The host project does not configure:\n${out}\n${err}")
endif()

set(problems)

file(STRINGS ${build}/CMakeCache.txt cache)
foreach(entry IN LISTS cache)
  if(entry MATCHES "^(GTEST|GTest|GMOCK|benchmark|TCMALLOC)[A-Za-z_]*:")
    list(APPEND problems "the configuration looked up ${entry}")
  endif()
endforeach()

# Every target and output the build knows, one "name: rule" line each.
execute_process(
  COMMAND ${ninja} -C ${build} -t targets all
  RESULT_VARIABLE status OUTPUT_VARIABLE targets ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Cannot list the host build's targets:\n${err}")
endif()
string(REGEX MATCHALL "[^\n]+" target_lines "${targets}")
set(test_only
    "(_test|_tests|_tests_unlisted|_bench|_replay|_fuzzer)$"
    "^(zelvar_test_pch(_O1)?|benchmarks|demo_model|make_demo_model|testdata_demo)$"
    "^(fuzz|fuzz_replay_main|server_testing|base_registry_test_classes)$"
    "^test$")
set(seen_host FALSE)
foreach(line IN LISTS target_lines)
  if(NOT line MATCHES "^([^:]+): ")
    continue()
  endif()
  get_filename_component(name ${CMAKE_MATCH_1} NAME)
  if(name STREQUAL "my_host")
    set(seen_host TRUE)
  endif()
  foreach(pattern IN LISTS test_only)
    if(name MATCHES "${pattern}")
      list(APPEND problems "the build defines the target ${line}")
    endif()
  endforeach()
endforeach()
if(NOT seen_host)
  list(APPEND problems "the target list has no my_host:\n${targets}")
endif()

# No test is registered.
if(EXISTS ${build}/zelvar/CTestTestfile.cmake)
  list(APPEND problems "the tree registered tests (zelvar/CTestTestfile.cmake)")
endif()

# The host's default build, without running it: the host program and the
# libraries it links, none of the tree's programs.
execute_process(
  COMMAND ${ninja} -C ${build} -n
  RESULT_VARIABLE status OUTPUT_VARIABLE steps ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Cannot list the host build's steps:\n${err}")
endif()
string(REGEX MATCHALL "[^\n]+" step_lines "${steps}")
set(host_linked FALSE)
set(step_count 0)
foreach(line IN LISTS step_lines)
  if(NOT line MATCHES "^\\[[0-9]+/[0-9]+\\] ")
    continue()
  endif()
  math(EXPR step_count "${step_count} + 1")
  if(line MATCHES "Linking CXX executable my_host$")
    set(host_linked TRUE)
  elseif(line MATCHES "Linking CXX executable")
    list(APPEND problems "the default build links another program: ${line}")
  endif()
endforeach()
if(NOT host_linked)
  list(APPEND problems "the default build does not link my_host:\n${steps}")
endif()

if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "host project in ${WORK_DIR}:\n${text}")
endif()
message(STATUS "The host project configures; its default build has "
               "${step_count} steps.")
