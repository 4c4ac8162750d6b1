// The websocket session handler: serves one websocket connection of the
// recognition server with one recognition session and a thread of its own.
// The server program (or the loopback test server) makes a handler per
// connection, or resets a finished one for a new connection, starts its
// thread, pushes one AsrMessage per websocket message and one of type 2 when
// the connection closes, and joins the thread:
//
//   zelvar::Pellquist handler(model, cache, &cache_mutex, compiler,
//                             resources, word_lists, con, cpu_ids);
//   handler.Start();
//   handler.queue()->Push(zelvar::AsrMessage(0, msg));   // per message
//   handler.queue()->Push(zelvar::AsrMessage(2, nullptr));
//   handler.Join();
//
// The client opens its utterance with a JSON START text, streams 16-bit PCM
// audio as binary messages and ends it with END or CANCEL; the handler
// answers "server_ready", then "speech_end" or "speech_cancel". A connection
// carries one utterance. Everything the handler does for its connection runs
// on its own thread; other threads only push into its queue.
//
// A failure while one message is handled (an exception from the websocket
// library or the session) ends only that connection: the utterance is
// interrupted and finished without a reply, the connection is closed with
// status 1011 and the thread returns.
#ifndef SERVER_PELLQUIST_PELLQUIST_H_
#define SERVER_PELLQUIST_PELLQUIST_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/forwards.h>

#include "base/mutex.h"
#include "base/openfst.h"
#include "server/framework/asr_metrics_data.pb.h"
#include "server/framework/audio_converter.h"
#include "server/framework/query_corrector_client.h"
#include "server/framework/websocket.h"
#include "server/pellquist/message_thread.h"
#include "server/pellquist/pellquist_session.h"
#include "server/pellquist/user_info.h"

namespace zelvar {

class CompilerResourceManager;
class GrammarCompiler;
class Morwick;
class RecognizerConfig;
class RecognizerEventHandler;
class Timer;

class Pellquist : public MessageThread<AsrMessage> {
 public:
  typedef MRUCache<std::string, std::unique_ptr<UserInfo>> UserInfoCache;
  typedef std::map<std::string, std::vector<std::string>> WordLists;

  static constexpr const char* kStartSignal = "start";
  static constexpr const char* kEndSignal = "end";
  static constexpr const char* kCancelSignal = "cancel";
  // Bytes of 16-bit audio per session frame.
  static constexpr int kFrameSizeInBytes = 320;
  static constexpr const char* kMsgIdKey = "argv4";
  static constexpr const char* kHotwordKey = "hotword_str";
  static constexpr const char* kDefaultMetricsGroup = "kVoiceSearch";
  // Audio received before START is kept up to this many bytes (10 s of
  // 16 kHz 16-bit audio); the rest is dropped.
  static constexpr size_t kMaxPendingAudioBytes = 320000;

  // Tests shorten the audio-streaming and interaction time-outs: the flag
  // and the client's "remote_timeout" count in units of this many seconds
  // (1 unless a test sets it).
  static void SetTimeoutUnitForTest(double seconds);

  // A handler with a new session of `model` (not owned; the process ends
  // with "Morwick initialize failed." when it is null). The cache and its
  // mutex are shared by all handlers; the compiler and the resources may be
  // null (then no grammar is compiled).
  Pellquist(Morwick* model, std::shared_ptr<UserInfoCache> user_info_cache,
            Mutex* user_info_mutex, GrammarCompiler* grammar_compiler,
            std::shared_ptr<CompilerResourceManager> resource_manager,
            const WordLists& word_lists, ConnectionPtr con,
            const std::vector<int32_t>& cpu_ids);
  // A handler over `session` (the process ends with "Morwick initialize
  // failed." when it is null). The cache and its mutex are shared by all
  // handlers; the compiler and the resources may be null (then no grammar
  // is compiled).
  Pellquist(std::unique_ptr<PellquistSession> session,
            std::shared_ptr<UserInfoCache> user_info_cache,
            Mutex* user_info_mutex, GrammarCompiler* grammar_compiler,
            std::shared_ptr<CompilerResourceManager> resource_manager,
            const WordLists& word_lists, ConnectionPtr con,
            const std::vector<int32_t>& cpu_ids);
  // The thread must have ended.
  ~Pellquist() override;

  // The thread body; returns when the connection has closed (or after a
  // failure, see above).
  void Run() override;

  // Prepares a handler whose thread has ended for the connection `con`.
  void Reset(ConnectionPtr con);

  std::string request() const { return request_; }
  std::string msg_id() const { return msg_id_; }

  // One websocket message each.
  void OnText(ConnectionPtr con, const std::string& text);
  void OnBinary(ConnectionPtr con, const std::string& bytes);
  void OnContinuation(ConnectionPtr con, const std::string& bytes);
  void OnOtherMessage(ConnectionPtr con, const std::string& bytes);

  // Ends the utterance: END and timeouts with false, CANCEL with true.
  void StopRecognition(bool cancel);
  // Records the latency of the utterance once (called after "speech_end").
  void RecordRecognitionDelay();
  void GenerateLatencyMessage(int latency, bool partial);

  // START handling.
  void ProcessStartSignal(ConnectionPtr con, const Json::Value& root);
  void SetupRecognizer(const Json::Value& root, bool* hotwords_changed);
  void ParseLocation(const Json::Value& root);
  void SetupContext(const Json::Value& root, std::vector<std::string>* words,
                    std::vector<uint16_t>* ids);

  // User information and contact grammars.
  void SetUserInfoId(const Json::Value& root);
  void GetUserInfo();
  bool GetUserInfoCache(const std::string& id);
  bool FetchUserInfo(const std::string& id);
  std::unique_ptr<UserInfo> CompileAndUpdateContactModel(
      const std::vector<std::string>& names);

 private:
  friend class PellquistTestPeer;

  // Writes `reply` compactly with one newline and sends it on `con`.
  void SendResult(ConnectionPtr con, const Json::Value& reply);
  // Handles one queued message; true when the thread is to end.
  bool HandleMessage(const AsrMessage& message);
  // Ends a started utterance without a reply (close and failure).
  void AbandonUtterance();
  // Deletes the streaming timer, and the interaction timer of a controller
  // downstream.
  void DeleteTimers();
  // A timer callback: pushes a timeout message.
  void PushTimeout();

  AsrMetricsData metrics_;
  bool ready_to_exit_ = false;
  bool has_odd_byte_ = false;
  char odd_byte_ = 0;
  std::unique_ptr<PellquistSession> recognizer_;
  ConnectionPtr con_;
  std::unique_ptr<RecognizerConfig> config_;
  std::shared_ptr<fst::VectorFst<fst::StdArc>> contact_fst_;
  std::shared_ptr<fst::SymbolTable> contact_symbols_;
  std::unique_ptr<RecognizerEventHandler> event_handler_;
  std::unique_ptr<Timer> streaming_timer_;
  std::unique_ptr<Timer> interaction_timer_;
  std::shared_ptr<UserInfoCache> user_info_cache_;
  Mutex* user_info_mutex_;
  GrammarCompiler* grammar_compiler_;
  std::shared_ptr<CompilerResourceManager> resource_manager_;
  WordLists word_lists_;
  int64_t pending_bytes_ = 0;
  std::vector<int64_t> frame_times_;
  Mutex frames_mutex_;
  bool need_metrics_ = false;
  std::atomic<bool> latency_recorded_{false};
  bool has_started_ = false;
  bool oneshot_enabled_ = false;
  bool s2t_requested_ = false;
  std::vector<int32_t> cpu_ids_;
  std::string request_;
  std::string msg_id_;
  int64_t first_audio_time_ms_ = 0;
  std::string user_info_id_;
  std::string appkey_;
  std::string province_;
  std::string city_;
  float latitude_ = 0;
  float longitude_ = 0;
  QueryCorrectorClient query_corrector_;
  std::vector<uint16_t> context_ids_;
  int32_t downstream_ = 1;
  util::AudioInfo audio_info_;
  int32_t remote_timeout_ = 0;
  bool continuous_decoding_ = false;
  std::string pending_audio_;
  std::unique_ptr<util::AudioConverter> audio_converter_;

  // The session's utterance was started (START reached the session's
  // Reset) and not yet finished.
  bool utterance_running_ = false;
  // Pre-START audio beyond kMaxPendingAudioBytes was dropped (and logged).
  bool pending_audio_dropped_ = false;
};

}  // namespace zelvar

#endif  // SERVER_PELLQUIST_PELLQUIST_H_
