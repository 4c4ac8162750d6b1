// Test-only decodable over a fixed matrix of scores, shared by the tests of
// the HMM models, decoders and the voice-activity stream. Row t holds the
// scores of frame t; IsLastFrame follows the row count, Terminate() ends the
// utterance early. It never blocks. Calls that break the calling contract of
// DecodableInterface fail the running test.
#ifndef ENGINE_INTERFACE_SCRIPTED_DECODABLE_FOR_TEST_H_
#define ENGINE_INTERFACE_SCRIPTED_DECODABLE_FOR_TEST_H_

#include <atomic>
#include <vector>

#include "engine/interface/decodable_interface.h"
#include "gtest/gtest.h"
#include "matrix/kaldi-matrix.h"

namespace zelvar {
namespace test_support {

class ScriptedDecodable : public kaldi::DecodableInterface {
 public:
  // Column c of `scores` is the score of index first_index + c: 0 for network
  // outputs, 1 for transition ids.
  explicit ScriptedDecodable(const kaldi::MatrixBase<float>& scores,
                             int first_index = 0, int subsampling_factor = 1)
      : scores_(scores),
        first_index_(first_index),
        subsampling_factor_(subsampling_factor) {}

  float LogLikelihood(int frame, int index) override {
    if (frame >= released_ || frame < 0) {
      ADD_FAILURE() << "frame " << frame << " scored before IsLastFrame("
                    << frame - 1 << ") answered false";
      return 0.0f;
    }
    const int current = frames_scored_.empty() ? -1 : frames_scored_.back();
    if (frame != current && frame != current + 1) {
      ADD_FAILURE() << "frame " << frame << " scored after frame " << current;
      return 0.0f;
    }
    const int column = index - first_index_;
    if (column < 0 || column >= scores_.NumCols()) {
      ADD_FAILURE() << "index " << index << " outside [" << first_index_
                    << ", " << first_index_ + scores_.NumCols() << ")";
      return 0.0f;
    }
    if (frame != current) frames_scored_.push_back(frame);
    return scores_(frame, column);
  }

  bool IsLastFrame(int frame) override {
    if (terminated_.load() || frame + 1 >= scores_.NumRows()) return true;
    if (frame + 2 > released_) released_ = frame + 2;
    return false;
  }

  int NumIndices() const override { return scores_.NumCols(); }
  void Terminate() override { terminated_.store(true); }
  int GetFrameSubsamplingFactor() const override { return subsampling_factor_; }

  // Each frame scored, once, in the order of its first score.
  const std::vector<int>& FramesScored() const { return frames_scored_; }

 private:
  kaldi::Matrix<float> scores_;
  const int first_index_;
  const int subsampling_factor_;
  std::atomic<bool> terminated_{false};
  int released_ = 0;  // frames below this one may be scored
  std::vector<int> frames_scored_;
};

}  // namespace test_support
}  // namespace zelvar

#endif  // ENGINE_INTERFACE_SCRIPTED_DECODABLE_FOR_TEST_H_
