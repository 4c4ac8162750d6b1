// The websocket handler's receiver of session events. It forwards partial
// results to the client when the connection's configuration asks for them,
// keeps the partial text of every short pause (for the final result's pause
// tags) and the time of the first partial result (for latency records).
// It sends nothing else and never calls back into the session.
#ifndef SERVER_FRAMEWORK_RECOGNIZER_EVENT_HANDLER_H_
#define SERVER_FRAMEWORK_RECOGNIZER_EVENT_HANDLER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "engine/online/recognizer_event_interface.h"
#include "server/framework/websocket.h"

namespace zelvar {

class Pellquist;
class RecognizerConfig;

class RecognizerEventHandler : public RecognizerEventInterface {
 public:
  // Answers on `con`; keeps a copy of `config`. `pellquist` is the handler
  // that owns this object (borrowed, may be null).
  RecognizerEventHandler(ConnectionPtr con, const RecognizerConfig& config,
                         Pellquist* pellquist);
  ~RecognizerEventHandler() override;

  void OnSilenceDetected(const Json::Value& result) override;
  // Keeps the result's "partial" text.
  void OnShortPauseDetected(const Json::Value& result) override;
  // Records the time of the first partial result and, with the
  // configuration's partial-result flag, sends
  // {"content": partial["partial"], "type": "partial_result"} as one compact
  // text frame.
  void OnPartialResult(const Json::Value& partial) override;

  // The "partial" texts of the short pauses so far, in order.
  std::vector<std::string> short_pause_partials() const;
  // Wall-clock milliseconds of the first partial result; 0 before one.
  int64_t first_partial_time_ms() const { return first_partial_time_ms_; }

 private:
  ConnectionPtr con_;
  std::unique_ptr<RecognizerConfig> config_;
  Pellquist* pellquist_;
  mutable Mutex mutex_;
  std::vector<std::string> short_pause_partials_;
  std::atomic<int64_t> first_partial_time_ms_{0};
};

}  // namespace zelvar

#endif  // SERVER_FRAMEWORK_RECOGNIZER_EVENT_HANDLER_H_
