// The session engine of the online recognizer. For now the unit holds the
// engine's start-up flags, read by the session parts at the moment of use.
#ifndef ENGINE_ONLINE_DUNMERE_H_
#define ENGINE_ONLINE_DUNMERE_H_

#include <string>

#include "base/flags_lite.h"

DECLARE_int32(eos_silence_duration);
DECLARE_int32(eos_silence_short_duration);
DECLARE_int32(psm_min_length);
DECLARE_bool(use_large_end_silence_threshold);
DECLARE_double(decoder_based_end_silence_ratio);
DECLARE_double(decoder_based_start_silence_ratio);
DECLARE_string(use_shorter_end_silence_queries);
DECLARE_string(start_silence_cutoff_queries);
DECLARE_bool(dump_all_result);
DECLARE_string(asr_feature_file);
DECLARE_bool(output_query_feature);
DECLARE_bool(enable_partial_post_processor);
DECLARE_bool(use_query_alignments);
DECLARE_bool(enable_tw_trad);
DECLARE_bool(enable_hk_trad);

#endif  // ENGINE_ONLINE_DUNMERE_H_
