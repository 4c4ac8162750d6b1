/*
 * Tests the joined stream in three settings. Queue-backed sources with telling values check
 * joining, counts and the read cursor; recording streams that share one log check the order of
 * forwarded calls and the reaction to drops; and a real filterbank and pitch pair checks that both
 * branches yield matching frames from the same audio. The last setting feeds audio from a second
 * thread in one test and overfills the framer's queue in another.
 */
#include "engine/frontend/append_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/input_stream.h"
#include "engine/frontend/online_process_pitch.h"
#include "engine/frontend/queue_source_for_test.h"
#include "engine/frontend/voice_for_test.h"

namespace zelvar {
namespace {

using test_support::QueueSource;
using test_support::Voice;

// Rows whose value tells stream, frame and column apart.
kaldi::Matrix<float> Rows(int rows, int cols, float base) {
  // Row 2, column 3 is 203 with base 0 and 203.5 with base 0.5. Fewer than 100 columns keep rows
  // from sharing values, and the half marks the second stream.
  kaldi::Matrix<float> m(rows, cols);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) m(r, c) = base + 100.0f * r + c;
  }
  return m;
}

// A stream that writes every call it gets into a shared log, answers with
// fixed values, and can be told to drop the audio it receives.
class RecordingStream : public FeatureInterface {
 public:
  // The log is borrowed and must outlive the stream. Two streams given the same log record their
  // calls in one sequence, which is how the tests see the order between branches.
  RecordingStream(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}

  void DropAudio() { drop_audio_ = true; }
  int64_t drops() const { return drops_; }
  void set_latency(float ms) { latency_ = ms; }
  void set_frame_shift(float s) { frame_shift_ = s; }

  int Dim() const override { return 1; }
  bool Read(kaldi::VectorBase<float>*) override { return false; }
  void AcceptWaveform(const kaldi::Vector<float>& wave) override {
    // Logged before the drop is counted, so audio that is dropped still shows up as having reached
    // this stream.
    log_->push_back(name_ + " audio " + std::to_string(wave.Dim()));
    if (drop_audio_) ++drops_;
  }
  int NumFramesReady() const override { return 0; }
  bool IsLastFrame(int) override { return false; }
  bool GetFrame(int, kaldi::VectorBase<float>*) override { return false; }
  float FrameShiftInSeconds() const override { return frame_shift_; }
  float GetLatency(long) const override {
    // Even this const query is logged, because the order in which the branches are asked is part
    // of what is tested.
    log_->push_back(name_ + " latency");
    return latency_;
  }
  void InputFinished() override { log_->push_back(name_ + " finished"); }
  void Terminate() override { log_->push_back(name_ + " terminate"); }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool drop_audio_ = false;
  int64_t drops_ = 0;
  float latency_ = 0.0f;
  float frame_shift_ = 0.01f;
};

TEST(AppendStreamTest, JoinsFortyAndThreeColumnsFrameByFrame) {
  auto base = std::make_shared<QueueSource>(40);
  auto pitch = std::make_shared<QueueSource>(3);
  base->Push(Rows(4, 40, 0.0f));
  pitch->Push(Rows(4, 3, 0.5f));
  AppendStream joined(base, pitch);
  ASSERT_EQ(joined.Dim(), 43);
  kaldi::Vector<float> row(43);
  for (int t = 0; t < 4; ++t) {
    ASSERT_TRUE(joined.GetFrame(t, &row));
    for (int c = 0; c < 40; ++c) EXPECT_EQ(row(c), 100.0f * t + c);
    // The second stream's columns start at 40: in frame 2 element 41 is 0.5 + 200 + 1 = 201.5.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(row(40 + c), 0.5f + 100.0f * t + c);
  }
}

TEST(AppendStreamTest, CountsAndLastFrameComeFromBothStreams) {
  auto base = std::make_shared<QueueSource>(2);
  auto pitch = std::make_shared<QueueSource>(1);
  base->Push(Rows(98, 2, 0.0f));
  pitch->Push(Rows(97, 1, 0.0f));
  AppendStream joined(base, pitch);
  // The second stream is one frame short, so frame 97 exists in the first alone and is not
  // counted.
  EXPECT_EQ(joined.NumFramesReady(), 97);
  EXPECT_FALSE(joined.IsLastFrame(96));
  pitch->InputFinished();
  // With 97 rows the second stream ends at frame 96, while the first, with 98, ends at 97. Neither
  // stream reports an end before its own InputFinished.
  EXPECT_TRUE(joined.IsLastFrame(96));   // the second says so
  EXPECT_FALSE(joined.IsLastFrame(97));
  base->InputFinished();
  EXPECT_TRUE(joined.IsLastFrame(97));   // the first says so
  EXPECT_FLOAT_EQ(joined.FrameShiftInSeconds(), 0.01f);
}

TEST(AppendStreamTest, ReadCursorMovesOneStepPerFrameAtOrPastIt) {
  auto base = std::make_shared<QueueSource>(1);
  auto pitch = std::make_shared<QueueSource>(1);
  base->Push(Rows(10, 1, 0.0f));
  pitch->Push(Rows(10, 1, 0.0f));
  AppendStream joined(base, pitch);
  kaldi::Vector<float> row(2);
  // The cursor starts at 0. Frame 5 is at or past it and moves it to 1, not 6; frame 3 is past 1
  // and moves it to 2. The next two reads therefore return frames 2 and 3.
  ASSERT_TRUE(joined.GetFrame(5, &row));
  ASSERT_TRUE(joined.GetFrame(3, &row));
  ASSERT_TRUE(joined.Read(&row));
  EXPECT_EQ(row(0), 200.0f);  // frame 2
  ASSERT_TRUE(joined.Read(&row));
  EXPECT_EQ(row(0), 300.0f);
}

TEST(AppendStreamTest, AFailingSecondStreamLeavesTheHeadWrittenAndTheCursor) {
  auto base = std::make_shared<QueueSource>(2);
  auto pitch = std::make_shared<QueueSource>(1);
  base->Push(Rows(3, 2, 0.0f));
  pitch->Push(Rows(3, 1, 0.0f));
  pitch->FailFrame(0);
  AppendStream joined(base, pitch);
  kaldi::Vector<float> row(3);
  // A marker that no source row contains, so an element still at -1 has not been written.
  row.Set(-1.0f);
  EXPECT_FALSE(joined.GetFrame(0, &row));
  // The first stream has filled the head before the second fails, so a caller must not use the row
  // after a false return.
  EXPECT_EQ(row(0), 0.0f);
  EXPECT_EQ(row(1), 1.0f);
  EXPECT_EQ(row(2), -1.0f);
  // No frame has index -1, so this switches the failure off.
  pitch->FailFrame(-1);
  ASSERT_TRUE(joined.Read(&row));  // still frame 0
  EXPECT_EQ(row(0), 0.0f);
  // A failing first stream stops before the second is asked.
  base->FailFrame(1);
  // Emptied so that any request seen afterwards comes from the next call.
  pitch->ClearRequests();
  EXPECT_FALSE(joined.GetFrame(1, &row));
  EXPECT_TRUE(pitch->Requests().empty());
}

TEST(AppendStreamTest, HostCallsReachTheFirstStreamThenTheSecond) {
  std::vector<std::string> log;
  auto first = std::make_shared<RecordingStream>("first", &log);
  auto second = std::make_shared<RecordingStream>("second", &log);
  first->set_latency(20.0f);
  second->set_latency(35.0f);
  // Differs from the first stream's default of 0.01 so that the check below can tell which stream
  // the frame shift is taken from.
  second->set_frame_shift(0.02f);
  AppendStream joined(first, second);
  joined.AcceptWaveform(kaldi::Vector<float>(160));
  joined.InputFinished();
  // The larger of 20 and 35. In the log the second stream is asked for its latency before the
  // first, the reverse of the other calls.
  EXPECT_EQ(joined.GetLatency(3), 35.0f);
  joined.Terminate();
  EXPECT_EQ(joined.FrameShiftInSeconds(), 0.01f);
  const std::vector<std::string> expected = {
      "first audio 160", "second audio 160", "first finished",
      "second finished", "second latency",   "first latency",
      "first terminate", "second terminate"};
  EXPECT_EQ(log, expected);
}

TEST(AppendStreamTest, ADropInEitherBranchTerminatesBoth) {
  for (bool first_drops : {true, false}) {
    std::vector<std::string> log;
    auto first = std::make_shared<RecordingStream>("first", &log);
    auto second = std::make_shared<RecordingStream>("second", &log);
    AppendStream joined(first, second);
    // The lambdas hold shared pointers by value, so the counters keep the streams alive as long as
    // the joined stream holds them.
    joined.TerminateOnDrop([first] { return first->drops(); },
                           [second] { return second->drops(); });
    // Passed on before any drop, which shows that setting counters alone does not stop audio.
    joined.AcceptWaveform(kaldi::Vector<float>(10));
    (first_drops ? first : second)->DropAudio();
    // The drop is reported on standard error; capturing it lets the test check which branch is
    // named.
    testing::internal::CaptureStderr();
    joined.AcceptWaveform(kaldi::Vector<float>(20));
    const std::string err = testing::internal::GetCapturedStderr();
    joined.AcceptWaveform(kaldi::Vector<float>(30));  // goes nowhere
    std::vector<std::string> expected = {"first audio 10", "second audio 10",
                                         "first audio 20"};
    // After a drop in the first branch the second is not given the audio.
    if (!first_drops) expected.push_back("second audio 20");
    expected.push_back("first terminate");
    expected.push_back("second terminate");
    // One terminate entry per stream also shows that the third chunk does not terminate them
    // again.
    EXPECT_EQ(log, expected) << (first_drops ? "first" : "second");
    // The branch would have dropped the third chunk as well, so a count of 1 confirms that it
    // never arrived.
    EXPECT_EQ(joined.NumDroppedChunks(), 1);
    EXPECT_NE(err.find(first_drops ? "first branch" : "second branch"),
              std::string::npos)
        << err;
  }
}

TEST(AppendStreamTest, WithoutDropCountersNothingIsTerminated) {
  std::vector<std::string> log;
  auto first = std::make_shared<RecordingStream>("first", &log);
  auto second = std::make_shared<RecordingStream>("second", &log);
  AppendStream joined(first, second);
  // The stream does drop its audio, but nobody watches it: the second branch still receives the
  // chunk and the total stays 0.
  first->DropAudio();
  joined.AcceptWaveform(kaldi::Vector<float>(10));
  const std::vector<std::string> expected = {"first audio 10",
                                             "second audio 10"};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(joined.NumDroppedChunks(), 0);
}

TEST(AppendStreamDeathTest, MissingOrWronglySizedOutputIsFatal) {
  auto base = std::make_shared<QueueSource>(40);
  auto pitch = std::make_shared<QueueSource>(3);
  AppendStream joined(base, pitch);
  // One element short of 40 + 3. The size is checked before either stream is asked, so the empty
  // sources do not matter.
  kaldi::Vector<float> row(42);
  EXPECT_EXIT(joined.GetFrame(0, &row), testing::ExitedWithCode(1),
              "output of dimension 42");
  EXPECT_EXIT(joined.GetFrame(0, nullptr), testing::ExitedWithCode(1),
              "no output vector");
}

// ---------------------------------------------------------------------------
// The frontend's pitch branch: filterbank rows over the framer input joined
// with the pitch input, both fed through the append stream.

struct PitchBranch {
  PitchBranch() {
    kaldi::FbankOptions fbank_opts;
    // Dither adds random noise to the samples; without it the rows can be compared with a separate
    // batch run.
    fbank_opts.window_opts.dither = 0.0f;
    fbank_opts.mel_opts.num_bins = 40;
    // The framer is kept as well as handed to the filterbank, because the drop counter and the
    // tests ask it directly.
    framer = std::make_shared<FramerInput>(fbank_opts.window_opts.frame_opts);
    fbank = std::make_shared<kaldi::Fbank>(fbank_opts, framer);
    pitch = std::make_shared<PitchInput>(kaldi::PitchExtractionOptions{},
                                         kaldi::ProcessPitchOptions{});
    joined = std::make_shared<AppendStream>(fbank, pitch);
    // Local copies are captured instead of the members, which would capture this and tie the
    // counters to the lifetime of the struct.
    auto f = framer;
    auto p = pitch;
    joined->TerminateOnDrop([f] { return f->NumDroppedChunks(); },
                            [p] { return p->NumDroppedChunks(); });
  }
  kaldi::FbankOptions fbank_opts;
  std::shared_ptr<FramerInput> framer;
  std::shared_ptr<kaldi::Fbank> fbank;
  std::shared_ptr<PitchInput> pitch;
  std::shared_ptr<AppendStream> joined;
};

TEST(AppendStreamTest, FilterbankAndPitchRowsJoinWithEqualCounts) {
  PitchBranch branch;
  ASSERT_EQ(branch.joined->Dim(), 43);
  const kaldi::Vector<float> wave = Voice(16000, 170.0);
  testing::internal::CaptureStderr();
  // Audio arrives from a second thread in pieces of 1000 samples while this thread reads. The last
  // piece may be shorter, hence the min. InputFinished must follow the last piece, or the reading
  // loop would have no end to reach.
  std::thread host([&] {
    for (int pos = 0; pos < wave.Dim(); pos += 1000) {
      branch.joined->AcceptWaveform(
          kaldi::Vector<float>(wave.Range(pos, std::min(1000, wave.Dim() - pos))));
    }
    branch.joined->InputFinished();
  });
  std::vector<kaldi::Vector<float>> rows;
  kaldi::Vector<float> row(43);
  while (branch.joined->Read(&row)) rows.push_back(row);
  // The loop ended when Read returned false; joining comes before the checks because the thread
  // refers to local variables.
  host.join();
  testing::internal::GetCapturedStderr();
  // With 25 ms windows every 10 ms at 16 kHz, 16000 samples give 1 + (16000 - 400) / 160 = 98
  // whole frames.
  ASSERT_EQ(rows.size(), 98u);
  EXPECT_EQ(branch.framer->NumFramesReady(), 98);
  EXPECT_EQ(branch.pitch->NumFramesReady(), 98);

  kaldi::Matrix<float> pitch_rows;
  kaldi::PitchExtractionOptions pitch_opts;
  // Pitch rows are compared for exact equality below, so the batch run is set to work in chunks of
  // 10 frames.
  pitch_opts.frames_per_chunk = 10;
  kaldi::ComputeAndProcessKaldiPitch(pitch_opts, kaldi::ProcessPitchOptions{},
                                     wave, &pitch_rows);
  ASSERT_EQ(pitch_rows.NumRows(), 98);
  kaldi::FbankOptions fbank_opts;
  fbank_opts.window_opts.dither = 0.0f;
  fbank_opts.mel_opts.num_bins = 40;
  // A framer of its own keeps the batch run apart from the branch whose input is already finished.
  kaldi::Fbank batch(fbank_opts, std::make_shared<FramerInput>(
                                     fbank_opts.window_opts.frame_opts));
  kaldi::Matrix<float> fbank_rows;
  batch.Compute(wave, 1.0f, &fbank_rows, nullptr);
  ASSERT_EQ(fbank_rows.NumRows(), 98);
  for (int t = 0; t < 98; ++t) {
    for (int c = 0; c < 40; ++c) {
      // A small tolerance is allowed for the filterbank columns, while the pitch columns must
      // match exactly.
      EXPECT_NEAR(rows[t](c), fbank_rows(t, c), 1e-3) << t << "," << c;
    }
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(rows[t](40 + c), pitch_rows(t, c)) << t << "," << c;
    }
  }
}

TEST(AppendStreamTest, AFramerDropEndsThePitchBranchToo) {
  PitchBranch branch;
  testing::internal::CaptureStderr();
  // 1000 one-sample pieces fill the framer's queue; the pitch input holds
  // them in its chunk being filled.
  for (int i = 0; i < FramerInput::kChunkQueueSize; ++i) {
    // Nothing reads frames here, so the framer's queue is not drained and each call takes up one
    // place whatever its length.
    branch.joined->AcceptWaveform(kaldi::Vector<float>(1));
  }
  // The pitch input has seen 1000 samples: 1 + (1000 - 400) / 160, rounded down, is 4 frames.
  ASSERT_EQ(branch.pitch->NumFramesReady(), 4);
  branch.joined->AcceptWaveform(kaldi::Vector<float>(1600));  // dropped
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(branch.framer->NumDroppedChunks(), 1);
  // The total comes from the framer alone, as the pitch input contributes 0.
  EXPECT_EQ(branch.joined->NumDroppedChunks(), 1);
  // The pitch input never saw the dropped audio and has ended.
  EXPECT_EQ(branch.pitch->NumFramesReady(), 4);
  // Frame 0 counts as last although 4 frames were ready, which tells a terminated stream from one
  // that has merely run out of audio. Had the 1600 samples reached it, the count would have risen
  // above 4.
  EXPECT_TRUE(branch.pitch->IsLastFrame(0));
  kaldi::Vector<float> row(43);
  // No joined row comes out after the drop, although both branches had received 1000 samples
  // before it.
  EXPECT_FALSE(branch.joined->GetFrame(0, &row));
  EXPECT_NE(log.find("both branches are terminated"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace zelvar
