// A scripted endpointer for the tests of the decoders and endpointers that
// consult one: it reports an endpoint and a short pause from chosen frame
// indices on, maps stream frames to its own indices by a factor (or to one
// fixed index), and records every call that asks or sets something.
//
//   auto endpointer = std::make_shared<FakeEndpointer>(40, 99);
//   ... decode ...
//   EXPECT_EQ(endpointer->asked, std::vector<int>({0, 6, 12}));
//   EXPECT_EQ(endpointer->calls, std::vector<std::string>({"disable"}));
#ifndef ENGINE_VAD_FAKE_ENDPOINTER_FOR_TEST_H_
#define ENGINE_VAD_FAKE_ENDPOINTER_FOR_TEST_H_

#include <algorithm>
#include <string>
#include <vector>

#include "engine/vad/endpointer_interface.h"
#include "engine/vad/segmenter.h"

namespace zelvar {

class FakeEndpointer : public EndpointerInterface {
 public:
  // Never and always, for the frame limits.
  static constexpr int kNever = 1 << 30;
  static constexpr int kAlways = -(1 << 30);

  // An endpoint at frame indices from `endpoint_from` on, a short pause
  // from `pause_from` on.
  FakeEndpointer(int endpoint_from, int pause_from)
      : endpoint_from_(endpoint_from), pause_from_(pause_from) {}

  bool EndpointDetected(int frame) override {
    asked.push_back(frame);
    return frame >= endpoint_from_;
  }
  float EndpointProbability(int) const override { return probability; }
  bool ShortPauseDetected(int frame) const override {
    return frame >= pause_from_;
  }
  void DisableSilenceDetection() override { calls.push_back("disable"); }
  void SetSegmenterConfig(const SegmenterConfig& config) override {
    calls.push_back("segmenter:" +
                    std::to_string(config.end_silence_threshold));
  }
  void SetDynamicSilenceThreshold(int frames) override {
    calls.push_back("threshold:" + std::to_string(frames));
  }
  int GetFrameIndex(int frame) const override {
    return fixed_frame_index ? frame_index : frame_index_factor * frame;
  }
  int GetEndOfSpeechFrame() const override { return 0; }
  std::string GetClassName() const override { return name; }
  void SetContinuousDecoding() override { calls.push_back("continuous"); }
  void ResetEndpointStatus() override { calls.push_back("reset"); }

  // The values of the recorded calls named `what` ("segmenter",
  // "threshold"), in order.
  std::vector<int> Values(const std::string& what) const {
    std::vector<int> values;
    const std::string prefix = what + ":";
    for (const std::string& call : calls) {
      if (call.compare(0, prefix.size(), prefix) == 0) {
        values.push_back(std::stoi(call.substr(prefix.size())));
      }
    }
    return values;
  }
  bool Called(const std::string& call) const {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  // What the endpointer answers.
  std::string name = "VadEndpointer";
  float probability = 0.0f;
  int frame_index_factor = 1;
  bool fixed_frame_index = false;
  int frame_index = 0;

  // What it was asked and told.
  std::vector<std::string> calls;
  std::vector<int> asked;  // frame indices of EndpointDetected

 private:
  int endpoint_from_, pause_from_;
};

}  // namespace zelvar

#endif  // ENGINE_VAD_FAKE_ENDPOINTER_FOR_TEST_H_
