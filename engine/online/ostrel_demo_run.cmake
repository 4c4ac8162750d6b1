# Runs the single-file recognizer on the demo model as the README's run
# command does, and checks that its standard output is exactly the answer
# line the README shows.
#   cmake -DOSTREL=<program> -DDEMO_DIR=<build>/testdata/demo
#         -DREADME=<source>/README.md -P ostrel_demo_run.cmake
set(expected "Ans is bravo kilo echo alpha\n")

file(READ "${README}" readme)
string(FIND "${readme}" "    ${expected}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show the answer line: ${expected}")
endif()

execute_process(
  COMMAND "${OSTREL}" "--morwick_config=${DEMO_DIR}/morwick.ascii_proto"
          "--morwick_path=${DEMO_DIR}" "--wave_file=${DEMO_DIR}/sample.wav"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ostrel exited with ${status}:\n${err}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "ostrel printed \"${out}\", expected \"${expected}\"")
endif()
