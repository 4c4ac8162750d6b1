// The model's word-confidence predictor as the decoders see it: they only
// store the pointer they are given.
#ifndef ENGINE_INTERFACE_CONFIDENCE_PREDICTOR_INTERFACE_H_
#define ENGINE_INTERFACE_CONFIDENCE_PREDICTOR_INTERFACE_H_

namespace zelvar {

class ConfidencePredictorInterface {
 public:
  virtual ~ConfidencePredictorInterface() = default;
};

}  // namespace zelvar

#endif  // ENGINE_INTERFACE_CONFIDENCE_PREDICTOR_INTERFACE_H_
