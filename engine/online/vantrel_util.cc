#include "engine/online/vantrel_util.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "util/wave_reader.h"

DEFINE_int32(append_zero_len, 0, "");
DEFINE_bool(context_for_each_wav, false, "each wav has its own context");

namespace zelvar {

void LoadWavScp(const std::string& path,
                std::vector<std::pair<std::string, std::string>>* wavs) {
  if (!File::Exists(path)) {
    LOG("FATAL") << path << " doesn't exist on the disk.";
  }
  wavs->clear();
  std::string text;
  File::ReadFileToStringOrDie(path, &text);
  std::vector<std::string> lines;
  SplitString(text, '\n', &lines);
  std::vector<std::string> fields;
  for (const std::string& line : lines) {
    // A carriage return is no separator here: a line holding only one is a
    // line of one field.
    SplitStringToVector(line, " \t", true, &fields);
    CHECK(fields.size() == 2)
        << " " << path << ": the line \"" << line << "\" holds "
        << fields.size() << " fields, expected a wave key and a wave path";
    std::string wave_path;
    TrimWhitespaceASCII(fields[1], TRIM_ALL, &wave_path);
    wavs->emplace_back(fields[0], wave_path);
  }
}

std::map<std::string, std::vector<std::string>> ParseWavContexts(
    const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> contexts;
  std::vector<std::string> fields;
  for (const std::string& line : lines) {
    SplitString(line, '\t', &fields);
    if (fields.size() != 2) continue;
    std::vector<std::string> words;
    SplitString(fields[1], ',', &words);
    contexts[fields[0]] = std::move(words);
  }
  return contexts;
}

bool ReadWaveForDecoding(const std::string& key, const std::string& path,
                         int model_samp_freq, int32_t append_zero_len,
                         kaldi::Vector<float>* samples, float* samp_freq,
                         float* duration_ms) {
  kaldi::WaveData wave;
  wave.ReadFromFile(path);
  const kaldi::Matrix<float>& data = wave.Data();
  *samp_freq = wave.SampFreq();
  *duration_ms = 0.0f;
  samples->Resize(0);
  // The reader leaves an empty matrix after any failure, and may already
  // have set the rate.
  if (data.NumRows() == 0 || data.NumCols() == 0) {
    LOG("ERROR") << "Wave " << key << " (" << path
                 << ") could not be read; it is not decoded";
    return false;
  }
  if (*samp_freq < 100.0f) {
    LOG("ERROR") << "Wave " << key << " (" << path << ") has sample rate "
                 << *samp_freq
                 << " Hz, below 100 Hz, where a 10 ms chunk holds no sample;"
                    " it is not decoded";
    return false;
  }
  if (model_samp_freq != 0 && static_cast<int>(*samp_freq) != model_samp_freq) {
    LOG("ERROR") << "Wave " << key << " (" << path << ") has sample rate "
                 << *samp_freq << " Hz, the model takes " << model_samp_freq
                 << " Hz; it is not decoded";
    return false;
  }
  const int32_t num_samples = data.NumCols();
  *duration_ms = static_cast<float>(num_samples) / *samp_freq * 1000.0f;
  const int64_t sent =
      std::max<int64_t>(0, static_cast<int64_t>(num_samples) + append_zero_len);
  samples->Resize(static_cast<int32_t>(sent));
  const int32_t kept = std::min<int32_t>(num_samples, samples->Dim());
  if (kept > 0) samples->Range(0, kept).CopyFromVec(data.Row(0).Range(0, kept));
  return true;
}

namespace {

class SteadyClock : public PacingClock {
 public:
  int64_t NowMicros() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepUntilMicros(int64_t deadline) override {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::microseconds(deadline)));
  }
};

void SendRange(const kaldi::VectorBase<float>& samples, int begin, int size,
               AudioSink* sink) {
  kaldi::Vector<float> chunk(samples.Range(begin, size));
  sink->SendChunk(chunk);
}

}  // namespace

PacingClock* SteadyPacingClock() {
  static SteadyClock* clock = new SteadyClock;
  return clock;
}

void SendAudioChunks(const kaldi::VectorBase<float>& samples, int sample_rate,
                     AudioSink* sink) {
  const int chunk = sample_rate / 100;
  CHECK(chunk > 0) << " sample rate " << sample_rate << " Hz is below 100 Hz";
  const int n = samples.Dim();
  const int whole = n / chunk;
  for (int i = 0; i < whole; ++i) SendRange(samples, i * chunk, chunk, sink);
  if (whole * chunk < n) SendRange(samples, whole * chunk, n - whole * chunk, sink);
}

int SendAudioPaced(const kaldi::VectorBase<float>& samples, int sample_rate,
                   int start, bool stop_at_end_of_utterance, AudioSink* sink,
                   PacingClock* clock) {
  const int chunk = sample_rate / 100;
  CHECK(chunk > 0) << " sample rate " << sample_rate << " Hz is below 100 Hz";
  const int n = samples.Dim();
  int64_t target = clock->NowMicros();
  int position = start;
  while (position < n) {
    const int m = std::min(chunk, n - position);
    SendRange(samples, position, m, sink);
    position += m;
    if (stop_at_end_of_utterance && sink->IsEndOfUtterance()) return position;
    target += 10000;
    const int64_t now = clock->NowMicros();
    if (now < target) {
      VLOG(3) << "sent : " << m << ", sleep : " << (target - now) << " ns.";
      clock->SleepUntilMicros(target);
    } else {
      VLOG(3) << "use more time than expected , target : " << target
              << ", now : " << now;
    }
  }
  return position;
}

}  // namespace zelvar
