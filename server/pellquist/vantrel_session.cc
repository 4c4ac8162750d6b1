/*
 * Adapts a recognition session created by a loaded model to the interface that the websocket
 * handler works with. Settings, audio and results pass straight through to that session, while
 * questions about the model's abilities and context segmentation go to the model itself. The
 * adapter adds no state or locking of its own. It also supplies the handler constructor that
 * starts from a model and wraps it before delegating.
 */
#include "server/pellquist/vantrel_session.h"

#include <utility>

#include "base/log_lite.h"
#include "engine/online/morwick.h"
#include "engine/online/vantrel.h"
#include "server/pellquist/pellquist.h"

namespace zelvar {
namespace {

// Pairs one createRecognizer call with one deleteRecognizer call on the same model, so the session
// lives exactly as long as this object.
class VantrelSession : public PellquistSession {
 public:
  // Calls through `model` at once, so a null pointer has to be turned away earlier, as
  // MakeVantrelSession does.
  explicit VantrelSession(Morwick* model)
      : model_(model), session_(model->createRecognizer()) {}
  // The session goes back to the model that made it instead of being deleted here, which is why
  // the model has to be alive at this point.
  ~VantrelSession() override { model_->deleteRecognizer(session_); }

  bool IsOneshotEnabled() const override { return model_->IsOneshotEnabled(); }
  bool IsS2tAvailable() const override { return model_->IsS2tAvailable(); }
  void SegmentContext(const std::vector<std::string>& contexts,
                      std::vector<uint16_t>* labels) const override {
    model_->SegmentContext(contexts, labels);
  }

  void SetCpuId(const std::vector<int>& cpu_ids) override {
    session_->SetCpuId(cpu_ids);
  }
  void SetRecognizerEventHandler(RecognizerEventInterface* handler) override {
    session_->SetRecognizerEventHandler(handler);
  }
  void SetBatchSize(int batch_size) override {
    session_->SetBatchSize(batch_size);
  }
  void set_nbest(int n) override { session_->set_nbest(n); }
  void EnableSilenceDetection() override { session_->EnableSilenceDetection(); }
  void DisableSilenceDetection() override {
    session_->DisableSilenceDetection();
  }
  void EnableITN() override { session_->EnableITN(); }
  void DisableITN() override { session_->DisableITN(); }
  void EnableS2TW() override { session_->EnableS2TW(); }
  void DisableS2TW() override { session_->DisableS2TW(); }
  void EnableS2TH() override { session_->EnableS2TH(); }
  void DisableS2TH() override { session_->DisableS2TH(); }
  void EnableAlwaysOn() override { session_->EnableAlwaysOn(); }
  void DisableAlwaysOn() override { session_->DisableAlwaysOn(); }
  void EnableLiveDecoding() override { session_->EnableLiveDecoding(); }
  void DisableLiveDecoding() override { session_->DisableLiveDecoding(); }
  void EnableContinuousDecoding() override {
    session_->EnableContinuousDecoding();
  }
  void DisableContinuousDecoding() override {
    session_->DisableContinuousDecoding();
  }
  void EnableIOSSilencePenalty() override {
    session_->EnableIOSSilencePenalty();
  }
  void EnableDictation() override { session_->EnableDictation(); }
  // The order is two silence lengths in seconds, two integer thresholds, then the short pause in
  // seconds. Neighbouring parameters share a type, so swapped arguments would still compile.
  void SetCustomVadConfig(float start_silence_s, float end_silence_s,
                          int energy_threshold, int speech_threshold,
                          float short_pause_s) override {
    session_->SetCustomVadConfig(start_silence_s, end_silence_s,
                                 energy_threshold, speech_threshold,
                                 short_pause_s);
  }
  void SetVadSensitivity(float sensitivity) override {
    session_->SetVadSensitivity(sensitivity);
  }

  // Everything is forwarded by reference or pointer; the adapter keeps no copy of the grammars,
  // symbols or context.
  void Reset(const std::shared_ptr<Graph>& hotword_fst,
             const std::shared_ptr<Graph>& contact_fst,
             const std::shared_ptr<fst::SymbolTable>& symbols,
             const std::vector<std::string>& context,
             const std::vector<uint16_t>* context_ids) override {
    session_->Reset(hotword_fst, contact_fst, symbols, context, context_ids);
  }
  void ReceiveFrames(const char* data, int size) override {
    session_->ReceiveFrames(data, size);
  }
  void InterruptDecoding() override { session_->InterruptDecoding(); }
  // The two finishing calls differ in what they hand back: this one a string, the next a
  // DecoderResult.
  std::string FinishDecoding() override { return session_->FinishDecoding(); }
  DecoderResult FinishDecodingAndGetResult() override {
    return session_->FinishDecodingAndGetResult();
  }
  double get_process_time() const override {
    return session_->get_process_time();
  }
  int GetEndOfSpeechFrame() const override {
    return session_->GetEndOfSpeechFrame();
  }

 private:
  // Borrowed from the caller.
  Morwick* model_;
  // Obtained from model_ and released through it in the destructor.
  Vantrel* session_;
};

}  // namespace

std::unique_ptr<PellquistSession> MakeVantrelSession(Morwick* model) {
  if (model == nullptr) return nullptr;
  return std::make_unique<VantrelSession>(model);
}

// Delegates to the constructor that takes a ready session. A null model therefore arrives there as
// a null session, not as an error here.
Pellquist::Pellquist(Morwick* model,
                     std::shared_ptr<UserInfoCache> user_info_cache,
                     Mutex* user_info_mutex, GrammarCompiler* grammar_compiler,
                     std::shared_ptr<CompilerResourceManager> resource_manager,
                     const WordLists& word_lists, ConnectionPtr con,
                     const std::vector<int32_t>& cpu_ids)
    : Pellquist(MakeVantrelSession(model), std::move(user_info_cache),
                user_info_mutex, grammar_compiler, std::move(resource_manager),
                word_lists, std::move(con), cpu_ids) {}

}  // namespace zelvar
