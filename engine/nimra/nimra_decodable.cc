#include "engine/nimra/nimra_decodable.h"

#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace zelvar {

void NimraDecodableConfig::Register(kaldi::OptionsItf* opts) {
  opts->Register("nimra-acoustic-scale", &acoustic_scale,
                 "Scaling factor for acoustic likelihoods");
}

namespace {

void NotBuilt() {
  KALDI_ERR << "NimraDecodable is not built yet: the engine network of a "
               "kNimra acoustic model cannot be run";
}

}  // namespace

NimraDecodable::NimraDecodable(
    const NimraAcousticModel& model, const kaldi::TransitionModel& trans_model,
    const NimraDecodableConfig& config,
    const std::shared_ptr<FeatureInterface>& features) {
  NotBuilt();
}

NimraDecodable::~NimraDecodable() = default;

void NimraDecodable::Reset(const std::shared_ptr<FeatureInterface>& features) {
  NotBuilt();
}

float NimraDecodable::LogLikelihood(int frame, int index) {
  NotBuilt();
  return 0.0f;
}

bool NimraDecodable::IsLastFrame(int frame) {
  NotBuilt();
  return true;
}

int NimraDecodable::NumIndices() const {
  NotBuilt();
  return 0;
}

// Terminate may come from any thread, also while the session tears down:
// there is nothing to stop.
void NimraDecodable::Terminate() {}

int NimraDecodable::GetFrameSubsamplingFactor() const {
  NotBuilt();
  return 1;
}

}  // namespace zelvar
