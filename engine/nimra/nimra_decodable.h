// The acoustic scorer of sessions whose model runs on the NN engine: its
// options, one record that the model keeps for all sessions and tunes from
// its option file ("nimra-acoustic-scale"), and the decodable a session
// builds over the model's engine network and its feature stream. Running
// the engine network is not built yet: building the decodable raises the
// toolkit error, so a session of such a model ends its utterance start with
// that error.
#ifndef ENGINE_NIMRA_NIMRA_DECODABLE_H_
#define ENGINE_NIMRA_NIMRA_DECODABLE_H_

#include <memory>

#include "engine/interface/decodable_interface.h"

namespace kaldi {
class OptionsItf;
class TransitionModel;
}  // namespace kaldi

namespace zelvar {

class FeatureInterface;
class NimraAcousticModel;

struct NimraDecodableConfig {
  float acoustic_scale = 0.1f;  // scales every log-likelihood

  // Registers "nimra-acoustic-scale".
  void Register(kaldi::OptionsItf* opts);
};

class NimraDecodable : public kaldi::DecodableInterface {
 public:
  // Raises the toolkit error: the engine network cannot be run yet.
  NimraDecodable(const NimraAcousticModel& model,
                 const kaldi::TransitionModel& trans_model,
                 const NimraDecodableConfig& config,
                 const std::shared_ptr<FeatureInterface>& features);
  ~NimraDecodable() override;

  // Moves the decodable onto a new utterance's feature stream.
  void Reset(const std::shared_ptr<FeatureInterface>& features);

  float LogLikelihood(int frame, int index) override;
  bool IsLastFrame(int frame) override;
  int NumIndices() const override;
  void Terminate() override;
  int GetFrameSubsamplingFactor() const override;
};

}  // namespace zelvar

#endif  // ENGINE_NIMRA_NIMRA_DECODABLE_H_
