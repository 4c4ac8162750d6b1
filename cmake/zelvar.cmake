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
    set_property(GLOBAL APPEND PROPERTY ZELVAR_LIBRARIES ${name}_archive)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE
      "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_archive>")
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY ZELVAR_LIBRARIES ${name})
  endif()
endfunction()

# zelvar_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest program registered with CTest under its own name.
function(zelvar_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main
                        Threads::Threads)
  # Test programs are compiled for a short build, not for a debugger: no
  # debug information and light optimisation, outside a Debug build. The
  # libraries they test keep the build type's flags, and results do not
  # change (-ffp-contract=off, no fast-math: every level rounds alike).
  # The template-heavy graph tests compile in about half the time, links
  # read far less, and a failure still names its file and line.
  target_compile_options(${name} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-O1;-g0>")
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  # Each test program gets a temporary directory of its own (GoogleTest's
  # TempDir() reads TEST_TMPDIR), so programs running side by side under
  # `ctest -j`, or from other build trees, never share a file name in /tmp.
  set(tmpdir "${CMAKE_CURRENT_BINARY_DIR}/${name}.tmp")
  file(MAKE_DIRECTORY "${tmpdir}")
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "ZELVAR_TESTDATA=${CMAKE_SOURCE_DIR}/testdata;ZELVAR_BUILD=${CMAKE_BINARY_DIR};TEST_TMPDIR=${tmpdir}")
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
# vectoriser) can still emit one. This test disassembles every library and
# fails on any fused instruction, naming the library and the function.
function(zelvar_check_no_fma)
  get_property(libs GLOBAL PROPERTY ZELVAR_LIBRARIES)
  set(files)
  foreach(lib IN LISTS libs)
    list(APPEND files "$<TARGET_FILE:${lib}>")
  endforeach()
  add_test(NAME no_fused_multiply_add
           COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/check_no_fma.sh ${files})
endfunction()
