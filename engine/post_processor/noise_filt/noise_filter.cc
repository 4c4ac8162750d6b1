/*
 * Passes a decoded result through a row of checks, then through the network, and compares the
 * score with a threshold. Init has to run before Process: it sets the model, the rows and the
 * input size, which Process only reads. Each check that fails returns true early, so the chain
 * goes on with the text as it was.
 */
#include "engine/post_processor/noise_filt/noise_filter.h"

#include <sstream>

#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "base/registry.h"
#include "engine/online/result/decoder_result.h"
#include "engine/post_processor/noise_filt/noise_filt_util.h"
#include "engine/post_processor/post_processor.pb.h"
#include "nimra/api/solid_model.h"

// Both flags are read on each call of Process, so a new value takes effect without another Init.
DECLARE_double(noise_threshold);
DECLARE_int32(nf_bypass_num);

namespace zelvar {
namespace {

constexpr char kFilterInput[] = "input";
constexpr char kFilterOutput[] = "layer3/sigmoid";

}  // namespace

NoiseFilter::NoiseFilter() = default;
NoiseFilter::~NoiseFilter() = default;

void NoiseFilter::Init(const PostProcessorConfig& config) {
  const NoiseFilterParams& params = config.noise_filter_param();
  noise_filt::CheckNoiseFiles(params);
  model_ = std::make_unique<nimra::SolidModel>(params.noise_model(),
                                               kFilterInput, kFilterOutput, -1);
  // Restarting from 1 keeps a second Init from multiplying into the earlier size.
  input_size_ = 1;
  for (int dim : model_->GetInputDims()) input_size_ *= dim;
  noise_filt::ReadNormRows(params.model_params(), &norm_rows_);
}

bool NoiseFilter::Process(DecoderResult* result) {
  // Short texts pass only when the rows normalise by mean and range.
  if (!noise_filt::IsScorable(*result, norm_rows_) ||
      (norm_rows_.size() == 3 &&
       !noise_filt::LongerThan(result->results.front().text,
                               FLAGS_nf_bypass_num))) {
    // noise_score keeps the value it came with, which tells this case from kNoScore below.
    return true;
  }
  // Has to precede NormalizeFeatures, which indexes the rows by feature without checking their
  // length.
  const std::string misfit = SizeMisfit(*result);
  if (!misfit.empty()) {
    LOG("WARNING") << "NoiseFilter: " << misfit << "; result not scored";
    return true;
  }
  std::ostringstream log;
  const std::vector<float> scores = model_->Inference(
      noise_filt::NormalizeFeatures(norm_rows_, result->noise_features, &log));
  if (scores.empty()) {
    result->noise_score = noise_filt::kNoScore;
    LOG("INFO") << log.str();
    return true;
  }
  const float score = scores.front();
  result->noise_score = score;
  // The float is widened, not the threshold narrowed: 0.1f becomes slightly more than 0.1 and is
  // kept at a threshold of 0.1. A NaN score compares false and is kept too.
  const bool noise = static_cast<double>(score) < FLAGS_noise_threshold;
  std::string* text = &result->results.front().text;
  // Logged before the cut, so the line shows the text that was judged.
  log << "score:" << score << "\tresult:" << *text;
  LOG("INFO") << log.str();
  if (!noise) return true;
  noise_filt::CutNoiseText(text);
  return false;
}

std::string NoiseFilter::SizeMisfit(const DecoderResult& result) const {
  const size_t features = result.noise_features.size();
  // The count must match exactly; surplus features are refused just like missing ones.
  if (static_cast<int64_t>(features) != input_size_) {
    std::ostringstream why;
    why << features << " utterance features, the network's input \""
        << kFilterInput << "\" takes " << input_size_;
    return why.str();
  }
  return noise_filt::RowsMisfit(norm_rows_, features);
}

ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor, NoiseFilter);

}  // namespace zelvar
