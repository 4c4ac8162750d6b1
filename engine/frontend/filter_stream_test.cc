/*
 * Tests which feature rows a FilterStream lets through when a scripted segmenter marks the speech,
 * and how it reports the end of that speech. The script gives a decision and a segmenter state per
 * audio frame, and a feature row holds its frame number, so the values read out name the audio
 * frames that passed. Chain joins both sources to one filter, whose index mapping and end of
 * speech come from reading, so tests drain it before asking for them. Output and audio frames are
 * counted apart: with speech found at audio 40, output frame 0 is audio frame 10.
 */
#include "engine/frontend/filter_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/flags_lite.h"
#include "engine/frontend/queue_source_for_test.h"
#include "engine/frontend/splice_stream.h"

DECLARE_int32(filter_stream_cache_size);

namespace zelvar {
namespace {

using test_support::QueueSource;

// `count` audio frames with one decision and segmenter state.
struct Stretch {
  int count;
  float decision;
  int state;
};

// A segmenter stream that plays a script: frame t gets the listed decision
// and puts its segmenter in the listed state. Frames past the script do not
// exist.
class ScriptedSegmenterStream : public SegmenterStreamBase {
 public:
  explicit ScriptedSegmenterStream(const std::vector<Stretch>& script)
      : SegmenterStreamBase(SegmenterConfig()) {
    for (const Stretch& s : script) {
      for (int i = 0; i < s.count; ++i) steps_.push_back(s);
    }
  }
  int Dim() const override { return 1; }
  bool Read(kaldi::VectorBase<float>* frame) override {
    return GetFrame(next_frame_, frame);
  }
  void AcceptWaveform(const kaldi::Vector<float>&) override { ++waveforms; }
  int NumFramesReady() const override { return static_cast<int>(steps_.size()); }
  bool IsLastFrame(int frame) override {
    return terminated || frame == static_cast<int>(steps_.size()) - 1;
  }
  // Sets the segmenter's state as a side effect, so the state belongs to the frame fetched most
  // recently and has to be looked at before the next fetch. A frame outside the script, or a call
  // after Terminate, fails and leaves the state and the counter as they were.
  bool GetFrame(int frame, kaldi::VectorBase<float>* out) override {
    if (terminated || frame < 0 || frame >= static_cast<int>(steps_.size())) {
      return false;
    }
    (*out)(0) = steps_[frame].decision;
    GetSegmenter()->state_ = steps_[frame].state;
    ++fed;
    if (frame >= next_frame_) ++next_frame_;
    return true;
  }
  float FrameShiftInSeconds() const override { return 0.01f; }
  void InputFinished() override { ++input_finished; }
  void Terminate() override {
    terminated = true;
    ++terminate_calls;
  }

  int fed = 0;
  int waveforms = 0;
  int input_finished = 0;
  int terminate_calls = 0;
  // Atomic because one test calls Terminate while its reader thread may be inside GetFrame.
  std::atomic<bool> terminated{false};

 private:
  std::vector<Stretch> steps_;
  int next_frame_ = 0;
};

constexpr float kYes = 1.0f;
constexpr float kNo = 0.0f;

// Audio features: row t holds the value t, so a row names its audio frame.
struct Chain {
  // The 400 default rows outlast the scripts used here, so reading ends at a stop or at the end of
  // the script, not for lack of audio.
  explicit Chain(const std::vector<Stretch>& script, int audio_frames = 400)
      : features(std::make_shared<QueueSource>(
            2, QueueSource::Ramp(audio_frames, 2))),
        segmenter(std::make_shared<ScriptedSegmenterStream>(script)),
        filter(std::make_shared<FilterStream>(features, segmenter)) {}

  // The audio frame of every output frame read in order, until a read fails.
  std::vector<int> ReadAll() {
    kaldi::Vector<float> row(2);
    std::vector<int> frames;
    while (filter->Read(&row)) frames.push_back(static_cast<int>(row(0)));
    return frames;
  }

  std::shared_ptr<QueueSource> features;
  std::shared_ptr<ScriptedSegmenterStream> segmenter;
  std::shared_ptr<FilterStream> filter;
};

std::vector<int> Range(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Speech brings along up to 30 earlier frames: found at 40, the output starts at 40 - 30 = 10;
// found at 10, it starts at 0. Without continuous decoding the first silence after speech ends the
// output, so the 10 speech frames behind it stay unread. With it, a pause keeps at most the 30
// frames before the next speech: speech again at 85 brings back 55 to 84, and 45 to 54 are lost.
TEST(FilterStreamTest, Scenarios) {
  const struct {
    const char* what;
    std::vector<Stretch> script;
    bool continuous;
    std::vector<int> output;           // audio frame of each output frame
    std::vector<std::pair<int, int>> mappings;  // output -> audio frame
    const char* first_detection;
    const char* stop;                  // empty: no stop message
    int end_of_speech_output;
  } cases[] = {
      {"speech after 40 idle frames, then silence",
       {{40, kNo, kIdle}, {5, kYes, kSpeech}, {1, kNo, kSilence},
        {10, kYes, kSpeech}},
       false, Range(10, 44), {{0, 10}, {34, 44}},
       "Speech is first detected at frame 40; decoding starts from frame 10.",
       "Stops at frame 45.", 34},
      {"speech after 10 idle frames",
       {{10, kNo, kIdle}, {5, kYes, kSpeech}, {1, kNo, kSilence}},
       false, Range(0, 14), {{0, 0}, {14, 14}},
       "Speech is first detected at frame 10; decoding starts from frame 0.",
       "Stops at frame 15.", 14},
      {"continuous, a pause of 10 frames passes whole",
       {{40, kNo, kIdle}, {5, kYes, kSpeech}, {10, kNo, kSilence},
        {5, kYes, kSpeech}},
       true, Range(10, 59), {{0, 10}, {34, 44}, {35, 45}, {49, 59}},
       "Speech is first detected at frame 40; decoding starts from frame 10.",
       "", 49},
      {"continuous, a pause of 40 frames is cut to 30",
       {{40, kNo, kIdle}, {5, kYes, kSpeech}, {40, kNo, kSilence},
        {5, kYes, kSpeech}},
       true, Concat(Range(10, 44), Range(55, 89)),
       {{10, 20}, {34, 44}, {35, 55}, {69, 89}},
       "Speech is first detected at frame 40; decoding starts from frame 10.",
       "", 69},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Chain chain(c.script);
    if (c.continuous) chain.filter->SetContinuousDecoding();
    EXPECT_EQ(chain.filter->GetFrameIndex(0), -1);
    // gtest allows one stderr capture at a time, so it is closed before the next case begins.
    testing::internal::CaptureStderr();
    const std::vector<int> output = chain.ReadAll();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, c.output);
    for (const auto& m : c.mappings) {
      EXPECT_EQ(chain.filter->GetFrameIndex(m.first), m.second)
          << "output frame " << m.first;
    }
    EXPECT_NE(log.find(c.first_detection), std::string::npos) << log;
    if (*c.stop != '\0') {
      EXPECT_NE(log.find(c.stop), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Stops at frame"), std::string::npos) << log;
    }
    // Counted in output frames: in the first case the last speech frame 44 is output 44 - 10 = 34,
    // and behind the cut pause audio frame 89 is output 35 + (89 - 55) = 69.
    EXPECT_EQ(chain.filter->GetEndOfSpeechFrame(), c.end_of_speech_output);
    EXPECT_EQ(chain.filter->NumFramesReady(),
              static_cast<int>(c.output.size()));
  }
}

TEST(FilterStreamTest, StopRecordsTheEndOfSpeechAndAsksAgain) {
  Chain chain({{40, kNo, kIdle}, {5, kYes, kSpeech}, {1, kNo, kSilence}});
  EXPECT_EQ(chain.ReadAll().size(), 35u);
  // end of speech at audio frame 45, silence window 60: past 45 - 30.
  EXPECT_FALSE(chain.filter->EndpointDetected(15));
  EXPECT_TRUE(chain.filter->EndpointDetected(16));
  // Asking again feeds the stopping frame once more and stops again.
  const int fed = chain.segmenter->fed;
  kaldi::Vector<float> row(2);
  EXPECT_FALSE(chain.filter->Read(&row));
  EXPECT_EQ(chain.segmenter->fed, fed + 1);
  // The failed read leaves the position on the stopping frame, so a repeated read does not run on
  // into later audio.
  EXPECT_EQ(chain.filter->GetCurrentFrameIndex(), 45);
  chain.filter->ResetEndpointStatus();
  EXPECT_FALSE(chain.filter->EndpointDetected(1000));
}

// The stopping silence is audio frame 100, and half of the 60-frame window before it gives 100 -
// 30 = 70, so 70 is not yet past the limit and 71 is. The limit is in audio frames; the output
// holds just 40 frames, 60 to 99.
TEST(FilterStreamTest, EndpointDetectedPastTheMiddleOfTheSilenceWindow) {
  const std::vector<Stretch> script = {
      {90, kNo, kIdle}, {10, kYes, kSpeech}, {1, kNo, kSilence}};
  const struct {
    const char* what;
    bool disable;
    bool continuous;
    bool at_70;
    bool at_71;
  } cases[] = {
      {"silence detection on", false, false, false, true},
      {"silence detection off", true, false, false, false},
      {"continuous decoding", false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Chain chain(script);
    EXPECT_FALSE(chain.filter->EndpointDetected(1000));
    if (c.disable) chain.filter->DisableSilenceDetection();
    if (c.continuous) chain.filter->SetContinuousDecoding();
    chain.ReadAll();
    EXPECT_EQ(chain.filter->EndpointDetected(70), c.at_70);
    EXPECT_EQ(chain.filter->EndpointDetected(71), c.at_71);
  }
}

// Speech starts within 30 frames of the beginning, so output and audio numbers agree. The pauses
// lie at 20 to 24 and 30 to 31, and the table takes the edges of both and their outer neighbours.
// ShortPauseDetected answers false even inside a pause that the test query shows as recorded.
TEST(FilterStreamTest, ShortPausesAreRecordedButNeverReported) {
  Chain chain({{10, kNo, kIdle}, {10, kYes, kSpeech}, {5, kYes, kShortPause},
               {5, kYes, kSpeech}, {2, kYes, kShortPause}, {3, kYes, kSpeech}});
  EXPECT_FALSE(chain.filter->ShortPauseDetectedForTest(20));
  chain.ReadAll();
  const struct {
    int frame;
    bool in_pause;
  } cases[] = {{5, false},  {19, false}, {20, true},  {24, true},
               {25, false}, {29, false}, {30, true},  {31, true},
               {32, false}, {200, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(chain.filter->ShortPauseDetectedForTest(c.frame), c.in_pause)
        << "frame " << c.frame;
    EXPECT_FALSE(chain.filter->ShortPauseDetected(c.frame));
  }
}

TEST(FilterStreamTest, AFrameThatLeftTheCacheIsRefused) {
  const int saved = FLAGS_filter_stream_cache_size;
  // The stream takes its cache size when it is built: the flag is put back right after
  // construction, and the small cache still holds for the reads below.
  FLAGS_filter_stream_cache_size = 10;  // 40 frames cached
  Chain chain({{100, kYes, kSpeech}});
  FLAGS_filter_stream_cache_size = saved;
  EXPECT_EQ(chain.ReadAll(), Range(0, 99));
  kaldi::Vector<float> row(2);
  testing::internal::CaptureStderr();
  // With 100 frames read and 40 kept, 59 is the newest frame gone and 60 the oldest one left.
  EXPECT_FALSE(chain.filter->GetFrame(59, &row));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("This frame has been deleted ,get frame: 59, current "
                     "frames in cache is from 60 to 99"),
            std::string::npos)
      << log;
  ASSERT_TRUE(chain.filter->GetFrame(60, &row));
  EXPECT_EQ(row(0), 60.0f);
}

TEST(FilterStreamTest, ReadingAheadGivesTheRowsOfAnInOrderReader) {
  const std::vector<Stretch> script = {{40, kNo, kIdle},
                                       {5, kYes, kSpeech},
                                       {3, kYes, kShortPause},
                                       {20, kYes, kSpeech},
                                       {1, kNo, kSilence}};
  Chain in_order(script);
  const std::vector<int> expected = in_order.ReadAll();
  ASSERT_EQ(expected.size(), 58u);  // audio 10..67

  Chain ahead(script);
  kaldi::Vector<float> row(2);
  std::vector<int> got;
  // Asks for frame t + 10 before frame t. From t = 48 on the first request lies past the last
  // output frame, 57, and fails, yet frames 48 to 57 must still be served; the loop ends at t =
  // 58.
  for (int t = 0;; ++t) {
    ahead.filter->GetFrame(t + 10, &row);
    if (!ahead.filter->GetFrame(t, &row)) break;
    got.push_back(static_cast<int>(row(0)));
  }
  EXPECT_EQ(got, expected);
  const int last = static_cast<int>(expected.size()) - 1;
  EXPECT_EQ(ahead.filter->NumFramesReady(), last + 1);
  EXPECT_FALSE(ahead.filter->IsLastFrame(last - 1));
  EXPECT_TRUE(ahead.filter->IsLastFrame(last));
  EXPECT_TRUE(ahead.filter->IsLastFrame(last + 5));
}

TEST(FilterStreamTest, SpliceBehindTheFilterOutputsEveryPassedFrame) {
  Chain chain({{40, kNo, kIdle}, {25, kYes, kSpeech}, {1, kNo, kSilence}});
  SpliceOptions opts;
  opts.left_context = 2;
  opts.right_context = 10;
  SpliceStream splice(opts, chain.filter);
  // A spliced row holds 2 + 1 + 10 frames of two values, 26 in all, so its last frame starts at
  // index 24. Output frame t is audio frame t + 10 and looks 10 further: t = 0 reaches audio 20, t
  // = 44 reaches 64, and later ones stay at 64.
  kaldi::Vector<float> row(splice.Dim());
  std::vector<int> centres;
  while (splice.Read(&row)) {
    const int t = static_cast<int>(centres.size());
    centres.push_back(static_cast<int>(row(2 * 2)));
    // The right context is clamped at the last passed frame (audio 64).
    EXPECT_EQ(row(row.Dim() - 2), std::min(t + 10 + 10, 64)) << t;
  }
  EXPECT_EQ(centres, Range(10, 64));
}

TEST(FilterStreamTest, ForwardingAndTerminateOnce) {
  Chain chain({{5, kYes, kSpeech}});
  FilterStream& filter = *chain.filter;
  EXPECT_EQ(filter.Dim(), 2);
  EXPECT_EQ(filter.GetClassName(), "VadEndpointer");
  EXPECT_FLOAT_EQ(filter.FrameShiftInSeconds(), 0.01f);
  EXPECT_FLOAT_EQ(filter.GetLatency(7), 7.5f);
  filter.AcceptWaveform(kaldi::Vector<float>(160));
  EXPECT_EQ(chain.features->SamplesAccepted(), 160);
  EXPECT_EQ(chain.segmenter->waveforms, 1);
  filter.InputFinished();
  EXPECT_EQ(chain.features->InputFinishedCalls(), 1);
  EXPECT_EQ(chain.segmenter->input_finished, 1);
  EXPECT_FALSE(filter.SpeechDetected());
  EXPECT_FALSE(filter.IsLastFrame(0));
  filter.Terminate();
  filter.Terminate();
  EXPECT_TRUE(filter.IsLastFrame(0));
  // The counts of 1 below show that neither the second Terminate nor the destruction reached the
  // sources again. The reference above dangles from here on.
  chain.filter.reset();
  EXPECT_EQ(chain.features->TerminateCalls(), 1);
  EXPECT_EQ(chain.segmenter->terminate_calls, 1);
}

// The reader finds segmenter frames but no feature row, so GetFrame can wait on the queue until
// Terminate wakes it. If Terminate runs first, the call must fail as well, so the result does not
// depend on which thread is faster.
TEST(FilterStreamTest, TerminateFromAnotherThreadReleasesABlockedReader) {
  auto features = std::make_shared<QueueSource>(2);  // no rows yet
  auto segmenter = std::make_shared<ScriptedSegmenterStream>(
      std::vector<Stretch>{{5, kYes, kSpeech}});
  FilterStream filter(features, segmenter);
  std::thread reader([&] {
    kaldi::Vector<float> row(2);
    EXPECT_FALSE(filter.GetFrame(0, &row));
  });
  filter.Terminate();
  reader.join();
  EXPECT_EQ(features->TerminateCalls(), 1);
}

// Read continues after the furthest frame handed out, not after the one last asked for:
// GetFrame(3) hands out 0 to 3, going back to 1 changes nothing, and Read then gives 4.
TEST(FilterStreamTest, ReadingAheadHandsOutTheFramesBefore) {
  Chain chain({{5, kYes, kSpeech}});
  kaldi::Vector<float> row(2);
  ASSERT_TRUE(chain.filter->GetFrame(3, &row));
  EXPECT_EQ(row(0), 3.0f);
  EXPECT_EQ(chain.filter->NumFramesReady(), 4);
  ASSERT_TRUE(chain.filter->GetFrame(1, &row));
  EXPECT_EQ(row(0), 1.0f);
  ASSERT_TRUE(chain.filter->Read(&row));
  EXPECT_EQ(row(0), 4.0f);
  // The script ends: a read ahead of the end fails, the frames stay.
  EXPECT_FALSE(chain.filter->GetFrame(8, &row));
  EXPECT_EQ(chain.filter->NumFramesReady(), 5);
}

}  // namespace
}  // namespace zelvar
