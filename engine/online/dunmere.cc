#include "engine/online/dunmere.h"

// eos_silence_duration, eos_silence_short_duration and
// use_shorter_end_silence_queries are accepted for compatibility with
// existing flag files; nothing reads them.
DEFINE_int32(eos_silence_duration, 30, "int: [0, 60]");
DEFINE_int32(eos_silence_short_duration, 10, "int: [0, 60]");
DEFINE_int32(psm_min_length, 3, "minimum word length for psm output");
DEFINE_bool(use_large_end_silence_threshold, false,
            "Note, this will override the user defined threshold");
DEFINE_double(decoder_based_end_silence_ratio, 2.0,
              "Ratio of decoder based end silence and vad end silence");
DEFINE_double(decoder_based_start_silence_ratio, 1.2,
              "Ratio of decoder based start silence and vad start silence");
DEFINE_string(use_shorter_end_silence_queries, "cancel,confirm", "");
DEFINE_string(start_silence_cutoff_queries, "冷,热,饿",
              "single cn char in short duration wouldn't be cut off,result in "
              "waiting start silence");
DEFINE_bool(dump_all_result, false,
            "Dump all result in final result in live decoding mode, set it to "
            "true if you want to get all decoding result by harvik");
DEFINE_string(asr_feature_file, "", "dump asr feature to file if not empty");
DEFINE_bool(output_query_feature, false, "return query asr feature or not.");
DEFINE_bool(enable_partial_post_processor, false,
            "enable post processor when live decoding");
DEFINE_bool(use_query_alignments, false,
            "use query ailnments feature when filt noise");
DEFINE_bool(enable_tw_trad, false, "Output TW traditional Chinese format.");
DEFINE_bool(enable_hk_trad, false, "Output HK traditional Chinese format.");
