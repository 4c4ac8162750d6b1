/*
 * Binds the search's option names to the members of SearchOptions and checks the values that come
 * out of parsing. Register hands the parser the address of each member, so reading an option file
 * afterwards writes straight into the object. Check is a separate step that Register does not
 * trigger: it has to run after parsing to see the final values, and it stops at the first one it
 * refuses. Nothing links the two lists, so a new float option needs a line in both.
 */
#include "engine/decoder/search_options.h"

#include <cmath>

#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace zelvar {
namespace dcd {

SearchOptions::SearchOptions() {
  // The table rehashes once it would hold more than one entry per bucket on average. The other
  // members get their defaults from the initializers in SearchSettings.
  embedding_table.max_load_factor(1.0f);
}

// The parser keeps pointers to the members, so this object must stay alive and at the same address
// for as long as the parser is used. The defaults shown in the usage are the values the members
// hold at this call, so change a default before registering, not after. The first argument is the
// name an option file uses; the last is only help text and may differ from it.
void SearchOptions::Register(kaldi::OptionsItf* opts) {
  opts->Register("cbeam", &cbeam, "beam");
  opts->Register("max-arcs", &max_arcs, "max_arcs");
  opts->Register("max-cycles", &max_cycles, "max_cycles");
  opts->Register("acoustic-scale", &acoustic_scale, "acoustic_scale");
  opts->Register("trans-scale", &trans_scale, "trans_scale");
  opts->Register("use-lattice-pool", &use_lattice_pool, "use_lattice_pool");
  opts->Register("cache-dest-states", &cache_dest_states,
                 "cache_dest_states");
  opts->Register("clg-silence-detection-interval",
                 &clg_silence_detection_interval,
                 "silence detection interval");
  opts->Register("gc-period", &gc_period, "gc_period");
  opts->Register("gc-check", &gc_check, "gc_check");
  opts->Register("gen-lattice", &gen_lattice, "gen_lattice");
  // The help text says "lattice_beam", but a file has to set "clattice-beam".
  opts->Register("clattice-beam", &clattice_beam, "lattice_beam");
  opts->Register("determinize-lattice-for-clg", &determinize_lattice_for_clg,
                 "If true, determinize the lattice (in a special sense, "
                 "keeping only best pdf-sequence for each word-sequence).");
  opts->Register("use-search-pool", &use_search_pool, "use_search_pool");
  opts->Register("fst-reset-period", &fst_reset_period, "fst_reset_period");
  opts->Register("early-mission", &early_mission, "early_mission");
  opts->Register("dump-traceback", &dump_traceback, "dump_traceback");
  opts->Register("acoustic-lookahead", &acoustic_lookahead,
                 "acoustic_lookahead");
  opts->Register("colorize", &colorize, "colorize");
  opts->Register("prune-eps", &prune_eps, "prune_eps");
  // "nbest" is help text here too; a file line "--nbest=5" does not reach this member.
  opts->Register("cnbest", &cnbest, "nbest");
  opts->Register("insertion-penalty", &insertion_penalty,
                 "insertion_penalty");
  opts->Register("use-rescoring", &use_rescoring, "use_rescoring");
  opts->Register("rescoring-acoustic-scale", &rescoring_acoustic_scale,
                 "rescoring_acoustic_scale");
  opts->Register("max-lattice-states-cache", &max_lattice_states_cache,
                 "max_lattice_states_cache");
  opts->Register("max-rescoring-lattice-states-cache",
                 &max_rescoring_lattice_states_cache,
                 "max_rescoring_lattice_states_cache");
  opts->Register("allow-non-final", &allow_non_final, "allow_non_final");
  // An integer in this group. OnlineFasterDecoderOpts has an option of the same name, so the two
  // meet when both groups are registered on one parser.
  opts->Register("output-time-stamp", &output_time_stamp,
                 "output-time-stamp");
  opts->Register("live-decoding-interval", &live_decoding_interval,
                 "live-decoding-interval");
  opts->Register("keywords-mode", &keywords_mode, "keywords_mode");
  opts->Register("max-token-per-state", &max_token_per_state,
                 "max-token-per-state");
  opts->Register("output-with-space", &output_with_space,
                 "output_with_space");
  opts->Register("keyword-diff-threshold", &keyword_diff_threshold,
                 "keyword_diff_threshold");
  opts->Register("keyword-restart-threshold", &keyword_restart_threshold,
                 "keyword-restart-threshold");
  opts->Register("endless-test-mode", &endless_test_mode,
                 "endless-test-mode");
  opts->Register("enable-arm-fast-gemm", &enable_arm_fast_gemm,
                 "enable_arm_fast_gemm");
  opts->Register("max-total-tokens-for-gc", &max_total_tokens_for_gc,
                 "max-total-tokens-for-gc");
  opts->Register("ctc-model", &ctc_model, "ctc-model");
  opts->Register("lm-rescorer-cache-size", &lm_rescorer_cache_size,
                 "lm-rescorer-cache-size");
  opts->Register("use-dynamic-beam", &use_dynamic_beam,
                 "use dynamic beam during decoding, we decrease beam when "
                 "decoding is slow.");
  opts->Register("partial-post-processor", &partial_post_processor,
                 "enable partial post processor, both in online and offline");
  opts->Register("length-penalty", &length_penalty, "length-penalty");
  opts->Register("temperature-scale", &temperature_scale,
                 "temperature_scale");
  opts->Register("rnnt-beam", &rnnt_beam, "rnnt_beam");
  opts->Register("rnnt-batch-size", &rnnt_batch_size, "rnnt_batch_size");
  opts->Register("rnnt-score-threshold", &rnnt_score_threshold,
                 "rnnt_score_threshold");
  opts->Register("rnnt-lstm-encoder", &rnnt_lstm_encoder,
                 "rnnt_lstm_encoder");
  opts->Register("attention-rescoring", &attention_rescoring,
                 "attention_rescoring");
  opts->Register("keyword-noise-threshold", &keyword_noise_threshold,
                 "keyword_noise_threshold");
  opts->Register("rnnt-height-beam", &rnnt_height_beam, "rnnt_height_beam");
  opts->Register("rnnt-last-score-threshold", &rnnt_last_score_threshold,
                 "rnnt_last_score_threshold");
  opts->Register("rnnt-strict-prune", &rnnt_strict_prune,
                 "rnnt_strict_prune");
}

namespace {

// Refuses NaN and both infinities but accepts any sign and size. `name` is the option's spelling
// with hyphens, so the message shows what to look for in the option file.
void CheckFinite(const char* name, float value) {
  if (!std::isfinite(value)) {
    KALDI_ERR << "\"" << name << "\" " << value << " is not finite";
  }
}

// NaN compares false with everything, so `value >= 0.0f` fails for it and the negated condition
// raises the error; writing it as `value < 0.0f` would let NaN past that half. The default
// kInfiniteCost is 2^31, an ordinary finite float, so an unset beam passes.
void CheckBeam(const char* name, float value) {
  if (!(value >= 0.0f && std::isfinite(value))) {
    KALDI_ERR << "\"" << name << "\" " << value
              << " is not a finite value of 0 or more";
  }
}

}  // namespace

// The conditions are written so that NaN fails them.
void SearchOptions::Check() const {
  // Each failure raises an error at once, so with several bad values only the first in this order
  // is reported.
  CheckBeam("cbeam", cbeam);
  CheckBeam("clattice-beam", clattice_beam);
  CheckFinite("acoustic-scale", acoustic_scale);
  CheckFinite("trans-scale", trans_scale);
  CheckFinite("acoustic-lookahead", acoustic_lookahead);
  CheckFinite("insertion-penalty", insertion_penalty);
  CheckFinite("rescoring-acoustic-scale", rescoring_acoustic_scale);
  CheckFinite("keyword-diff-threshold", keyword_diff_threshold);
  CheckFinite("length-penalty", length_penalty);
  // Negative values have to pass here, as the default is -0.1; only finiteness is required.
  CheckFinite("rnnt-score-threshold", rnnt_score_threshold);
  CheckFinite("keyword-noise-threshold", keyword_noise_threshold);
  CheckFinite("rnnt-last-score-threshold", rnnt_last_score_threshold);
  // The RNN-T model scales its logits by the inverse.
  if (!(temperature_scale > 0.0f && std::isfinite(temperature_scale) &&
        std::isfinite(1.0f / temperature_scale))) {
    // Being above 0 is not enough: 1e-39 is a positive float, but its inverse, 1e39, exceeds the
    // largest float (about 3.4e38) and becomes infinite, so it is refused. 0 and negative values
    // already fail the first comparison.
    KALDI_ERR << "\"temperature-scale\" " << temperature_scale
              << " is not a finite value above 0 with a finite inverse";
  }
  // The sizes matter only with the pool switched on, so a negative size passes while
  // `use_lattice_pool` is false. The default of 0 passes in both cases.
  if (use_lattice_pool) {
    if (max_lattice_states_cache < 0) {
      KALDI_ERR << "\"max-lattice-states-cache\" " << max_lattice_states_cache
                << " is below 0 (with \"use-lattice-pool\")";
    }
    if (max_rescoring_lattice_states_cache < 0) {
      KALDI_ERR << "\"max-rescoring-lattice-states-cache\" "
                << max_rescoring_lattice_states_cache
                << " is below 0 (with \"use-lattice-pool\")";
    }
  }
}

}  // namespace dcd
}  // namespace zelvar
