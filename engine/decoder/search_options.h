// The option group of the CLG dynamic search. One instance lives in the
// loaded model, which registers it on its option set, reads the option file
// into it and fills the members that have no option; the CLG session
// decoder, its search core, the rescoring lattice and the RNN-T decoder keep
// a constant reference to it for their whole life:
//
//   zelvar::dcd::SearchOptions opts;      // every default set
//   kaldi::ParseOptions po("");
//   opts.Register(&po);                   // "--cbeam=12", "--max-arcs=..."
//   po.ReadConfigFile(path);
//
// Costs are negative log values; 2147483648 (2^31 as a float) is the
// search's infinite cost and the value of an unset float limit, 2147483647
// that of an unset integer limit. The header stays light: it is included by
// the model and every session decoder.
#ifndef ENGINE_DECODER_SEARCH_OPTIONS_H_
#define ENGINE_DECODER_SEARCH_OPTIONS_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace fst {
class SymbolTable;
}  // namespace fst

namespace kaldi {
class OptionsItf;
}  // namespace kaldi

namespace zelvar {
namespace dcd {

// The search's infinite cost (2^31 as a float).
constexpr float kInfiniteCost = 2147483648.0f;

// Every member but the embedding table: what a recognition session copies
// from the model's options before it sets up or resets a decoder.
struct SearchSettings {
  float cbeam = kInfiniteCost;           // search beam
  int32_t max_arcs = 2147483647;         // band limit on active arcs
  int32_t cnbest = 1;                    // hypotheses of the session decoder
  int32_t max_cycles = 2147483647;       // states per epsilon pass
  float insertion_penalty = 0.0f;        // per emitting arc and per word
  float acoustic_lookahead = 0.0f;       // look-ahead pruning above 2^-10
  bool determinize_lattice_for_clg = false;
  float rescoring_acoustic_scale = 1.0f;
  // The model's word symbol table (not owned).
  const fst::SymbolTable* word_symbols = nullptr;
  // Trailing words of each keyword that admit no edit.
  std::vector<int32_t> keyword_exact_tails;
  // Word id -> pronunciation, or null (not owned).
  const std::unordered_map<uint16_t, std::string>* word_prons = nullptr;
  // The file `word_prons` was read from, for messages.
  std::string word_prons_path;
  // Class tag word -> class symbol; "<hotword>" -> 0xfffb.
  std::map<uint16_t, uint16_t> word_map;
  bool use_lattice_pool = false;
  int32_t clg_silence_detection_interval = 10;
  int32_t gc_period = 25;
  bool gc_check = false;
  bool gen_lattice = false;
  bool use_search_pool = false;
  bool prune_eps = true;
  bool use_rescoring = false;
  int32_t max_lattice_states_cache = 0;
  int32_t max_rescoring_lattice_states_cache = 0;
  bool append_lattice_nbest = false;
  int32_t live_decoding_interval = 7;
  bool segmenter_switch = false;
  bool silence_detection = true;
  bool allow_non_final = false;
  int32_t output_time_stamp = 0;
  bool output_with_space = false;
  bool keywords_mode = false;
  float keyword_diff_threshold = 0.95f;
  int32_t keyword_restart_threshold = 6000;
  bool endless_test_mode = false;
  int32_t max_total_tokens_for_gc = 2147483647;
  int32_t lm_rescorer_cache_size = 10000;
  bool ctc_model = false;
  bool use_dynamic_beam = false;
  bool partial_post_processor = false;
  // Copied from the model parameters; not read by the search.
  std::string model_param_text;
  int32_t max_token_per_state = 15;
  bool enable_arm_fast_gemm = false;
  // Bound on the token arcs of a rescoring path.
  int32_t max_path_length = 2147483647;
  // Per-keyword tables: 0 ratio thresholds, 1 duration bounds, 2 score
  // thresholds (further entries as the model fills them).
  std::vector<std::unordered_map<std::string, float>> per_keyword_tables;
  // Keyword -> allowed edit distance.
  std::map<std::string, int32_t> keyword_edit_distances;
  // The three keyword limit sets.
  std::vector<std::set<std::string>> keyword_limit_sets =
      std::vector<std::set<std::string>>(3);
  // Key -> keyword text.
  std::map<std::string, std::string> keyword_map;
  float length_penalty = 0.0f;
  float temperature_scale = 1.0f;
  int32_t rnnt_beam = 10;
  int32_t rnnt_batch_size = 1;
  int32_t rnnt_height_beam = 0;
  float rnnt_last_score_threshold = 0.0f;
  float rnnt_score_threshold = -0.1f;
  bool rnnt_strict_prune = false;
  bool rnnt_lstm_encoder = false;
  bool attention_rescoring = false;
  float keyword_noise_threshold = 0.1f;
  // Copied from the model parameters: noise filtering (cleared when a flag
  // cancels it) and POI correction.
  bool enable_noise_filter = false;
  bool enable_poi_corrector = false;
  float acoustic_scale = 1.0f;
  float trans_scale = 0.1f;
  bool cache_dest_states = true;
  float clattice_beam = kInfiniteCost;
  int32_t fst_reset_period = 32;
  bool early_mission = false;
  bool dump_traceback = false;
  bool colorize = true;
};

struct SearchOptions : SearchSettings {
  SearchOptions();

  // Registers the 52 options, each with its name, member and help text.
  void Register(kaldi::OptionsItf* opts);

  // Raises the toolkit error, naming the option and its value, for what the
  // searches are not defined for: a float option that is not finite, a
  // "cbeam" or "clattice-beam" below 0, a "temperature-scale" whose inverse
  // is not a finite positive number, and, with "use-lattice-pool", a
  // negative pool size. What the searches clamp (limits and periods of 0 or
  // below, n-best counts) passes. The CLG decoding step is checked by the
  // model against its subsampling factor.
  void Check() const;

  // Word -> embedding vector (maximum load factor 1.0).
  std::unordered_map<std::string, std::vector<float>> embedding_table;
};

}  // namespace dcd
}  // namespace zelvar

#endif  // ENGINE_DECODER_SEARCH_OPTIONS_H_
