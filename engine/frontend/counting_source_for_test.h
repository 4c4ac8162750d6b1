// Test source for frontend stages: a fixed list of frames, handed out by
// index without waiting, that counts what its reader and producer ask of it.
#ifndef ENGINE_FRONTEND_COUNTING_SOURCE_FOR_TEST_H_
#define ENGINE_FRONTEND_COUNTING_SOURCE_FOR_TEST_H_

#include <map>
#include <vector>

#include "engine/frontend/feature_interface.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {

class CountingSource : public FeatureInterface {
 public:
  // `frames[t]` is frame t; every frame must have `dim` values.
  CountingSource(int dim, std::vector<std::vector<float>> frames)
      : dim_(dim), frames_(std::move(frames)) {}

  // Frame t of a source whose frames have `dim` copies of the value t.
  static std::vector<std::vector<float>> Ramp(int num_frames, int dim) {
    std::vector<std::vector<float>> frames;
    for (int t = 0; t < num_frames; ++t) {
      frames.emplace_back(dim, static_cast<float>(t));
    }
    return frames;
  }

  int Dim() const override { return dim_; }
  bool Read(kaldi::VectorBase<float>* frame) override {
    return GetFrame(read_cursor_, frame);
  }
  void AcceptWaveform(const kaldi::Vector<float>& wave) override {
    ++num_waveforms;
    num_samples += wave.Dim();
  }
  int NumFramesReady() const override {
    return static_cast<int>(frames_.size());
  }
  bool IsLastFrame(int frame) override {
    return frame == static_cast<int>(frames_.size()) - 1;
  }
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override {
    ++requests[frame];
    request_order.push_back(frame);
    if (terminated || frame < 0 || frame >= static_cast<int>(frames_.size())) {
      return false;
    }
    for (int i = 0; i < dim_; ++i) (*out)(i) = frames_[frame][i];
    if (frame >= read_cursor_) read_cursor_ = frame + 1;
    return true;
  }
  float FrameShiftInSeconds() const override { return 0.01f; }
  float GetLatency(long frame) const override {
    return static_cast<float>(frame) + 0.5f;
  }
  void InputFinished() override { ++num_input_finished; }
  void Terminate() override {
    ++num_terminates;
    terminated = true;
  }

  // What was asked of the source.
  std::map<int, int> requests;     // frame index -> GetFrame calls
  std::vector<int> request_order;  // every GetFrame index in call order
  int num_waveforms = 0;
  int num_samples = 0;
  int num_input_finished = 0;
  int num_terminates = 0;
  bool terminated = false;

 private:
  int dim_;
  std::vector<std::vector<float>> frames_;
  int read_cursor_ = 0;
};

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_COUNTING_SOURCE_FOR_TEST_H_
