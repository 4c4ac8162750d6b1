// Test-only voice-activity networks: an nnet1 model of one fixed affine
// layer (optionally followed by a softmax) with uniform priors, small enough
// to build in a test. With the identity layer the network outputs equal the
// fed feature values, so a test chooses the posteriors by choosing the rows.
// Also the configuration block of an engine ("kNimra") network, written by
// hand.
#ifndef ENGINE_FRONTEND_VAD_MODEL_FOR_TEST_H_
#define ENGINE_FRONTEND_VAD_MODEL_FOR_TEST_H_

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/dnn/am-nnet.h"
#include "engine/dnn/nnet-component.h"
#include "engine/dnn/nnet-nnet.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "engine/vad/segmenter.h"
#include "util/io-funcs.h"

namespace zelvar {
namespace test_support {

// out = in * W^T + b for `affine` = [W b], then a softmax when asked; one
// prior per output unless `with_priors` is false.
inline std::shared_ptr<kaldi::AmNnet> AffineVadModel(
    const kaldi::MatrixBase<float>& affine, bool softmax,
    bool with_priors = true) {
  auto* layer = new kaldi::FixedAffineComponent;
  layer->Init(affine);
  std::vector<kaldi::Component*> components = {layer};
  if (softmax) {
    components.push_back(kaldi::Component::NewFromString(
        "SoftmaxComponent dim=" + std::to_string(affine.NumRows())));
  }
  kaldi::Nnet nnet;
  nnet.Init(&components);
  auto am = std::make_shared<kaldi::AmNnet>();
  am->Init(nnet);
  if (with_priors) {
    kaldi::Vector<float> priors(affine.NumRows());
    priors.Set(1.0f / affine.NumRows());
    am->set_priors(priors);
  }
  am->SetFeatureType(kBatchCMNFbank);
  return am;
}

// `dim` inputs passed through unchanged to `dim` outputs.
inline std::shared_ptr<kaldi::AmNnet> IdentityVadModel(
    int dim, bool with_priors = true) {
  kaldi::Matrix<float> affine(dim, dim + 1);
  for (int i = 0; i < dim; ++i) affine(i, i) = 1.0f;
  return AffineVadModel(affine, false, with_priors);
}

// The binary "<DNNVoiceDetectorConfig>" block of an engine network: default
// segmenter thresholds, "<AmType> kNimra </AmType>", two bytes the reader
// skips and the engine model `network`, the CMVN statistics and the
// decodable's options (batch size 8, frame step 1, scale 0.25, which the
// stream does not use).
inline void WriteNimraVadBlock(std::ostream& os, const std::string& network,
                               const kaldi::Matrix<float>& cmvn) {
  kaldi::WriteToken(os, true, "<DNNVoiceDetectorConfig>");
  SegmenterConfig().Write(os, true);
  kaldi::WriteToken(os, true, "<AmType>");
  kaldi::WriteToken(os, true, "kNimra");
  kaldi::WriteToken(os, true, "</AmType>");
  os << "\x01\x02" << network;
  cmvn.Write(os, true);
  kaldi::WriteToken(os, true, "<dnn_decodable_config>");
  kaldi::WriteBasicType(os, true, 8);
  kaldi::WriteBasicType(os, true, 1);
  kaldi::WriteBasicType(os, true, 0.25f);
  kaldi::WriteToken(os, true, "</dnn_decodable_config>");
  kaldi::WriteToken(os, true, "</DNNVoiceDetectorConfig>");
}

}  // namespace test_support
}  // namespace zelvar

#endif  // ENGINE_FRONTEND_VAD_MODEL_FOR_TEST_H_
