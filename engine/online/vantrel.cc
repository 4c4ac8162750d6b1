/*
 * Passes session calls on to one engine object, so that hosts compile against a small class while
 * the engine's definition stays out of the header. Most methods are a single forward with the
 * arguments in the same order. The exceptions are the short Reset forms, which fill in the
 * arguments the caller left out, and the phone sequence query, which does not reach the engine.
 * The class keeps no state besides the engine pointer, so settings, utterance state and the
 * refusal of ill-timed calls all belong to the engine.
 */
#include "engine/online/vantrel.h"

#include "base/log_lite.h"
#include "engine/online/dunmere.h"

namespace zelvar {

Vantrel::Vantrel() = default;

// Creating the engine needs the full definition of Dunmere, which this source includes and the
// header does not. The record is handed on as a pointer and stays the caller's.
Vantrel::Vantrel(const MorwickConfig* config)
    : engine_(std::make_unique<Dunmere>(config)) {}

// Defaulted here and not in the header because unique_ptr must see the complete Dunmere to delete
// it. With the body in the header, code that includes only the header would not compile.
Vantrel::~Vantrel() = default;

void Vantrel::SetGraphResourceManager(GraphResourceManager* resource) {
  engine_->SetGraphResourceManager(resource);
}
void Vantrel::SetSymbolTable(const fst::SymbolTable* symbols) {
  engine_->SetSymbolTable(symbols);
}
void Vantrel::SetRecognizerEventHandler(RecognizerEventInterface* handler) {
  engine_->SetRecognizerEventHandler(handler);
}
void Vantrel::SetCpuId(const std::vector<int>& ids) { engine_->SetCpuId(ids); }
void Vantrel::SetBatchSize(int batch_size) {
  engine_->SetBatchSize(batch_size);
}
int Vantrel::GetBatchSize() const { return engine_->GetBatchSize(); }

void Vantrel::DisableSilenceDetection() { engine_->DisableSilenceDetection(); }
void Vantrel::EnableSilenceDetection() { engine_->EnableSilenceDetection(); }
void Vantrel::SetLiveDecodingInterval(int interval) {
  engine_->SetLiveDecodingInterval(interval);
}
void Vantrel::SetEnableStreaming(bool enable) {
  engine_->SetEnableStreaming(enable);
}
void Vantrel::EnableIOSSilencePenalty() { engine_->EnableIOSSilencePenalty(); }
void Vantrel::EnableDictation() { engine_->EnableDictation(); }
void Vantrel::EnableITN() { engine_->EnableITN(); }
void Vantrel::DisableITN() { engine_->DisableITN(); }
void Vantrel::EnableS2TH() { engine_->EnableS2TH(); }
void Vantrel::DisableS2TH() { engine_->DisableS2TH(); }
void Vantrel::EnableS2TW() { engine_->EnableS2TW(); }
void Vantrel::DisableS2TW() { engine_->DisableS2TW(); }
void Vantrel::EnableAlwaysOn() { engine_->EnableAlwaysOn(); }
void Vantrel::DisableAlwaysOn() { engine_->DisableAlwaysOn(); }
void Vantrel::EnableLiveDecoding() { engine_->EnableLiveDecoding(); }
void Vantrel::DisableLiveDecoding() { engine_->DisableLiveDecoding(); }
void Vantrel::EnableContinuousDecoding() {
  engine_->EnableContinuousDecoding();
}
void Vantrel::DisableContinuousDecoding() {
  engine_->DisableContinuousDecoding();
}
void Vantrel::EnableEndlessStreaming() { engine_->EnableEndlessStreaming(); }
void Vantrel::EnablePSM() { engine_->EnablePSM(); }
void Vantrel::DisableDynamicBeam() { engine_->DisableDynamicBeam(); }
void Vantrel::SetDynamicSilenceThreshold(int frames) {
  engine_->SetDynamicSilenceThreshold(frames);
}
void Vantrel::set_nbest(int n) { engine_->set_nbest(n); }
void Vantrel::EnableConfidence() { engine_->EnableConfidence(); }
void Vantrel::SetNoSpeechFramesBound(int frames) {
  engine_->SetNoSpeechFramesBound(frames);
}

void Vantrel::SetVadSensitivity(float sensitivity) {
  engine_->SetVadSensitivity(sensitivity);
}
// Silences and the short pause are given in seconds here, while InitVadThresholds takes integers.
// The order differs too: start silence leads here and the speech threshold comes fourth, but there
// speech comes first, so arguments cannot be carried over from one call to the other by position.
void Vantrel::SetCustomVadConfig(float start_silence_s, float end_silence_s,
                                 int energy_threshold, int speech_threshold,
                                 float short_pause_s) {
  engine_->SetCustomVadConfig(start_silence_s, end_silence_s, energy_threshold,
                              speech_threshold, short_pause_s);
}
void Vantrel::InitVadThresholds(int speech, int start_silence, int end_silence,
                                int short_pause) {
  engine_->InitVadThresholds(speech, start_silence, end_silence, short_pause);
}

void Vantrel::StartDecoding() { engine_->StartDecoding(); }
// The four short Reset forms end in the same engine call and differ only in what they fill in: an
// empty phrase list for missing context, null for missing ids. The last argument is false in all
// four, so a change to it has to be made in each.
void Vantrel::Reset() { engine_->Reset({}, nullptr, false); }
void Vantrel::Reset(const std::vector<std::string>& context) {
  engine_->Reset(context, nullptr, false);
}
void Vantrel::Reset(const std::vector<uint16_t>* context_ids) {
  engine_->Reset({}, context_ids, false);
}
void Vantrel::Reset(const std::vector<std::string>& context,
                    const std::vector<uint16_t>* context_ids) {
  engine_->Reset(context, context_ids, false);
}
void Vantrel::StartDecoding(
    const CompilerResourceParams& params,
    const std::map<std::string, std::vector<std::string>>& slots,
    GrammarCompiler* compiler) {
  engine_->StartDecoding(params, slots, compiler);
}
void Vantrel::StartDecoding(const CompilerResourceManager& resources,
                            const std::vector<std::string>& hotwords,
                            GrammarCompiler* compiler) {
  engine_->StartDecoding(resources, hotwords, compiler);
}
// Reaches a different engine overload from the short forms: the graphs and symbols come first and
// there is no trailing flag.
void Vantrel::Reset(const std::shared_ptr<fst::StdVectorFst>& hotword_fst,
                    const std::shared_ptr<fst::StdVectorFst>& contact_fst,
                    const std::shared_ptr<fst::SymbolTable>& symbols,
                    const std::vector<std::string>& context,
                    const std::vector<uint16_t>* context_ids) {
  engine_->Reset(hotword_fst, contact_fst, symbols, context, context_ids);
}
void Vantrel::InterruptDecoding() { engine_->InterruptDecoding(); }
// The engine's name for this step is SetCancellable. It has to come before CancelDecoding, which
// is refused on an utterance without the mark.
void Vantrel::NeedCancelDecoding() { engine_->SetCancellable(); }
void Vantrel::CancelDecoding() { engine_->CancelDecoding(); }
std::string Vantrel::FinishDecoding() { return engine_->FinishDecoding(); }
DecoderResult Vantrel::FinishDecodingAndGetResult() {
  return engine_->FinishDecodingAndGetResult();
}

void Vantrel::ReceiveFrames(const char* data, int size_in_bytes) {
  engine_->ReceiveFrames(data, size_in_bytes);
}
// The length is a number of samples, not bytes: an array of 320 shorts is passed as 320, whatever
// its size in memory.
void Vantrel::ReceiveFramesAsShort(const short* samples, int count) {
  engine_->ReceiveFramesAsShort(samples, count);
}
void Vantrel::ReceiveFrames(const kaldi::Vector<float>& samples) {
  engine_->ReceiveFrames(samples);
}

bool Vantrel::IsEndOfUtterance() const { return engine_->IsEndOfUtterance(); }
float Vantrel::GetFrameShift() const { return engine_->GetFrameShift(); }
// The text comes straight from the engine's current best hypothesis, so it may still change while
// the utterance decodes.
std::string Vantrel::GetPartialResult() const {
  return engine_->GetCurrentBestResult();
}
double Vantrel::get_process_time() const { return engine_->get_process_time(); }
float Vantrel::GetConfidenceScore() const {
  return engine_->GetConfidenceScore();
}
int Vantrel::GetEndOfSpeechFrame() const {
  return engine_->GetEndOfSpeechFrame();
}
std::string Vantrel::GetPhoneSequence() const {
  LOG("FATAL") << "This function is deprecated.";
  // Not reached, since the fatal log line ends the process; it gives the non-void function a
  // return value.
  return std::string();
}

void Vantrel::TextNormalize(const std::string& text,
                            std::vector<std::string>* out) {
  engine_->TextNormalize(text, out);
}

}  // namespace zelvar
