#include "engine/online/vantrel_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "util/wave_reader.h"

namespace zelvar {
namespace {

using WavList = std::vector<std::pair<std::string, std::string>>;

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/" + name;
}

std::string WriteText(const std::string& name, const std::string& text) {
  const std::string path = TempPath(name);
  std::ofstream os(path, std::ios::out | std::ios::binary);
  os << text;
  return path;
}

// A one-channel 16-bit wave whose sample i is i % 1000.
std::string WriteRamp(const std::string& name, float samp_freq,
                      int num_samples) {
  kaldi::Matrix<float> data(1, num_samples);
  for (int i = 0; i < num_samples; ++i) data(0, i) = i % 1000;
  const std::string path = TempPath(name);
  std::ofstream os(path, std::ios::out | std::ios::binary);
  kaldi::WaveData(samp_freq, data).Write(os);
  return path;
}

TEST(LoadWavScpTest, ReadsPairsInFileOrderWithTrimmedPaths) {
  const std::string path = WriteText(
      "scp", "\nk1 /x/one.wav\r\nk2   /a/b.wav\n\tk1\t/x/again.wav  \n");
  WavList wavs = {{"stale", "entry"}};
  LoadWavScp(path, &wavs);
  const WavList expected = {
      {"k1", "/x/one.wav"}, {"k2", "/a/b.wav"}, {"k1", "/x/again.wav"}};
  EXPECT_EQ(wavs, expected);
}

TEST(LoadWavScpDeathTest, MalformedOrMissingScriptsEndTheProcess) {
  const struct {
    std::string name;
    std::string text;  // empty: no file is written
    std::string message;
  } cases[] = {
      {"three_fields", "k1 /a.wav\nk2 /b.wav extra\n",
       "the line \"k2 /b.wav extra\" holds 3 fields"},
      {"carriage_return_only", "k1 /a.wav\r\n\r\nk2 /b.wav\r\n",
       "the line \"\r\" holds 1 fields"},
      {"missing", "", "missing doesn't exist on the disk\\."},
  };
  for (const auto& c : cases) {
    const std::string path =
        c.text.empty() ? TempPath(c.name) : WriteText(c.name, c.text);
    WavList wavs;
    EXPECT_EXIT(LoadWavScp(path, &wavs), testing::ExitedWithCode(1),
                c.message)
        << c.name;
  }
}

TEST(ParseWavContextsTest, KeyTabCommaListsWithLaterLinesReplacing) {
  const std::vector<std::string> lines = {
      "k1\ta,,b",       // empty items dropped
      "k2\tx",          //
      "k1\tc,d",        // replaces k1's earlier list
      "no tab here",    // ignored: one field
      "k3\ta\tb",       // ignored: three fields
      "\t\tk4\ty,z\t",  // empty fields dropped: two fields
  };
  const std::map<std::string, std::vector<std::string>> expected = {
      {"k1", {"c", "d"}}, {"k2", {"x"}}, {"k4", {"y", "z"}}};
  EXPECT_EQ(ParseWavContexts(lines), expected);
  EXPECT_EQ(ParseWavContexts({"k1\ta,,b"}).at("k1"),
            (std::vector<std::string>{"a", "b"}));
}

TEST(ReadWaveForDecodingTest, AppendedOrCutSamplesLeaveTheFileDuration) {
  const std::string path = WriteRamp("second.wav", 16000, 16000);
  const struct {
    int32_t append;
    int32_t expected_dim;
  } cases[] = {{0, 16000}, {1600, 17600}, {-600, 15400}, {-20000, 0}};
  for (const auto& c : cases) {
    kaldi::Vector<float> samples;
    float samp_freq = 0, duration_ms = 0;
    ASSERT_TRUE(ReadWaveForDecoding("k", path, 16000, c.append, &samples,
                                    &samp_freq, &duration_ms))
        << c.append;
    EXPECT_EQ(samp_freq, 16000.0f);
    EXPECT_EQ(duration_ms, 1000.0f) << c.append;
    ASSERT_EQ(samples.Dim(), c.expected_dim) << c.append;
    for (int i = 0; i < samples.Dim(); ++i) {
      ASSERT_EQ(samples(i), i < 16000 ? i % 1000 : 0.0f) << c.append << " " << i;
    }
  }
  // A model without a frontend rate takes any rate.
  kaldi::Vector<float> samples;
  float samp_freq = 0, duration_ms = 0;
  EXPECT_TRUE(ReadWaveForDecoding("k", WriteRamp("8k.wav", 8000, 4000), 0, 0,
                                  &samples, &samp_freq, &duration_ms));
  EXPECT_EQ(samples.Dim(), 4000);
  EXPECT_EQ(duration_ms, 500.0f);
}

TEST(ReadWaveForDecodingTest, UndecodableWavesAreErrorsNamingKeyAndPath) {
  const std::string missing = TempPath("missing.wav");
  const std::string text = WriteText("text.wav", "not a wave");
  const std::string slow = WriteRamp("50hz.wav", 50, 100);
  const std::string narrow = WriteRamp("narrow.wav", 8000, 800);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "Wave k7 (" + missing + ") could not be read"},
      {text, "Wave k7 (" + text + ") could not be read"},
      {slow, "Wave k7 (" + slow + ") has sample rate 50 Hz, below 100 Hz"},
      {narrow, "Wave k7 (" + narrow +
                   ") has sample rate 8000 Hz, the model takes 16000 Hz"},
  };
  for (const auto& c : cases) {
    kaldi::Vector<float> samples(3);
    float samp_freq = 0, duration_ms = 5;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadWaveForDecoding("k7", c.path, 16000, 0, &samples,
                                     &samp_freq, &duration_ms))
        << c.path;
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t at = log.find(c.message);
    ASSERT_NE(at, std::string::npos) << log;
    const size_t line = log.rfind('\n', at);
    EXPECT_EQ(log[line == std::string::npos ? 0 : line + 1], 'E') << log;
    EXPECT_EQ(samples.Dim(), 0);
    EXPECT_EQ(duration_ms, 0.0f);
  }
}

// A clock that moves only when slept or pushed by the test.
class FakeClock : public PacingClock {
 public:
  int64_t NowMicros() override { return now_; }
  void SleepUntilMicros(int64_t deadline) override {
    ++sleeps_;
    if (deadline > now_) now_ = deadline;
  }
  void Advance(int64_t micros) { now_ += micros; }
  int sleeps() const { return sleeps_; }

 private:
  int64_t now_ = 1000000;  // any origin
  int sleeps_ = 0;
};

// Records every chunk with the time it was sent; can take extra time over a
// chunk and report the end of the utterance after a given chunk.
class RecordingSink : public AudioSink {
 public:
  explicit RecordingSink(FakeClock* clock = nullptr) : clock_(clock) {}

  void SendChunk(const kaldi::Vector<float>& chunk) override {
    sizes.push_back(chunk.Dim());
    for (int i = 0; i < chunk.Dim(); ++i) samples.push_back(chunk(i));
    if (clock_ != nullptr) {
      times.push_back(clock_->NowMicros());
      if (static_cast<int>(sizes.size()) - 1 == slow_chunk) {
        clock_->Advance(slow_micros);
      }
    }
  }
  bool IsEndOfUtterance() override {
    ++end_queries;
    return static_cast<int>(sizes.size()) - 1 >= end_after_chunk &&
           end_after_chunk >= 0;
  }

  std::vector<int> sizes;
  std::vector<float> samples;
  std::vector<int64_t> times;
  int end_queries = 0;
  int end_after_chunk = -1;
  int slow_chunk = -1;
  int64_t slow_micros = 0;

 private:
  FakeClock* clock_;
};

kaldi::Vector<float> Ramp(int n) {
  kaldi::Vector<float> v(n);
  for (int i = 0; i < n; ++i) v(i) = i;
  return v;
}

TEST(SendAudioChunksTest, TenMillisecondChunksAndTheRemainder) {
  const struct {
    int num_samples;
    int sample_rate;
    int whole_chunks;
    int chunk;
    int last;  // 0: no short last chunk
  } cases[] = {{16000, 16000, 100, 160, 0},
               {16050, 16000, 100, 160, 50},
               {0, 16000, 0, 160, 0},
               {99, 8000, 1, 80, 19},
               {250, 150, 250, 1, 0}};
  for (const auto& c : cases) {
    RecordingSink sink;
    const kaldi::Vector<float> samples = Ramp(c.num_samples);
    SendAudioChunks(samples, c.sample_rate, &sink);
    std::vector<int> expected(c.whole_chunks, c.chunk);
    if (c.last > 0) expected.push_back(c.last);
    EXPECT_EQ(sink.sizes, expected) << c.num_samples;
    ASSERT_EQ(sink.samples.size(), static_cast<size_t>(c.num_samples));
    for (int i = 0; i < c.num_samples; ++i) ASSERT_EQ(sink.samples[i], i);
    EXPECT_EQ(sink.end_queries, 0);
  }
}

TEST(SendAudioPacedTest, ChunksFollowARunningTenMillisecondSchedule) {
  FakeClock clock;
  const int64_t start = clock.NowMicros();
  RecordingSink sink(&clock);
  const kaldi::Vector<float> samples = Ramp(16050);
  EXPECT_EQ(SendAudioPaced(samples, 16000, 0, false, &sink, &clock), 16050);
  ASSERT_EQ(sink.sizes.size(), 101u);
  EXPECT_EQ(sink.sizes.back(), 50);
  for (size_t k = 0; k < sink.times.size(); ++k) {
    EXPECT_EQ(sink.times[k] - start, static_cast<int64_t>(k) * 10000) << k;
  }
  // The wait follows the last chunk too.
  EXPECT_GE(clock.NowMicros() - start, 101 * 10000);
  EXPECT_EQ(sink.end_queries, 0);  // silence detection off: never asked
  ASSERT_EQ(sink.samples.size(), 16050u);
  for (int i = 0; i < 16050; ++i) ASSERT_EQ(sink.samples[i], i);
}

TEST(SendAudioPacedTest, TimeLostInASlowChunkIsCaughtUpWithoutSleeping) {
  FakeClock clock;
  const int64_t start = clock.NowMicros();
  RecordingSink sink(&clock);
  sink.slow_chunk = 2;       // chunk 2 takes 25 ms
  sink.slow_micros = 25000;  // so chunks 3 and 4 are late and go at once
  const kaldi::Vector<float> samples = Ramp(160 * 8);
  SendAudioPaced(samples, 16000, 0, false, &sink, &clock);
  const std::vector<int64_t> expected = {0,     10000, 20000, 45000,
                                         45000, 50000, 60000, 70000};
  ASSERT_EQ(sink.times.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(sink.times[k] - start, expected[k]) << k;
    EXPECT_GE(sink.times[k] - start, static_cast<int64_t>(k) * 10000) << k;
  }
  EXPECT_EQ(clock.sleeps(), 6);  // none after chunks 2 and 3
  EXPECT_EQ(clock.NowMicros() - start, 80000);
}

TEST(SendAudioPacedTest, StopsRightAfterTheChunkThatEndsTheUtterance) {
  FakeClock clock;
  const int64_t start = clock.NowMicros();
  RecordingSink sink(&clock);
  sink.end_after_chunk = 4;
  const kaldi::Vector<float> samples = Ramp(16000);
  // From position 320: chunks start at 320, 480, ...; the fifth ends at 1120.
  EXPECT_EQ(SendAudioPaced(samples, 16000, 320, true, &sink, &clock), 1120);
  EXPECT_EQ(sink.sizes, std::vector<int>(5, 160));
  EXPECT_EQ(sink.samples.front(), 320);
  EXPECT_EQ(sink.end_queries, 5);
  // No wait after the chunk that ended the utterance.
  EXPECT_EQ(clock.NowMicros() - start, 40000);
  // Never ending: the whole rest is sent.
  RecordingSink whole(&clock);
  EXPECT_EQ(SendAudioPaced(samples, 16000, 15900, true, &whole, &clock), 16000);
  EXPECT_EQ(whole.sizes, std::vector<int>{100});
}

}  // namespace
}  // namespace zelvar
