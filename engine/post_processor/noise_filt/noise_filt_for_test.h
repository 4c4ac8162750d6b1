// Test fixtures of the network post-processors: engine models written in
// code whose score is one chosen input value (so a test sets the score
// through the features), a model that sums the embedding frames it is fed, a
// model without output values, the files of a configuration, results, and a
// guard that restores the processors' flags.
#ifndef ENGINE_POST_PROCESSOR_NOISE_FILT_NOISE_FILT_FOR_TEST_H_
#define ENGINE_POST_PROCESSOR_NOISE_FILT_NOISE_FILT_FOR_TEST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/flags_lite.h"
#include "engine/online/result/decoder_result.h"
#include "engine/post_processor/post_processor.pb.h"
#include "engine/post_processor/post_processor_factory.h"
#include "nimra/api/model_files_for_test.h"
#include "nimra/api/pooled_model_for_test.h"
#include "nimra/ops/reduce.h"

DECLARE_double(lm_embedding_threshold);
DECLARE_string(lstm_name);
DECLARE_string(ff_name);
DECLARE_int32(feature_dim);
DECLARE_int32(eb_bypass_num);
DECLARE_double(noise_threshold);
DECLARE_int32(nf_bypass_num);

namespace zelvar {
namespace noise_filt_test {

// The embedding frame width the LMEmbedding tests set (--feature_dim).
constexpr int kFrameWidth = 2;

// Restores the seven flags of the network post-processors and sets
// --feature_dim to kFrameWidth.
class NoiseFlagsGuard {
 public:
  NoiseFlagsGuard()
      : lm_threshold_(FLAGS_lm_embedding_threshold),
        lstm_name_(FLAGS_lstm_name),
        ff_name_(FLAGS_ff_name),
        feature_dim_(FLAGS_feature_dim),
        eb_bypass_(FLAGS_eb_bypass_num),
        noise_threshold_(FLAGS_noise_threshold),
        nf_bypass_(FLAGS_nf_bypass_num) {
    FLAGS_feature_dim = kFrameWidth;
  }
  ~NoiseFlagsGuard() {
    FLAGS_lm_embedding_threshold = lm_threshold_;
    FLAGS_lstm_name = lstm_name_;
    FLAGS_ff_name = ff_name_;
    FLAGS_feature_dim = feature_dim_;
    FLAGS_eb_bypass_num = eb_bypass_;
    FLAGS_noise_threshold = noise_threshold_;
    FLAGS_nf_bypass_num = nf_bypass_;
  }

 private:
  double lm_threshold_;
  std::string lstm_name_, ff_name_;
  int32_t feature_dim_, eb_bypass_;
  double noise_threshold_;
  int32_t nf_bypass_;
};

// A float placeholder of the given dims.
inline nimra::Edge* AddInput(nimra::PooledTestGraph* g, const std::string& name,
                             const std::vector<int>& dims) {
  return g->Add(std::make_unique<nimra::ops::Placeholder>(
      name, nimra::DataType::kFloat32, dims));
}

// Output `output` = x · wᵀ over x's last axis, one output value.
inline void AddDenseOutput(nimra::PooledTestGraph* g, nimra::Edge* x,
                           const std::vector<float>& w,
                           const std::string& output) {
  nimra::Edge* ew = g->AddConst("score/w", {1, static_cast<int>(w.size())}, w);
  nimra::Edge* eb = g->AddConst("score/b", {1}, {0.0f});
  nimra::Edge* y =
      g->Add(std::make_unique<nimra::ops::Dense>("score", x, ew, eb));
  g->Add(std::make_unique<nimra::ops::Output>(output, y));
}

inline std::vector<float> OneHot(int size, int k) {
  std::vector<float> w(size, 0.0f);
  w[k] = 1.0f;
  return w;
}

// NoiseFilter's network: "input" [1, 6] -> "layer3/sigmoid" = input[k].
inline std::string NoiseFilterCopyModel(int k) {
  nimra::PooledTestGraph g;
  nimra::Edge* x = AddInput(&g, "input", {1, 6});
  AddDenseOutput(&g, x, OneHot(6, k), "layer3/sigmoid");
  return g.Bytes();
}

// LMEmbedding's network: "input2" [1, 6] and "lstm" [1, 1, kFrameWidth] ->
// "ff_layer3/sigmoid" = input2[k].
inline std::string LMEmbeddingCopyModel(int k) {
  nimra::PooledTestGraph g;
  nimra::Edge* x = AddInput(&g, "input2", {1, 6});
  AddInput(&g, "lstm", {1, 1, kFrameWidth});
  AddDenseOutput(&g, x, OneHot(6, k), "ff_layer3/sigmoid");
  return g.Bytes();
}

// LMEmbedding's network whose score is the sum of every value fed to "lstm"
// as [T, 1, kFrameWidth]: the frames summed along axis 0, then the values of
// the summed frame. Fed any other shape, it sums less.
inline std::string LMEmbeddingFrameSumModel() {
  nimra::PooledTestGraph g;
  AddInput(&g, "input2", {1, 6});
  nimra::Edge* frames = AddInput(&g, "lstm", {1, 1, kFrameWidth});
  nimra::Edge* sum =
      g.Add(std::make_unique<nimra::ops::ReduceSum>("frames", frames, 0));
  AddDenseOutput(&g, sum, std::vector<float>(kFrameWidth, 1.0f),
                 "ff_layer3/sigmoid");
  return g.Bytes();
}

// A network with both classes' inputs whose outputs ("layer3/sigmoid",
// "ff_layer3/sigmoid") hold no values.
inline std::string EmptyOutputModel() {
  nimra::PooledTestGraph g;
  AddInput(&g, "input", {1, 6});
  AddInput(&g, "input2", {1, 6});
  AddInput(&g, "lstm", {1, 1, kFrameWidth});
  nimra::Edge* none = g.AddConst("none", {0}, {});
  g.Add(std::make_unique<nimra::ops::Output>("layer3/sigmoid", none));
  g.Add(std::make_unique<nimra::ops::Output>("ff_layer3/sigmoid", none));
  return g.Bytes();
}

// The model file and the parameter file of one configuration.
class NoiseFiltFiles {
 public:
  NoiseFiltFiles(const std::string& model_bytes, const std::string& rows)
      : model_(model_bytes), params_(rows) {}

  // A configuration of the chain `names` that names both files.
  PostProcessorConfig Config(const std::vector<std::string>& names) const {
    PostProcessorConfig config;
    for (const std::string& name : names) config.add_model_type(name);
    NoiseFilterParams* params = config.mutable_noise_filter_param();
    params->set_noise_model(model_.path());
    params->set_model_params(params_.path());
    return config;
  }
  std::unique_ptr<PostProcessor> Chain(
      const std::vector<std::string>& names) const {
    return PostProcessorFactory::Create(Config(names));
  }

 private:
  nimra::TempModelFile model_, params_;
};

// A processor of class P initialised from its own files.
template <typename P>
class LoadedProcessor {
 public:
  LoadedProcessor(const std::string& model, const std::string& rows)
      : files_(model, rows) {
    processor_.Init(files_.Config({}));
  }
  P* operator->() { return &processor_; }

 private:
  NoiseFiltFiles files_;
  P processor_;
};

// A result whose hypotheses have the given texts (raw text the same), with
// the utterance features and embedding values.
inline DecoderResult NoiseResult(const std::vector<std::string>& texts,
                                 const std::vector<float>& features,
                                 const std::vector<float>& embeddings = {}) {
  DecoderResult result;
  for (const std::string& text : texts) {
    result.results.emplace_back(text, text, "", 0.0,
                                fst::LatticeWeightTpl<float>::One());
  }
  result.noise_features = features;
  result.token_embeddings = embeddings;
  return result;
}

// Six features with `value` at index 0, the rest 1.
inline std::vector<float> FeaturesScoring(float value) {
  std::vector<float> features(6, 1.0f);
  features[0] = value;
  return features;
}

}  // namespace noise_filt_test
}  // namespace zelvar

#endif  // ENGINE_POST_PROCESSOR_NOISE_FILT_NOISE_FILT_FOR_TEST_H_
