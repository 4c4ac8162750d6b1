/*
 * Passes questions and settings on to the endpointers it was built with and folds their answers
 * into one. Yes-or-no questions stop at the first hit, numeric ones keep a running maximum, and
 * settings go through the whole list in order. It stores no detection state of its own, so what
 * has been detected or configured lives in the members.
 */
#include "engine/vad/combined_endpointer.h"

#include <algorithm>

#include "base/log_lite.h"

namespace zelvar {

CombinedEndpointer::CombinedEndpointer(
    const std::vector<std::shared_ptr<EndpointerInterface>>& endpointers) {
  for (const auto& endpointer : endpointers) {
    // Dropping empty pointers here lets the loops below dereference each entry without a test.
    if (endpointer != nullptr) endpointers_.push_back(endpointer);
  }
}

CombinedEndpointer::~CombinedEndpointer() = default;

bool CombinedEndpointer::EndpointDetected(int frame) {
  for (const auto& endpointer : endpointers_) {
    // The name is compared first, so a member of another kind is not even asked, and the return
    // leaves later members unasked for this frame.
    if (endpointer->GetClassName() == "VadEndpointer" &&
        endpointer->EndpointDetected(frame)) {
      return true;
    }
  }
  return false;
}

float CombinedEndpointer::EndpointProbability(int frame) const {
  // Starting at 0 gives an empty list the answer 0 and hides negative answers.
  float probability = 0.0f;
  for (const auto& endpointer : endpointers_) {
    probability = std::max(probability, endpointer->EndpointProbability(frame));
  }
  return probability;
}

bool CombinedEndpointer::ShortPauseDetected(int frame) const {
  for (const auto& endpointer : endpointers_) {
    if (endpointer->ShortPauseDetected(frame)) return true;
  }
  return false;
}

void CombinedEndpointer::DisableSilenceDetection() {
  for (const auto& endpointer : endpointers_) {
    endpointer->DisableSilenceDetection();
  }
}

void CombinedEndpointer::SetSegmenterConfig(const SegmenterConfig& config) {
  for (const auto& endpointer : endpointers_) {
    endpointer->SetSegmenterConfig(config);
  }
}

void CombinedEndpointer::SetDynamicSilenceThreshold(int frames) {
  for (const auto& endpointer : endpointers_) {
    endpointer->SetDynamicSilenceThreshold(frames);
  }
}

int CombinedEndpointer::GetFrameIndex(int frame) const {
  // Starting at the given frame means a smaller answer cannot move the index back: frame 50 with
  // answers 50 and -1 stays 50.
  int index = frame;
  for (const auto& endpointer : endpointers_) {
    index = std::max(index, endpointer->GetFrameIndex(frame));
  }
  return index;
}

int CombinedEndpointer::GetEndOfSpeechFrame() const {
  LOG("FATAL") << "Combined Endpointer doesn't support GetEndOfSpeechFrame()";
  return -1;
}

std::string CombinedEndpointer::GetClassName() const {
  return "CombinedEndpointer";
}

void CombinedEndpointer::SetContinuousDecoding() {
  for (const auto& endpointer : endpointers_) {
    endpointer->SetContinuousDecoding();
  }
}

void CombinedEndpointer::ResetEndpointStatus() {
  for (const auto& endpointer : endpointers_) {
    endpointer->ResetEndpointStatus();
  }
}

}  // namespace zelvar
