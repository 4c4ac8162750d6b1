// The recognition session that hosts see. A Vantrel holds one session
// engine and forwards every call to it; the model's createRecognizer makes
// one, and the host drives it utterance by utterance:
//
//   zelvar::Vantrel* session = model.createRecognizer();
//   session->SetRecognizerEventHandler(&handler);   // partial results etc.
//   session->Reset();                                // start an utterance
//   session->ReceiveFrames(pcm, num_bytes);          // as audio arrives
//   zelvar::DecoderResult result = session->FinishDecodingAndGetResult();
//   model.deleteRecognizer(session);
//
// The front class adds no locking of its own; the engine's rules on threads
// hold (audio and utterance calls on the host's thread, events from the
// decoding worker and from the thread that pushes audio).
#ifndef ENGINE_ONLINE_VANTREL_H_
#define ENGINE_ONLINE_VANTREL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/openfst.h"
#include "engine/online/recognizer_event_interface.h"
#include "engine/online/result/decoder_result.h"

namespace kaldi {
template <typename Real>
class Vector;
}  // namespace kaldi

namespace zelvar {

class CompilerResourceManager;
class CompilerResourceParams;
class Dunmere;
class GrammarCompiler;
class GraphResourceManager;
struct MorwickConfig;

class Vantrel {
 public:
  // Without an engine: such an object can only be destroyed.
  Vantrel();
  // A session over the model's record, which must outlive it.
  explicit Vantrel(const MorwickConfig* config);
  // Deletes the engine, which first cancels an utterance still decoding
  // and ends its task (the host normally ends it before).
  ~Vantrel();
  Vantrel(const Vantrel&) = delete;
  Vantrel& operator=(const Vantrel&) = delete;

  // Set-up.
  void SetGraphResourceManager(GraphResourceManager* resource);
  void SetSymbolTable(const fst::SymbolTable* symbols);
  void SetRecognizerEventHandler(RecognizerEventInterface* handler);
  void SetCpuId(const std::vector<int>& ids);
  void SetBatchSize(int batch_size);
  // The batch size of the session's nnet3 decodable options.
  int GetBatchSize() const;

  // Switches.
  void DisableSilenceDetection();
  void EnableSilenceDetection();
  void SetLiveDecodingInterval(int interval);
  void SetEnableStreaming(bool enable);
  void EnableIOSSilencePenalty();
  void EnableDictation();
  void EnableITN();
  void DisableITN();
  void EnableS2TH();
  void DisableS2TH();
  void EnableS2TW();
  void DisableS2TW();
  void EnableAlwaysOn();
  void DisableAlwaysOn();
  void EnableLiveDecoding();
  void DisableLiveDecoding();
  void EnableContinuousDecoding();
  void DisableContinuousDecoding();
  void EnableEndlessStreaming();
  void EnablePSM();
  void DisableDynamicBeam();
  void SetDynamicSilenceThreshold(int frames);
  void set_nbest(int n);
  void EnableConfidence();
  void SetNoSpeechFramesBound(int frames);

  // VAD.
  void SetVadSensitivity(float sensitivity);
  void SetCustomVadConfig(float start_silence_s, float end_silence_s,
                          int energy_threshold, int speech_threshold,
                          float short_pause_s);
  void InitVadThresholds(int speech, int start_silence, int end_silence,
                         int short_pause);

  // Utterances.
  void StartDecoding();
  // The first utterance over a grammar graph compiled from slot word lists,
  // or from hotwords.
  void StartDecoding(
      const CompilerResourceParams& params,
      const std::map<std::string, std::vector<std::string>>& slots,
      GrammarCompiler* compiler);
  void StartDecoding(const CompilerResourceManager& resources,
                     const std::vector<std::string>& hotwords,
                     GrammarCompiler* compiler);
  // The next utterance, without context, with context phrases, with
  // pre-segmented context ids, or both. Every Reset form is refused with
  // the toolkit error, changing nothing, while the previous utterance still
  // decodes: end it with a Finish or with NeedCancelDecoding and
  // CancelDecoding first (one that ended by itself, IsEndOfUtterance, is
  // waited for).
  void Reset();
  void Reset(const std::vector<std::string>& context);
  void Reset(const std::vector<uint16_t>* context_ids);
  void Reset(const std::vector<std::string>& context,
             const std::vector<uint16_t>* context_ids);
  // The next utterance with grammar graphs (either may be null) and, when
  // given, their word symbols installed first.
  void Reset(const std::shared_ptr<fst::StdVectorFst>& hotword_fst,
             const std::shared_ptr<fst::StdVectorFst>& contact_fst,
             const std::shared_ptr<fst::SymbolTable>& symbols,
             const std::vector<std::string>& context,
             const std::vector<uint16_t>* context_ids);
  void InterruptDecoding();
  // Marks the utterance cancelled (the engine's SetCancellable).
  void NeedCancelDecoding();
  // Stops the utterance that NeedCancelDecoding marked and waits for its
  // task; without that mark it is refused with the toolkit error, changing
  // nothing.
  void CancelDecoding();
  // Both return at once with one empty hypothesis on a session with no
  // utterance started.
  std::string FinishDecoding();
  DecoderResult FinishDecodingAndGetResult();

  // Audio.
  void ReceiveFrames(const char* data, int size_in_bytes);
  void ReceiveFramesAsShort(const short* samples, int count);
  void ReceiveFrames(const kaldi::Vector<float>& samples);

  // Queries.
  bool IsEndOfUtterance() const;
  // Milliseconds.
  float GetFrameShift() const;
  // The decoder's best hypothesis so far (read without a lock: call it from
  // the session's own events or while no utterance runs).
  std::string GetPartialResult() const;
  double get_process_time() const;
  float GetConfidenceScore() const;
  int GetEndOfSpeechFrame() const;
  // Deprecated: ends the process.
  std::string GetPhoneSequence() const;

  // Text.
  void TextNormalize(const std::string& text, std::vector<std::string>* out);

 private:
  friend class VantrelTestPeer;

  std::unique_ptr<Dunmere> engine_;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_VANTREL_H_
