# Runs the host example on the demo model as it is built, which must print
# exactly the two lines the README shows (the last partial event only, then
# the one hypothesis), and on copies of the demo model with partial results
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
  set(model_dir "${WORK_DIR}")
  if(ARGC GREATER 2)
    set(model_dir "${ARGV2}")
  endif()
  execute_process(
    COMMAND "${STREAM_FILE}" "${model_dir}/${config}" "${model_dir}"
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

run_example(morwick.ascii_proto as_built "${DEMO_DIR}")
if(NOT as_built STREQUAL "partial: ${sentence}\nfinal 1: ${sentence}\n")
  message(FATAL_ERROR
          "stream_file printed other lines than the README shows:\n${as_built}")
endif()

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
