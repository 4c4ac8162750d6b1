// kaldi::AmNnet: the feed-forward (nnet1) acoustic model, a network with the
// prior probabilities of its outputs and the feature layout it expects. It is
// read from the acoustic-model stream after the transition model (or alone
// from a voice-activity model file) and scored through zelvar::DNNDecodable.
//
//   kaldi::AmNnet am;
//   am.Read(ki.Stream(), binary);
//   zelvar::DNNDecodable decodable(am, config, features);
//
// File: an optional "<FeatureType>" name "</FeatureType>" block (absent
// means kBatchCMNFbank; always written), the network, then the priors as a
// float vector.
#ifndef ENGINE_DNN_AM_NNET_H_
#define ENGINE_DNN_AM_NNET_H_

#include <iosfwd>

#include "engine/dnn/nnet-nnet.h"
#include "engine/interface/acoustic_model_interface.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

class AmNnet : public zelvar::AcousticModelInterface {
 public:
  AmNnet() = default;
  AmNnet(const AmNnet&) = delete;
  AmNnet& operator=(const AmNnet&) = delete;

  // Reads the model and computes the log-priors. A feature type other than
  // kBatchCMNFbank and kBatchCMNFbankAndOnlinePitch, or priors that are not
  // one per network output, raise the toolkit error.
  void Read(std::istream& is, bool binary) override;
  // The feature type must be one of the two above (an unset type fails a
  // CHECK, another ends the process).
  void Write(std::ostream& os, bool binary) const override;

  zelvar::FeatureType GetFeatureType() const override { return feature_type_; }
  void SetFeatureType(zelvar::FeatureType feature_type) override {
    feature_type_ = feature_type;
  }
  int GetAcousticModelType() const override {
    return zelvar::kAcousticModelNnet;
  }

  // Builds the network from configuration lines; the priors stay.
  void Init(std::istream& config);
  // Copies `nnet`; priors of another dimension than its outputs are
  // discarded with a warning, together with the log-priors.
  void Init(const Nnet& nnet);

  // Copies the priors: more than the network's outputs is logged as an
  // error and kept; fewer (but some) are extended with zeros after a
  // warning. Then ComputeLogPriors().
  void set_priors(const VectorBase<float>& priors);
  // Only while there are priors but no log-priors yet: the log-priors become
  // the logarithms of the priors, which must be one per network output (the
  // process ends otherwise).
  void ComputeLogPriors();

  const Nnet& GetNnet() const { return nnet_; }
  Nnet& GetNnet() { return nnet_; }
  const Vector<float>& Priors() const { return priors_; }
  const Vector<float>& LogPriors() const { return log_priors_; }

 private:
  // The network's output dimension, 0 for a network without components.
  int32_t NumOutputs() const;

  zelvar::FeatureType feature_type_ = zelvar::kFeatureTypeUnset;
  Nnet nnet_;
  Vector<float> priors_;
  Vector<float> log_priors_;
};

}  // namespace kaldi

#endif  // ENGINE_DNN_AM_NNET_H_
