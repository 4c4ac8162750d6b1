// What the batch decoding tool needs around a recognition session: the
// session caller that decodes one wave file after the other on its own
// session, the event handler it registers for every wave, the script
// reader, the per-wave context table, the wave preparation, and the two ways
// of sending a wave's samples (as fast as the session takes them, or paced
// in real time) through an audio sink and a clock.
//
//   std::vector<std::pair<std::string, std::string>> wavs;
//   if (!zelvar::LoadWavScp(FLAGS_wav_scp, &wavs)) return 1;  // (key, path)
//   zelvar::VantrelCaller caller(model, nullptr, nullptr, contexts, nullptr,
//                                1, 0, 0, 0, 200, 6, 0.4);
//   zelvar::DecoderResult result =
//       caller.DecodeWaveform(wavs[0].second, {}, wavs[0].first);
//
// The sink and the clock are the seams of the sending loops: the session
// caller binds them to its session and to the monotonic clock, tests to a
// recorder and a clock of their own.
#ifndef ENGINE_ONLINE_VANTREL_UTIL_H_
#define ENGINE_ONLINE_VANTREL_UTIL_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "base/openfst.h"
#include "engine/online/recognizer_event_interface.h"
#include "engine/online/result/decoder_result.h"
#include "engine/online/vantrel.h"
#include "matrix/kaldi-vector.h"

DECLARE_int32(append_zero_len);
DECLARE_bool(context_for_each_wav);

namespace zelvar {

// Reads the script file at `path` into (wave key, wave path) pairs in file
// order, replacing what `wavs` held. Lines are split at newlines and each
// line at spaces and tabs; a line without fields (empty, or only spaces and
// tabs) is skipped with a WARNING naming its number, a line whose first
// field starts with '#' is a comment and skipped, any other line must hold
// exactly two fields, and the path is trimmed of ASCII white space. Keys
// may repeat. False, with `wavs` empty, after one ERROR naming the file
// when it cannot be read, or naming the file, the line number and the
// expected form at the first line that is not "key path".
bool LoadWavScp(const std::string& path,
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
// precision. False, after an ERROR naming `key` and `path` and saying what
// is wrong (kaldi::ReadWaveFile), for a wave that must not be decoded: a
// file that does not exist or cannot be opened, one that is not a wave, one
// the strict WAV reader refuses (kaldi::WaveData::Read, the reader of the
// single-file recognizer too: no RIFF/WAVE integer PCM, header fields that
// disagree, a data chunk shorter than its header declares), one whose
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

class CompilerResourceManager;
class GrammarCompiler;
class GrammarCompilerManager;
class Morwick;

// The event handler of one wave: keeps the end-of-speech frame and logs the
// other events at verbosity 1 or more. Bound to the session whose partial
// text it reads on a short pause.
class RecognizerEventCallback : public RecognizerEventInterface {
 public:
  explicit RecognizerEventCallback(Vantrel* recognizer)
      : recognizer_(recognizer) {}
  ~RecognizerEventCallback() override {}

  void OnSilenceDetected(const Json::Value& event) override {
    eos_frame_ = event["frame"].asInt();
  }
  void OnShortPauseDetected(const Json::Value& event) override {
    // The batch tool writes nothing that depends on the partial text.
    const std::string partial = recognizer_->GetPartialResult();
    static_cast<void>(partial);
  }
  void OnPartialResult(const Json::Value& event) override {
    VLOG(1) << "Partial result : " << Json::FastWriter().write(event);
  }
  void OnQueryDetected(const Json::Value& event) override {
    VLOG(1) << "query detected, value: " << Json::StyledWriter().write(event);
  }
  void OnSteadySpeechDetected() override { VLOG(1) << "Steady speech detected."; }
  void OnSpeechDetected(const Json::Value& event, bool* flag) override {
    VLOG(1) << "Speech detected.";
  }

  // The frame of the last end of speech; -1 until one is reported.
  int32_t eos_frame_ = -1;

 private:
  Vantrel* recognizer_;
};

// Drives one session of a model through the waves of a batch run: reads a
// wave, configures and restarts the session for it, sends its samples (as
// fast as possible, or paced in real time with simulated streaming),
// finishes the utterance and keeps what the session measured. One caller
// per worker thread; its session lives as long as the caller.
class VantrelCaller {
 public:
  // Creates the session from `model` and sets it up: the VAD sensitivity
  // only when above 0, the custom VAD settings and the n-best size always,
  // and with context_for_each_wav the per-wave context table of
  // `contexts`. A grammar compiler is built only over a non-empty
  // `grammar_manager`. `app_context_ids` may be null and must outlive the
  // caller, as must `model`.
  VantrelCaller(const Morwick& model,
                std::shared_ptr<GrammarCompilerManager> grammar_manager,
                std::shared_ptr<CompilerResourceManager> resource_manager,
                const std::vector<std::string>& contexts,
                const std::vector<uint16_t>* app_context_ids, int nbest,
                float vad_sensitivity, float start_silence, float end_silence,
                int energy_threshold, int speech_threshold, float short_pause);
  ~VantrelCaller();
  VantrelCaller(const VantrelCaller&) = delete;
  VantrelCaller& operator=(const VantrelCaller&) = delete;

  // Decodes the wave as one utterance. A wave that must not be decoded
  // (ReadWaveForDecoding) sends nothing, sets skipped() and gives a result
  // without hypotheses.
  DecoderResult DecodeWaveform(const std::string& wave_path,
                               const std::vector<std::string>& contacts,
                               const std::string& key);
  // Decodes the wave as a sequence of utterances cut at each end of speech
  // (paced in real time), one result per utterance. A skipped wave gives
  // none.
  std::vector<DecoderResult> DecodeNoCutWaveform(
      const std::string& wave_path, const std::vector<std::string>& contacts);
  // Sends the samples from `start` in 10 ms chunks paced in real time;
  // stops after the chunk that ends the utterance when silence detection is
  // on. Returns the position after the last sample sent.
  int StreamingSendAudioSamples(kaldi::Vector<float>* samples, int sample_rate,
                                int start);

  // The worker sets the modes from its flags right after construction.
  void set_simulate_streaming(bool on) { simulate_streaming_ = on; }
  void set_stop_after_endpointer(bool on) { stop_after_endpointer_ = on; }
  void set_disable_silence_detection(bool on) {
    disable_silence_detection_ = on;
  }
  void set_live_decoding(bool on) { live_decoding_ = on; }
  void set_always_on(bool on) { always_on_ = on; }
  void set_continuous_decoding(bool on) { continuous_decoding_ = on; }

  Vantrel* recognizer() { return recognizer_.get(); }

  // What the last wave measured: the session's processing time, the time
  // spent finishing the utterance, the file's audio length (milliseconds),
  // and its end-of-speech frame (-1: none; unchanged with silence detection
  // off).
  double process_time_ms() const { return process_time_ms_; }
  double latency_ms() const { return latency_ms_; }
  double duration_ms() const { return duration_ms_; }
  int32_t eos_frame() const { return eos_frame_; }
  // True when the last wave was not decoded; cleared by every decode call.
  bool skipped() const { return skipped_; }

  // Test seams: where the samples go (default: the session) and the clock
  // of the pacing and the latency (default: SteadyPacingClock()). Both stay
  // the caller's.
  void SetAudioSink(AudioSink* sink);
  void SetClock(PacingClock* clock) { clock_ = clock; }

 private:
  // Reads the wave for decoding and registers a new handler for it; false
  // for a wave that is skipped.
  bool StartWave(const std::string& key, const std::string& wave_path,
                 int32_t append_zero_len, kaldi::Vector<float>* samples,
                 float* samp_freq);
  // A new symbol table for the wave, with the contacts compiled into a new
  // contact graph when there are contacts and a compiler.
  std::shared_ptr<fst::SymbolTable> CompileContacts(
      const std::vector<std::string>& contacts);
  void StartUtterance(const std::shared_ptr<fst::SymbolTable>& symbols,
                      const std::vector<std::string>& phrases);
  DecoderResult FinishUtterance();

  std::unique_ptr<Vantrel> recognizer_;
  std::shared_ptr<GrammarCompiler> grammar_compiler_;
  std::shared_ptr<CompilerResourceManager> resource_manager_;
  std::shared_ptr<fst::VectorFst<fst::StdArc>> contact_graph_;
  std::shared_ptr<fst::VectorFst<fst::StdArc>> wakeup_graph_;
  std::vector<std::string> contexts_;
  std::map<std::string, std::vector<std::string>> wav_contexts_;
  const std::vector<uint16_t>* app_context_ids_;
  double process_time_ms_ = 0;
  double latency_ms_ = 0;
  double duration_ms_ = 0;
  int32_t eos_frame_ = -1;
  int32_t nbest_;
  bool simulate_streaming_ = false;
  bool stop_after_endpointer_ = false;
  bool disable_silence_detection_ = false;
  bool live_decoding_ = false;
  bool always_on_ = false;
  bool continuous_decoding_ = false;

  int model_samp_freq_;
  bool skipped_ = false;
  // The current wave's handler; replaced before any audio of the next wave.
  std::unique_ptr<RecognizerEventCallback> handler_;
  std::unique_ptr<AudioSink> session_sink_;
  AudioSink* sink_;
  PacingClock* clock_;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_VANTREL_UTIL_H_
