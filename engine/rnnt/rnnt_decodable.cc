/*
 * Constant answers that read neither their arguments nor any state, so they stay the same before
 * and after Terminate.
 */
#include "engine/rnnt/rnnt_decodable.h"

namespace zelvar {

RnntDecodable::~RnntDecodable() = default;

float RnntDecodable::LogLikelihood(int frame, int index) { return 0.0f; }

bool RnntDecodable::IsLastFrame(int frame) { return false; }

int RnntDecodable::NumIndices() const { return 0; }

void RnntDecodable::Terminate() {}

int RnntDecodable::GetFrameSubsamplingFactor() const { return 1; }

}  // namespace zelvar
