/*
 * Supplies the neutral answers a decoder inherits for calls it does not override: an empty string,
 * false or no effect, with nothing written through the pointers.
 */
#include "engine/decoder/decoder_interface.h"

namespace zelvar {

DecoderInterface::~DecoderInterface() = default;

std::string DecoderInterface::GetCurrentBestPhoneSequence() const { return ""; }

int32_t DecoderInterface::KeywordEndFrame(std::string* keyword) const {
  // Returns before keyword is written. With 17 frames decoded, 3 of them trailing silence, the
  // answer is 17, silence included.
  if (TrailingSilenceLength() <= 0) return 0;
  *keyword = GetBestHypothesis();
  return NumFramesDecoded();
}

void DecoderInterface::SetContinuousDecoding() {}

void DecoderInterface::ResetEndpointStatus() {}

void DecoderInterface::SetDynamicBeam(float beam) {}

bool DecoderInterface::GetFirstPassQueryAlignment(Alignment* alignment) {
  return false;
}

bool DecoderInterface::GetSecondPassQueryAlignment(Alignment* alignment) {
  return false;
}

void DecoderInterface::GetFirstPassWordAlignment(std::vector<Alignment>* alignments) {}

void DecoderInterface::GetSecondPassWordAlignment(std::vector<Alignment>* alignments) {}

void DecoderInterface::SetContext(const std::vector<std::string>& phrases) {}

}  // namespace zelvar
