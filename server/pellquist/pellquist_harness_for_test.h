// Test support for the websocket session handler: a loopback server whose
// handlers work on recording sessions (recording_session_for_test.h), the
// grammar compiler the program links (the fake, or the real one over given
// resources) and one shared user-information cache, and a conversation
// helper that plays one client.
//
//   PellquistHarness harness;
//   std::vector<std::string> replies = harness.Converse(
//       {Text(R"({"signal":"start"})"), Binary(pcm), Text(R"({"signal":"end"})")},
//       2);
//   harness.script()->Calls();   // what the session saw
#ifndef SERVER_PELLQUIST_PELLQUIST_HARNESS_FOR_TEST_H_
#define SERVER_PELLQUIST_PELLQUIST_HARNESS_FOR_TEST_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "base/mutex.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/grammar_compiler_impl.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "server/pellquist/pellquist.h"
#include "server/pellquist/recording_session_for_test.h"
#include "server/testing/loopback_server.h"
#include "server/testing/websocket_client.h"

namespace zelvar {

// The handler's private state that the tests look at (a friend of
// Pellquist).
class PellquistTestPeer {
 public:
  static size_t frame_count(Pellquist& h) {
    MutexLock lock(&h.frames_mutex_);
    return h.frame_times_.size();
  }
  static int64_t pending_bytes(Pellquist& h) {
    MutexLock lock(&h.frames_mutex_);
    return h.pending_bytes_;
  }
  static bool has_odd_byte(const Pellquist& h) { return h.has_odd_byte_; }
  static const AsrMetricsData& metrics(const Pellquist& h) {
    return h.metrics_;
  }
  static std::string user_info_id(const Pellquist& h) {
    return h.user_info_id_;
  }
  static const std::shared_ptr<fst::VectorFst<fst::StdArc>>& contact_fst(
      const Pellquist& h) {
    return h.contact_fst_;
  }
  static const std::shared_ptr<fst::SymbolTable>& contact_symbols(
      const Pellquist& h) {
    return h.contact_symbols_;
  }
  static std::string province(const Pellquist& h) { return h.province_; }
  static std::string city(const Pellquist& h) { return h.city_; }
  static bool has_interaction_timer(const Pellquist& h) {
    return h.interaction_timer_ != nullptr;
  }
  static bool need_metrics(const Pellquist& h) { return h.need_metrics_; }
};

namespace testing {

// The client's signals and the server's ready reply.
inline constexpr char kStart[] = R"({"signal":"start"})";
inline constexpr char kEnd[] = R"({"signal":"end"})";
inline constexpr char kCancel[] = R"({"signal":"cancel"})";
inline constexpr char kReady[] =
    "{\"content\":\"ok\",\"type\":\"server_ready\"}\n";

// How many times `part` occurs in `text` (overlapping occurrences count).
inline int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The "type" of a JSON reply; empty when the reply is not a JSON object.
inline std::string TypeOf(const std::string& reply) {
  Json::Value value;
  if (!Json::Reader().parse(reply, value) || !value.isObject()) return "";
  return value["type"].asString();
}

// A guard against a hang; passing tests never wait for it.
constexpr int kWaitMs = 20000;

// Polls `done` every 2 ms; false when it is not true within kWaitMs.
inline bool WaitFor(const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One message a client sends, and a pause before it.
struct ClientMessage {
  bool binary = false;
  std::string data;
  int pause_ms = 0;
};
inline ClientMessage Text(const std::string& text, int pause_ms = 0) {
  return ClientMessage{false, text, pause_ms};
}
inline ClientMessage Binary(const std::string& bytes, int pause_ms = 0) {
  return ClientMessage{true, bytes, pause_ms};
}

class PellquistHarness {
 public:
  typedef std::function<std::unique_ptr<PellquistSession>()> SessionFactory;

  // Handlers over recording sessions that share `script`.
  explicit PellquistHarness(
      std::shared_ptr<SessionScript> script = std::make_shared<SessionScript>())
      : PellquistHarness([script] {
          return std::unique_ptr<PellquistSession>(
              new RecordingSession(script));
        }) {
    script_ = script;
  }

  // Handlers over the sessions `make_session` gives.
  explicit PellquistHarness(SessionFactory make_session)
      : PellquistHarness(std::move(make_session), nullptr,
                         CompilerResourceParams()) {}

  // Handlers over the sessions `make_session` gives that compile with a
  // compiler over `manager` and with resources loaded from `params`: the
  // real compiler in programs that link it (the fake ignores both).
  PellquistHarness(SessionFactory make_session,
                   std::shared_ptr<GrammarCompilerManager> manager,
                   const CompilerResourceParams& params)
      : make_session_(std::move(make_session)),
        cache_(std::make_shared<Pellquist::UserInfoCache>(10000)),
        compiler_(std::move(manager)),
        resources_(std::make_shared<CompilerResourceManager>(params)),
        server_([this](ConnectionPtr con) {
          auto handler = std::make_unique<Pellquist>(
              make_session_(), cache_, &cache_mutex_, &compiler_, resources_,
              Pellquist::WordLists(), con, std::vector<int32_t>());
          MutexLock lock(&handlers_mutex_);
          handlers_.push_back(handler.get());
          return handler;
        }) {
    // WebSocket++ learns the byte order on the first frame header it
    // writes, in a function-local variable without a lock; learning it here,
    // before any connection, keeps concurrent first frames from racing.
    websocketpp::lib::net::_htonll(1);
    started_ = server_.Start();
  }

  bool started() const { return started_; }
  uint16_t port() const { return server_.port(); }
  LoopbackServer<Pellquist>& server() { return server_; }
  const std::shared_ptr<SessionScript>& script() const { return script_; }
  const std::shared_ptr<Pellquist::UserInfoCache>& cache() const {
    return cache_;
  }
  Mutex* cache_mutex() { return &cache_mutex_; }
  GrammarCompiler* compiler() { return &compiler_; }
  const std::shared_ptr<CompilerResourceManager>& resources() const {
    return resources_;
  }

  // The n-th handler made (0 first); null when there is none.
  Pellquist* handler(size_t n = 0) {
    MutexLock lock(&handlers_mutex_);
    return n < handlers_.size() ? handlers_[n] : nullptr;
  }

  // One connection: sends `messages` in order, receives `replies` text
  // messages (each within kWaitMs; fewer when they do not come), closes and
  // waits until every handler thread has ended.
  std::vector<std::string> Converse(const std::vector<ClientMessage>& messages,
                                    int replies) {
    std::vector<std::string> received;
    {
      WebsocketClient client;
      if (!client.Connect(port(), kWaitMs)) return received;
      for (const ClientMessage& message : messages) {
        if (message.pause_ms > 0) {
          std::this_thread::sleep_for(
              std::chrono::milliseconds(message.pause_ms));
        }
        if (message.binary) {
          client.SendBinary(message.data);
        } else {
          client.SendText(message.data);
        }
      }
      for (int i = 0; i < replies; ++i) {
        std::string reply;
        if (!client.ReceiveText(&reply, kWaitMs)) break;
        received.push_back(reply);
      }
      client.Close();
    }
    WaitIdle();
    return received;
  }

  // Waits until every handler made is idle again.
  bool WaitIdle() {
    return WaitFor(
        [this] { return server_.idle_handlers() == server_.handlers_made(); });
  }

 private:
  SessionFactory make_session_;
  std::shared_ptr<SessionScript> script_;
  std::shared_ptr<Pellquist::UserInfoCache> cache_;
  Mutex cache_mutex_;
  GrammarCompiler compiler_;
  std::shared_ptr<CompilerResourceManager> resources_;
  Mutex handlers_mutex_;
  std::vector<Pellquist*> handlers_;
  LoopbackServer<Pellquist> server_;
  bool started_ = false;
};

}  // namespace testing
}  // namespace zelvar

#endif  // SERVER_PELLQUIST_PELLQUIST_HARNESS_FOR_TEST_H_
