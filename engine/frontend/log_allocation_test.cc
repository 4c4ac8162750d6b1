// A warning on a steady-state path costs no heap allocation: the system's
// LOG line, the toolkit's KALDI_WARN line and the tee stream's end-of-stream
// line (at verbosity 2) allocate nothing once the thread has logged before. A program of
// its own, since it replaces the global operator new to count allocations.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/allocation_counter_for_test.h"
#include "base/log_lite.h"
#include "engine/frontend/fbank_reference_for_test.h"
#include "engine/frontend/tee_stream.h"
#include "util/kaldi-error.h"

namespace zelvar {
namespace {

using test_support::AllocationsOf;
using test_support::SignalSource;

// Runs `body` with standard error captured; returns its allocations and
// leaves the text in *text. Capturing allocates, but outside the count.
template <typename F>
long long CapturedAllocations(F&& body, std::string* text) {
  testing::internal::CaptureStderr();
  const long long made = AllocationsOf(body);
  *text = testing::internal::GetCapturedStderr();
  return made;
}

void ShortWarning() { LOG("WARNING") << "no feature left."; }

TEST(LogAllocationTest, ShortWarningLineAllocatesNothingOnceWarm) {
  std::string text;
  CapturedAllocations(ShortWarning, &text);  // the thread's first line
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CapturedAllocations(ShortWarning, &text), 0);
    EXPECT_NE(text.find("log_allocation_test.cc:"), std::string::npos) << text;
    EXPECT_NE(text.find("] no feature left.\n"), std::string::npos) << text;
  }
  // Numbers are formatted in place too.
  const long long made = CapturedAllocations(
      [] { LOG("WARNING") << "frame " << 42 << " at " << 0.25 << " s"; },
      &text);
  EXPECT_EQ(made, 0);
  EXPECT_NE(text.find("] frame 42 at 0.25 s\n"), std::string::npos) << text;
}

TEST(LogAllocationTest, ToolkitWarningAllocatesNothingOnceWarm) {
  std::string text;
  auto warn = [] { KALDI_WARN << "skipping utterance " << 7; };
  CapturedAllocations(warn, &text);
  EXPECT_EQ(CapturedAllocations(warn, &text), 0);
  EXPECT_NE(text.find("WARNING ("), std::string::npos) << text;
  EXPECT_NE(text.find(") skipping utterance 7\n"), std::string::npos) << text;
}

// Reads every frame of a fresh tee over `frames` frames; returns the
// allocations of the read past the end, which logs the end of the stream at
// verbosity 2.
long long EndOfStreamAllocations(int frames, std::string* text) {
  FrameOptions frame_opts;
  const int samples = frame_opts.WindowSize() +
                      (frames - 1) * frame_opts.WindowShift();
  auto source = std::make_shared<SignalSource>(
      test_support::MakeTestSignal(samples, frame_opts.samp_freq), frame_opts);
  auto dispatcher = std::make_shared<TeeStreamDispatcher>(source);
  std::shared_ptr<FeatureInterface> tee = dispatcher->GetNewTeeStream(dispatcher);
  kaldi::Vector<float> frame(tee->Dim());
  for (int t = 0; t < frames; ++t) EXPECT_TRUE(tee->GetFrame(t, &frame));
  bool read = true;
  const long long made =
      CapturedAllocations([&] { read = tee->GetFrame(frames, &frame); }, text);
  EXPECT_FALSE(read);
  return made;
}

TEST(LogAllocationTest, TeeEndOfStreamLineAllocatesNothingOnceWarm) {
  const int32_t saved_v = FLAGS_v;
  FLAGS_v = 2;
  std::string text;
  EndOfStreamAllocations(5, &text);  // the first stream of the thread
  EXPECT_EQ(EndOfStreamAllocations(5, &text), 0);
  FLAGS_v = saved_v;
  EXPECT_NE(text.find("tee_stream.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find("] no feature left.\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelvar
