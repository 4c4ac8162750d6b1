/*
 * Answers HTTP requests on loopback from a single network thread that runs the io_context. Each
 * accepted connection becomes a Session that alternates between Read and Answer, and Answer takes
 * the next Reply from one script shared by all connections. The test's thread reaches the script,
 * the recorded lines and the connection count under the same mutex, and WaitForRequests sleeps on
 * the condition that Answer signals. Stop ends the loop and joins the thread before it touches the
 * acceptor.
 */
#include "server/testing/scripted_http_server.h"

#include <chrono>
#include <deque>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log_lite.h"
#include "base/mutex.h"

namespace zelvar {
namespace testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

}  // namespace

struct ScriptedHttpServer::State {
  // One accepted connection: requests are read and answered in turn.
  struct Session {
    // Each pending operation's handler holds a shared_ptr to its session, so a session lives while
    // it has work or sits in `silent`; when the last reference goes, its socket closes.
    explicit Session(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    // Kept across requests because a read may take in bytes of the next request, which the
    // following Read then uses.
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // Stored here rather than in Answer because the asynchronous write still refers to it after
    // Answer has returned.
    http::response<http::string_body> response;
  };

  // Declared first so that it is destroyed last, after the acceptor and the sockets in `silent`
  // that depend on it.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  uint16_t port = 0;
  bool running = false;

  mutable Mutex mutex;  // guards the script, the records and the counter
  std::deque<Reply> script;
  std::vector<std::string> request_lines;
  mutable Condition request_received;  // signalled with each recorded line
  int connections = 0;
  // Connections held open without an answer, until Stop.
  std::vector<std::shared_ptr<Session>> silent;

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // the acceptor was closed
      {
        MutexLock lock(&mutex);
        ++connections;
      }
      Read(std::make_shared<Session>(std::move(socket)));
      // Each accept arms the next one; without this call only one connection would be served.
      Accept();
    });
  }

  void Read(std::shared_ptr<Session> session) {
    session->request = {};
    http::async_read(session->socket, session->buffer, session->request,
                     [this, session](beast::error_code ec, size_t) {
                       // Nothing is recorded and no reply is used up; dropping the handler's
                       // reference closes the connection.
                       if (ec) return;  // closed, malformed or too large
                       Answer(session);
                     });
  }

  void Answer(std::shared_ptr<Session> session) {
    const auto& request = session->request;
    Reply reply = Reply::Answer(500, "no scripted reply");
    {
      MutexLock lock(&mutex);
      // Version 11 gives 11 / 10 = 1 and 11 % 10 = 1, hence "HTTP/1.1". The line is recorded
      // before the reply is written, so a client that has its answer can already find its request
      // here.
      request_lines.push_back(std::string(request.method_string()) + " " +
                              std::string(request.target()) + " HTTP/" +
                              std::to_string(request.version() / 10) + "." +
                              std::to_string(request.version() % 10));
      request_received.SignalAll();
      if (!script.empty()) {
        reply = script.front();
        script.pop_front();
      }
      if (reply.kind == Reply::kSilent) {
        // With no operation pending, this is the only reference left; without it the socket would
        // close on return instead of staying silent.
        silent.push_back(session);
        return;
      }
    }
    auto& response = session->response;
    response = {};
    response.version(request.version());
    response.result(static_cast<unsigned>(reply.status));
    response.set(http::field::content_type, "application/json");
    if (reply.kind == Reply::kRedirect) {
      response.set(http::field::location, reply.location);
    }
    response.body() = reply.body;
    response.keep_alive(request.keep_alive());
    // Derives Content-Length from the body, so it has to follow the body's assignment; on a
    // connection kept open the client needs it to find the end.
    response.prepare_payload();
    http::async_write(session->socket, response,
                      [this, session](beast::error_code ec, size_t) {
                        if (ec) return;
                        if (session->response.keep_alive()) {
                          Read(session);
                        } else {
                          beast::error_code ignored;
                          // Tells the client that no more data follows; the session goes with this
                          // handler.
                          session->socket.shutdown(tcp::socket::shutdown_send,
                                                   ignored);
                        }
                      });
  }
};

ScriptedHttpServer::ScriptedHttpServer() : state_(new State) {}

ScriptedHttpServer::~ScriptedHttpServer() { Stop(); }

bool ScriptedHttpServer::Start() {
  State& s = *state_;
  beast::error_code ec;
  // Port 0 asks the system for a free port, which is read back from the acceptor after the bind.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    LOG("ERROR") << "scripted HTTP server: cannot listen: " << ec.message();
    return false;
  }
  s.port = s.acceptor.local_endpoint().port();
  s.running = true;
  // Must come before the thread starts: run() returns at once when the io_context has no work.
  s.Accept();
  s.thread = std::thread([&s] { s.ioc.run(); });
  return true;
}

void ScriptedHttpServer::Stop() {
  State& s = *state_;
  // Makes a second Stop harmless, as when the destructor follows an explicit call, and skips the
  // join when Start failed and no thread exists.
  if (!s.running) return;
  s.running = false;
  s.ioc.stop();
  s.thread.join();
  beast::error_code ignored;
  s.acceptor.close(ignored);
  MutexLock lock(&s.mutex);
  // Releases the last references to the silent sessions, so clients still waiting see their
  // connections end.
  s.silent.clear();
}

uint16_t ScriptedHttpServer::port() const { return state_->port; }

std::string ScriptedHttpServer::Url(const std::string& target) const {
  // The target is appended as it is and needs its leading "/". The port is 0 until Start has
  // succeeded.
  return "http://127.0.0.1:" + std::to_string(state_->port) + target;
}

void ScriptedHttpServer::AddReply(const Reply& reply) {
  MutexLock lock(&state_->mutex);
  state_->script.push_back(reply);
}

std::vector<std::string> ScriptedHttpServer::RequestLines() const {
  MutexLock lock(&state_->mutex);
  return state_->request_lines;
}

bool ScriptedHttpServer::WaitForRequests(size_t count, int guard_ms) const {
  // One deadline for the whole call, so wake-ups do not extend it: with a guard of 5000, a wake
  // after 1200 ms leaves 3800.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_ms);
  MutexLock lock(&state_->mutex);
  while (state_->request_lines.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    // The cast truncates, so less than a whole millisecond left already counts as timed out.
    if (left.count() <= 0) return false;
    state_->request_received.WaitWithTimeout(&state_->mutex,
                                             static_cast<int>(left.count()));
  }
  return true;
}

int ScriptedHttpServer::Connections() const {
  MutexLock lock(&state_->mutex);
  return state_->connections;
}

}  // namespace testing
}  // namespace zelvar
