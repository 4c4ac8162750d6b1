// The post-processor registered as "LMEmbedding": a network scores the
// utterance features together with the character embeddings of the final
// result, and a result it judges noise loses its last comma-separated segment
// (or all of its text) and stops the chain.
#ifndef ENGINE_POST_PROCESSOR_NOISE_FILT_LM_EMBEDDING_H_
#define ENGINE_POST_PROCESSOR_NOISE_FILT_LM_EMBEDDING_H_

#include <memory>
#include <string>
#include <vector>

#include "engine/interface/post_processor.h"

namespace zelvar {

namespace nimra {
class DictModel;
}  // namespace nimra

class LMEmbedding : public PostProcessor {
 public:
  LMEmbedding();
  ~LMEmbedding() override;

  // Loads the network and the normalisation rows named by the
  // configuration's noise_filter_param; a missing or unreadable file ends
  // the process.
  void Init(const PostProcessorConfig& config) override;
  // Scores a result of more than --eb_bypass_num characters and records the
  // score in noise_score; false when the text was judged noise and cut.
  // Sizes that do not fit the network pass the result unscored.
  bool Process(DecoderResult* result) override;
  using PostProcessor::Process;

 private:
  // Empty when the result's sizes fit the network, else why not.
  std::string SizeMisfit(const DecoderResult& result) const;
  // The network's score of the normalised features and the embedding
  // frames; -2 when it writes no value.
  float Score(const std::vector<float>& features,
              const std::vector<float>& embeddings) const;

  std::unique_ptr<nimra::DictModel> model_;
  std::vector<std::vector<float>> norm_rows_;
};

}  // namespace zelvar

#endif  // ENGINE_POST_PROCESSOR_NOISE_FILT_LM_EMBEDDING_H_
