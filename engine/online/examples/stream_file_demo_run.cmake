# Runs the host example on copies of the demo model with partial results
# switched on: the HCLG model must print partials and the demo sentence as
# its best final result; the CLG model, with word times also switched on,
# must print the sentence and one timed line per word, in order.
#   cmake -DSTREAM_FILE=<program> -DDEMO_DIR=<build>/testdata/demo
#         -DWORK_DIR=<scratch directory> -P stream_file_demo_run.cmake
set(sentence "bravo kilo echo alpha")
file(REMOVE_RECURSE "${WORK_DIR}")
file(COPY "${DEMO_DIR}/" DESTINATION "${WORK_DIR}"
     FILES_MATCHING PATTERN "*.mdl" PATTERN "*.fst" PATTERN "*.txt"
     PATTERN "*.conf" PATTERN "*.bin" PATTERN "*.arpa" PATTERN "*.ascii_proto"
     PATTERN "CMakeFiles" EXCLUDE)
file(APPEND "${WORK_DIR}/options.conf" "--output-partial=true\n")
file(APPEND "${WORK_DIR}/options_clg.conf"
     "--output-partial=true\n--output-time-stamp=true\n")

function(run_example config out_var)
  execute_process(
    COMMAND "${STREAM_FILE}" "${WORK_DIR}/${config}" "${WORK_DIR}"
            "${DEMO_DIR}/sample.wav"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "stream_file ${config} exited with ${status}:\n${err}")
  endif()
  message(STATUS "stream_file ${config}:\n${out}")
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

function(expect out pattern what)
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "stream_file printed no ${what}:\n${out}")
  endif()
endfunction()

run_example(morwick.ascii_proto hclg)
expect("${hclg}" "(^|\n)partial: [a-z]" "partial result")
expect("${hclg}" "(^|\n)final 1: ${sentence}\n" "final result \"${sentence}\"")
# A partial comes before the final result.
string(FIND "${hclg}" "partial: " first_partial)
string(FIND "${hclg}" "final 1: " first_final)
if(first_partial GREATER first_final)
  message(FATAL_ERROR "the partial results came after the final one:\n${hclg}")
endif()

run_example(morwick_clg.ascii_proto clg)
expect("${clg}" "(^|\n)partial: [a-z]" "partial result")
expect("${clg}" "(^|\n)final 1: ${sentence}\n" "final result \"${sentence}\"")
set(words_pattern "")
foreach(word IN ITEMS bravo kilo echo alpha)
  string(APPEND words_pattern "word: ${word} [0-9.]+ s \\+ [0-9.]+ s\n")
endforeach()
expect("${clg}" "${words_pattern}" "word times of ${sentence}")
