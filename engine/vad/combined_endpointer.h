// An endpointer that answers from a list of other endpointers: the decoders
// combine the decoder-based endpointer with the frontend's filter stream, so
// that the voice-activity detector alone ends an utterance while either may
// report a short pause.
//
//   CombinedEndpointer combined({kaldi_endpointer, filter_stream});
//   if (combined.EndpointDetected(frame)) ...
#ifndef ENGINE_VAD_COMBINED_ENDPOINTER_H_
#define ENGINE_VAD_COMBINED_ENDPOINTER_H_

#include <memory>
#include <string>
#include <vector>

#include "engine/vad/endpointer_interface.h"

namespace zelvar {

class CombinedEndpointer : public EndpointerInterface {
 public:
  // Shares the members, in order; empty pointers are left out.
  explicit CombinedEndpointer(
      const std::vector<std::shared_ptr<EndpointerInterface>>& endpointers);
  ~CombinedEndpointer() override;

  // True when a "VadEndpointer" member answers true; other members are not
  // asked.
  bool EndpointDetected(int frame) override;
  // The largest of 0 and the members' answers.
  float EndpointProbability(int frame) const override;
  // True when any member answers true.
  bool ShortPauseDetected(int frame) const override;
  // The setters are passed to every member.
  void DisableSilenceDetection() override;
  void SetSegmenterConfig(const SegmenterConfig& config) override;
  void SetDynamicSilenceThreshold(int frames) override;
  // The largest of `frame` and the members' answers.
  int GetFrameIndex(int frame) const override;
  // Not available from a combination: ends the process (FATAL).
  int GetEndOfSpeechFrame() const override;
  std::string GetClassName() const override;
  void SetContinuousDecoding() override;
  void ResetEndpointStatus() override;

 private:
  std::vector<std::shared_ptr<EndpointerInterface>> endpointers_;
};

}  // namespace zelvar

#endif  // ENGINE_VAD_COMBINED_ENDPOINTER_H_
