// Test-only decoder whose answers are scripted: each Decode() call takes the
// next entry of the script (status, hypothesis, phone sequence, frames
// decoded, alignments, result) and keeps answering from it until the next
// call; past the script's end the last entry stays. Every call is recorded
// by name, so tests can check what a session asked of its decoder. Not
// thread-safe beyond what the session's contract gives (one decoding
// thread).
#ifndef ENGINE_DECODER_SCRIPTED_DECODER_FOR_TEST_H_
#define ENGINE_DECODER_SCRIPTED_DECODER_FOR_TEST_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/decoder/decoder_interface.h"
#include "engine/online/result/decoder_result.h"

namespace zelvar {
namespace test_support {

// One pass of the scripted decoder.
struct DecoderStep {
  int32_t status = DecoderInterface::kContinue;
  std::string hypothesis;
  std::string phones;
  int32_t frames_decoded = 0;
  int32_t speech_start_frame = 0;
  int32_t trailing_silence = 0;
  // KeywordEndFrame's answer when positive, with `ended_keyword` (the
  // hypothesis when empty); otherwise the interface's default.
  int32_t keyword_end = 0;
  std::string ended_keyword;
  float final_relative_cost = 0.0f;
  // Given out by GetDecoderResult.
  DecoderResult result;
  bool first_pass_query_alignment = false;
  Alignment query_alignment;
  bool second_pass_query_alignment = false;
  Alignment second_query_alignment;
  std::vector<Alignment> first_pass_words;
  std::vector<Alignment> second_pass_words;
};

class ScriptedDecoder : public DecoderInterface {
 public:
  explicit ScriptedDecoder(std::vector<DecoderStep> script = {})
      : script_(std::move(script)) {}

  // Appends a step (before or during decoding).
  void Add(const DecoderStep& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(step);
  }

  int32_t Decode() override {
    Record("Decode");
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ < script_.size()) current_ = next_++;
    return script_.empty() ? kInputEnded : script_[current_].status;
  }
  std::string GetBestHypothesis() const override {
    Record("GetBestHypothesis");
    return Step().hypothesis;
  }
  std::string GetCurrentBestPhoneSequence() const override {
    Record("GetCurrentBestPhoneSequence");
    return Step().phones;
  }
  void GetDecoderResult(DecoderResult* result) const override {
    Record("GetDecoderResult");
    *result = Step().result;
  }
  void GetPhoneLevelLattice(
      fst::VectorFst<CompactLatticeArc>* lattice) const override {
    Record("GetPhoneLevelLattice");
    lattice->DeleteStates();
  }
  int32_t NumFramesDecoded() const override { return Step().frames_decoded; }
  int32_t NumFramesDecodedFromForceStart() const override {
    return Step().frames_decoded - force_start_frame_;
  }
  float FinalRelativeCost() const override {
    return Step().final_relative_cost;
  }
  int32_t TrailingSilenceLength() const override {
    return Step().trailing_silence;
  }
  int32_t SpeechStartFrame() const override {
    return Step().speech_start_frame;
  }
  int32_t KeywordEndFrame(std::string* keyword) const override {
    const DecoderStep step = Step();
    if (step.keyword_end <= 0) return DecoderInterface::KeywordEndFrame(keyword);
    *keyword = step.ended_keyword.empty() ? step.hypothesis : step.ended_keyword;
    return step.keyword_end;
  }
  void SetContinuousDecoding() override { Record("SetContinuousDecoding"); }
  void ResetEndpointStatus() override { Record("ResetEndpointStatus"); }
  void SetDynamicSilenceThreshold(int32_t threshold) override {
    Record("SetDynamicSilenceThreshold:" + std::to_string(threshold));
  }
  void ForceToGraphStart() override {
    Record("ForceToGraphStart");
    force_start_frame_ = Step().frames_decoded;
  }
  void SetDynamicBeam(float beam) override {
    Record("SetDynamicBeam:" + std::to_string(beam));
  }
  bool GetFirstPassQueryAlignment(Alignment* alignment) override {
    Record("GetFirstPassQueryAlignment");
    if (!Step().first_pass_query_alignment) return false;
    *alignment = Step().query_alignment;
    return true;
  }
  bool GetSecondPassQueryAlignment(Alignment* alignment) override {
    Record("GetSecondPassQueryAlignment");
    if (!Step().second_pass_query_alignment) return false;
    *alignment = Step().second_query_alignment;
    return true;
  }
  void GetFirstPassWordAlignment(std::vector<Alignment>* alignments) override {
    Record("GetFirstPassWordAlignment");
    *alignments = Step().first_pass_words;
  }
  void GetSecondPassWordAlignment(std::vector<Alignment>* alignments) override {
    Record("GetSecondPassWordAlignment");
    *alignments = Step().second_pass_words;
  }
  void SetContext(const std::vector<std::string>& phrases) override {
    Record("SetContext:" + std::to_string(phrases.size()));
  }

  // The calls so far, in order (the frame-count and cost queries, which
  // endpointers make on every frame, are left out).
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int NumDecodeCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(next_);
  }

 private:
  // A copy: a step added meanwhile may move the script.
  DecoderStep Step() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_.empty() ? DecoderStep() : script_[current_];
  }
  void Record(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }

  mutable std::mutex mutex_;
  std::vector<DecoderStep> script_;
  size_t current_ = 0;
  size_t next_ = 0;
  int32_t force_start_frame_ = 0;
  mutable std::vector<std::string> calls_;
};

}  // namespace test_support
}  // namespace zelvar

#endif  // ENGINE_DECODER_SCRIPTED_DECODER_FOR_TEST_H_
