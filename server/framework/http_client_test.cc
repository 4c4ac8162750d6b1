/*
 * Runs the client against a scripted local HTTP server that gives its queued replies in order and
 * records the request lines it receives. The tests queue replies, fetch, then compare both sides:
 * what the client reports and what the server saw. That covers status and body, redirects, the
 * time-out, refused URLs, encoding of the target and the JSON helper. The last test needs no
 * server.
 */
#include "server/framework/http_client.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "server/testing/scripted_http_server.h"

namespace util {
namespace {

using Reply = zelvar::testing::ScriptedHttpServer::Reply;

class HttpClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test runs without a started server.
  // googletest makes a new fixture, and so a new server, for each test.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Fetches with redirects followed and a time-out long enough for any
  // machine.
  bool Fetch(const std::string& target, HttpClient* client) {
    client->SetFollowLocation(true);
    client->SetFetchTimeout(5000);
    return client->FetchUrl(server_.Url(target), false);
  }

  zelvar::testing::ScriptedHttpServer server_;
};

TEST_F(HttpClientTest, StatusAndBodyOfTheAnswer) {
  struct Case {
    int status;
    std::string body;
  };
  // An error status or an empty body is still a whole answer: the fetch succeeds and the caller
  // judges the status.
  const Case cases[] = {{200, "{\"contacts\":[]}"}, {404, "no such user"},
                        {500, "server error"}, {200, ""}};
  for (const Case& c : cases) {
    server_.AddReply(Reply::Answer(c.status, c.body));
    HttpClient client(0);
    ASSERT_TRUE(Fetch("/user_info?user_id=7", &client)) << c.status;
    EXPECT_EQ(client.ResponseCode(), c.status);
    EXPECT_EQ(client.ResponseBody(), c.body);
  }
  const std::vector<std::string> lines = server_.RequestLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "GET /user_info?user_id=7 HTTP/1.1");
}

TEST_F(HttpClientTest, FollowsAChainOfRedirects) {
  server_.AddReply(Reply::Redirect(302, "/second"));
  // The first Location is a path and this one a full URL, so both ways of resolving are used.
  server_.AddReply(Reply::Redirect(301, server_.Url("/third?x=1")));
  server_.AddReply(Reply::Answer(200, "arrived"));
  HttpClient client(0);
  ASSERT_TRUE(Fetch("/first", &client));
  EXPECT_EQ(client.ResponseCode(), 200);
  EXPECT_EQ(client.ResponseBody(), "arrived");
  EXPECT_EQ(server_.RequestLines(),
            (std::vector<std::string>{"GET /first HTTP/1.1",
                                      "GET /second HTTP/1.1",
                                      "GET /third?x=1 HTTP/1.1"}));
}

TEST_F(HttpClientTest, FollowsFiveRedirectsAndRefusesTheSixth) {
  for (int redirects : {5, 6}) {
    // A server of its own for each round keeps the request counts apart. With 5 redirects there
    // are 5 + 1 = 6 requests. With 6, the sixth request is answered by the sixth redirect, which
    // is refused, so again 6 are seen and "end" is not sent.
    zelvar::testing::ScriptedHttpServer server;
    ASSERT_TRUE(server.Start());
    for (int i = 0; i < redirects; ++i) {
      server.AddReply(Reply::Redirect(307, "/hop" + std::to_string(i)));
    }
    server.AddReply(Reply::Answer(200, "end"));
    HttpClient client(0);
    client.SetFollowLocation(true);
    client.SetFetchTimeout(5000);
    const bool ok = client.FetchUrl(server.Url("/start"), false);
    if (redirects == 5) {
      ASSERT_TRUE(ok);
      EXPECT_EQ(client.ResponseBody(), "end");
      EXPECT_EQ(server.RequestLines().size(), 6u);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(client.ResponseCode(), 0);
      EXPECT_EQ(client.ResponseBody(), "");
      EXPECT_EQ(server.RequestLines().size(), 6u);  // the sixth not followed
    }
  }
}

TEST_F(HttpClientTest, RedirectIsTheAnswerWhenNotFollowing) {
  server_.AddReply(Reply::Redirect(302, "/elsewhere"));
  // No option is set: following is off by default, so the 302 itself is the result.
  HttpClient client(0);
  ASSERT_TRUE(client.FetchUrl(server_.Url("/here"), false));
  EXPECT_EQ(client.ResponseCode(), 302);
  EXPECT_EQ(server_.RequestLines().size(), 1u);
}

TEST_F(HttpClientTest, SilentServerFailsAfterTheTimeOut) {
  server_.AddReply(Reply::Silent());
  HttpClient client(0);
  // The time-out covers resolving, connecting and sending too; it is long
  // enough for a loaded machine to get the request out, so the failure
  // comes from the silence.
  client.SetFetchTimeout(500);
  // Queued behind the silence: a retry would get this answer and make the fetch succeed.
  server_.AddReply(Reply::Answer(200, "too late"));
  // Runs on another thread so that the wait below can be bounded.
  auto fetch = std::async(std::launch::async, [&] {
    return client.FetchUrl(server_.Url("/slow"), false);
  });
  // Only a guard against a hang; no timing is asserted.
  ASSERT_EQ(fetch.wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  EXPECT_FALSE(fetch.get());
  EXPECT_EQ(client.ResponseCode(), 0);
  // The client may give up before the server's thread has read the request:
  // wait for it (a guard against a hang, not a timing check), then check
  // that the one request was not retried.
  EXPECT_TRUE(server_.WaitForRequests(1, 60000));
  EXPECT_EQ(server_.RequestLines().size(), 1u);
}

TEST_F(HttpClientTest, RefusedUrlsMakeNoConnection) {
  const std::string port = std::to_string(server_.port());
  // Each fails while the URL is parsed, before a socket exists: other schemes or none, an empty
  // host, a port out of range or with a letter, user info, a blank in the host.
  const std::string urls[] = {
      "https://127.0.0.1:" + port + "/secure",
      "HTTPS://127.0.0.1:" + port + "/secure",
      "ftp://127.0.0.1:" + port + "/file",
      "http:///no-host",
      "http://127.0.0.1:99999/bad-port",
      "http://127.0.0.1:" + port + "x/bad-port",
      "http://user@127.0.0.1:" + port + "/userinfo",
      "http://bad host/",
      "127.0.0.1:" + port + "/no-scheme",
  };
  for (const std::string& url : urls) {
    HttpClient client(0);
    EXPECT_FALSE(client.FetchUrl(url, false)) << url;
    EXPECT_EQ(client.ResponseCode(), 0) << url;
  }
  HttpClient poster(0);
  EXPECT_FALSE(poster.FetchUrl(server_.Url("/post"), true));
  EXPECT_EQ(server_.Connections(), 0);
}

TEST_F(HttpClientTest, ClosedPortFails) {
  zelvar::testing::ScriptedHttpServer gone;
  ASSERT_TRUE(gone.Start());
  // Taken while the server runs; once it is stopped, nothing listens on that port any more.
  const std::string url = gone.Url("/x");
  gone.Stop();
  HttpClient client(0);
  client.SetFetchTimeout(5000);
  EXPECT_FALSE(client.FetchUrl(url, false));
  EXPECT_EQ(client.ResponseCode(), 0);
}

TEST_F(HttpClientTest, BytesThatCannotStandInARequestTargetAreEncoded) {
  // An id taken from a client must not split the request line or add
  // headers.
  server_.AddReply(Reply::Answer(200, ""));
  HttpClient client(0);
  // Blank, CR, LF, 0x7f and 0xe4 become %20, %0D, %0A, %7F and %E4, so the text stays one request
  // line; ":" is kept and "#frag" is not sent.
  ASSERT_TRUE(Fetch("/user_info?user_id=a b\r\nX-Injected: 1\x7f\xe4#frag",
                    &client));
  EXPECT_EQ(server_.RequestLines(),
            std::vector<std::string>{
                "GET /user_info?user_id=a%20b%0D%0AX-Injected:%201%7F%E4 "
                "HTTP/1.1"});
}

TEST_F(HttpClientTest, GetUrlAsJsonNeedsStatus200AndAParsableBody) {
  struct Case {
    Reply reply;
    bool ok;
  };
  const Case cases[] = {
      {Reply::Answer(200, "{\"candidates\":[\"x\",\"y\"]}"), true},
      {Reply::Answer(200, "not json"), false},
      {Reply::Answer(200, "{\"a\":1} trailing"), false},
      {Reply::Answer(500, "{\"candidates\":[\"x\"]}"), false},
      {Reply::Answer(404, "{}"), false},
  };
  for (const Case& c : cases) {
    server_.AddReply(c.reply);
    // Not null beforehand, so the failing cases prove that the value is reset.
    Json::Value value = "stale";
    EXPECT_EQ(GetUrlAsJson(server_.Url("/spell_check?query=q"), &value), c.ok)
        << c.reply.status << " " << c.reply.body;
    if (c.ok) {
      EXPECT_EQ(value["candidates"][0].asString(), "x");
    } else {
      EXPECT_TRUE(value.isNull());
    }
  }
}

TEST(UrlEncodeStringTest, EncodesEverythingOutsideTheUnreservedSet) {
  EXPECT_EQ(UrlEncodeString("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(UrlEncodeString("AZaz09-._~"), "AZaz09-._~");
  // The length is given because the text starts with a zero byte, which would otherwise end it.
  // "%" itself becomes %25.
  EXPECT_EQ(UrlEncodeString(std::string("\0+%?", 4)), "%00%2B%25%3F");
  EXPECT_EQ(UrlEncodeString(""), "");
}

}  // namespace
}  // namespace util
