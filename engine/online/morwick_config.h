// The record through which every recognition session sees its model: the
// model's own tuning options (set from its option file) and non-owning
// pointers to every loaded part and option group. Loading fills it; each
// session keeps a const pointer to it for its whole life. Only the keyword
// dictionary is owned (shared) by the record.
//
// The header stays light (no graph-library, protobuf or Eigen headers):
// sessions include it, and the parts are only declared here.
#ifndef ENGINE_ONLINE_MORWICK_CONFIG_H_
#define ENGINE_ONLINE_MORWICK_CONFIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace fst {
class SymbolTable;
}  // namespace fst

namespace kaldi {
class OptionsItf;
class TransitionModel;
}  // namespace kaldi

namespace zelvar {

class AcousticModelInterface;
class ChineseConverterHelper;
class ConfidencePredictorInterface;
class GraphResourceManager;
class PinyinSegmenter;
class PoiCorrector;
class PostProcessor;
class Tessaly;
class TextNormalizer;
class ThreadPool;
class VadConfig;
class WordSegmenter;
struct DNNDecodableConfig;
struct E2eSearchOptions;
struct FrontendConfig;
struct NimraDecodableConfig;
struct Nnet3DecodableConfig;
struct OnlineFasterDecoderOpts;
namespace dcd {
struct SearchOptions;
}  // namespace dcd

struct MorwickConfig {
  MorwickConfig() = default;
  MorwickConfig(const MorwickConfig&) = delete;
  MorwickConfig& operator=(const MorwickConfig&) = delete;
  // Releases the record's share of the keyword dictionary; nothing pointed
  // to is freed.
  ~MorwickConfig();

  // Registers "silence-phone-penalty", "ios-silence-phone-penalty",
  // "silence-phone-str", "enable-segmenter" and "dump-debug-audio".
  void Register(kaldi::OptionsItf* opts);

  std::string model_name = "default";
  // Global CMVN statistics file of batch-CMN models.
  std::string cmvn_train;
  // Silence phones as integers separated by colons.
  std::string silence_phone_str = "1:2:3:4:5";
  // Empty for RNN-T models.
  const kaldi::TransitionModel* transition_model = nullptr;
  AcousticModelInterface* acoustic_model = nullptr;
  const fst::SymbolTable* word_symbols = nullptr;
  GraphResourceManager* graph_resource = nullptr;
  // Parsed from silence_phone_str.
  std::vector<int32_t>* silence_phones = nullptr;
  std::set<std::string>* query_white_list = nullptr;
  Tessaly* rescorer_prototype = nullptr;
  // Head of the post-processor chain.
  PostProcessor* post_processor = nullptr;
  WordSegmenter* word_segmenter = nullptr;
  PoiCorrector* poi_corrector = nullptr;
  // Keyword -> its pronunciations.
  std::shared_ptr<std::map<std::string, std::set<std::string>>> keyword_dict;
  std::unordered_multimap<std::string, std::string>* word_homophones = nullptr;
  const OnlineFasterDecoderOpts* online_decoder_opts = nullptr;
  // Sessions write some of its switches.
  dcd::SearchOptions* search_opts = nullptr;
  const E2eSearchOptions* e2e_search_opts = nullptr;
  VadConfig* vad_config = nullptr;
  FrontendConfig* frontend_config = nullptr;
  ThreadPool* thread_pool = nullptr;
  const DNNDecodableConfig* dnn_decodable_config = nullptr;
  const Nnet3DecodableConfig* nnet3_decodable_config = nullptr;
  // The engine-backed decodable's options ("nimra-acoustic-scale").
  const NimraDecodableConfig* nimra_acoustic_scale = nullptr;
  float silence_phone_penalty = 0.0f;
  // Used instead of silence_phone_penalty in iOS mode when not 0.
  float ios_silence_phone_penalty = 0.0f;
  bool use_online_cmn = false;
  // No loader fills it: sessions start with confidence off.
  ConfidencePredictorInterface* confidence_predictor = nullptr;
  float confidence_threshold = 0.2f;
  // Copied into the frontend options at loading.
  bool enable_segmenter = true;
  // Reset period of sessions (a divisor).
  int32_t reset_freq = 1;
  int32_t decoder_thread_prio = 255;
  // No loader fills it: decodables get an empty cache.
  std::set<void*>* matrix_cache_data = nullptr;
  TextNormalizer* text_normalizer = nullptr;
  // Process-wide instances.
  ChineseConverterHelper* chinese_converter = nullptr;
  PinyinSegmenter* pinyin_segmenter = nullptr;
  // Registered and settable; nothing reads it.
  bool dump_debug_audio = false;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_MORWICK_CONFIG_H_
