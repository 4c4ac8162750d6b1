/*
 * Checks the helpers that load wave scripts, parse per-wave contexts, read waves and send their
 * samples in chunks, then the session caller that decodes whole waves. Inputs are written to the
 * test temp directory, and errors are checked through captured stderr. FakeClock and RecordingSink
 * work together: the sink stamps each chunk with the clock's time, so pacing is tested without
 * real waiting. The caller tests share one model, loaded once for the suite, and set process-wide
 * flags that have to be put back after each test.
 */
#include "engine/online/vantrel_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file/proto_util.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"
#include "util/wave_reader.h"

namespace zelvar {
namespace {

using WavList = std::vector<std::pair<std::string, std::string>>;

// All tests write into the same directory, so a reused name overwrites the earlier file.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/" + name;
}

std::string WriteText(const std::string& name, const std::string& text) {
  const std::string path = TempPath(name);
  // Binary mode keeps "\r\n" and zero bytes exactly as given. The stream is closed when the
  // function returns, so the caller can read the complete file at once.
  std::ofstream os(path, std::ios::out | std::ios::binary);
  os << text;
  return path;
}

// A one-channel 16-bit wave whose sample i is i % 1000.
std::string WriteRamp(const std::string& name, float samp_freq,
                      int num_samples) {
  kaldi::Matrix<float> data(1, num_samples);
  // The values stay below 1000, so they fit 16-bit samples unchanged, and they start again at 0
  // every 1000 samples: sample 16049 is 49.
  for (int i = 0; i < num_samples; ++i) data(0, i) = i % 1000;
  const std::string path = TempPath(name);
  std::ofstream os(path, std::ios::out | std::ios::binary);
  kaldi::WaveData(samp_freq, data).Write(os);
  return path;
}

TEST(LoadWavScpTest, ReadsPairsInFileOrderWithTrimmedPaths) {
  const std::string path = WriteText(
      "scp", "\nk1 /x/one.wav\r\nk2   /a/b.wav\n\tk1\t/x/again.wav  \n");
  // The list starts with an entry of its own to show that loading replaces the contents instead of
  // appending to them.
  WavList wavs = {{"stale", "entry"}};
  EXPECT_TRUE(LoadWavScp(path, &wavs));
  // A repeated key is no error: both k1 pairs stay, in file order.
  const WavList expected = {
      {"k1", "/x/one.wav"}, {"k2", "/a/b.wav"}, {"k1", "/x/again.wav"}};
  EXPECT_EQ(wavs, expected);
}

TEST(LoadWavScpTest, BlankAndSpaceOnlyLinesAreSkippedWithTheirNumber) {
  const std::string path =
      WriteText("blank_lines.scp", "k1 /a.wav\n\n  \t \nk2 /b.wav\n   \n");
  WavList wavs;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LoadWavScp(path, &wavs));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(wavs, (WavList{{"k1", "/a.wav"}, {"k2", "/b.wav"}}));
  for (int line : {2, 3, 5}) {
    EXPECT_NE(log.find(path + ": line " + std::to_string(line) +
                       " holds no wave; skipped"),
              std::string::npos)
        << line << "\n" << log;
  }
  // The newline that ends the last line starts no line of its own.
  EXPECT_EQ(log.find("line 6"), std::string::npos) << log;
  // The same list is loaded again without being cleared by the test, so the two earlier pairs have
  // to be gone.
  EXPECT_TRUE(LoadWavScp(WriteText("one_line.scp", "k1 /a.wav\n"), &wavs));
  EXPECT_EQ(wavs, (WavList{{"k1", "/a.wav"}}));
}

TEST(LoadWavScpTest, CommentLinesAreSkipped) {
  // The '#' may follow spaces or tabs. Unlike blank lines, comment lines leave nothing in the log.
  const std::string path = WriteText(
      "comments.scp", "# key path\nk1 /a.wav\n  #k2 /b.wav\n#\n\t# x y z\n");
  WavList wavs;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(LoadWavScp(path, &wavs));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(wavs, (WavList{{"k1", "/a.wav"}}));
  EXPECT_EQ(log, "");
}

// A line that is not "key path" (or a script that cannot be read) refuses
// the whole script: one ERROR naming the file, the line and the expected
// form, and no pair, not even those of the lines before it.
TEST(LoadWavScpTest, MalformedOrMissingScriptsAreOneErrorNamingTheLine) {
  const struct {
    std::string name;
    std::string text;  // empty: no file is written
    std::string message;
  } cases[] = {
      {"one_field", "k1 /a.wav\nonlykey\n",
       ", line 2: \"onlykey\" holds 1 field, expected \"<key> <wave path>\""},
      {"three_fields", "k1 /a.wav\n\nk2 /b.wav extra\n",
       ", line 3: \"k2 /b.wav extra\" holds 3 fields, expected"},
      {"carriage_return_only", "k1 /a.wav\r\n\r\nk2 /b.wav\r\n",
       ", line 2: \"\r\" holds 1 field, expected"},
      {"missing", "", " cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing case relies on no other test writing a file of that name to the temp directory.
    const std::string path =
        c.text.empty() ? TempPath(c.name) : WriteText(c.name, c.text);
    WavList wavs = {{"stale", "entry"}};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(LoadWavScp(path, &wavs));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(wavs.empty());
    // A log line begins with the letter of its severity, so counting the lines that start with 'E'
    // counts errors and passes over messages of other levels, such as the one for a blank line.
    size_t errors = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] == 'E') ++errors;
    }
    EXPECT_EQ(errors, 1u) << log;
    EXPECT_NE(log.find("The script file " + path + c.message), std::string::npos)
        << log;
  }
}

TEST(ParseWavContextsTest, KeyTabCommaListsWithLaterLinesReplacing) {
  // Tabs alone part the fields and commas the items. A line counts only if exactly two non-empty
  // fields are left, the key and its list.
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
  // In the table above the later k1 line hides the result of "a,,b", so that line is parsed here
  // by itself.
  EXPECT_EQ(ParseWavContexts({"k1\ta,,b"}).at("k1"),
            (std::vector<std::string>{"a", "b"}));
}

TEST(ReadWaveForDecodingTest, AppendedOrCutSamplesLeaveTheFileDuration) {
  // 16000 samples at 16000 Hz last 1000 ms. Appending 1600 gives 17600 samples and cutting 600
  // gives 15400, while cutting 20000, more than there are, stops at 0. The reported duration stays
  // 1000 ms in all four cases.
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
      // Samples from the file keep their values; those past its 16000 are the appended ones and
      // have to be zero.
      ASSERT_EQ(samples(i), i < 16000 ? i % 1000 : 0.0f) << c.append << " " << i;
    }
  }
  // A model without a frontend rate takes any rate.
  kaldi::Vector<float> samples;
  float samp_freq = 0, duration_ms = 0;
  EXPECT_TRUE(ReadWaveForDecoding("k", WriteRamp("8k.wav", 8000, 4000), 0, 0,
                                  &samples, &samp_freq, &duration_ms));
  // With no model rate to match, the file's own rate sets the duration: 4000 samples / 8000 Hz =
  // 500 ms.
  EXPECT_EQ(samples.Dim(), 4000);
  EXPECT_EQ(duration_ms, 500.0f);
}

TEST(ReadWaveForDecodingTest, UndecodableWavesAreErrorsNamingKeyAndPath) {
  const std::string missing = TempPath("missing.wav");
  const std::string text = WriteText("text.wav", "not a wave");
  // 50 Hz also differs from the 16000 Hz asked for, so this case shows that the lower limit is
  // reported ahead of the mismatch.
  const std::string slow = WriteRamp("50hz.wav", 50, 100);
  const std::string narrow = WriteRamp("narrow.wav", 8000, 800);
  // A whole wave cut in its data chunk: the header still declares 1600
  // samples, the file holds 1000.
  const std::string cut = WriteRamp("cut.wav", 16000, 1600);
  // With 44 header bytes and 2 bytes per sample, 2044 of the 3244 bytes remain.
  std::filesystem::resize_file(cut, 44 + 2 * 1000);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "Wave k7 (" + missing + ") does not exist; it is not decoded"},
      {text, "Wave k7 (" + text +
                 ") is not a wave file (it does not begin with a RIFF/WAVE "
                 "header); it is not decoded"},
      {slow, "Wave k7 (" + slow + ") has sample rate 50 Hz, below 100 Hz"},
      {narrow, "Wave k7 (" + narrow +
                   ") has sample rate 8000 Hz, the model takes 16000 Hz"},
      {cut, "Wave k7 (" + cut +
                ") is a wave the reader refuses: WaveData: failed to read "
                "data chunk; it is not decoded"},
  };
  for (const auto& c : cases) {
    // The samples and the duration start out non-zero, so the checks below prove that a failed
    // read resets them.
    kaldi::Vector<float> samples(3);
    float samp_freq = 0, duration_ms = 5;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadWaveForDecoding("k7", c.path, 16000, 0, &samples,
                                     &samp_freq, &duration_ms))
        << c.path;
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t at = log.find(c.message);
    ASSERT_NE(at, std::string::npos) << log;
    // Walks back from the message to the start of its log line, where the severity letter stands.
    // With no newline before it, the message is in the first line of the log, which starts at 0.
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
  // Counts each call, even one whose deadline has passed, so sleeps() tells whether the sender
  // asked to wait at all. Time never runs backwards: a past deadline leaves it unchanged.
  void SleepUntilMicros(int64_t deadline) override {
    ++sleeps_;
    if (deadline > now_) now_ = deadline;
  }
  // Stands for time spent working, which unlike a sleep is not counted in sleeps_.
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
  // The clock is borrowed and has to outlive the sink's use. Without one, times stays empty and
  // slow_chunk has no effect.
  explicit RecordingSink(FakeClock* clock = nullptr) : clock_(clock) {}

  void SendChunk(const kaldi::Vector<float>& chunk) override {
    sizes.push_back(chunk.Dim());
    for (int i = 0; i < chunk.Dim(); ++i) samples.push_back(chunk(i));
    if (clock_ != nullptr) {
      // The time is taken before the delay is added, so a slow chunk shows its own start and the
      // delay shows only in the chunks after it.
      times.push_back(clock_->NowMicros());
      // After the push above, size - 1 is the index of the current chunk, counted from 0. The
      // default of -1 therefore matches no chunk.
      if (static_cast<int>(sizes.size()) - 1 == slow_chunk) {
        clock_->Advance(slow_micros);
      }
    }
  }
  bool IsEndOfUtterance() override {
    ++end_queries;
    // True from the moment chunk end_after_chunk has been recorded. The second condition is needed
    // for the default: with no chunk sent, -1 >= -1 would already report an end.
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

// Each sample equals its own index, so a recorded value tells directly which position was sent.
// This separates a shifted start from a wrong chunk size.
kaldi::Vector<float> Ramp(int n) {
  kaldi::Vector<float> v(n);
  for (int i = 0; i < n; ++i) v(i) = i;
  return v;
}

TEST(SendAudioChunksTest, TenMillisecondChunksAndTheRemainder) {
  // A chunk is a hundredth of the rate in whole samples: 16000 Hz gives 160, and 150 Hz gives 1 by
  // integer division, so 250 samples make 250 chunks. 16050 samples leave 50 after 100 chunks, 99
  // at 8000 Hz leave 19 after one, and no samples send no chunk.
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
    // Sending without pacing does not ask the sink about the end of the utterance.
    EXPECT_EQ(sink.end_queries, 0);
  }
}

TEST(SendAudioPacedTest, ChunksFollowARunningTenMillisecondSchedule) {
  FakeClock clock;
  const int64_t start = clock.NowMicros();
  RecordingSink sink(&clock);
  const kaldi::Vector<float> samples = Ramp(16050);
  // Sending starts at position 0 and the result is the position after the last sample sent, here
  // the full length. The 16050 samples make 100 whole chunks and a short one of 50.
  EXPECT_EQ(SendAudioPaced(samples, 16000, 0, false, &sink, &clock), 16050);
  ASSERT_EQ(sink.sizes.size(), 101u);
  EXPECT_EQ(sink.sizes.back(), 50);
  for (size_t k = 0; k < sink.times.size(); ++k) {
    // Times are measured against the start, not from chunk to chunk, so small delays cannot add
    // up: chunk 100 goes out at exactly 1000000 microseconds.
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
  // Chunk 2 starts at 20000 and ends at 45000. Chunks 3 and 4 were due at 30000 and 40000, so both
  // go at 45000; chunk 5, due at 50000, is back on schedule.
  const std::vector<int64_t> expected = {0,     10000, 20000, 45000,
                                         45000, 50000, 60000, 70000};
  ASSERT_EQ(sink.times.size(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(sink.times[k] - start, expected[k]) << k;
    // Catching up may close a delay but must not send a chunk ahead of its slot.
    EXPECT_GE(sink.times[k] - start, static_cast<int64_t>(k) * 10000) << k;
  }
  // The waits follow chunks 0, 1, 4, 5, 6 and 7. After chunks 2 and 3 the next slot has already
  // passed, and the sender has to skip the call, since the fake clock would count it.
  EXPECT_EQ(clock.sleeps(), 6);  // none after chunks 2 and 3
  EXPECT_EQ(clock.NowMicros() - start, 80000);
}

TEST(SendAudioPacedTest, StopsRightAfterTheChunkThatEndsTheUtterance) {
  FakeClock clock;
  const int64_t start = clock.NowMicros();
  RecordingSink sink(&clock);
  // Chunks are counted from 0, so this ends the utterance with the fifth one, at 320 + 5 * 160 =
  // 1120.
  sink.end_after_chunk = 4;
  const kaldi::Vector<float> samples = Ramp(16000);
  // From position 320: chunks start at 320, 480, ...; the fifth ends at 1120.
  EXPECT_EQ(SendAudioPaced(samples, 16000, 320, true, &sink, &clock), 1120);
  EXPECT_EQ(sink.sizes, std::vector<int>(5, 160));
  EXPECT_EQ(sink.samples.front(), 320);
  // The sink is asked once after each chunk, and the fifth answer stops the sending. Only the four
  // chunks before it are followed by a 10 ms wait, hence 40000 microseconds below.
  EXPECT_EQ(sink.end_queries, 5);
  // No wait after the chunk that ended the utterance.
  EXPECT_EQ(clock.NowMicros() - start, 40000);
  // Never ending: the whole rest is sent.
  RecordingSink whole(&clock);
  EXPECT_EQ(SendAudioPaced(samples, 16000, 15900, true, &whole, &clock), 16000);
  // From 15900 only 100 samples are left, less than a chunk, so they go out as one. The braces
  // make a vector with the single element 100; parentheses would make 100 zeros.
  EXPECT_EQ(whole.sizes, std::vector<int>{100});
}

// ---------------------------------------------------------------------------
// The session caller and its event handler, on the demo model that the
// default build generates.

using zelvar::demo::DemoDir;

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The demo words `words` with silences `gaps` (seconds) as a 16 kHz wave.
std::string WriteDemoWave(const std::string& name,
                          const std::vector<std::string>& words,
                          const std::vector<double>& gaps) {
  // There is one gap more than there are words: the first comes before the first word, the last
  // after the last word and the others between words.
  const demo::Utterance plan = demo::PlanUtterance(words, gaps, 16000.0f);
  const std::string path = TempPath(name);
  // The tones come from the options file in the demo model's own directory, so the wave is
  // rendered with that directory's settings.
  demo::WriteWave(path, 16000.0f,
                  {demo::RenderUtterance(
                      plan, demo::ToneFrequencies(DemoDir() + "/options.conf"))});
  return path;
}

// Logs at the verbosity of its scope.
class Verbosity {
 public:
  // The level is a process-wide flag. Saving it and putting it back on destruction keeps it from
  // leaking into later checks, also when an assertion leaves the scope early.
  explicit Verbosity(int level) : saved_(FLAGS_v) { FLAGS_v = level; }
  ~Verbosity() { FLAGS_v = saved_; }

 private:
  int saved_;
};

// Loads the demo model once and shares it between the tests, while each test builds its own
// callers. Callers hold per-session state, such as skipped() and the last duration, that must not
// pass from test to test.
class VantrelCallerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    MorwickParams params;
    // The parameter file names its model directory by a placeholder, which is replaced by the
    // place where the demo files really are.
    ASSERT_TRUE(ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto",
                                    "$model_path", DemoDir(), &params));
    model_ = new Morwick(params);
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  void TearDown() override {
    // TearDown also runs after a fatal assertion, so a test that stops halfway does not hand its
    // flag values to the next one.
    FLAGS_append_zero_len = 0;
    FLAGS_context_for_each_wav = false;
  }

  // A caller as a worker builds it with the tool's default flags.
  static std::unique_ptr<VantrelCaller> NewCaller(
      const std::vector<std::string>& contexts = {},
      float vad_sensitivity = 0) {
    std::unique_ptr<VantrelCaller> caller(new VantrelCaller(
        *model_, nullptr, nullptr, contexts, nullptr, 1, vad_sensitivity, 0, 0,
        200, 6, 0.4f));
    // Silence detection is off by default here, so a wave is decoded as one utterance. A test that
    // wants cuts has to turn it on again.
    caller->set_disable_silence_detection(true);
    caller->set_stop_after_endpointer(true);
    caller->recognizer()->DisableDynamicBeam();
    return caller;
  }

  // Set before the first test and deleted after the last, so a caller must not outlive the test
  // that built it.
  static Morwick* model_;
};

Morwick* VantrelCallerTest::model_ = nullptr;

TEST_F(VantrelCallerTest, DecodesTheSampleAsOneUtterance) {
  std::unique_ptr<VantrelCaller> caller = NewCaller();
  const std::string sample = DemoDir() + "/sample.wav";
  const DecoderResult result = caller->DecodeWaveform(sample, {}, "s1");
  EXPECT_FALSE(caller->skipped());
  ASSERT_FALSE(result.results.empty());
  EXPECT_EQ(result.results[0].text, Joined(demo::SampleSentence()));
  // The duration is compared for exact equality, so the expected value is worked out in single
  // precision, dividing by the rate first and then multiplying by 1000. Another order could round
  // differently.
  const int64_t num_samples = demo::SamplePlan(16000.0f).num_samples;
  EXPECT_EQ(caller->duration_ms(),
            static_cast<float>(num_samples) / 16000.0f * 1000.0f);
  EXPECT_GT(caller->process_time_ms(), 0);
  EXPECT_GE(caller->latency_ms(), 0);
  EXPECT_EQ(caller->eos_frame(), -1);  // silence detection disabled
  // The same session decodes the next wave.
  const DecoderResult again = caller->DecodeWaveform(sample, {}, "s2");
  ASSERT_FALSE(again.results.empty());
  EXPECT_EQ(again.results[0].text, Joined(demo::SampleSentence()));
}

TEST_F(VantrelCallerTest, SendsTenMillisecondChunksAndAppendedZeros) {
  const std::string second = WriteRamp("caller_second.wav", 16000, 16000);
  const std::string longer = WriteRamp("caller_longer.wav", 16000, 16050);
  // 16000 + 1600 samples make 110 chunks of 160. Cutting more than the wave holds sends nothing,
  // but that is still a decoded wave and not a skipped one.
  const struct {
    std::string path;
    int32_t append;
    std::vector<int> sizes;
  } cases[] = {
      {second, 0, std::vector<int>(100, 160)},
      {longer, 0,
       [] {
         std::vector<int> sizes(100, 160);
         sizes.push_back(50);
         return sizes;
       }()},
      {second, 1600, std::vector<int>(110, 160)},
      {second, -20000, {}},
  };
  std::unique_ptr<VantrelCaller> caller = NewCaller();
  for (const auto& c : cases) {
    RecordingSink sink;
    // The sink lives for one turn of the loop and the caller for all of them, so a new sink has to
    // be set before each decoding.
    caller->SetAudioSink(&sink);
    FLAGS_append_zero_len = c.append;
    caller->DecodeWaveform(c.path, {}, "k");
    EXPECT_FALSE(caller->skipped());
    EXPECT_EQ(sink.sizes, c.sizes) << c.path << " " << c.append;
    EXPECT_EQ(sink.end_queries, 0);
    // The file's length in single precision, without the appended zeros.
    EXPECT_EQ(caller->duration_ms(),
              c.path == second ? 1000.0f : 16050.0f / 16000.0f * 1000.0f);
    // Only two cases get past sample 16000: the appended zeros of the shorter wave, and the last
    // 50 samples of the longer one, where the ramp starts again at 0.
    for (size_t i = 16000; i < sink.samples.size(); ++i) {
      ASSERT_EQ(sink.samples[i], c.path == second ? 0.0f : i % 1000) << i;
    }
  }
}

TEST_F(VantrelCallerTest, SimulatedStreamingPacesTheSession) {
  std::unique_ptr<VantrelCaller> caller = NewCaller();
  caller->set_simulate_streaming(true);
  FakeClock clock;
  RecordingSink sink(&clock);
  caller->SetAudioSink(&sink);
  // The fake clock replaces the real one, so the 100 ms of audio take no real waiting. It has to
  // be the clock the sink reads, or the recorded times would not follow the schedule.
  caller->SetClock(&clock);
  const int64_t start = clock.NowMicros();
  caller->DecodeWaveform(WriteRamp("paced.wav", 16000, 1600), {}, "k");
  ASSERT_EQ(sink.times.size(), 10u);
  for (size_t k = 0; k < sink.times.size(); ++k) {
    EXPECT_EQ(sink.times[k] - start, static_cast<int64_t>(k) * 10000) << k;
  }
  EXPECT_EQ(sink.end_queries, 0);  // silence detection is off
  EXPECT_EQ(caller->latency_ms(), 0);  // the fake clock did not move
}

TEST_F(VantrelCallerTest, PerWaveContextsReplaceTheCommonLines) {
  // The second k1 line replaces the first, so k1 ends up with c. The line without a tab belongs to
  // no key, and k3, which has no line, gets an empty list.
  const std::vector<std::string> contexts = {"k1\ta,,b", "k2\tx", "common line",
                                             "k1\tc"};
  const std::string sample = WriteRamp("context.wav", 16000, 320);
  const struct {
    bool per_wave;
    std::string key;
    std::string line;  // empty: no such line is logged
  } cases[] = {{true, "k1", "Set wav context c\n"},
               {true, "k2", "Set wav context x\n"},
               {true, "k3", "Set wav context \n"},
               {false, "k1", ""}};
  for (const auto& c : cases) {
    FLAGS_context_for_each_wav = c.per_wave;
    std::unique_ptr<VantrelCaller> caller = NewCaller(contexts);
    RecordingSink sink;
    caller->SetAudioSink(&sink);
    // The context message is logged only when verbose, so the level has to be raised before the
    // decoding.
    Verbosity verbose(1);
    testing::internal::CaptureStderr();
    caller->DecodeWaveform(sample, {}, c.key);
    const std::string log = testing::internal::GetCapturedStderr();
    if (c.line.empty()) {
      EXPECT_EQ(log.find("Set wav context"), std::string::npos) << log;
    } else {
      // The newline in each expected text marks the end of the list. Without it, the empty list of
      // k3 would match any other list too.
      EXPECT_NE(log.find(c.line), std::string::npos) << c.key << "\n" << log;
    }
  }
  // The table behind it keeps both phrases of "a,,b" until k1 comes again.
  FLAGS_context_for_each_wav = true;
  std::unique_ptr<VantrelCaller> caller = NewCaller({"k1\ta,,b"});
  RecordingSink sink;
  caller->SetAudioSink(&sink);
  Verbosity verbose(1);
  testing::internal::CaptureStderr();
  caller->DecodeWaveform(sample, {}, "k1");
  // The empty item between the two commas is dropped, and the others are logged joined by a single
  // comma.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Set wav context a,b\n"),
            std::string::npos);
}

TEST_F(VantrelCallerTest, VadSensitivityIsSetOnlyAboveZero) {
  const struct {
    float sensitivity;
    bool set;
  } cases[] = {{0.0f, false}, {-1.0f, false}, {0.5f, true}};
  for (const auto& c : cases) {
    Verbosity verbose(2);
    testing::internal::CaptureStderr();
    // The caller is destroyed at the end of this statement; building it is enough, as the
    // sensitivity is set during construction.
    NewCaller({}, c.sensitivity);
    const std::string log = testing::internal::GetCapturedStderr();
    // The text has to match the log letter for letter, its spelling included.
    EXPECT_EQ(log.find("get and set sensitiviy") != std::string::npos, c.set)
        << c.sensitivity << "\n" << log;
    if (c.set) {
      EXPECT_NE(log.find("get and set sensitiviy0.5"), std::string::npos);
    }
  }
}

TEST_F(VantrelCallerTest, UndecodableWavesAreSkippedWithTheirError) {
  const std::string missing = TempPath("caller_missing.wav");
  const std::string narrow = DemoDir() + "/sample_8k.wav";
  // A 16 kHz mono 16-bit header whose data chunk is empty.
  std::string header("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0"
                     "\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0",
                     44);
  // The header string is built with an explicit length of 44, because a plain C string would end
  // at its first zero byte.
  const std::string empty = WriteText("caller_empty.wav", header);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "Wave k9 (" + missing + ") does not exist"},
      {empty, "Wave k9 (" + empty +
                  ") is a wave the reader refuses: WaveData: the file holds "
                  "no samples (its data chunk is empty)"},
      {narrow, "Wave k9 (" + narrow +
                   ") has sample rate 8000 Hz, the model takes 16000 Hz"},
  };
  std::unique_ptr<VantrelCaller> caller = NewCaller();
  for (const auto& c : cases) {
    // A good wave comes first in each turn, so skipped() is false and the session has a result.
    // The bad wave then has to set the flag and return nothing of the earlier one.
    caller->DecodeWaveform(DemoDir() + "/sample.wav", {}, "ok");
    ASSERT_FALSE(caller->skipped());
    testing::internal::CaptureStderr();
    const DecoderResult result = caller->DecodeWaveform(c.path, {}, "k9");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(caller->skipped());
    EXPECT_TRUE(result.results.empty());
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // The uncut mode is tried with simulated streaming on and has to refuse the same wave. The
    // setting is turned off again so that the next good wave is not fed at its real pace.
    caller->set_simulate_streaming(true);
    EXPECT_TRUE(caller->DecodeNoCutWaveform(c.path, {}).empty());
    EXPECT_TRUE(caller->skipped());
    caller->set_simulate_streaming(false);
  }
}

TEST_F(VantrelCallerTest, NoCutModeCutsAtEveryEndOfSpeech) {
  // Two short sentences two seconds apart: the end of the first is found
  // well inside the gap, even on a slow machine.
  const std::vector<std::string> words = {"bravo", "kilo", "echo", "alpha"};
  // The third gap, 2.0 seconds, lies between kilo and echo and is the one that has to cut. The
  // gaps of 0.25 seconds within each sentence must not.
  const std::string two = WriteDemoWave("two_sentences.wav", words,
                                        {0.3, 0.25, 2.0, 0.25, 0.6});
  // Without silence detection the whole wave is one utterance (a shorter
  // gap will do: nothing cuts it). Both waves are fed at their real pace,
  // side by side, on callers of their own.
  const std::string close = WriteDemoWave("two_close.wav", words,
                                          {0.3, 0.25, 0.8, 0.25, 0.3});
  std::unique_ptr<VantrelCaller> whole = NewCaller();
  whole->set_simulate_streaming(true);
  // Decoding has to go on after an end of speech to reach the rest of the wave.
  whole->set_stop_after_endpointer(false);
  std::vector<DecoderResult> one;
  // The thread writes to a local by reference, so the result may be read only after the join.
  std::thread whole_run([&] { one = whole->DecodeNoCutWaveform(close, {}); });

  std::unique_ptr<VantrelCaller> caller = NewCaller();
  caller->set_simulate_streaming(true);
  caller->set_stop_after_endpointer(false);
  // Turned on for this caller only; the other one keeps it off and so has to return a single
  // result.
  caller->set_disable_silence_detection(false);
  const std::vector<DecoderResult> results = caller->DecodeNoCutWaveform(two, {});
  // The join comes before the assertions: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable ends the whole program.
  whole_run.join();
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[0].results.empty());
  ASSERT_FALSE(results[1].results.empty());
  EXPECT_EQ(results[0].results[0].text, "bravo kilo");
  EXPECT_EQ(results[1].results[0].text, "echo alpha");
  EXPECT_GT(caller->process_time_ms(), 0);

  ASSERT_EQ(one.size(), 1u);
  ASSERT_FALSE(one[0].results.empty());
  EXPECT_EQ(one[0].results[0].text, Joined(words));
  EXPECT_EQ(whole->eos_frame(), -1);
}

TEST_F(VantrelCallerTest, EventHandlerKeepsTheEndFrameAndLogsWhenVerbose) {
  std::unique_ptr<Vantrel> session(model_->createRecognizer());
  // The handler gets a plain pointer to the session. Declared after it, the handler is destroyed
  // first.
  RecognizerEventCallback handler(session.get());
  EXPECT_EQ(handler.eos_frame_, -1);
  Json::Value event;
  event["frame"] = 153;
  handler.OnSilenceDetected(event);
  EXPECT_EQ(handler.eos_frame_, 153);

  Json::Value partial;
  partial["partial"] = "bravo";
  auto raise_all = [&] {
    // The flag is passed to OnSpeechDetected by pointer and has to come back unchanged.
    bool flag = true;
    handler.OnPartialResult(partial);
    handler.OnQueryDetected(partial);
    handler.OnSteadySpeechDetected();
    handler.OnSpeechDetected(partial, &flag);
    handler.OnShortPauseDetected(partial);
    handler.OnNoSpeechWithinFrames(10);
    EXPECT_TRUE(flag);
  };
  {
    Verbosity quiet(0);
    testing::internal::CaptureStderr();
    raise_all();
    // At level 0 the callbacks must not log anything, so the whole output is compared and not just
    // searched.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  Verbosity verbose(1);
  testing::internal::CaptureStderr();
  raise_all();
  const std::string log = testing::internal::GetCapturedStderr();
  // The partial result is logged as JSON on one line, the query as indented JSON over several, so
  // the log is searched as a whole and not line by line.
  for (const std::string line :
       {"Partial result : {\"partial\":\"bravo\"}",
        "query detected, value: {\n   \"partial\" : \"bravo\"\n}",
        "Steady speech detected.", "Speech detected."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(VantrelCallerTest, CallersOnTwoThreadsShareOneModel) {
  // Built concurrently, as the workers build them.
  std::string texts[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of texts, so no lock is needed, and both are read only after the joins.
    threads.emplace_back([i, &texts] {
      std::unique_ptr<VantrelCaller> caller = NewCaller();
      const DecoderResult result =
          caller->DecodeWaveform(DemoDir() + "/sample.wav", {}, "t");
      // With no result the text stays empty and the comparison after the join fails, so the thread
      // needs no assertion of its own.
      if (!result.results.empty()) texts[i] = result.results[0].text;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(texts[0], Joined(demo::SampleSentence()));
  EXPECT_EQ(texts[1], Joined(demo::SampleSentence()));
}

}  // namespace
}  // namespace zelvar
