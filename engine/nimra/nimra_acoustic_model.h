// The acoustic model of type "kNimra": a network for the built-in inference
// engine, stored in the acoustic model file behind the HMM transition model.
// The model loader creates it and calls Read on the stream where the engine
// part begins. Reading the engine network is not built yet: Read raises the
// toolkit error, so a model of this type fails to load with that message.
#ifndef ENGINE_NIMRA_NIMRA_ACOUSTIC_MODEL_H_
#define ENGINE_NIMRA_NIMRA_ACOUSTIC_MODEL_H_

#include <iosfwd>

#include "engine/interface/acoustic_model_interface.h"

namespace zelvar {

class NimraAcousticModel : public AcousticModelInterface {
 public:
  NimraAcousticModel() = default;
  ~NimraAcousticModel() override;

  // Raises the toolkit error: the engine network reader is not built yet.
  void Read(std::istream& is, bool binary) override;
  FeatureType GetFeatureType() const override { return feature_type_; }
  void SetFeatureType(FeatureType feature_type) override {
    feature_type_ = feature_type;
  }
  // kAcousticModelNimra.
  int GetAcousticModelType() const override;

 private:
  FeatureType feature_type_ = kFeatureTypeUnset;
};

}  // namespace zelvar

#endif  // ENGINE_NIMRA_NIMRA_ACOUSTIC_MODEL_H_
