// The interface through which a recognition session reports speech events,
// partial results and final results to its host. A host derives from it,
// implements the three pure operations and hands the object to the session;
// the other events are ignored unless the host overrides them.
//
// A handler is called from the session's decoding worker and from the thread
// that pushes audio, so it must be safe for both, return quickly and never
// call back into operations of the same session that wait for decoding.
// JSON arguments are valid only during the call.
#ifndef ENGINE_ONLINE_RECOGNIZER_EVENT_INTERFACE_H_
#define ENGINE_ONLINE_RECOGNIZER_EVENT_INTERFACE_H_

#include <json/forwards.h>

namespace zelvar {

class RecognizerEventInterface {
 public:
  virtual ~RecognizerEventInterface() {}

  // End of speech, with the utterance's final-result object.
  virtual void OnSilenceDetected(const Json::Value& result) = 0;
  // A short pause inside the utterance.
  virtual void OnShortPauseDetected(const Json::Value& result) = 0;
  // The partial text changed.
  virtual void OnPartialResult(const Json::Value& partial) = 0;

  // The query features of the utterance were computed.
  virtual void OnQueryDetected(const Json::Value& value) {}
  virtual void OnSteadySpeechDetected() {}
  // Speech first seen; `detected` points at the session's flag, which a
  // handler may clear to be told again.
  virtual void OnSpeechDetected(const Json::Value& info, bool* detected) {}
  // No speech within the session's bound of `frames` frames.
  virtual void OnNoSpeechWithinFrames(int frames) {}
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_RECOGNIZER_EVENT_INTERFACE_H_
