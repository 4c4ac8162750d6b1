// The session decoder of models whose graph resource is
// "RnntDecoderResource": a streaming RNN-T prefix beam search over the
// session's feature stream, with optional keyword biasing through the
// resource's rescorer. The session builds one per utterance set-up and
// resets it with the next utterance's stream and context:
//
//   OnlineRnntDecoder decoder(options, features, endpointer, model, graph,
//                             rescorer, post_processor);
//   decoder.Reset(next_features, next_endpointer, context_ids, nullptr);
//
// The search is not built yet: construction and Reset raise the toolkit
// error, so a session of such a model ends its utterance start with it.
#ifndef ENGINE_RNNT_ONLINE_RNNT_DECODER_H_
#define ENGINE_RNNT_ONLINE_RNNT_DECODER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/decoder/decoder_interface.h"

namespace zelvar {

class EndpointerInterface;
class FeatureInterface;
class LMRescorer;
class PostProcessor;
class RnntAcousticModelInterface;
namespace dcd {
struct SearchOptions;
}  // namespace dcd

class OnlineRnntDecoder : public DecoderInterface {
 public:
  // `options`, `model`, `graph` (may be null), `rescorer` (may be null)
  // and `post_processor` (may be null) must outlive the decoder. Raises the
  // toolkit error: the search is not built yet.
  OnlineRnntDecoder(const dcd::SearchOptions& options,
                    std::shared_ptr<FeatureInterface> features,
                    std::shared_ptr<EndpointerInterface> endpointer,
                    const RnntAcousticModelInterface* model,
                    const fst::Fst<fst::StdArc>* graph, LMRescorer* rescorer,
                    PostProcessor* post_processor);
  ~OnlineRnntDecoder() override;
  OnlineRnntDecoder(const OnlineRnntDecoder&) = delete;
  OnlineRnntDecoder& operator=(const OnlineRnntDecoder&) = delete;

  // Prepares a new utterance; with a rescorer and context ids it builds the
  // keyword-biasing automaton from the ids. `segmented_context` is neither
  // read nor kept: the caller still owns it.
  void Reset(std::shared_ptr<FeatureInterface> features,
             std::shared_ptr<EndpointerInterface> endpointer,
             const std::vector<uint16_t>* context_ids,
             std::vector<uint16_t>* segmented_context);

  int32_t Decode() override;
  std::string GetBestHypothesis() const override;
  void GetDecoderResult(DecoderResult* result) const override;
  void GetPhoneLevelLattice(
      fst::VectorFst<CompactLatticeArc>* lattice) const override;
  int32_t NumFramesDecoded() const override;
  int32_t NumFramesDecodedFromForceStart() const override;
  float FinalRelativeCost() const override;
  int32_t TrailingSilenceLength() const override;
  int32_t SpeechStartFrame() const override;
  void SetDynamicSilenceThreshold(int32_t threshold) override;
  void ForceToGraphStart() override;
};

}  // namespace zelvar

#endif  // ENGINE_RNNT_ONLINE_RNNT_DECODER_H_
