// Flags of the audio frontend, the acoustic model reader and endpointing:
// queue bounds of the streaming stages, the steady-speech threshold, the
// endpointer's tail-number rule and the network's feature type.
#include <string>

#include "base/flags_lite.h"

DEFINE_int32(framer_stream_cache_size, 100, "framer stream cache size.");
DEFINE_int32(tee_stream_cache_size, 200, "tee stream cache size.");
DEFINE_int32(filter_stream_cache_size, 200, "filter stream cache size");
DEFINE_double(steady_speech_confidence_threshold, 0.8, "");
DEFINE_int32(tail_numbers_num, 3,
             "the number of tail numbers to disable kaldi endpointer");
DEFINE_string(feature_type, "",
              "feature type for nnet, currently only "
              "kFbankAndOnlinePitch/kFbank are supported, if it's empty, we "
              "will use default feature type specified in kaldi nnet model");
DEFINE_double(end_silence_second_pass_ratio, 0.75,
              "end silence second pass ratio");
