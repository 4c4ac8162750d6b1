// A websocket server on 127.0.0.1 for tests of connection handlers. It plays
// the server program's part of the handler contract: per connection it makes
// a handler (or resets a finished one with the new connection) and starts its
// thread, pushes a type-0 message for every websocket message and a type-2
// message when the connection closes or fails, and joins the handler's thread
// on a thread of its own, since a closing handler may wait for its session.
//
//   zelvar::testing::LoopbackServer<EchoHandler> server(
//       [](zelvar::ConnectionPtr con) {
//         return std::make_unique<EchoHandler>(con);
//       });
//   ASSERT_TRUE(server.Start());
//   client.Connect(server.port());
//   ...
//   server.Stop();   // closes every connection and joins every thread
//
// Handler must derive from zelvar::MessageThread<zelvar::AsrMessage> and
// offer Reset(ConnectionPtr). The server owns every handler it made. Every
// connection pointer must be released before the server is destroyed.
#ifndef SERVER_TESTING_LOOPBACK_SERVER_H_
#define SERVER_TESTING_LOOPBACK_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/concurrent_queue.h"
#include "base/log_lite.h"
#include "base/mutex.h"
#include "server/framework/websocket.h"
#include "server/pellquist/message_thread.h"
#include "server/testing/websocket_server_instances.h"

namespace zelvar {
namespace testing {

template <typename Handler>
class LoopbackServer {
 public:
  using Factory = std::function<std::unique_ptr<Handler>(ConnectionPtr)>;

  // The largest websocket message accepted; a larger one closes its
  // connection with status 1009.
  static constexpr size_t kMaxMessageBytes = 1 << 20;

  explicit LoopbackServer(Factory factory) : factory_(std::move(factory)) {
    server_.clear_access_channels(websocketpp::log::alevel::all);
    server_.clear_error_channels(websocketpp::log::elevel::all);
    server_.set_error_channels(websocketpp::log::elevel::rerror |
                               websocketpp::log::elevel::fatal);
    server_.init_asio();
    server_.set_max_message_size(kMaxMessageBytes);
    // A peer that does not finish a handshake must not hold up Stop long.
    server_.set_open_handshake_timeout(1000);
    server_.set_close_handshake_timeout(1000);
    server_.set_validate_handler([this](websocketpp::connection_hdl hdl) {
      return OnValidate(hdl);
    });
    server_.set_open_handler(
        [this](websocketpp::connection_hdl hdl) { OnOpen(hdl); });
    server_.set_message_handler(
        [this](websocketpp::connection_hdl hdl, MessagePtr msg) {
          OnMessage(hdl, std::move(msg));
        });
    server_.set_close_handler(
        [this](websocketpp::connection_hdl hdl) { OnEnd(hdl); });
    server_.set_fail_handler(
        [this](websocketpp::connection_hdl hdl) { OnEnd(hdl); });
  }

  ~LoopbackServer() { Stop(); }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on 127.0.0.1 at a port the system chooses and starts serving.
  // False, with an ERROR line, when listening failed. Once per server.
  bool Start() {
    websocketpp::lib::error_code ec;
    server_.listen(boost::asio::ip::tcp::endpoint(
                       boost::asio::ip::address_v4::loopback(), 0),
                   ec);
    if (!ec) server_.start_accept(ec);
    if (ec) {
      LOG("ERROR") << "loopback server: cannot listen: " << ec.message();
      return false;
    }
    boost::system::error_code port_ec;
    port_ = server_.get_local_endpoint(port_ec).port();
    if (port_ec) {
      LOG("ERROR") << "loopback server: no local port: " << port_ec.message();
      return false;
    }
    running_ = true;
    reaper_ = std::thread([this] { Reap(); });
    network_ = std::thread([this] {
      try {
        server_.run();
      } catch (const std::exception& e) {
        LOG("ERROR") << "loopback server: " << e.what();
      }
    });
    return true;
  }

  uint16_t port() const { return port_; }

  // Stops listening, closes every open connection (status 1001), waits for
  // the network thread and joins every handler's thread.
  void Stop() {
    if (!running_) return;
    running_ = false;
    boost::asio::post(server_.get_io_service(), [this] {
      stopping_ = true;
      websocketpp::lib::error_code ec;
      server_.stop_listening(ec);
      for (auto& entry : active_) {
        entry.second.first->close(websocketpp::close::status::going_away,
                                  "server stopping", ec);
      }
    });
    network_.join();
    // Connections the network thread did not see end are ended here.
    for (auto& entry : active_) Finish(entry.second.second);
    active_.clear();
    to_join_.Push(nullptr);
    reaper_.join();
  }

  // Handlers made by the factory so far.
  size_t handlers_made() const {
    MutexLock lock(&mutex_);
    return handlers_.size();
  }

  // Handlers whose thread has been joined and that wait for reuse.
  size_t idle_handlers() const {
    MutexLock lock(&mutex_);
    return idle_.size();
  }

 private:
  bool OnValidate(websocketpp::connection_hdl hdl) {
    // The listening address admits only local peers; check the peer anyway.
    boost::system::error_code ec;
    const auto peer = server_.get_con_from_hdl(hdl)
                          ->get_raw_socket()
                          .remote_endpoint(ec);
    return !ec && peer.address().is_loopback();
  }

  void OnOpen(websocketpp::connection_hdl hdl) {
    ConnectionPtr con = server_.get_con_from_hdl(hdl);
    if (stopping_) {
      // Its handshake ended after Stop began: it gets no handler.
      websocketpp::lib::error_code ec;
      con->close(websocketpp::close::status::going_away, "server stopping",
                 ec);
      return;
    }
    Handler* handler = nullptr;
    {
      MutexLock lock(&mutex_);
      if (!idle_.empty()) {
        handler = idle_.back();
        idle_.pop_back();
      }
    }
    if (handler != nullptr) {
      handler->Reset(con);
    } else {
      std::unique_ptr<Handler> made = factory_(con);
      handler = made.get();
      MutexLock lock(&mutex_);
      handlers_.push_back(std::move(made));
    }
    handler->Start();
    active_[con.get()] = {con, handler};
  }

  void OnMessage(websocketpp::connection_hdl hdl, MessagePtr msg) {
    auto it = active_.find(server_.get_con_from_hdl(hdl).get());
    if (it == active_.end()) return;
    it->second.second->queue()->Push(
        AsrMessage(AsrMessage::kMessage, std::move(msg), 1));
  }

  // A close or a failure: the handler gets its type-2 message and is joined.
  void OnEnd(websocketpp::connection_hdl hdl) {
    auto it = active_.find(server_.get_con_from_hdl(hdl).get());
    if (it == active_.end()) return;  // failed before it opened
    Handler* handler = it->second.second;
    active_.erase(it);
    Finish(handler);
  }

  void Finish(Handler* handler) {
    handler->queue()->Push(AsrMessage(AsrMessage::kClosed, nullptr, 1));
    to_join_.Push(handler);
  }

  // Joins ended handlers and offers them for reuse; a null ends it.
  void Reap() {
    for (;;) {
      Handler* handler = nullptr;
      to_join_.Pop(handler);
      if (handler == nullptr) return;
      handler->Join();
      MutexLock lock(&mutex_);
      idle_.push_back(handler);
    }
  }

  Factory factory_;
  WebsocketServer server_;
  uint16_t port_ = 0;
  bool running_ = false;
  bool stopping_ = false;  // the network thread's own
  std::thread network_;
  std::thread reaper_;
  // Open connections and their handlers; the network thread's own (and
  // Stop's once that thread has ended).
  std::map<const void*, std::pair<ConnectionPtr, Handler*>> active_;
  ConcurrentQueue<Handler*> to_join_;
  mutable Mutex mutex_;  // guards handlers_ and idle_
  std::vector<std::unique_ptr<Handler>> handlers_;
  std::vector<Handler*> idle_;
};

}  // namespace testing
}  // namespace zelvar

#endif  // SERVER_TESTING_LOOPBACK_SERVER_H_
