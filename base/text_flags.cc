// Flags of the text side: pinyin segmentation, the pronunciation cache, the
// post-processors (LM embedding, noise filter, inverse text normalisation)
// and the POI corrector.
#include <string>

#include "base/flags_lite.h"

DEFINE_int32(max_pinyin_length, 50, "");
DEFINE_int32(max_path_number, 5, "");
DEFINE_int32(max_prons_per_word, 10000,
             "max prons per word to avoid memory exploration");
DEFINE_int32(prev_prons_kept, 250,
             "The prev_prons you want to keep when max_prons_per_word exceed");
DEFINE_int32(next_prons_kept, 4,
             "The next_prons you want to keep when max_prons_per_word exceed");
DEFINE_bool(enable_pron_cache, true, "switch pron cache on/off");

DEFINE_double(lm_embedding_threshold, 0.1, "");
DEFINE_string(lstm_name, "lstm", "");
DEFINE_string(ff_name, "input2", "");
DEFINE_int32(feature_dim, 768, "");
DEFINE_int32(eb_bypass_num, 3, "");
DEFINE_double(noise_threshold, 0.1, "");
DEFINE_int32(nf_bypass_num, 3, "");
DEFINE_int32(max_itn_visit, 100000, "");

DEFINE_string(poi_corrector_config_path,
              "server/query_corrector/testdata/poi_corrector_config.proto", "");
DEFINE_int32(poi_min_correction_size, 4, "");
DEFINE_bool(poi_enable_fuzzy_match, true, "");
DEFINE_int32(poi_max_distance, 50000, "poi line distance in meters");
// No component fetches these; the host is a placeholder.
DEFINE_string(poi_rule_config_center_url,
              "http://config-center.invalid/drawers/2903.json", "");
DEFINE_string(cantonese_poi_pattern_url,
              "http://config-center.invalid/drawers/2924.json", "");
DEFINE_string(mandarin_poi_pattern_url,
              "http://config-center.invalid/drawers/2925.json", "");
