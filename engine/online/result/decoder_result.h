// The records that carry recognition results through the system: the
// result of one utterance (n-best hypotheses, word alignment, the word table
// the decoder used, features for the post-processors) and its parts.
// Decoders fill them, the session normalises them, post-processors change
// them and hosts receive copies. Copies share only the symbol table's
// contents.
#ifndef ENGINE_ONLINE_RESULT_DECODER_RESULT_H_
#define ENGINE_ONLINE_RESULT_DECODER_RESULT_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/openfst.h"
#include "engine/fstext/lattice-weight.h"

namespace zelvar {

// One hypothesis of the n-best list.
struct RecognizerResult {
  RecognizerResult() = default;
  RecognizerResult(const std::string& text, const std::string& raw_text,
                   const std::string& phones, double confidence,
                   fst::LatticeWeightTpl<float> weight)
      : text(text),
        raw_text(raw_text),
        phones(phones),
        confidence(confidence),
        weight(weight) {}

  std::string text;      // after post-processing: what hosts show
  std::string raw_text;  // the decoder's text
  std::string phones;    // phone sequence of the hypothesis
  double confidence = 0;  // 0 when not computed
  fst::LatticeWeightTpl<float> weight;  // graph cost, acoustic cost
};

// One word of the best hypothesis with its span in frames.
struct Alignment {
  int32_t start_frame = -1;
  int32_t duration = -1;
  int32_t peak = -1;  // left at -1 by the decoders
  std::string word;
  std::string pron;
  float am_weight = 0;
  float lm_weight = 0;
};

// The result of one utterance.
struct DecoderResult {
  std::vector<RecognizerResult> results;  // n-best, best first
  std::vector<Alignment> alignments;      // words of the best hypothesis
  fst::SymbolTable symbols;  // the decoder's word table; copies share it
  Json::Value features;      // query feature objects, null when none
  std::vector<float> noise_features;
  float noise_score = -1.0f;  // -1 until the noise filter runs
  bool enable_itn = true;     // inverse text normalisation wanted
  bool always_on = false;
  int32_t context_size = 0;   // context phrases given for the utterance
  std::vector<float> token_embeddings;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_RESULT_DECODER_RESULT_H_
