/*
 * Judges whether a recognised text is noise by running a network on two inputs, the utterance
 * features and the embedding frames. Init must come first, since it loads the model and the
 * normalisation rows that Process uses. Process filters out results that are not to be scored, has
 * SizeMisfit check the sizes, normalises into a separate vector, calls Score and compares the
 * outcome with the threshold. The flags are read anew on each call.
 */
#include "engine/post_processor/noise_filt/lm_embedding.h"

#include <cstddef>
#include <sstream>

#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "base/registry.h"
#include "engine/online/result/decoder_result.h"
#include "engine/post_processor/noise_filt/noise_filt_util.h"
#include "engine/post_processor/post_processor.pb.h"
#include "nimra/api/dict_model.h"

DECLARE_double(lm_embedding_threshold);
DECLARE_string(lstm_name);
DECLARE_string(ff_name);
DECLARE_int32(feature_dim);
DECLARE_int32(eb_bypass_num);

namespace zelvar {
namespace {

// The network's utterance-feature input takes one row of this many values.
constexpr int kUtteranceFeatures = 6;
constexpr char kScoreOutput[] = "ff_layer3/sigmoid";

}  // namespace

LMEmbedding::LMEmbedding() = default;
LMEmbedding::~LMEmbedding() = default;

void LMEmbedding::Init(const PostProcessorConfig& config) {
  const NoiseFilterParams& params = config.noise_filter_param();
  noise_filt::CheckNoiseFiles(params);
  model_ = std::make_unique<nimra::DictModel>(params.noise_model(), -1);
  noise_filt::ReadNormRows(params.model_params(), &norm_rows_);
}

bool LMEmbedding::Process(DecoderResult* result) {
  if (!noise_filt::IsScorable(*result, norm_rows_) ||
      result->token_embeddings.empty() ||
      !noise_filt::LongerThan(result->results.front().text,
                              FLAGS_eb_bypass_num)) {
    return true;
  }
  // This must precede normalising and scoring: Score divides by --feature_dim and declares a row
  // of exactly six features without checking either.
  const std::string misfit = SizeMisfit(*result);
  if (!misfit.empty()) {
    LOG("WARNING") << "LMEmbedding: " << misfit << "; result not scored";
    return true;
  }
  std::ostringstream log;
  const std::vector<float> features =
      noise_filt::NormalizeFeatures(norm_rows_, result->noise_features, &log);
  const float score = Score(features, result->token_embeddings);
  // A negative score, such as the preset for an output without values, means no verdict: it is
  // recorded but never cuts the text.
  const bool noise = score >= 0 && score < FLAGS_lm_embedding_threshold;
  result->noise_score = score;
  if (score >= 0) log << "score:" << score;
  LOG("INFO") << log.str();
  if (!noise) return true;
  noise_filt::CutNoiseText(&result->results.front().text);
  return false;
}

std::string LMEmbedding::SizeMisfit(const DecoderResult& result) const {
  std::ostringstream why;
  const size_t features = result.noise_features.size();
  const size_t embeddings = result.token_embeddings.size();
  // The width is tested for zero and below before the cast to size_t, which would turn -3 into a
  // huge number.
  if (features != kUtteranceFeatures) {
    why << features << " utterance features, the network takes "
        << kUtteranceFeatures;
  } else if (FLAGS_feature_dim <= 0) {
    why << "embedding frame width --feature_dim=" << FLAGS_feature_dim;
  } else if (embeddings < static_cast<size_t>(FLAGS_feature_dim)) {
    why << embeddings << " embedding values, less than one frame of "
        << FLAGS_feature_dim;
  } else {
    return noise_filt::RowsMisfit(norm_rows_, features);
  }
  return why.str();
}

float LMEmbedding::Score(const std::vector<float>& features,
                         const std::vector<float>& embeddings) const {
  const int dim = FLAGS_feature_dim;
  // Integer division drops an incomplete last frame: 5 values at width 2 give 2 frames, and the
  // fifth value lies outside the declared shape.
  const int frames = static_cast<int>(embeddings.size() / dim);
  // The feeds point at the caller's vectors, which therefore have to stay unchanged until
  // Inference returns.
  const nimra::DictModel::VectorFeedDict feeds = {
      {FLAGS_ff_name, {{1, kUtteranceFeatures}, &features}},
      {FLAGS_lstm_name, {{frames, 1, dim}, &embeddings}},
  };
  // The engine replaces the vector with the output's values: an output
  // without elements leaves it empty, which counts as the preset.
  std::vector<float> scores(1, noise_filt::kNoScore);
  nimra::DictModel::FetchDict fetches = {{kScoreOutput, &scores}};
  model_->Inference(feeds, &fetches);
  return scores.empty() ? noise_filt::kNoScore : scores.front();
}

ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor, LMEmbedding);

}  // namespace zelvar
