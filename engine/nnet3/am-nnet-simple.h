// The nnet3 acoustic model as the recognizer loads it: a network with the
// prior probabilities of its outputs, the left and right context (in frames)
// the network needs around each output frame, and the feature layout the
// model expects. It is read from the acoustic model file right behind the
// transition model, then shared read-only by every recognition session.
//
//   AmNnetSimple am;
//   am.Read(is, binary);   // is must be able to seek back
//   const Nnet& nnet = am.GetNnet();
//   int32_t pad_left = am.LeftContext();
#ifndef ENGINE_NNET3_AM_NNET_SIMPLE_H_
#define ENGINE_NNET3_AM_NNET_SIMPLE_H_

#include <cstdint>
#include <istream>
#include <ostream>

#include "engine/interface/acoustic_model_interface.h"
#include "engine/nnet3/nnet-nnet.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace nnet3 {

class AmNnetSimple : public zelvar::AcousticModelInterface {
 public:
  AmNnetSimple() = default;
  AmNnetSimple(const AmNnetSimple&) = delete;
  AmNnetSimple& operator=(const AmNnetSimple&) = delete;

  // An optional "<FeatureType>" block (kFbankAndOnlinePitch when absent; a
  // non-empty --feature_type overrides it), the network, "<LeftContext>"
  // and "<RightContext>" (read, then replaced by the context measured from
  // the network) and "<Priors>". An unsupported feature type (of the file
  // or the flag) and a network that is not simple raise the toolkit error.
  void Read(std::istream& is, bool binary) override;
  // Writes what Read reads; kFbankAndOnlinePitch writes no feature block.
  void Write(std::ostream& os, bool binary) const override;

  zelvar::FeatureType GetFeatureType() const override { return feature_type_; }
  void SetFeatureType(zelvar::FeatureType feature_type) override {
    feature_type_ = feature_type;
  }
  // kAcousticModelNnet3.
  int GetAcousticModelType() const override {
    return zelvar::kAcousticModelNnet3;
  }

  // The dimension of the output node "output".
  int32_t NumPdfs() const { return nnet_.OutputDim("output"); }

  // Replaces the network (checked) and measures its context; priors whose
  // dimension no longer fits are removed with a warning.
  void SetNnet(const Nnet& nnet);
  // Replaces the priors. A dimension other than 0 or NumPdfs() raises the
  // toolkit error and keeps the previous priors.
  void SetPriors(const VectorBase<float>& priors);
  // Measures the context of the network, which must be simple.
  void SetContext();

  const Nnet& GetNnet() const { return nnet_; }
  const Vector<float>& Priors() const { return priors_; }
  int32_t LeftContext() const { return left_context_; }
  int32_t RightContext() const { return right_context_; }

 private:
  Nnet nnet_;
  Vector<float> priors_;
  zelvar::FeatureType feature_type_ = zelvar::kFbankAndOnlinePitch;
  int32_t left_context_ = 0;
  int32_t right_context_ = 0;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_AM_NNET_SIMPLE_H_
