// The acoustic scorer of sessions whose model runs on the NN engine. So far:
// its options, one record that the model keeps for all sessions and tunes
// from its option file ("nimra-acoustic-scale").
#ifndef ENGINE_NIMRA_NIMRA_DECODABLE_H_
#define ENGINE_NIMRA_NIMRA_DECODABLE_H_

namespace kaldi {
class OptionsItf;
}  // namespace kaldi

namespace zelvar {

struct NimraDecodableConfig {
  float acoustic_scale = 0.1f;  // scales every log-likelihood

  // Registers "nimra-acoustic-scale".
  void Register(kaldi::OptionsItf* opts);
};

}  // namespace zelvar

#endif  // ENGINE_NIMRA_NIMRA_DECODABLE_H_
