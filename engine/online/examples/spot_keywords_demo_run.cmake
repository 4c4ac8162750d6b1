# Runs the keyword example on a copy of the demo's CLG model with
# "--keywords-mode=true" added to its option file: the sample's one "kilo"
# must be reported once, with its frames, and the utterance must end with a
# final line. Then again with the demo's phone-sequence table named in a
# copy of the parameter file: the load must say it loaded the table, and
# "kilo" must still be reported once.
#   cmake -DSPOT_KEYWORDS=<program> -DDEMO_DIR=<build>/testdata/demo
#         -DWORK_DIR=<scratch directory> -P spot_keywords_demo_run.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(COPY "${DEMO_DIR}/" DESTINATION "${WORK_DIR}"
     FILES_MATCHING PATTERN "*.mdl" PATTERN "*.fst" PATTERN "*.txt"
     PATTERN "*.conf" PATTERN "*.bin" PATTERN "*.arpa" PATTERN "*.ascii_proto"
     PATTERN "CMakeFiles" EXCLUDE)
file(APPEND "${WORK_DIR}/options_clg.conf" "--keywords-mode=true\n")
file(READ "${WORK_DIR}/morwick_clg.ascii_proto" params)
file(WRITE "${WORK_DIR}/morwick_clg_phones.ascii_proto"
     "${params}phone_sequence_table: \"$model_path/clg_phones.txt\"\n")

function(run_example config out_var err_var)
  execute_process(
    COMMAND "${SPOT_KEYWORDS}" "${WORK_DIR}/${config}" "${WORK_DIR}"
            "${DEMO_DIR}/sample.wav" kilo
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "spot_keywords ${config} exited with ${status}:\n${err}")
  endif()
  message(STATUS "spot_keywords ${config}:\n${out}")
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
endfunction()

# The printed keyword lines must be exactly one report of "kilo".
function(expect_one_kilo out config)
  string(REGEX MATCHALL "(^|\n)keyword: [^\n]*" reports "${out}")
  list(LENGTH reports count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR
            "spot_keywords ${config} printed ${count} keyword lines, not 1:\n${out}")
  endif()
  if(NOT out MATCHES "(^|\n)keyword: kilo \\(frames [0-9]+ ([0-9]+)\\)\n")
    message(FATAL_ERROR "spot_keywords ${config} reported no kilo:\n${out}")
  endif()
  # The sample's kilo sounds from 1.0 s to 1.3 s (frames 100 to 130, after
  # 0.3 s of silence, bravo's three tones of 0.15 s and a 0.25 s pause): it
  # is reported once it has ended, within the decoder's step of 10 frames
  # and the few frames its path needs to settle.
  set(frame ${CMAKE_MATCH_2})
  if(frame LESS 130 OR frame GREATER 145)
    message(FATAL_ERROR
            "spot_keywords ${config} reported kilo at frame ${frame}, not "
            "within 130 to 145, just after it was spoken:\n${out}")
  endif()
  if(NOT out MATCHES "(^|\n)final: [^\n]*\n$")
    message(FATAL_ERROR "spot_keywords ${config} printed no final line last:\n${out}")
  endif()
endfunction()

run_example(morwick_clg.ascii_proto labels labels_log)
expect_one_kilo("${labels}" morwick_clg.ascii_proto)
if(NOT labels_log MATCHES "No phone_sequence_table given")
  message(FATAL_ERROR "the load did not say it has no phone table:\n${labels_log}")
endif()

run_example(morwick_clg_phones.ascii_proto phones phones_log)
expect_one_kilo("${phones}" morwick_clg_phones.ascii_proto)
if(NOT phones_log MATCHES
   "Loaded the phone_sequence_table ${WORK_DIR}/clg_phones.txt: [1-9][0-9]* words")
  message(FATAL_ERROR "the load did not say it loaded the phone table:\n${phones_log}")
endif()
