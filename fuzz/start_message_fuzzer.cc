// The websocket handler's text messages over arbitrary bytes: a handler
// without a connection, over a session that records its calls, gets the
// input as a text message, then END and the close, and runs them on the
// calling thread. The first message is where a client's START (JSON with
// the recognizer's options, context phrases, contacts and ids) reaches the
// handler, so every field the handler takes from it is parsed and used.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/mutex.h"
#include "fuzz/fuzz_util.h"
#include "server/pellquist/pellquist.h"
#include "server/pellquist/recording_session_for_test.h"

namespace {

zelvar::AsrMessage TextMessage(const std::string& payload) {
  using Message = zelvar::WebsocketServer::connection_type::message_type;
  auto message = std::make_shared<Message>(Message::con_msg_man_ptr(),
                                           websocketpp::frame::opcode::text);
  message->set_payload(payload);
  return zelvar::AsrMessage(zelvar::AsrMessage::kMessage, message, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  static base::AtExitManager at_exit;
  auto script = std::make_shared<zelvar::testing::SessionScript>();
  script->word_ids = {{"alpha", 1}, {"beta", 2}};
  auto cache = std::make_shared<zelvar::Pellquist::UserInfoCache>(4);
  zelvar::Mutex cache_mutex;
  zelvar::Pellquist handler(
      std::make_unique<zelvar::testing::RecordingSession>(script), cache,
      &cache_mutex, nullptr, nullptr, zelvar::Pellquist::WordLists(), nullptr,
      std::vector<int32_t>());
  handler.queue()->Push(
      TextMessage(std::string(reinterpret_cast<const char*>(data), size)));
  handler.queue()->Push(TextMessage(R"({"signal":"end"})"));
  handler.queue()->Push(
      zelvar::AsrMessage(zelvar::AsrMessage::kClosed, nullptr, 1));
  handler.Run();
  return 0;
}
