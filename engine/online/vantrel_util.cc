/*
 * Feeds recorded waves through a recognition session. A script list gives keys and paths, each
 * wave is checked and copied into a sample vector, and a sending loop passes 10 ms chunks to a
 * sink, by default the session itself. For every wave the caller registers a fresh event handler,
 * compiles the contacts, resets the session, sends the audio and then asks for the result; that
 * order holds for both decode calls. The caller's sink, clock and mode switches are shared by its
 * decode calls, while the two command line flags are shared by the whole process.
 */
#include "engine/online/vantrel_util.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/online/morwick.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/grammar_compiler_impl.h"
#include "util/wave_reader.h"

// Counted in samples, so its length in time depends on the wave: 1600 adds 100 ms at 16000 Hz.
// Only DecodeWaveform applies it; DecodeNoCutWaveform passes 0.
DEFINE_int32(append_zero_len, 0, "");
// Read when a VantrelCaller is built, to parse the table, and again at each DecodeWaveform. It
// must be set before construction: turned on later, the table is empty and every wave starts
// without phrases.
DEFINE_bool(context_for_each_wav, false, "each wav has its own context");

namespace zelvar {

bool LoadWavScp(const std::string& path,
                std::vector<std::pair<std::string, std::string>>* wavs) {
  // Cleared before anything can fail; the pairs gather in a local list and are swapped in only at
  // the end, so an error on a late line leaves no partial list.
  wavs->clear();
  std::string text;
  if (!File::Exists(path) || !File::ReadFileToString(path, &text)) {
    LOG("ERROR") << "The script file " << path << " cannot be read";
    return false;
  }
  std::vector<std::pair<std::string, std::string>> read;
  std::vector<std::string> fields;
  int line_number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Steps past the newline. For "a b\n" (4 characters) start becomes 4 and the loop ends, so a
    // final newline does not count as one more empty line; without it, start lands one past the
    // size, which ends the loop too.
    start = end + 1;
    ++line_number;
    // A carriage return is no separator here: a line holding only one is a
    // line of one field.
    SplitStringToVector(line, " \t", true, &fields);
    if (fields.empty()) {
      LOG("WARNING") << path << ": line " << line_number
                     << " holds no wave; skipped";
      continue;
    }
    // Tested after the split, so a '#' behind leading blanks also opens a comment, and before the
    // field count, so a comment may hold any number of words.
    if (fields[0][0] == '#') continue;  // a comment
    if (fields.size() != 2) {
      LOG("ERROR") << "The script file " << path << ", line " << line_number
                   << ": \"" << line << "\" holds " << fields.size()
                   << (fields.size() == 1 ? " field" : " fields")
                   << ", expected \"<key> <wave path>\" (two fields "
                      "separated by spaces or tabs)";
      return false;
    }
    std::string wave_path;
    // With "\r\n" line ends the carriage return is still attached to the second field; trimming
    // takes it off, as it would otherwise become part of the file name.
    TrimWhitespaceASCII(fields[1], TRIM_ALL, &wave_path);
    read.emplace_back(fields[0], wave_path);
  }
  wavs->swap(read);
  return true;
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
    // Assignment rather than insertion, so that the last line for a repeated key wins.
    contexts[fields[0]] = std::move(words);
  }
  return contexts;
}

bool ReadWaveForDecoding(const std::string& key, const std::string& path,
                         int model_samp_freq, int32_t append_zero_len,
                         kaldi::Vector<float>* samples, float* samp_freq,
                         float* duration_ms) {
  *samp_freq = 0.0f;
  *duration_ms = 0.0f;
  // Emptied up front and filled only after the last check, so each false return leaves no samples.
  // The rate is different: after a rejected rate, samp_freq holds the file's value.
  samples->Resize(0);
  // The strict reader, as the single-file recognizer's: a file it refuses
  // (a data chunk shorter than its header declares among them) is not
  // decoded, where reading on would decode a cut utterance as a whole one.
  kaldi::WaveData wave;
  std::string problem;
  if (!kaldi::ReadWaveFile(path, &wave, &problem)) {
    LOG("ERROR") << "Wave " << key << " (" << path << ") " << problem
                 << "; it is not decoded";
    return false;
  }
  const kaldi::Matrix<float>& data = wave.Data();
  *samp_freq = wave.SampFreq();
  if (*samp_freq < 100.0f) {
    LOG("ERROR") << "Wave " << key << " (" << path << ") has sample rate "
                 << *samp_freq
                 << " Hz, below 100 Hz, where a 10 ms chunk holds no sample;"
                    " it is not decoded";
    return false;
  }
  // The fraction of the file's rate is dropped before the comparison, as it is when the decode
  // calls pass the rate to the sending loops.
  if (model_samp_freq != 0 && static_cast<int>(*samp_freq) != model_samp_freq) {
    LOG("ERROR") << "Wave " << key << " (" << path << ") has sample rate "
                 << *samp_freq << " Hz, the model takes " << model_samp_freq
                 << " Hz; it is not decoded";
    return false;
  }
  const int32_t num_samples = data.NumCols();
  *duration_ms = static_cast<float>(num_samples) / *samp_freq * 1000.0f;
  // Added in 64 bits so that the sum cannot wrap before it is clamped. With 1600 samples and -2000
  // the sum is -400 and sent is 0.
  const int64_t sent =
      std::max<int64_t>(0, static_cast<int64_t>(num_samples) + append_zero_len);
  // Sized without zeroing: the wave's samples are copied in and only the
  // appended tail is set to zero.
  samples->Resize(static_cast<int32_t>(sent), kaldi::kUndefined);
  // The smaller of the two lengths covers both signs: 16000 samples with 8000 appended keep 16000
  // and zero a tail of 8000; with -4000 they keep 12000 and have no tail.
  const int32_t kept = std::min<int32_t>(num_samples, samples->Dim());
  // The guard also keeps Row(0) from being taken of a wave without samples, whose matrix may have
  // no row.
  if (kept > 0) samples->Range(0, kept).CopyFromVec(data.Row(0).Range(0, kept));
  if (kept < samples->Dim()) samples->Range(kept, samples->Dim() - kept).SetZero();
  return true;
}

namespace {

// Both methods count from the steady clock's own epoch, so a deadline computed from NowMicros can
// be turned straight back into a time point. A deadline already past returns without waiting.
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
  // The sink takes a whole Vector, not a view, so the range is copied. The copy ends with this
  // call; a sink that needs the samples later must copy them.
  kaldi::Vector<float> chunk(samples.Range(begin, size));
  sink->SendChunk(chunk);
}

}  // namespace

PacingClock* SteadyPacingClock() {
  // Created once, even when several threads make the first call, and never deleted, so the pointer
  // stays valid until the process ends.
  static SteadyClock* clock = new SteadyClock;
  return clock;
}

void SendAudioChunks(const kaldi::VectorBase<float>& samples, int sample_rate,
                     AudioSink* sink) {
  const int chunk = sample_rate / 100;
  // Below 100 Hz the chunk would be 0 and the division below would divide by zero.
  CHECK(chunk > 0) << " sample rate " << sample_rate << " Hz is below 100 Hz";
  const int n = samples.Dim();
  // At 16000 Hz a chunk is 160 samples: 400 samples give 2 whole chunks and a last one of 80. At
  // 11025 Hz a chunk is 110, the fraction being dropped.
  const int whole = n / chunk;
  for (int i = 0; i < whole; ++i) SendRange(samples, i * chunk, chunk, sink);
  if (whole * chunk < n) SendRange(samples, whole * chunk, n - whole * chunk, sink);
}

int SendAudioPaced(const kaldi::VectorBase<float>& samples, int sample_rate,
                   int start, bool stop_at_end_of_utterance, AudioSink* sink,
                   PacingClock* clock) {
  const int chunk = sample_rate / 100;
  // A chunk of 0 would never advance the position, and the loop would not end.
  CHECK(chunk > 0) << " sample rate " << sample_rate << " Hz is below 100 Hz";
  const int n = samples.Dim();
  int64_t target = clock->NowMicros();
  int position = start;
  while (position < n) {
    const int m = std::min(chunk, n - position);
    SendRange(samples, position, m, sink);
    position += m;
    // Returns before the wait, with the chunk just sent already counted, so a caller that resumes
    // from this position neither repeats nor loses samples.
    if (stop_at_end_of_utterance && sink->IsEndOfUtterance()) return position;
    // The target advances from the previous target, not from the current time, so delays do not
    // add up. If the first chunk takes 25 ms, the targets of 10 and 20 ms have passed and two
    // chunks follow at once; the next wait runs until 30 ms.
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

namespace {

// The session as the sending loops see it.
class SessionSink : public AudioSink {
 public:
  // Borrows the session; the caller that owns both must not send through this sink once the
  // session is gone.
  explicit SessionSink(Vantrel* recognizer) : recognizer_(recognizer) {}
  void SendChunk(const kaldi::Vector<float>& chunk) override {
    recognizer_->ReceiveFrames(chunk);
  }
  bool IsEndOfUtterance() override { return recognizer_->IsEndOfUtterance(); }

 private:
  Vantrel* recognizer_;
};

}  // namespace

VantrelCaller::VantrelCaller(
    const Morwick& model,
    std::shared_ptr<GrammarCompilerManager> grammar_manager,
    std::shared_ptr<CompilerResourceManager> resource_manager,
    const std::vector<std::string>& contexts,
    const std::vector<uint16_t>* app_context_ids, int nbest,
    float vad_sensitivity, float start_silence, float end_silence,
    int energy_threshold, int speech_threshold, float short_pause)
    : resource_manager_(std::move(resource_manager)),
      contexts_(contexts),
      app_context_ids_(app_context_ids),
      nbest_(nbest),
      model_samp_freq_(model.GetModelSampFreq()),
      clock_(SteadyPacingClock()) {
  recognizer_.reset(model.createRecognizer());
  // Needs the session to exist already, as the sink keeps its raw pointer.
  session_sink_.reset(new SessionSink(recognizer_.get()));
  sink_ = session_sink_.get();
  if (grammar_manager != nullptr) {
    grammar_compiler_ = std::make_shared<GrammarCompiler>(grammar_manager);
  }
  // At 0 or below no call is made and the session keeps the sensitivity it was created with.
  if (vad_sensitivity > 0) {
    VLOG(2) << "get and set sensitiviy" << vad_sensitivity;
    recognizer_->SetVadSensitivity(vad_sensitivity);
  }
  recognizer_->SetCustomVadConfig(start_silence, end_silence, energy_threshold,
                                  speech_threshold, short_pause);
  recognizer_->set_nbest(nbest);
  if (FLAGS_context_for_each_wav) wav_contexts_ = ParseWavContexts(contexts_);
}

// The session is released here in the body, while handler_ and session_sink_ are destroyed only
// afterwards as members. The handler registered with the session by raw pointer therefore outlives
// it.
VantrelCaller::~VantrelCaller() {
  wav_contexts_.clear();
  contexts_.clear();
  wakeup_graph_.reset();
  contact_graph_.reset();
  resource_manager_.reset();
  grammar_compiler_.reset();
  recognizer_.reset();
}

// Redirects the samples and the end-of-utterance test only; resetting, finishing and the result
// still go to the session. Null restores the session's own sink.
void VantrelCaller::SetAudioSink(AudioSink* sink) {
  sink_ = sink != nullptr ? sink : session_sink_.get();
}

bool VantrelCaller::StartWave(const std::string& key,
                              const std::string& wave_path,
                              int32_t append_zero_len,
                              kaldi::Vector<float>* samples, float* samp_freq) {
  skipped_ = false;
  float duration_ms = 0;
  if (!ReadWaveForDecoding(key, wave_path, model_samp_freq_, append_zero_len,
                           samples, samp_freq, &duration_ms)) {
    skipped_ = true;
    // Zeroed so that a skipped wave does not report the times of the wave before it.
    duration_ms_ = process_time_ms_ = latency_ms_ = 0;
    return false;
  }
  // The new handler is registered before the old one goes, and before any
  // audio of this wave.
  std::unique_ptr<RecognizerEventCallback> handler(
      new RecognizerEventCallback(recognizer_.get()));
  // The session gets a raw pointer, and the caller keeps ownership. A new object for each wave
  // also starts its eos_frame_ at -1, so one wave's end of speech is not taken for the next one's.
  recognizer_->SetRecognizerEventHandler(handler.get());
  handler_ = std::move(handler);
  duration_ms_ = duration_ms;
  return true;
}

std::shared_ptr<fst::SymbolTable> VantrelCaller::CompileContacts(
    const std::vector<std::string>& contacts) {
  auto symbols = std::make_shared<fst::SymbolTable>();
  // Without a compiler or resources nothing is compiled and the utterance
  // starts without a contact graph (the tool warns once per run).
  if (contacts.empty() || grammar_compiler_ == nullptr ||
      resource_manager_ == nullptr) {
    return symbols;
  }
  // A new graph rather than the old one refilled, since the session was handed a shared pointer to
  // the earlier graph.
  contact_graph_ = std::make_shared<fst::VectorFst<fst::StdArc>>();
  const std::map<std::string, std::vector<std::string>> slots = {
      {"CONTACT", contacts}};
  // A failed compilation is not detected: the utterance starts with what
  // the compiler left.
  grammar_compiler_->Compile(slots, *resource_manager_, contact_graph_.get(),
                             symbols.get());
  return symbols;
}

void VantrelCaller::StartUtterance(
    const std::shared_ptr<fst::SymbolTable>& symbols,
    const std::vector<std::string>& phrases) {
  recognizer_->Reset(wakeup_graph_, contact_graph_, symbols, phrases,
                     app_context_ids_);
}

// Times only the finishing call, on the caller's clock, so a test clock decides the latency: 2500
// microseconds give 2.5 ms. When a wave holds several utterances, the value of the last one
// remains.
DecoderResult VantrelCaller::FinishUtterance() {
  const int64_t begin = clock_->NowMicros();
  DecoderResult result = recognizer_->FinishDecodingAndGetResult();
  const int64_t end = clock_->NowMicros();
  latency_ms_ = static_cast<float>(end - begin) / 1000.0f;
  return result;
}

DecoderResult VantrelCaller::DecodeWaveform(
    const std::string& wave_path, const std::vector<std::string>& contacts,
    const std::string& key) {
  kaldi::Vector<float> samples;
  float samp_freq = 0;
  if (!StartWave(key, wave_path, FLAGS_append_zero_len, &samples,
                 &samp_freq)) {
    return DecoderResult();
  }
  // The mode calls only switch things on. Setting a mode back to false later just omits its call
  // and does not undo it on the session.
  if (disable_silence_detection_) recognizer_->DisableSilenceDetection();
  if (live_decoding_) recognizer_->EnableLiveDecoding();
  if (always_on_) recognizer_->EnableAlwaysOn();
  if (continuous_decoding_) recognizer_->EnableContinuousDecoding();
  const std::shared_ptr<fst::SymbolTable> symbols = CompileContacts(contacts);
  if (FLAGS_context_for_each_wav) {
    std::vector<std::string> phrases;
    const auto it = wav_contexts_.find(key);
    // A key missing from the table gives an empty phrase list; it does not fall back to the full
    // context lines.
    if (it != wav_contexts_.end()) phrases = it->second;
    VLOG(1) << "Set wav context " << JoinVectorToString(phrases, ",");
    StartUtterance(symbols, phrases);
  } else {
    StartUtterance(symbols, contexts_);
  }
  const int rate = static_cast<int>(samp_freq);
  if (simulate_streaming_) {
    // The returned position is dropped: this call decodes one utterance, so samples after a
    // detected end of speech are not sent.
    StreamingSendAudioSamples(&samples, rate, 0);
  } else {
    SendAudioChunks(samples, rate, sink_);
  }
  DecoderResult result = FinishUtterance();
  process_time_ms_ = recognizer_->get_process_time();
  if (!disable_silence_detection_) eos_frame_ = handler_->eos_frame_;
  return result;
}

std::vector<DecoderResult> VantrelCaller::DecodeNoCutWaveform(
    const std::string& wave_path, const std::vector<std::string>& contacts) {
  std::vector<DecoderResult> results;
  process_time_ms_ = 0;
  kaldi::Vector<float> samples;
  float samp_freq = 0;
  // There is no key here, so the path stands in for it in error messages.
  if (!StartWave(wave_path, wave_path, 0, &samples, &samp_freq)) {
    return results;
  }
  if (disable_silence_detection_) recognizer_->DisableSilenceDetection();
  const std::shared_ptr<fst::SymbolTable> symbols = CompileContacts(contacts);
  const int rate = static_cast<int>(samp_freq);
  int position = 0;
  // Each round sends at least one chunk, so the loop ends. If speech ends after 50 chunks of 160
  // samples, the next utterance starts at sample 8000. With silence detection off, the first round
  // takes the whole wave; a wave without samples gives no results, yet is not marked skipped.
  while (position < samples.Dim()) {
    StartUtterance(symbols, contexts_);
    position = StreamingSendAudioSamples(&samples, rate, position);
    results.push_back(FinishUtterance());
    // Summed over the utterances, hence the reset to 0 at the top.
    process_time_ms_ += recognizer_->get_process_time();
  }
  // One handler serves the whole wave, so this is the last end of speech reported in it.
  if (!disable_silence_detection_) eos_frame_ = handler_->eos_frame_;
  return results;
}

int VantrelCaller::StreamingSendAudioSamples(kaldi::Vector<float>* samples,
                                             int sample_rate, int start) {
  return SendAudioPaced(*samples, sample_rate, start,
                        !disable_silence_detection_, sink_, clock_);
}

}  // namespace zelvar
