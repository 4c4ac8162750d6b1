/*
 * Gives tests blocking calls over the asynchronous WebSocket++ client. Connect starts a network
 * thread, on which the handlers set by the constructor record the opening, the end and the
 * received texts in State. They do so under its mutex and signal `changed`, on which Connect,
 * ReceiveText and WaitClosed sleep until their condition or deadline. Sends go directly from the
 * caller's thread through the handle that Connect stored.
 */
#include "server/testing/websocket_client.h"

#include <string>
#include <thread>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "base/mutex.h"
#include "server/framework/time_ticks.h"

namespace zelvar {
namespace testing {
namespace {

using Client = websocketpp::client<websocketpp::config::asio_client>;

// Milliseconds left until `deadline`; at least 1 while time is left.
int RemainingMs(TimeTicks deadline) {
  const int64_t us = (deadline - TimeTicks::Now()).InMicroseconds();
  if (us <= 0) return 0;
  // Rounds up, so 1500 us gives 2 and 200 us gives 1; truncating would turn the latter into 0,
  // which callers take as a time-out.
  return static_cast<int>((us + 999) / 1000);
}

}  // namespace

struct WebsocketClient::State {
  Client client;
  websocketpp::connection_hdl hdl;
  std::thread network;
  Mutex mutex;
  Condition changed;
  bool open = false;
  // Stays true once set. While both this and `open` are false, the connection has not opened yet.
  bool ended = false;
  int close_code = 0;
  std::deque<std::string> texts;
};

WebsocketClient::WebsocketClient() : state_(new State) {
  Client& client = state_->client;
  client.clear_access_channels(websocketpp::log::alevel::all);
  client.clear_error_channels(websocketpp::log::elevel::all);
  client.init_asio();
  client.set_open_handshake_timeout(1000);
  client.set_close_handshake_timeout(1000);
  // A raw pointer is enough: the handlers are stored inside State's own client, and the destructor
  // joins the network thread before State is freed.
  State* state = state_.get();
  client.set_open_handler([state](websocketpp::connection_hdl) {
    MutexLock lock(&state->mutex);
    state->open = true;
    state->changed.SignalAll();
  });
  // Serves both closing and failing, so a refused connection also wakes Connect instead of using
  // up its time-out.
  auto ended = [state](websocketpp::connection_hdl hdl) {
    Client::connection_ptr con = state->client.get_con_from_hdl(hdl);
    MutexLock lock(&state->mutex);
    state->open = false;
    state->ended = true;
    state->close_code = con->get_remote_close_code();
    state->changed.SignalAll();
  };
  client.set_close_handler(ended);
  client.set_fail_handler(ended);
  client.set_message_handler(
      [state](websocketpp::connection_hdl, Client::message_ptr msg) {
        // A binary reply is dropped here, so ReceiveText would wait for it in vain.
        if (msg->get_opcode() != websocketpp::frame::opcode::text) return;
        MutexLock lock(&state->mutex);
        state->texts.push_back(msg->get_payload());
        state->changed.SignalAll();
      });
}

WebsocketClient::~WebsocketClient() {
  Close();
  // Makes run() return even if Close gave up waiting; otherwise the join could block.
  state_->client.stop();
  // Not joinable when Connect was never called or failed before starting the thread.
  if (state_->network.joinable()) state_->network.join();
}

bool WebsocketClient::Connect(uint16_t port, int timeout_ms) {
  websocketpp::lib::error_code ec;
  Client::connection_ptr con = state_->client.get_connection(
      "ws://127.0.0.1:" + std::to_string(port) + "/", ec);
  if (ec) return false;
  state_->hdl = con->get_handle();
  // Only queues the attempt, and must come before run(), which would return at once without work.
  state_->client.connect(con);
  state_->network = std::thread([this] { state_->client.run(); });
  const TimeTicks deadline =
      TimeTicks::Now() + TimeDelta::FromMilliseconds(timeout_ms);
  MutexLock lock(&state_->mutex);
  while (!state_->open && !state_->ended) {
    const int ms = RemainingMs(deadline);
    if (ms == 0) return false;
    state_->changed.WaitWithTimeout(&state_->mutex, ms);
  }
  // False also when the connection opened but ended before this thread woke.
  return state_->open;
}

bool WebsocketClient::SendText(const std::string& text) {
  websocketpp::lib::error_code ec;
  state_->client.send(state_->hdl, text, websocketpp::frame::opcode::text, ec);
  return !ec;
}

bool WebsocketClient::SendBinary(const std::string& bytes) {
  websocketpp::lib::error_code ec;
  state_->client.send(state_->hdl, bytes, websocketpp::frame::opcode::binary,
                      ec);
  return !ec;
}

bool WebsocketClient::ReceiveText(std::string* text, int timeout_ms) {
  const TimeTicks deadline =
      TimeTicks::Now() + TimeDelta::FromMilliseconds(timeout_ms);
  MutexLock lock(&state_->mutex);
  // Tests only the queue, so texts that arrived before the connection ended can still be taken
  // afterwards.
  while (state_->texts.empty()) {
    const int ms = RemainingMs(deadline);
    if (ms == 0) return false;
    state_->changed.WaitWithTimeout(&state_->mutex, ms);
  }
  *text = state_->texts.front();
  state_->texts.pop_front();
  return true;
}

void WebsocketClient::Close() {
  {
    // The lock covers only this check and is released before WaitClosed takes the same mutex.
    MutexLock lock(&state_->mutex);
    if (!state_->open) return;
  }
  websocketpp::lib::error_code ec;
  state_->client.close(state_->hdl, websocketpp::close::status::normal, "",
                       ec);
  int code = 0;
  // Longer than the 1000 ms close handshake time-out, so the library can end an unanswered close
  // first.
  WaitClosed(2000, &code);
}

bool WebsocketClient::WaitClosed(int timeout_ms, int* code) {
  const TimeTicks deadline =
      TimeTicks::Now() + TimeDelta::FromMilliseconds(timeout_ms);
  MutexLock lock(&state_->mutex);
  // Once ended, later calls return immediately with the same code; on a time-out `code` is left
  // untouched.
  while (!state_->ended) {
    const int ms = RemainingMs(deadline);
    if (ms == 0) return false;
    state_->changed.WaitWithTimeout(&state_->mutex, ms);
  }
  *code = state_->close_code;
  return true;
}

}  // namespace testing
}  // namespace zelvar
