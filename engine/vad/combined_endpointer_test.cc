#include "engine/vad/combined_endpointer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/vad/segmenter.h"

namespace zelvar {
namespace {

// An endpointer with fixed answers that counts the calls passed to it.
class FakeEndpointer : public EndpointerInterface {
 public:
  FakeEndpointer(std::string name, bool endpoint, float probability,
                 bool short_pause, int frame_index)
      : name_(std::move(name)),
        endpoint_(endpoint),
        probability_(probability),
        short_pause_(short_pause),
        frame_index_(frame_index) {}

  bool EndpointDetected(int) override {
    ++endpoint_calls;
    return endpoint_;
  }
  float EndpointProbability(int) const override { return probability_; }
  bool ShortPauseDetected(int) const override { return short_pause_; }
  void DisableSilenceDetection() override { ++setter_calls; }
  void SetSegmenterConfig(const SegmenterConfig& config) override {
    ++setter_calls;
    last_end_silence = config.end_silence_threshold;
  }
  void SetDynamicSilenceThreshold(int frames) override {
    ++setter_calls;
    last_dynamic = frames;
  }
  int GetFrameIndex(int) const override { return frame_index_; }
  int GetEndOfSpeechFrame() const override { return 0; }
  std::string GetClassName() const override { return name_; }
  void SetContinuousDecoding() override { ++setter_calls; }
  void ResetEndpointStatus() override { ++setter_calls; }

  int endpoint_calls = 0;
  int setter_calls = 0;
  int last_end_silence = 0;
  int last_dynamic = 0;

 private:
  const std::string name_;
  const bool endpoint_;
  const float probability_;
  const bool short_pause_;
  const int frame_index_;
};

using Fakes = std::vector<std::shared_ptr<FakeEndpointer>>;

std::vector<std::shared_ptr<EndpointerInterface>> Members(const Fakes& fakes) {
  return {fakes.begin(), fakes.end()};
}

std::shared_ptr<FakeEndpointer> Fake(const char* name, bool endpoint,
                                     float probability, bool short_pause,
                                     int frame_index) {
  return std::make_shared<FakeEndpointer>(name, endpoint, probability,
                                          short_pause, frame_index);
}

TEST(CombinedEndpointerTest, Answers) {
  const struct {
    const char* what;
    Fakes members;
    bool endpoint;
    float probability;
    bool short_pause;
    int frame_index;  // of frame 50
  } cases[] = {
      {"empty list", {}, false, 0.0f, false, 50},
      {"endpoint seen only by the decoder rules is not reported",
       {Fake("KaldiEndpointer", true, 0.3f, false, 50),
        Fake("VadEndpointer", false, 1.4f, false, 57)},
       false, 1.4f, false, 57},
      {"endpoint seen by the filter stream is reported",
       {Fake("KaldiEndpointer", false, 0.0f, false, 50),
        Fake("VadEndpointer", true, 0.2f, false, -1)},
       true, 0.2f, false, 50},
      {"short pause seen only by the decoder rules is reported",
       {Fake("KaldiEndpointer", false, 0.0f, true, 50),
        Fake("VadEndpointer", false, 0.0f, false, 60)},
       false, 0.0f, true, 60},
      {"decoder rules alone never end the utterance",
       {Fake("KaldiEndpointer", true, 0.7f, true, 50)}, false, 0.7f, true, 50},
      {"a nested combination is not asked for endpoints",
       {Fake("CombinedEndpointer", true, 0.0f, false, 40)}, false, 0.0f,
       false, 50},
      {"negative probabilities leave 0",
       {Fake("VadEndpointer", false, -2.0f, false, 10)}, false, 0.0f, false,
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CombinedEndpointer combined(Members(c.members));
    EXPECT_EQ(combined.EndpointDetected(50), c.endpoint);
    EXPECT_EQ(combined.EndpointProbability(50), c.probability);
    EXPECT_EQ(combined.ShortPauseDetected(50), c.short_pause);
    EXPECT_EQ(combined.GetFrameIndex(50), c.frame_index);
    EXPECT_EQ(combined.GetClassName(), "CombinedEndpointer");
    for (const auto& m : c.members) {
      if (m->GetClassName() != "VadEndpointer") {
        EXPECT_EQ(m->endpoint_calls, 0);
      }
    }
  }
}

TEST(CombinedEndpointerTest, StopsAtTheFirstVadEndpoint) {
  const Fakes fakes = {Fake("VadEndpointer", true, 0.0f, false, 0),
                       Fake("VadEndpointer", true, 0.0f, false, 0)};
  CombinedEndpointer combined(Members(fakes));
  EXPECT_TRUE(combined.EndpointDetected(3));
  EXPECT_EQ(fakes[0]->endpoint_calls, 1);
  EXPECT_EQ(fakes[1]->endpoint_calls, 0);
}

TEST(CombinedEndpointerTest, SettersReachEveryMemberAndEmptyPointersAreLeftOut) {
  const Fakes fakes = {Fake("KaldiEndpointer", false, 0.0f, false, 0),
                       Fake("VadEndpointer", false, 0.0f, false, 0)};
  std::vector<std::shared_ptr<EndpointerInterface>> members = Members(fakes);
  members.insert(members.begin() + 1, nullptr);
  CombinedEndpointer combined(members);
  SegmenterConfig config;
  config.end_silence_threshold = 77;
  combined.DisableSilenceDetection();
  combined.SetSegmenterConfig(config);
  combined.SetDynamicSilenceThreshold(33);
  combined.SetContinuousDecoding();
  combined.ResetEndpointStatus();
  for (const auto& f : fakes) {
    EXPECT_EQ(f->setter_calls, 5);
    EXPECT_EQ(f->last_end_silence, 77);
    EXPECT_EQ(f->last_dynamic, 33);
  }
}

TEST(CombinedEndpointerDeathTest, EndOfSpeechFrameEndsTheProcess) {
  CombinedEndpointer combined({});
  EXPECT_EXIT(combined.GetEndOfSpeechFrame(), testing::ExitedWithCode(1),
              "Combined Endpointer doesn't support GetEndOfSpeechFrame\\(\\)");
}

}  // namespace
}  // namespace zelvar
