// The engine of one recognition session, and the session engine's start-up
// flags (read by the session parts at the moment of use).
//
// A session is created over a loaded model's record and decodes any number
// of consecutive utterances. For each utterance it builds or reuses a
// feature frontend, a decodable that scores the frontend's frames with the
// model's acoustic model, and a decoder over the model's graph. Settings
// (switches, VAD thresholds, batch size) persist across utterances.
#ifndef ENGINE_ONLINE_DUNMERE_H_
#define ENGINE_ONLINE_DUNMERE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/concurrent_queue.h"
#include "base/flags_lite.h"
#include "base/mutex.h"
#include "engine/decoder/decoder_interface.h"
#include "engine/online/recognizer_event_interface.h"
#include "engine/online/result/decoder_result.h"
#include "engine/util/thread_pool.h"

DECLARE_int32(eos_silence_duration);
DECLARE_int32(eos_silence_short_duration);
DECLARE_int32(psm_min_length);
DECLARE_bool(use_large_end_silence_threshold);
DECLARE_double(decoder_based_end_silence_ratio);
DECLARE_double(decoder_based_start_silence_ratio);
DECLARE_string(use_shorter_end_silence_queries);
DECLARE_string(start_silence_cutoff_queries);
DECLARE_bool(dump_all_result);
DECLARE_string(asr_feature_file);
DECLARE_bool(output_query_feature);
DECLARE_bool(enable_partial_post_processor);
DECLARE_bool(use_query_alignments);
DECLARE_bool(enable_tw_trad);
DECLARE_bool(enable_hk_trad);

namespace kaldi {
class DecodableInterface;
template <typename Real>
class Vector;
}  // namespace kaldi

namespace zelvar {

class BlankProcessor;
class ClgDecoderResource;
class CompilerResourceManager;
class CompilerResourceParams;
class FeatureInterface;
class GrammarCompiler;
class GraphResourceManager;
class RecognizerFrontend;
class VadConfig;
struct MorwickConfig;
struct Nnet3DecodableConfig;
struct SegmenterConfig;
namespace dcd {
struct SearchOptions;
}  // namespace dcd

// Test seam: when set, SetupDecodable installs `decodable` (whatever the
// model's acoustic type) and SetupDecoder installs `decoder`; either may be
// empty, and the real part is built then. The frontend is always real.
// `decoder_reset`, when set, stands for the CLG or RNN-T decoder's reset
// with context and receives what that reset would: the context ids, the
// segmented context list (null where the reset passes none) and the
// n-best count (0 for an RNN-T decoder, whose reset takes none).
struct DunmerePartsForTest {
  std::function<std::shared_ptr<kaldi::DecodableInterface>()> decodable;
  std::function<std::unique_ptr<DecoderInterface>()> decoder;
  // Called by Restart once it has closed input, before anything else
  // changes.
  std::function<void()> restart_input_closed = nullptr;
  std::function<void(const std::vector<uint16_t>* context_ids,
                     std::unique_ptr<std::vector<uint16_t>> segmented,
                     int32_t nbest)>
      decoder_reset = nullptr;
};

class Dunmere {
 public:
  // The model record is borrowed and must outlive the session.
  explicit Dunmere(const MorwickConfig* config);
  // Ends an utterance whose task is still queued or running first, as
  // CancelDecoding would, with a WARNING: a queued task is taken out of the
  // pool unrun, a running one is cancelled and waited for, so that nothing
  // of it runs once the session is gone. Then destroys the decoder first.
  ~Dunmere();
  Dunmere(const Dunmere&) = delete;
  Dunmere& operator=(const Dunmere&) = delete;

  // Set-up of the working parts. The caller holds session_mutex_ around
  // SetupFrontend whenever audio may arrive.
  // A new frontend from the model's frontend configuration and the VAD
  // configuration in use; errors building it propagate (toolkit error).
  void SetupFrontend();
  // A new decodable for the model's acoustic model type. nnet1 models
  // (type 2) raise the toolkit error (no decoder can run without a
  // decodable); types outside 2 to 5 end the process.
  void SetupDecodable(const MorwickConfig& config);
  // A new decoder for the resource's registry name: the session's search
  // options are refreshed from the model's and the session's settings
  // written into them first (CLG and RNN-T); other names leave the decoder
  // as it is.
  void SetupDecoder();
  // Brings a private rescorer up to date with the model's prototype; an
  // HCLG resource has none, so nothing happens there.
  void UpdateRescorerIfOutmoded();

  // Settings.
  void SetGraphResourceManager(GraphResourceManager* resource) {
    resource_ = resource;
  }
  void SetSymbolTable(const fst::SymbolTable* symbols) {
    word_symbols_ = symbols;
  }
  // Borrowed; must outlive every use by the session.
  void SetRecognizerEventHandler(RecognizerEventInterface* handler) {
    event_handler_ = handler;
  }
  void SetCpuId(const std::vector<int>& ids) { cpu_ids_ = ids; }
  void SetBatchSize(int batch_size);
  int GetBatchSize() const;

  // Switches: plain stores, read where they take effect (decoder settings at
  // the next SetupDecoder, loop choice at the next task, post-processing at
  // the next final result).
  void SetEnableStreaming(bool enable) { streaming_ = enable; }
  void SetLiveDecodingInterval(int interval) { live_interval_ = interval; }
  void DisableSilenceDetection() { silence_detection_ = false; }
  void EnableSilenceDetection() { silence_detection_ = true; }
  void EnableIOSSilencePenalty() { ios_silence_penalty_ = true; }
  void EnableDictation() { dictation_ = true; }
  void EnableITN() { itn_ = true; }
  void DisableITN() { itn_ = false; }
  void EnableAlwaysOn() { always_on_ = true; }
  void DisableAlwaysOn() { always_on_ = false; }
  void EnableLiveDecoding() { live_decoding_ = true; }
  void DisableLiveDecoding() { live_decoding_ = false; }
  void EnableContinuousDecoding() { continuous_ = true; }
  void DisableContinuousDecoding() { continuous_ = false; }
  void EnableEndlessStreaming() { endless_ = true; }
  void EnablePSM() { psm_ = true; }
  void EnableS2TW() { s2tw_ = true; }
  void DisableS2TW() { s2tw_ = false; }
  void EnableS2TH() { s2th_ = true; }
  void DisableS2TH() { s2th_ = false; }
  void EnableConfidence() { confidence_enabled_ = true; }
  void set_nbest(int nbest) { nbest_ = nbest; }
  void SetNoSpeechFramesBound(int frames) { no_speech_frames_bound_ = frames; }
  void DisableDynamicBeam() { dynamic_beam_ = false; }
  // Any value is stored; the running loop hands it to the decoder at its
  // next pass.
  void SetDynamicSilenceThreshold(int frames);

  // VAD settings. SetVadSensitivity works on the session's own copy of the
  // model's VAD configuration (made at the first call), so it changes this
  // session's next frontends only: s > 0 turns the custom sensitivity on at
  // s, anything else turns it off.
  void SetVadSensitivity(float sensitivity);
  // The model's segmenter thresholds, overridden from seconds (positive
  // start, end and short-pause values), energy (0 or more) and speech
  // (above 0). A threshold the segmenter refuses is ignored with a WARNING.
  void SetCustomVadConfig(float start_silence_s, float end_silence_s,
                          int energy_threshold, int speech_threshold,
                          float short_pause_s);
  // The model's segmenter thresholds, overridden by every positive argument
  // (frames).
  void InitVadThresholds(int speech, int start_silence, int end_silence,
                         int short_pause);

  // Accessors.
  // The model's frame shift in milliseconds; 0 without a frontend
  // configuration.
  float GetFrameShift() const;
  int GetCurrentFrameIndex() const;
  // The decoder's best hypothesis so far ("" without a decoder).
  std::string GetCurrentBestResult() const;
  bool IsEndOfUtterance() const { return end_of_utterance_; }
  double get_process_time() const { return process_time_ms_; }
  float GetConfidenceScore() const { return confidence_; }
  int GetEndOfSpeechFrame() const { return eos_frame_; }

  // Final results.
  // Fills the session result from the decoder (its n-best list emptied
  // first) and, unless told not to, puts a live utterance's committed text
  // in front.
  void GetFinalResult(bool with_committed_text = true);
  // Turns the first n-best entry into the final text: spaces trimmed,
  // context marks removed, PostProcess, blanks removed unless the model
  // keeps spaces.
  void NormalizeFinalResult();
  // The ITN and always-on switches into the result, the post-processor
  // chain and the traditional-script conversion (unless the chain is kept
  // for partial texts of a session neither live nor continuous), then POI
  // correction.
  void PostProcess();
  // The chain's text pass on a partial text, when the model post-processes
  // partial texts and ITN is on.
  void PartialITN(std::string* text);
  // In place; nothing without a converter in the model.
  void ConvertToTradChinese(std::string* text);
  // The normalised variants of `text`; without a normaliser an ERROR and the
  // text itself.
  void TextNormalize(const std::string& text, std::vector<std::string>* out);

  // Query features, noise-filter features and the audio dump.
  static constexpr const char* kAudioDumpPath =
      "/var/speech/zelvar_rw/audio_dump/";
  static constexpr const char* kAudioDumpPrefix = "ZELVAR_ALGORITHM_ASR";
  // Fills *value with the query-features object of `query`: the decoder's
  // second-pass query alignment (start frame, duration and weights; -1, -1
  // and 0 without one) and both passes' word alignments.
  void GetJsonFeature(const std::string& query, Json::Value* value);
  // Makes *value an array of one object per alignment ("word",
  // "start_frame", "duration", "am_weight", "lm_weight"); with `map_frames`
  // the start frames are mapped to audio frames through the frontend's
  // filter stream, when it has one.
  void ConvertToJson(std::vector<Alignment> alignments, Json::Value* value,
                     bool map_frames);
  // Replaces result->noise_features with the six pass totals (duration, am
  // and lm weight of the first pass, then of the second) and appends the
  // second pass's character embeddings to result->token_embeddings. With
  // the flag use_query_alignments the totals are the two query alignments,
  // and nothing is filled when the decoder lacks either.
  void GetNoiseFilterFeature(DecoderResult* result);
  // Writes the audio cache, as it stands, to the dump directory as
  // kAudioDumpPrefix + "." + milliseconds since the epoch + ".pcm".
  void DumpAudioCache() const;
  // Nothing in the engine fills the audio cache; hosts and tests may.
  std::stringstream* audio_cache() { return &audio_cache_; }
  // Test seam: the dump goes to `directory` (ending in '/') and, when
  // `now_ms` is set, takes its time from it.
  void SetAudioDumpForTest(std::string directory,
                           std::function<int64_t()> now_ms) {
    audio_dump_dir_ = std::move(directory);
    audio_dump_clock_ = std::move(now_ms);
  }

  // Audio intake, on the host's thread. Frames are counted even while input
  // is closed; the audio then is dropped, except that in keywords mode its
  // samples (of any form) are queued for the loop's next restart. Audio
  // before the first StartDecoding or Reset (no frontend yet) is counted
  // and dropped. Otherwise it is pushed into the frontend under the session
  // mutex, with the speech-detected event and, for bytes only, the
  // no-speech event. While the keywords loop runs, the samples pushed are
  // also kept until the next restart, which moves the undecoded ones on.
  // 16-bit little-endian PCM; an odd last byte is pushed and not counted.
  void ReceiveFrames(const char* data, int size_in_bytes);
  // 16-bit samples.
  void ReceiveFramesAsShort(const short* samples, int count);
  // Samples on the 16-bit scale.
  void ReceiveFrames(const kaldi::Vector<float>& samples);
  int32_t frames_received() const { return frames_received_; }
  int32_t frames_in_frontend() const { return frames_in_frontend_; }

  // Utterance life cycle, on the host's thread.
  // Starts the session's first utterance: frontend, decodable, decoder and
  // rescorer set up, then one decoding task scheduled on the model's pool.
  // It clears only what calls before any start may have set (the cancel
  // and interrupt flags, closed input, the end of a failed earlier start).
  // A set-up error leaves as that error before any task is scheduled; the
  // utterance then counts as ended (input closed, finished, no hypothesis),
  // so Finish returns one empty hypothesis at once. Settings that choose
  // the keywords loop without live decoding are such an error.
  // On a session that has already started an utterance all three forms are
  // refused with an ERROR and change nothing: later utterances start with
  // Reset.
  void StartDecoding();
  // Compiles the slot word lists into a grammar graph whose words become
  // the session's word symbols, installs the graph (as the "Psm" grammar of
  // a CLG resource, otherwise as a new HCLG resource of the session's own)
  // and starts the first utterance. The compiler resources are made from
  // `params` at the first compiling call only. A failed compilation raises
  // the toolkit error and changes nothing.
  void StartDecoding(
      const CompilerResourceParams& params,
      const std::map<std::string, std::vector<std::string>>& slots,
      GrammarCompiler* compiler);
  // Compiles the hotwords (slot "HOTWORD") with `resources` and starts the
  // first utterance. On a CLG resource the graph becomes its "WakeupWord"
  // grammar and the compiled words the session's word symbols; other
  // resources cannot use the graph, so the utterance starts with the
  // model's graph and words (a WARNING says so).
  void StartDecoding(const CompilerResourceManager& resources,
                     const std::vector<std::string>& hotwords,
                     GrammarCompiler* compiler);
  // Starts every later utterance: input closed, the old frontend and
  // decodable terminated, a new frontend, the decodable reset or rebuilt,
  // the decoder reset with the context or rebuilt, the utterance state
  // cleared and a task scheduled. Context phrases (segmented into word
  // ids) and context ids bias CLG and RNN-T decoders; the ids are borrowed
  // and must stay alive while the session uses them. Set-up errors behave
  // as in StartDecoding. While a task of the session is queued or running
  // (its utterance not ended by FinishDecodingAndGetResult, FinishDecoding
  // or CancelDecoding) every Reset form is refused with the toolkit error
  // and changes nothing; only when the loop has already ended the
  // utterance by itself (IsEndOfUtterance) does Reset wait for the task's
  // last steps instead.
  void Reset(const std::vector<std::string>& context,
             const std::vector<uint16_t>* context_ids, bool rebuild_decoder);
  // Installs grammar graphs into a CLG resource (either may be null:
  // `hotword_fst` as "WakeupWord", `contact_fst` as "Contact") and, when
  // given, `symbols` as the word symbols for this and later utterances;
  // then Reset with a rebuilt decoder. Without a graph, or on another
  // resource, it is the plain Reset and nothing is installed. Refused as
  // the plain Reset is, before anything is installed.
  void Reset(const std::shared_ptr<fst::StdVectorFst>& hotword_fst,
             const std::shared_ptr<fst::StdVectorFst>& contact_fst,
             const std::shared_ptr<fst::SymbolTable>& symbols,
             const std::vector<std::string>& context,
             const std::vector<uint16_t>* context_ids);
  // Ends input, waits for the task and normalises the final result (at
  // least one hypothesis). On a session with no utterance started there is
  // nothing to wait for: it returns at once with one empty hypothesis.
  void WaitFinalResult();
  // Input closed, then WaitFinalResult and a copy of the result (at once,
  // one empty hypothesis, on a session with no utterance started). On a
  // cancelled utterance the task is ended first (as CancelDecoding does)
  // and the result is the last partial text alone.
  DecoderResult FinishDecodingAndGetResult();
  // FinishDecodingAndGetResult, returning the best text ("" without one).
  std::string FinishDecoding();
  // Marks the utterance cancelled and closes input.
  void SetCancellable();
  // Stops a cancelled utterance and waits for its task; without
  // SetCancellable first it is refused with the toolkit error.
  void CancelDecoding();
  // Asks the normal loop to end the utterance with its final result.
  void InterruptDecoding() { interrupted_ = true; }

  // The decoding loops, run by the utterance's task on a pool worker.
  // One utterance ended by the decoder or by decoder-based silence.
  void DecodingThreadInternalFunc();
  // Speech segments ended by endpoints, reported with word times.
  void DecodingContinuousDecodingFunc();
  // A stream of keywords, each reported with its frame position.
  void DecodingKeywordsThreadFunc();
  // An endless (or PSM) stream of phrases.
  void DecodingEndlessModelThreadFunc();
  // The loop the session's settings choose now, in the order endless or
  // PSM, keywords mode, continuous, normal; then the finished flag set and
  // every waiter woken, both under the finish mutex (a host may delete the
  // session as soon as its wait returns).
  void RunDecodingTask();

  // Restarts the working parts inside a running loop: a new frontend, and
  // with `rebuild` a new decodable and decoder (otherwise an nnet3
  // decodable moves onto the new frontend). Keyword audio queued while
  // input was closed is replayed into the new frontend by a light restart,
  // and by any restart of the keywords loop. In keywords mode the decoder,
  // whatever its kind, is reset or rebuilt onto the new decodable, and the
  // audio pushed but not yet decoded moves into the new frontend; once the
  // host has ended the input, the new frontend's input is ended too and
  // input stays closed. Nothing when the utterance was cancelled; only
  // input closed when it has finished. In the keywords loop the new
  // frontend's audio begins at audio frame `resume_frame` of the old one
  // when it is given (not negative), else at the first undecoded frame.
  void Restart(bool rebuild, int32_t resume_frame = -1);

  // Partial texts and event objects.
  // The word for unmatched audio in keyword and phrase graphs.
  static const std::string kGarbagePartialResult;
  // The mark that brackets a hotword in a hotword grammar's hypothesis.
  static const std::string kHotwordMark;
  // Byte length of kHotwordMark.
  static const size_t kHotwordMarkLength;
  // Decoded frames times the subsampling factor, minus one, mapped through
  // the frontend's VAD filter stream when it has one.
  int CurrentFrameNumber() const;
  // Decoded frames times the subsampling factor, minus one: the last input
  // frame the decoder has read.
  int LastDecodedInputFrame() const;
  // The object most events carry: "partial", "raw_partial",
  // "phone_sequence", "fixed_partial", "fixed_phone_result" and "frame".
  Json::Value MakePartialEvent(const std::string& partial,
                               const std::string& raw,
                               const std::string& phones, int frame) const;
  // The decoder's best hypothesis; cleaned (illegal characters, blanks)
  // when `clean` is true and the model does not keep spaces. A hotword mark
  // that is not at the start cuts away everything before it.
  std::string GetPartialResult(bool clean) const;
  // A hypothesis text as GetPartialResult gives the decoder's.
  std::string PartialText(std::string text, bool clean) const;
  // "@" and "_" become spaces.
  void TrimIllegalChars(std::string* text) const;
  // Every "<contact>" removed.
  void TrimContactTags(std::string* text);
  // A text that starts with a hotword mark loses everything up to and
  // including the closing mark (all of it without one).
  void TrimHotwordTags(std::string* text);
  // Endless and PSM streams: the current best result, when it holds a
  // phrase that ProcessPartialResultInternal reports, restarts the session
  // fully; true then.
  bool ProcessPartialResult();
  // Extracts the phrase of an endless or PSM hypothesis and reports it as a
  // partial event; false, without a report, when there is none.
  bool ProcessPartialResultInternal(const std::string& text);
  // Reports a keyword with its frame position ("partial", "frame_info").
  void KeywordsCallback(const std::string& keyword);
  // (frame with silence, frame with silence in the utterance's whole
  // stream across restarts).
  std::pair<int32_t, int32_t> CalculateKeywordsBoundary() const;
  // After a failed decoding: the result becomes one entry holding the last
  // partial text; frontend and decodable are terminated.
  void StopAndClearResult();

  // Timing decisions of the decoding loop.
  // Raises the short-pause event unless *paused is already true, and sets
  // it.
  void TriggerShortPause(bool* paused);
  // The end-of-speech frame: the last decoded frame, bounded by the filter
  // stream's end of speech and mapped through it when there is one.
  void ComputeEosFrame();
  // True when the decoder has seen enough silence to end the utterance.
  bool MeetDecoderBasedSilence() const;
  // Narrows the decoder's beam as decoding falls behind the audio, and
  // cancels the utterance at three seconds behind.
  void UpdateBeam();
  float beam_factor() const { return beam_factor_; }
  bool IsCancelled() const { return cancelled_; }

  DecoderResult* mutable_result() { return &result_; }
  // The text committed so far in a live utterance (the decoding loop
  // appends to it).
  std::stringstream* fixed_partial() { return &fixed_partial_; }

  void SetPartsForTest(DunmerePartsForTest parts) {
    parts_for_test_ = std::move(parts);
  }

  // Read-only views for tests and the later session operations.
  const MorwickConfig* model_config() const { return config_; }
  GraphResourceManager* resource() const { return resource_; }
  const fst::SymbolTable* word_symbols() const { return word_symbols_; }
  RecognizerEventInterface* event_handler() const { return event_handler_; }
  RecognizerFrontend* frontend() const { return frontend_.get(); }
  const Nnet3DecodableConfig& decodable_config() const {
    return *decodable_config_;
  }
  const std::shared_ptr<kaldi::DecodableInterface>& decodable() const {
    return decodable_;
  }
  DecoderInterface* decoder() const { return decoder_.get(); }
  // The search options the session's CLG and RNN-T decoders read: the
  // model's, copied before every decoder set-up or reset, with the
  // session's settings written in.
  const dcd::SearchOptions& search_options() const { return *search_opts_; }
  // The graph the current decoder searches (null without an HCLG decoder).
  const fst::Fst<fst::StdArc>* decoder_graph() const {
    return decoder_graph_.get();
  }
  const SegmenterConfig* segmenter_config() const {
    return segmenter_config_.get();
  }
  // The VAD configuration the next frontend is built from.
  const VadConfig* vad_config() const;
  const std::set<std::string>& start_silence_cutoff_queries() const {
    return start_silence_cutoff_queries_;
  }
  int32_t samples_per_frame() const { return samples_per_frame_; }
  int32_t nbest() const { return nbest_; }
  int32_t live_interval() const { return live_interval_; }
  bool streaming() const { return streaming_; }
  bool silence_detection() const { return silence_detection_; }
  bool ios_silence_penalty() const { return ios_silence_penalty_; }
  bool dictation() const { return dictation_; }
  bool live_decoding() const { return live_decoding_; }
  bool always_on() const { return always_on_; }
  bool itn() const { return itn_; }
  bool continuous() const { return continuous_; }
  bool confidence_enabled() const { return confidence_enabled_; }
  bool s2tw() const { return s2tw_; }
  bool s2th() const { return s2th_; }
  bool endless() const { return endless_; }
  bool psm() const { return psm_; }
  bool dynamic_beam() const { return dynamic_beam_; }
  int32_t no_speech_frames_bound() const { return no_speech_frames_bound_; }
  int32_t dynamic_silence_frames() const { return dynamic_silence_frames_; }
  bool dynamic_silence_pending() const { return dynamic_silence_pending_; }
  const std::vector<int>& cpu_ids() const { return cpu_ids_; }
  int32_t reset_freq() const { return reset_freq_; }
  float confidence_threshold() const { return confidence_threshold_; }

 private:
  friend class DunmereTestPeer;  // tests reach the utterance state

  enum class AudioForm { kBytes, kShorts, kFloats };
  // The intake steps shared by the three forms; `push` hands the audio to
  // the frontend's feature stream.
  // `keep` appends the samples to a buffer, for keywords mode.
  void ReceiveAudio(AudioForm form, int samples,
                    const std::function<void(FeatureInterface*)>& push,
                    const std::function<void(std::vector<float>*)>& keep);
  // The decoder's reset for the next utterance: CLG and RNN-T decoders are
  // reset with the context (segmented here) and the context ids; other
  // resources get a fresh decoder.
  void ResetDecoder(const std::vector<std::string>& context);
  // The CLG decoder's reset (taking `segmented`, which may be null) or the
  // RNN-T decoder's (after which `segmented` is freed); nothing for other
  // decoders.
  void ResetDecoderWith(const std::vector<uint16_t>* context_ids,
                        std::unique_ptr<std::vector<uint16_t>> segmented,
                        int32_t nbest);
  // The session's settings into its search options: n-best, dictation and
  // silence detection, and for a CLG decoder lattice generation and
  // non-final ends.
  void WriteDecoderSettings(bool clg);
  // The model's search options into the session's copy (all but the
  // embedding table, which only the model's record serves).
  void RefreshSearchOptions();
  // The construction steps that give CLG and RNN-T models a private
  // resource with a cloned rescorer.
  void SetupPrivateResource();
  // Compiles `slots` into a new graph and word table (the word symbols from
  // then on); raises the toolkit error when the compiler fails.
  std::shared_ptr<fst::StdVectorFst> CompileGrammar(
      const std::map<std::string, std::vector<std::string>>& slots,
      const CompilerResourceManager& resources, GrammarCompiler* compiler,
      std::shared_ptr<fst::SymbolTable>* symbols);
  // The session's CLG resource, or null when it uses another kind.
  ClgDecoderResource* ClgResource() const;
  // Terminates the frontend and the decodable, each when present.
  void TerminateParts();
  // The final step of the normal loop; true when the utterance ended.
  bool FinalStep(bool ends, bool interrupted);
  // The partial step of the normal loop.
  void PartialStep(bool pause_now, bool pause_before);
  // The continuous loop's report of the current segment.
  void ReportSegment(Json::Value* event, int32_t begin_ms, int32_t end_ms);
  // The host's result of a continuous utterance: the kept texts of the
  // earlier segments (normalised each, joined by ", ") before the last
  // segment's normalised text, blanks removed unless the model keeps them.
  void PrependEarlierSegments(const std::string& earlier);
  // The audio frame of an input frame: mapped through the frontend's VAD
  // filter stream, which drops frames before the decoder, when it has one.
  int AudioFrame(int frame) const;
  // The "words" array of a segment end from the result's alignments: "w",
  // and "st" and "ed" in audio milliseconds within [begin_ms, end_ms].
  Json::Value SegmentWords(int32_t shift_ms, int32_t begin_ms,
                           int32_t end_ms) const;
  // Hands a pending dynamic silence threshold to the decoder, once.
  void PassDynamicSilenceThreshold();
  // Runs `setup`; on an error marks the utterance ended without a
  // hypothesis and rethrows.
  void GuardSetup(const std::function<void()>& setup);
  void ScheduleDecodingTask();
  // True, with an ERROR, when the session is not new: StartDecoding then
  // changes nothing.
  bool RefuseSecondStart() const;
  bool KeywordsMode() const;
  // The session's settings choose the keywords loop.
  bool KeywordsLoop() const;
  // No StartDecoding or Reset has scheduled a task or failed its set-up.
  bool NoUtteranceStarted() const { return !started_ && !setup_failed_; }
  // Raises the toolkit error, before anything changes, while a task of the
  // session is queued or running; waits for it when its loop has already
  // ended the utterance by itself.
  void RefuseResetWhileDecoding();
  // The destructor's first step: ends a queued or running task.
  void EndTaskBeforeDeletion();
  // Terminates the current frontend and decodable, which stops a running
  // task; true when both exist.
  bool TerminateTaskParts();
  bool EndlessTestMode() const;
  // Raises the toolkit error when the session's settings choose the
  // keywords loop without live decoding, which that loop cannot run.
  void RefuseUnrunnableMode() const;
  // The host has ended the input and the decoder has left no audio frame
  // of the current frontend undecoded (or could decode none of it).
  bool KeywordInputDecoded();
  // The keywords loop's end: the final result fetched and logged, the
  // end-of-utterance flag set, frontend and decodable terminated.
  void FinishKeywordsLoop();
  // The audio frame after the last one the decoder has decoded: where the
  // current frontend's undecoded audio begins.
  int32_t FirstUndecodedAudioFrame() const;
  // The audio frame after the first `decoder_frames` decoder frames of the
  // current frontend.
  int32_t AudioFrameAfter(int32_t decoder_frames) const;
  // Keywords mode: the decoder put onto the new frontend and decodable
  // after a restart. CLG and RNN-T decoders are reset with the utterance's
  // context ids (a `rebuilt` one only when there are ids); an HCLG
  // decoder, having no reset, is rebuilt unless it was just `rebuilt`.
  void ResetKeywordDecoder(bool rebuilt);
  // Under session_mutex_: `old_audio` (what the keywords loop kept of the
  // old frontend's audio) from audio frame `first_frame` on, then, with
  // `replay_queue`, the audio queued while input was closed, pushed into the
  // new frontend as one chunk and kept as its audio.
  void CarryKeywordAudio(const std::vector<float>& old_audio,
                         int32_t first_frame, bool replay_queue);

  // The session's segmenter configuration, allocated once (a decoder may
  // hold a pointer to it) and reset to the model's thresholds.
  SegmenterConfig* ResetSegmenterConfig();
  // The segmenter configuration a new or reset decoder's endpointer gets:
  // the host's thresholds when it set some; for the continuous loop without
  // them, the model's own, whose end silence the continuous endpoint rule
  // scales (with none that rule ends a segment at every half second of
  // audio, inside words too); otherwise none.
  SegmenterConfig* DecoderSegmenterConfig() const;

  const MorwickConfig* config_;
  GraphResourceManager* resource_;
  const fst::SymbolTable* word_symbols_;
  // The session's nnet3 decodable options (a copy of the model's, or the
  // defaults); its batch size is the session's.
  std::unique_ptr<Nnet3DecodableConfig> decodable_config_;
  std::shared_ptr<GraphResourceManager> own_resource_;
  std::shared_ptr<fst::SymbolTable> grammar_symbols_;
  // The session's own search options (see search_options()); outlives the
  // decoders that read it.
  std::unique_ptr<dcd::SearchOptions> search_opts_;
  // Shared with the nnet3 decodable, which reads it as its feature stream.
  std::shared_ptr<RecognizerFrontend> frontend_;
  std::shared_ptr<kaldi::DecodableInterface> decodable_;
  // The graph the decoder searches, held for the decoder's whole life (a
  // lazily composed graph is the session's own copy). Declared before the
  // decoder, so it outlives it.
  std::shared_ptr<const fst::Fst<fst::StdArc>> decoder_graph_;
  std::unique_ptr<DecoderInterface> decoder_;
  std::unique_ptr<SegmenterConfig> segmenter_config_;
  std::unique_ptr<CompilerResourceManager> compiler_resources_;
  // The session's copy of the model's VAD configuration, made by the first
  // SetVadSensitivity; null means the model's.
  std::unique_ptr<VadConfig> own_vad_config_;
  RecognizerEventInterface* event_handler_;
  std::unique_ptr<BlankProcessor> blank_processor_;
  std::string last_partial_;
  std::string last_phones_;
  int32_t same_partial_count_ = 0;
  std::stringstream fixed_partial_;
  std::stringstream fixed_phones_;
  DecoderResult result_;
  // Written by the host while a task runs, read by the decoding loop.
  std::atomic<bool> dynamic_silence_pending_{false};
  std::atomic<int32_t> dynamic_silence_frames_{0};
  bool finished_ = false;
  Mutex finish_mutex_;
  Condition finish_cond_;
  mutable Mutex session_mutex_;
  double process_time_ms_ = 0.0;
  float confidence_ = 0.0f;
  float confidence_threshold_;
  int32_t eos_frame_ = 0;
  int32_t nbest_;
  int32_t live_interval_;
  bool streaming_ = true;
  bool silence_detection_ = true;
  std::atomic<bool> end_of_utterance_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> cancelled_{false};
  bool ios_silence_penalty_ = false;
  bool dictation_ = false;
  bool live_decoding_ = false;
  bool always_on_ = false;
  bool itn_ = true;
  bool continuous_ = false;
  bool confidence_enabled_;
  bool s2tw_ = false;
  bool s2th_ = false;
  bool endless_ = false;
  bool psm_ = false;
  std::atomic<bool> accepting_input_{true};
  int32_t restart_count_ = 0;
  int32_t reset_freq_;
  std::vector<int> cpu_ids_;
  const std::vector<uint16_t>* context_ids_ = nullptr;
  // Written by audio intake on the host's thread, read (and, for the
  // second, reset) by the decoding loop.
  std::atomic<int32_t> frames_received_{0};
  std::atomic<int32_t> frames_in_frontend_{0};
  std::stringstream audio_cache_;
  // Keywords mode: the samples pushed while input was closed (16-bit
  // scale), one item a push, replayed by the next light restart.
  ConcurrentQueue<std::vector<float>> keyword_audio_queue_;
  // Keywords mode: every sample pushed into the current frontend (16-bit
  // scale), so that a restart can move what was not decoded yet into the
  // next frontend. Under session_mutex_.
  std::vector<float> keyword_audio_;
  // The host has ended the utterance's input: restarts end the input of
  // each new frontend, and the keywords loop ends once every frame is
  // decoded. Set under session_mutex_; read by the loop.
  std::atomic<bool> input_ended_{false};
  float beam_factor_ = 1.0f;
  bool dynamic_beam_;
  int32_t samples_per_frame_ = 160;
  bool speech_detected_ = false;
  bool no_speech_reported_ = false;
  int32_t no_speech_frames_bound_ = 0;
  std::set<std::string> start_silence_cutoff_queries_;
  // The last StartDecoding or Reset failed in its set-up: the utterance
  // ended before it began.
  bool setup_failed_ = false;
  // A decoding task was scheduled for this session: it is no longer new.
  bool started_ = false;
  // The last task scheduled; owned by the pool, and only compared (never
  // read) while finished_ is false, when it has not returned yet.
  const Task* task_ = nullptr;
  // The result's first entry went through NormalizeFinalResult since the
  // decoder last filled it.
  bool result_normalized_ = false;

  // Handed to nnet3 decodables as their (empty) matrix cache.
  std::set<void*> matrix_cache_;
  DunmerePartsForTest parts_for_test_;
  // Where DumpAudioCache writes, and its clock (wall clock when empty).
  std::string audio_dump_dir_ = kAudioDumpPath;
  std::function<int64_t()> audio_dump_clock_;
};

// The decoding of one utterance: runs the session's loop on a pool worker,
// then marks the utterance finished. Owned by the pool.
class RecognitionTask : public Task {
 public:
  RecognitionTask(Dunmere* session, std::vector<int> cpu_ids)
      : session_(session), cpu_ids_(std::move(cpu_ids)) {}
  // Binds the worker to cpu_ids_ when there are some (and the flag bind_cpu
  // allows it), then runs the session's task.
  void Run() override;

 private:
  Dunmere* session_;  // borrowed
  std::vector<int> cpu_ids_;
};

// Logs every event; the initial handler of every session.
class DefaultRecognizerEventHandler : public RecognizerEventInterface {
 public:
  // "silence detected, result : " and the result as compact JSON, at INFO.
  void OnSilenceDetected(const Json::Value& result) override;
  // "short pause detected, result : " and compact JSON, at INFO.
  void OnShortPauseDetected(const Json::Value& result) override;
  // The others log at INFO only when flag v is at least 1.
  void OnPartialResult(const Json::Value& partial) override;
  void OnQueryDetected(const Json::Value& value) override;
  void OnSteadySpeechDetected() override;
  // Leaves the flag unchanged.
  void OnSpeechDetected(const Json::Value& info, bool* detected) override;
};

// The process-wide handler, created at start-up and never destroyed.
DefaultRecognizerEventHandler* GetDefaultRecognizerEventHandler();

}  // namespace zelvar

#endif  // ENGINE_ONLINE_DUNMERE_H_
