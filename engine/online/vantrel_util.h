// What the batch decoding tool needs around a recognition session: the
// script reader, the per-wave context table, the wave preparation, and the
// two ways of sending a wave's samples (as fast as the session takes them,
// or paced in real time) through an audio sink and a clock.
//
//   std::vector<std::pair<std::string, std::string>> wavs;
//   zelvar::LoadWavScp(FLAGS_wav_scp, &wavs);            // (key, path) pairs
//   zelvar::SendAudioChunks(samples, 16000, &sink);      // 10 ms chunks
//   zelvar::SendAudioPaced(samples, 16000, 0, true, &sink,
//                          zelvar::SteadyPacingClock());
//
// The sink and the clock are the seams of the sending loops: the session
// caller binds them to its session and to the monotonic clock, tests to a
// recorder and a clock of their own.
#ifndef ENGINE_ONLINE_VANTREL_UTIL_H_
#define ENGINE_ONLINE_VANTREL_UTIL_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/flags_lite.h"
#include "matrix/kaldi-vector.h"

DECLARE_int32(append_zero_len);
DECLARE_bool(context_for_each_wav);

namespace zelvar {

// Reads the script file at `path` into (wave key, wave path) pairs in file
// order, replacing what `wavs` held. Lines are split at newlines (empty lines
// dropped) and each line at spaces and tabs; a line must hold exactly two
// fields, and the path is trimmed of ASCII white space. A missing file ends
// the process with FATAL "<path> doesn't exist on the disk."; a line without
// exactly two fields fails a check. Keys may repeat.
void LoadWavScp(const std::string& path,
                std::vector<std::pair<std::string, std::string>>* wavs);

// The per-wave context table of the context lines: a line "key<TAB>a,b,..."
// (exactly two tab-separated fields) maps the key to its comma-separated
// words, empty items dropped; a later line with the same key replaces the
// earlier list; every other line is ignored.
std::map<std::string, std::vector<std::string>> ParseWavContexts(
    const std::vector<std::string>& lines);

// Reads the wave file at `path` for decoding and copies its channel 0 into
// `samples`, resized by `append_zero_len` samples (positive: zeros appended;
// negative: the end cut off, down to nothing and never below). Sets
// `samp_freq` to the file's rate and `duration_ms` to the file's own length
// (without the appended zeros) in milliseconds, computed in single
// precision. False, after an ERROR naming `key` and `path`, for a wave that
// must not be decoded: one the reader could not read (no samples), one whose
// rate is below 100 Hz (a 10 ms chunk would hold no sample), and one whose
// rate differs from `model_samp_freq` when that is not 0 (the session takes
// audio at the model's rate and has no resampler).
bool ReadWaveForDecoding(const std::string& key, const std::string& path,
                         int model_samp_freq, int32_t append_zero_len,
                         kaldi::Vector<float>* samples, float* samp_freq,
                         float* duration_ms);

// Where the sending loops put the audio: one chunk at a time, and whether
// the utterance has ended.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void SendChunk(const kaldi::Vector<float>& chunk) = 0;
  virtual bool IsEndOfUtterance() = 0;
};

// The time base of the paced loop, in microseconds.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual int64_t NowMicros() = 0;
  // Returns no earlier than `deadline` (a value of NowMicros).
  virtual void SleepUntilMicros(int64_t deadline) = 0;
};

// The process-wide clock over the monotonic system clock (a step of the
// wall clock neither lengthens nor cuts a wait).
PacingClock* SteadyPacingClock();

// Sends every sample in chunks of sample_rate / 100 samples (10 ms, integer
// part) and then, when samples are left, one last chunk with the remainder;
// no pause between chunks and no test for the end of the utterance.
// `sample_rate` must be at least 100.
void SendAudioChunks(const kaldi::VectorBase<float>& samples, int sample_rate,
                     AudioSink* sink);

// Sends the samples from `start` in 10 ms chunks paced in real time: chunk k
// (from 0) goes no earlier than k x 10 ms after the call starts, the first
// at once, and time lost in a slow chunk is caught up by not sleeping. The
// wait also follows the last chunk. With `stop_at_end_of_utterance`, sending
// stops right after the chunk after which the sink reports the end of the
// utterance. Returns the position after the last sample sent. `sample_rate`
// must be at least 100.
int SendAudioPaced(const kaldi::VectorBase<float>& samples, int sample_rate,
                   int start, bool stop_at_end_of_utterance, AudioSink* sink,
                   PacingClock* clock);

}  // namespace zelvar

#endif  // ENGINE_ONLINE_VANTREL_UTIL_H_
