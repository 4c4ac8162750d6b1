// An HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients. Each request
// takes the next scripted reply: an answer with a status and a body, a
// redirect with a Location, or silence (the connection stays open without an
// answer until the client gives up or the server stops). Without a scripted
// reply the answer is 500. The server records every request line.
//
//   zelvar::testing::ScriptedHttpServer server;
//   ASSERT_TRUE(server.Start());
//   server.AddReply(ScriptedHttpServer::Reply::Answer(200, "{}"));
//   client.FetchUrl(server.Url("/user_info?user_id=7"), false);
//   server.RequestLines();   // {"GET /user_info?user_id=7 HTTP/1.1"}
#ifndef SERVER_TESTING_SCRIPTED_HTTP_SERVER_H_
#define SERVER_TESTING_SCRIPTED_HTTP_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelvar {
namespace testing {

class ScriptedHttpServer {
 public:
  struct Reply {
    enum Kind { kAnswer, kRedirect, kSilent };
    static Reply Answer(int status, const std::string& body) {
      return Reply{kAnswer, status, body, ""};
    }
    static Reply Redirect(int status, const std::string& location) {
      return Reply{kRedirect, status, "", location};
    }
    static Reply Silent() { return Reply{kSilent, 0, "", ""}; }

    Kind kind;
    int status;
    std::string body;
    std::string location;
  };

  ScriptedHttpServer();
  // Stops the server.
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // Listens at a port the system chooses; false when that failed.
  bool Start();
  // Closes every connection and ends the server's thread.
  void Stop();

  uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `target`.
  std::string Url(const std::string& target) const;

  void AddReply(const Reply& reply);
  // "METHOD target HTTP/x.y" of every request received, in order.
  std::vector<std::string> RequestLines() const;
  // Waits until `count` requests have been received (their lines recorded),
  // or at most `guard_ms` milliseconds as a guard against a hang; true when
  // they were. A client may give up before the server has read its request,
  // so a test that checks the lines after a failed fetch waits here first.
  bool WaitForRequests(size_t count, int guard_ms) const;
  // Connections accepted so far.
  int Connections() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testing
}  // namespace zelvar

#endif  // SERVER_TESTING_SCRIPTED_HTTP_SERVER_H_
