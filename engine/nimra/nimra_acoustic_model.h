// The acoustic model of type "kNimra": a network for the built-in inference
// engine, stored in the acoustic model file behind the HMM transition model,
// with the facts the decodable needs about it (frame subsampling factor,
// left and right context, feature type). The model loader creates it and
// calls Read on the stream where the engine part begins.
#ifndef ENGINE_NIMRA_NIMRA_ACOUSTIC_MODEL_H_
#define ENGINE_NIMRA_NIMRA_ACOUSTIC_MODEL_H_

#include <iosfwd>
#include <memory>

#include "engine/interface/acoustic_model_interface.h"

namespace zelvar {
namespace nimra {
class E2EModel;
}  // namespace nimra

class NimraAcousticModel : public AcousticModelInterface {
 public:
  NimraAcousticModel() = default;
  ~NimraAcousticModel() override;

  // Skips two bytes, then loads the engine network ("input" to
  // "output.affine") and its constants "subsampling", "contexts" and
  // "feature_type". A broken or unsupported constant, or a network the
  // decodable cannot run (see CheckShapes), raises the toolkit error naming
  // it; a network the engine refuses (a missing name, operators whose inputs
  // do not fit, when prepared or when run once on a zero batch) throws its
  // std::runtime_error.
  void Read(std::istream& is, bool binary) override;
  FeatureType GetFeatureType() const override { return feature_type_; }
  void SetFeatureType(FeatureType feature_type) override {
    feature_type_ = feature_type;
  }
  // kAcousticModelNimra.
  int GetAcousticModelType() const override;

  // The loaded network (empty before Read); decodables copy it.
  const std::shared_ptr<nimra::E2EModel>& model() const { return model_; }
  int subsampling() const { return subsampling_; }
  int left_context() const { return left_context_; }
  int right_context() const { return right_context_; }
  // The last dim of the network's output: the number of scores per frame.
  int NumOutputs() const;
  // Input frames per run: the first declared input dim times the
  // subsampling factor.
  int BatchSize() const;
  // Floats per input frame: the declared input's element count over
  // BatchSize(). A network whose input holds no whole number of frames
  // ends the process (Read refuses such a network).
  int InputDim() const;

 private:
  // Refuses (the toolkit error) a network whose input or output holds no
  // floats, whose input declares a dim below 1 or holds no whole
  // number of frames, or whose output is not one row of scores per row of
  // the input.
  void CheckShapes() const;

  FeatureType feature_type_ = kFeatureTypeUnset;
  std::shared_ptr<nimra::E2EModel> model_;
  int subsampling_ = -1;
  int left_context_ = -1;
  int right_context_ = -1;
};

}  // namespace zelvar

#endif  // ENGINE_NIMRA_NIMRA_ACOUSTIC_MODEL_H_
