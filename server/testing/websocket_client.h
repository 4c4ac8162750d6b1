// A websocket client for tests of the loopback server: connects to
// ws://127.0.0.1:<port>/, sends text and binary messages, receives text
// messages with a time-out and closes. Its network work runs on a thread of
// its own, so it answers the server's close handshake by itself.
#ifndef SERVER_TESTING_WEBSOCKET_CLIENT_H_
#define SERVER_TESTING_WEBSOCKET_CLIENT_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace zelvar {
namespace testing {

class WebsocketClient {
 public:
  WebsocketClient();
  // Closes an open connection and waits for the network thread.
  ~WebsocketClient();
  WebsocketClient(const WebsocketClient&) = delete;
  WebsocketClient& operator=(const WebsocketClient&) = delete;

  // Opens the connection; false when it did not open within `timeout_ms`.
  // Once per client.
  bool Connect(uint16_t port, int timeout_ms);

  // False when the connection is not open or the send failed.
  bool SendText(const std::string& text);
  bool SendBinary(const std::string& bytes);

  // Takes the oldest text message received; false when none arrived within
  // `timeout_ms`.
  bool ReceiveText(std::string* text, int timeout_ms);

  // Starts the closing handshake (status 1000) and waits for the end.
  void Close();

  // Waits until the connection has ended (closed by either side or failed);
  // false on time-out. `code` receives the close status the server sent
  // (1005 when it sent none, 1006 when the connection ended without one).
  bool WaitClosed(int timeout_ms, int* code);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testing
}  // namespace zelvar

#endif  // SERVER_TESTING_WEBSOCKET_CLIENT_H_
