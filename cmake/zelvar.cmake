# Helpers shared by every directory's CMakeLists.txt.

# zelvar_library(<name> SOURCES ... [DEPS ...] [WHOLE_ARCHIVE])
# One static library per directory. WHOLE_ARCHIVE is for directories whose
# units register themselves at start-up (flags, class registries): the
# linker must keep their objects even when nothing refers to them, so the
# public name <name> links the archive whole into every program.
function(zelvar_library name)
  cmake_parse_arguments(ARG "WHOLE_ARCHIVE" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_WHOLE_ARCHIVE)
    add_library(${name}_archive STATIC ${ARG_SOURCES})
    target_link_libraries(${name}_archive PUBLIC ${ARG_DEPS})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE
      "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_archive>")
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# zelvar_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest program registered with CTest under its own name.
function(zelvar_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "ZELVAR_TESTDATA=${CMAKE_SOURCE_DIR}/testdata;ZELVAR_BUILD=${CMAKE_BINARY_DIR}")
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
# Runs protoc on the schema files of one directory. Generated sources land in
# the build tree under the same relative path, so they are included as
# "engine/online/recognizer_params.pb.h".
function(zelvar_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS" ${ARGN})
  find_package(Protobuf REQUIRED)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(srcs)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(base ${proto} NAME_WE)
    set(out_cc ${CMAKE_BINARY_DIR}/${rel}/${base}.pb.cc)
    set(out_h ${CMAKE_BINARY_DIR}/${rel}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND ${Protobuf_PROTOC_EXECUTABLE} --proto_path=${CMAKE_SOURCE_DIR}
              --cpp_out=${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${proto}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${proto} ${Protobuf_PROTOC_EXECUTABLE}
      COMMENT "protoc ${rel}/${proto}")
    list(APPEND srcs ${out_cc})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_compile_options(${name} PRIVATE -Wno-extra)
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
endfunction()
