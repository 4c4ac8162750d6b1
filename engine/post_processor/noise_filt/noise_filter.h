// The post-processor registered as "NoiseFilter": a network scores the
// utterance features of the final result, and a result it judges noise loses
// its last comma-separated segment (or all of its text) and stops the chain.
#ifndef ENGINE_POST_PROCESSOR_NOISE_FILT_NOISE_FILTER_H_
#define ENGINE_POST_PROCESSOR_NOISE_FILT_NOISE_FILTER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/interface/post_processor.h"

namespace zelvar {

namespace nimra {
class SolidModel;
}  // namespace nimra

class NoiseFilter : public PostProcessor {
 public:
  NoiseFilter();
  ~NoiseFilter() override;

  // Loads the network (input "input", output "layer3/sigmoid") and the
  // normalisation rows named by the configuration's noise_filter_param; a
  // missing or unreadable file ends the process.
  void Init(const PostProcessorConfig& config) override;
  // Scores the result (with three normalisation rows only one of more than
  // --nf_bypass_num characters) and records the score in noise_score; false
  // when the text was judged noise and cut. Sizes that do not fit the
  // network pass the result unscored.
  bool Process(DecoderResult* result) override;
  using PostProcessor::Process;

 private:
  // Empty when the result's sizes fit the network, else why not.
  std::string SizeMisfit(const DecoderResult& result) const;

  std::unique_ptr<nimra::SolidModel> model_;
  std::vector<std::vector<float>> norm_rows_;
  int64_t input_size_ = 0;  // elements of the network's input
};

}  // namespace zelvar

#endif  // ENGINE_POST_PROCESSOR_NOISE_FILT_NOISE_FILTER_H_
