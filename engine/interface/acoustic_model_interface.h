// The loaded acoustic model: read once at model load from the stream right
// after the transition model, kept for the model's lifetime, and asked by
// the session engine which kind of decodable to build.
#ifndef ENGINE_INTERFACE_ACOUSTIC_MODEL_INTERFACE_H_
#define ENGINE_INTERFACE_ACOUSTIC_MODEL_INTERFACE_H_

#include <cstdint>
#include <iosfwd>

namespace zelvar {

// The feature layout an acoustic model expects from the frontend. Model files
// write it as the member name between "<FeatureType>" and "</FeatureType>".
// The values are fixed by the model files and configurations.
enum FeatureType : int32_t {
  kFeatureTypeUnset = 0,  // a freshly constructed nnet1 model
  kFbank = 2,
  kBatchCMNFbank = 3,
  kBatchCMNFbankAndOnlinePitch = 8,
  kFbankAndOnlinePitch = 10,
};

// What GetAcousticModelType() answers per model class. The comments give the
// name that the model configuration's acoustic_model_type uses for the kind.
enum AcousticModelType : int32_t {
  kAcousticModelNnet = 2,   // "kNnet": nnet1 model, serves the DNN VAD
  kAcousticModelNnet3 = 3,  // "kNnet3": nnet3 model
  kAcousticModelNimra = 4,  // "kNimra": engine-backed model
  kAcousticModelRnnt = 5,   // "kRnnt": every RNN-T model
};

class AcousticModelInterface {
 public:
  virtual ~AcousticModelInterface();

  // Reads the model from the token stream positioned after the transition
  // model; the caller chose the class from the configured type name.
  virtual void Read(std::istream& is, bool binary) = 0;

  // Unless overridden: prints "Write model function is not implemented." and
  // a newline on standard output and ends the process with exit status 1.
  virtual void Write(std::ostream& os, bool binary) const;

  virtual FeatureType GetFeatureType() const = 0;
  virtual void SetFeatureType(FeatureType feature_type) = 0;

  // One of AcousticModelType, fixed per class; the session engine switches
  // on it to choose the decodable.
  virtual int GetAcousticModelType() const = 0;
};

}  // namespace zelvar

#endif  // ENGINE_INTERFACE_ACOUSTIC_MODEL_INTERFACE_H_
