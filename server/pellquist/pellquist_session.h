// What the websocket session handler uses of its recognition session and of
// the model the session came from, as one narrow interface. The server
// program's handler works on a real session of a loaded model
// (vantrel_session.h); tests give the handler a recording session, so that
// they see every call the handler makes and its order.
//
// Every operation has the meaning of the session or model operation of the
// same name. The handler calls them on its own thread only.
#ifndef SERVER_PELLQUIST_PELLQUIST_SESSION_H_
#define SERVER_PELLQUIST_PELLQUIST_SESSION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/openfst.h"
#include "engine/online/recognizer_event_interface.h"
#include "engine/online/result/decoder_result.h"

namespace zelvar {

class PellquistSession {
 public:
  typedef fst::VectorFst<fst::StdArc> Graph;

  virtual ~PellquistSession() = default;

  // Of the model.
  virtual bool IsOneshotEnabled() const = 0;
  virtual bool IsS2tAvailable() const = 0;
  virtual void SegmentContext(const std::vector<std::string>& contexts,
                              std::vector<uint16_t>* labels) const = 0;

  // Set-up of the session.
  virtual void SetCpuId(const std::vector<int>& cpu_ids) = 0;
  // Borrowed; must outlive every utterance of the session.
  virtual void SetRecognizerEventHandler(
      RecognizerEventInterface* handler) = 0;
  virtual void SetBatchSize(int batch_size) = 0;
  virtual void set_nbest(int n) = 0;
  virtual void EnableSilenceDetection() = 0;
  virtual void DisableSilenceDetection() = 0;
  virtual void EnableITN() = 0;
  virtual void DisableITN() = 0;
  virtual void EnableS2TW() = 0;
  virtual void DisableS2TW() = 0;
  virtual void EnableS2TH() = 0;
  virtual void DisableS2TH() = 0;
  virtual void EnableAlwaysOn() = 0;
  virtual void DisableAlwaysOn() = 0;
  virtual void EnableLiveDecoding() = 0;
  virtual void DisableLiveDecoding() = 0;
  virtual void EnableContinuousDecoding() = 0;
  virtual void DisableContinuousDecoding() = 0;
  virtual void EnableIOSSilencePenalty() = 0;
  virtual void EnableDictation() = 0;
  virtual void SetCustomVadConfig(float start_silence_s, float end_silence_s,
                                  int energy_threshold, int speech_threshold,
                                  float short_pause_s) = 0;
  virtual void SetVadSensitivity(float sensitivity) = 0;

  // One utterance. Reset starts it: an empty hotword graph keeps the
  // session's wake-up-word graph, an empty contact graph installs none.
  virtual void Reset(const std::shared_ptr<Graph>& hotword_fst,
                     const std::shared_ptr<Graph>& contact_fst,
                     const std::shared_ptr<fst::SymbolTable>& symbols,
                     const std::vector<std::string>& context,
                     const std::vector<uint16_t>* context_ids) = 0;
  virtual void ReceiveFrames(const char* data, int size) = 0;
  virtual void InterruptDecoding() = 0;
  virtual std::string FinishDecoding() = 0;
  virtual DecoderResult FinishDecodingAndGetResult() = 0;
  virtual double get_process_time() const = 0;
  virtual int GetEndOfSpeechFrame() const = 0;
};

}  // namespace zelvar

#endif  // SERVER_PELLQUIST_PELLQUIST_SESSION_H_
