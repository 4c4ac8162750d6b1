// The loaded recognition model: it owns every shared part that sessions use
// (acoustic and transition models, decoding graph, word symbols, rescorer
// prototype, text tools, VAD and frontend configurations, the decoding pool)
// and the option groups tuned from the model's option file, and fills the
// MorwickConfig record through which sessions see them. Loading runs once,
// in a fixed order, in the constructor; the pool starts last.
//
//   zelvar::MorwickImpl model(params);           // throws on load errors
//   const zelvar::MorwickConfig& config = model.config();
//
// Also the model's start-up flags, read when a model loads.
#ifndef ENGINE_ONLINE_MORWICK_IMPL_H_
#define ENGINE_ONLINE_MORWICK_IMPL_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/flags_lite.h"
#include "engine/decoder/search_options.h"
#include "engine/dnn/dnn_decodable.h"
#include "engine/frontend/feature_window.h"
#include "engine/frontend/frontend_config.h"
#include "engine/frontend/mel_computations.h"
#include "engine/frontend/online_process_pitch.h"
#include "engine/frontend/pitch_options.h"
#include "engine/interface/acoustic_model_interface.h"
#include "engine/nimra/nimra_decodable.h"
#include "engine/nnet3/nnet3-decodable.h"
#include "engine/online/morwick_config.h"
#include "engine/online/online-faster-decoder.h"
#include "engine/rnnt/e2e_search_options.h"

DECLARE_bool(enable_eos);
DECLARE_bool(cancel_noise_filter);

namespace kaldi {
class OptionsItf;
}  // namespace kaldi

namespace zelvar {

class MorwickParams;
class ThreadPool;
class VadConfig;
class Vantrel;

class MorwickImpl {
 public:
  // Every option group and the record at their defaults; the three keyword
  // limit sets exist, empty. Nothing is loaded.
  MorwickImpl();
  // The defaults, then loading from the parameters. A parameter message
  // that cannot be used (an empty acoustic model path for a type other
  // than "kRnnt", fewer than one recognizer thread, a reset period below 1),
  // an unknown acoustic model type or graph resource name, a missing word
  // symbol table, unreadable model files, and parts that this build cannot
  // load yet raise the toolkit error; the parts built so far are freed.
  explicit MorwickImpl(const MorwickParams& params);
  // The same from the binary encoding of the parameters; an encoding that
  // does not parse raises the toolkit error.
  explicit MorwickImpl(const std::string& serialized);
  // Shuts the decoding pool down first, then frees the parts in the reverse
  // order of loading.
  ~MorwickImpl();
  MorwickImpl(const MorwickImpl&) = delete;
  MorwickImpl& operator=(const MorwickImpl&) = delete;

  // Registers the model's option groups in their fixed order: CLG search,
  // end-to-end search, online decoder (with its lattice options), pitch
  // extraction, pitch processing, window, mel banks, the four filterbank
  // options, frame, frontend, the record's own options, DNN decodable, nnet3
  // decodable (with its "optimization." and "computation." groups), and
  // "nimra-acoustic-scale". A name registered twice reaches its last
  // registration (the option reader's rule).
  void RegisterOptions(kaldi::OptionsItf* opts);

  // The option part of loading, for an acoustic model of `feature_type`:
  // the option reader with the groups; the VAD configuration from
  // silence_detection_config_file (with the silence phones as they are
  // before the option file) and its segmenter options; the option file
  // nnet_config_file; the adjustments after reading (keyword files in
  // keywords mode); the silence phone list; the frontend configuration.
  // Raises the toolkit error for an unreadable VAD or option file, a line
  // that is not --name=value, segmenter options out of range, a DNN voice
  // detector the frontend cannot use, or a silence phone string that does
  // not parse or is empty (naming the option file). Wires the
  // record's pointers to the option groups, the silence phones and the two
  // configurations.
  void LoadOptions(const MorwickParams& params, FeatureType feature_type);

  const MorwickConfig& config() const { return config_; }
  // The graph resource configuration names a hotword graph.
  bool IsOneshotEnabled() const { return oneshot_enabled_; }

  // Sessions and what the model supports.
  // A new session over the model's record, owned by the caller; it must be
  // deleted before the model.
  Vantrel* CreateRecognizer() const;
  // Deletes the session (null allowed); an utterance still decoding is
  // cancelled first, its task ended (the session's destructor does it).
  void DeleteRecognizer(Vantrel* session) const;
  // The frontend's frame sample frequency, truncated; 0 without a
  // frontend configuration.
  int GetModelSampFreq() const;
  // The rescorer prototype, or null.
  Tessaly* GetRescorerPrototype() const { return rescorer_prototype_.get(); }
  // A traditional-script converter was obtained at loading.
  bool IsS2tAvailable() const { return s2t_available_; }

  // Run-time updates. They take no lock: the host calls them only while no
  // session of the model decodes, one at a time.
  // Replaces the query white list.
  void SetQueryWhiteList(const std::vector<std::string>& queries);
  // Reloads the graph resource from `graph` and, with a non-empty
  // `symbol_table`, replaces the word symbol table by the encoded table
  // read from it (read first: a file that does not parse raises the
  // toolkit error and changes nothing). No session of the model may exist
  // across a call with a table: the old table is freed.
  void ReloadGraph(const std::string& graph, const std::string& symbol_table);
  // The POI corrector's new model; an ERROR without a corrector.
  void ReloadPoiModel(const std::string& path);

  // Keyword and context updates. They take no lock: the host calls them
  // only while no session of the model decodes, one at a time.
  //
  // Registers the keywords in the model's homophone table, match limits
  // (the search options' keyword edit distances) and keyword length bound,
  // through the word segmenter and keyword dictionary.
  void SetKeywords(const std::vector<std::string>& keywords);
  // Registers the keyword and tells whether it is acceptable.
  bool CheckKeyword(const std::string& keyword);
  // Context phrases to labels of the word symbol table. With the search
  // option "keywords-mode" or "endless-test-mode" on, the keyword form: the
  // search options' keyword map and keyword kinds (exact tails) are
  // rewritten; otherwise the dictation form, which leaves them alone.
  void SegmentContext(const std::vector<std::string>& contexts,
                      std::vector<uint16_t>* labels) const;
  // The byte length of the longest keyword pronunciation + 10 (at least 10),
  // as the last registration left it.
  int32_t keyword_length_bound() const { return keyword_length_bound_; }

 private:
  void Init(const MorwickParams& params);
  void LoadAcousticModel(const MorwickParams& params);
  // Refuses an RNN-T network list of fewer than two files, or one naming a
  // file that cannot be opened.
  void CheckRnntNetworkFiles(const std::string& paths) const;
  // Refuses a "kNimra" model whose network has fewer outputs than pdfs.
  void CheckNimraOutputs(const std::string& path) const;
  // Refuses a "kNnet3" model whose network's output dimension or priors do
  // not match the transition model's pdf count.
  void CheckNnet3Outputs(const std::string& path) const;
  void CheckClgLabels(const MorwickParams& params) const;
  void CheckHclgLabels(const MorwickParams& params) const;
  void LoadNoiseFilter(const MorwickParams& params);
  void LoadGraphAndSymbols(const MorwickParams& params);
  void LoadRescorer(const MorwickParams& params);
  void LoadTextTools(const MorwickParams& params);
  void FillSearchTables();
  void ReadQueryWhiteList(const MorwickParams& params);
  void WireRecord(const MorwickParams& params);
  void StartPool(const MorwickParams& params);
  void AdjustAfterReading(const MorwickParams& params);
  // An RNN-T graph resource needs an RNN-T acoustic model and search
  // options its decoder can run with, and an RNN-T acoustic model needs
  // that resource: refused here rather than by every session.
  void CheckRnntOptions(const MorwickParams& params) const;
  // A CLG resource without a rescorer, with "use-rescoring" set.
  void CheckClgRescorer(const MorwickParams& params) const;
  // Raises the toolkit error for a search, endpointer or decodable option
  // out of its range (each group's Check).
  void CheckDecoderOptions() const;
  // An nnet3 network's context must hold the frame-subsampling factor's
  // frames.
  void CheckNnet3Context(const MorwickParams& params) const;
  void ParseSilencePhones(const std::string& option_file);
  void BuildFrontendConfig(const MorwickParams& params,
                           FeatureType feature_type);
  void CheckVadConfig(const MorwickParams& params);
  // Builds one frontend, as every session will: what the frontend refuses
  // fails the load naming the option file and the VAD configuration, and
  // its rows must be as wide as the acoustic model's network input.
  void ProbeFrontend(const MorwickParams& params) const;

  MorwickConfig config_;
  OnlineFasterDecoderOpts online_decoder_opts_;
  FrontendOptions frontend_opts_;
  FrameOptions frame_opts_;
  WindowOptions window_opts_;
  kaldi::MelBanksOptions mel_opts_;
  // Filterbank options without a group of their own.
  bool use_energy_ = false;
  float energy_floor_ = 0.0f;
  bool raw_energy_ = true;
  bool htk_compat_ = false;
  kaldi::PitchExtractionOptions pitch_opts_;
  kaldi::ProcessPitchOptions process_pitch_opts_;
  DNNDecodableConfig dnn_decodable_config_;
  Nnet3DecodableConfig nnet3_decodable_config_;
  NimraDecodableConfig nimra_decodable_config_;
  std::vector<int32_t> silence_phones_;
  dcd::SearchOptions search_opts_;
  E2eSearchOptions e2e_search_opts_;
  // The graph resource configuration names a hotword graph.
  bool oneshot_enabled_ = false;
  // A traditional-script converter was obtained.
  bool s2t_available_ = false;
  std::set<std::string> query_white_list_;
  // Owned parts, freed in the reverse of this order.
  std::unique_ptr<kaldi::TransitionModel> transition_model_;
  std::unique_ptr<AcousticModelInterface> acoustic_model_;
  std::unique_ptr<Tessaly> rescorer_prototype_;
  std::unique_ptr<GraphResourceManager> graph_resource_;
  std::unique_ptr<fst::SymbolTable> word_symbols_;
  // Word id -> phone sequence, for the ids that fit a 16-bit label.
  std::unique_ptr<std::unordered_map<uint16_t, std::string>> phone_sequences_;
  std::unique_ptr<VadConfig> vad_config_;
  std::unique_ptr<FrontendConfig> frontend_config_;
  std::unique_ptr<ThreadPool> thread_pool_;
  std::unique_ptr<PostProcessor> post_processor_;  // head of the chain
  std::unique_ptr<WordSegmenter> word_segmenter_;
  std::unique_ptr<std::unordered_multimap<std::string, std::string>>
      word_homophones_;
  // Kept here rather than in the search options: no decoder reads it.
  int32_t keyword_length_bound_ = 10;
  std::unique_ptr<TextNormalizer> text_normalizer_;
  std::unique_ptr<PoiCorrector> poi_corrector_;
  // Process-wide instances, never freed by the model.
  ChineseConverterHelper* chinese_converter_ = nullptr;
  PinyinSegmenter* pinyin_segmenter_ = nullptr;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_MORWICK_IMPL_H_
