#include "engine/rnnt/online_rnnt_decoder.h"

#include "util/kaldi-error.h"

namespace zelvar {

namespace {

void NotBuilt() {
  KALDI_ERR << "OnlineRnntDecoder is not built yet: the RNN-T search cannot "
               "decode";
}

}  // namespace

OnlineRnntDecoder::OnlineRnntDecoder(
    const dcd::SearchOptions& options,
    std::shared_ptr<FeatureInterface> features,
    std::shared_ptr<EndpointerInterface> endpointer,
    const RnntAcousticModelInterface* model, const fst::Fst<fst::StdArc>* graph,
    LMRescorer* rescorer, PostProcessor* post_processor) {
  NotBuilt();
}

OnlineRnntDecoder::~OnlineRnntDecoder() = default;

void OnlineRnntDecoder::Reset(std::shared_ptr<FeatureInterface> features,
                              std::shared_ptr<EndpointerInterface> endpointer,
                              const std::vector<uint16_t>* context_ids,
                              std::vector<uint16_t>* segmented_context) {
  NotBuilt();
}

int32_t OnlineRnntDecoder::Decode() {
  NotBuilt();
  return kInputEnded;
}

std::string OnlineRnntDecoder::GetBestHypothesis() const {
  NotBuilt();
  return "";
}

void OnlineRnntDecoder::GetDecoderResult(DecoderResult* result) const {
  NotBuilt();
}

void OnlineRnntDecoder::GetPhoneLevelLattice(
    fst::VectorFst<CompactLatticeArc>* lattice) const {
  NotBuilt();
}

int32_t OnlineRnntDecoder::NumFramesDecoded() const {
  NotBuilt();
  return 0;
}

int32_t OnlineRnntDecoder::NumFramesDecodedFromForceStart() const {
  NotBuilt();
  return 0;
}

float OnlineRnntDecoder::FinalRelativeCost() const {
  NotBuilt();
  return 0.0f;
}

int32_t OnlineRnntDecoder::TrailingSilenceLength() const {
  NotBuilt();
  return 0;
}

int32_t OnlineRnntDecoder::SpeechStartFrame() const {
  NotBuilt();
  return 0;
}

void OnlineRnntDecoder::SetDynamicSilenceThreshold(int32_t threshold) {
  NotBuilt();
}

void OnlineRnntDecoder::ForceToGraphStart() { NotBuilt(); }

}  // namespace zelvar
