/*
 * Runs a websocket server and its clients in one process over real loopback connections. The
 * fixture gives each new EchoHandler a pointer to one shared Journal, which handler threads write
 * and the test thread reads. A handler's Run echoes messages until the closing one arrives, and
 * Reset readies the same object for another connection. Since the server works on other threads,
 * tests poll with WaitFor before checking state that a client's own reply does not already prove.
 */
#include "server/testing/loopback_server.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/at_exit.h"
#include "server/pellquist/message_thread.h"
#include "server/testing/websocket_client.h"

namespace zelvar {
namespace testing {
namespace {

// An upper bound on each wait, not a delay: a wait ends as soon as its condition holds, so only a
// failing test spends all of it.
constexpr int kWaitMs = 5000;

// What the echo handlers saw, shared by all of them.
struct Journal {
  Mutex mutex;
  std::vector<std::string> entries;
  // Counts Reset calls that found Run still active; reuse is correct only while this stays 0.
  int resets_while_running = 0;
  int resets = 0;

  void Add(const std::string& entry) {
    MutexLock lock(&mutex);
    entries.push_back(entry);
  }
  int Count(const std::string& entry) {
    MutexLock lock(&mutex);
    int n = 0;
    // The comparison adds 1 for an exact match and 0 otherwise.
    for (const auto& e : entries) n += e == entry;
    return n;
  }
};

// Answers every websocket message with "<opcode>:<payload>" as text and
// records the messages of types 1 and 2.
class EchoHandler : public MessageThread<AsrMessage> {
 public:
  EchoHandler(ConnectionPtr con, Journal* journal)
      : con_(std::move(con)), journal_(journal) {}

  void Run() override {
    running_ = true;
    for (;;) {
      AsrMessage message;
      queue_->Pop(message);
      if (message.type == AsrMessage::kClosed) {
        // Only the close is journalled; echoes are checked at the client.
        journal_->Add("closed");
        // Cleared just before Run returns, so a Reset made after the thread was joined finds it
        // false.
        running_ = false;
        return;
      }
      ASSERT_EQ(message.type, AsrMessage::kMessage);
      ASSERT_NE(message.msg, nullptr);
      EXPECT_EQ(message.flag, 1);
      // The opcode prints as a number, 1 for text and 2 for binary, so a text "a" comes back as
      // "1:a". The reply is a text frame in both cases because WebsocketClient drops other kinds.
      con_->send(std::to_string(message.msg->get_opcode()) + ":" +
                     message.msg->get_payload(),
                 websocketpp::frame::opcode::text);
    }
  }

  void Reset(ConnectionPtr con) {
    MutexLock lock(&journal_->mutex);
    journal_->resets++;
    if (running_) journal_->resets_while_running++;
    con_ = std::move(con);
    // Swapping with an empty queue keeps messages left from the previous connection away from the
    // next Run.
    std::queue<AsrMessage> old;
    queue_->Swap(&old);
  }

 private:
  ConnectionPtr con_;
  Journal* journal_;
  // Atomic because Run sets it on the handler's thread without the journal's lock, while Reset
  // reads it from another.
  std::atomic<bool> running_{false};
};

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // The condition is tested before the clock, so it is evaluated at least once and one that
  // already holds returns without sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class LoopbackServerTest : public ::testing::Test {
 protected:
  LoopbackServerTest()
      : server_([this](ConnectionPtr con) {
          return std::make_unique<EchoHandler>(con, &journal_);
        }) {}

  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Declared before server_ and so destroyed after it: handlers keep a raw pointer to the journal
  // for as long as the server owns them.
  Journal journal_;
  LoopbackServer<EchoHandler> server_;
};

TEST_F(LoopbackServerTest, TextAndBinaryArriveInOrderWithTheirOpcodes) {
  WebsocketClient client;
  ASSERT_TRUE(client.Connect(server_.port(), kWaitMs));
  // The explicit length keeps the zero byte; without it the string would end after "b".
  const std::string binary("b\0c", 3);
  ASSERT_TRUE(client.SendText("a"));
  ASSERT_TRUE(client.SendBinary(binary));
  ASSERT_TRUE(client.SendText("d"));
  const std::vector<std::string> expected = {"1:a", "2:" + binary, "1:d"};
  for (const std::string& want : expected) {
    std::string got;
    ASSERT_TRUE(client.ReceiveText(&got, kWaitMs)) << want;
    EXPECT_EQ(got, want);
  }
}

TEST_F(LoopbackServerTest, CloseEndsTheThreadAndTheHandlerIsReusedAfterReset) {
  {
    WebsocketClient first;
    ASSERT_TRUE(first.Connect(server_.port(), kWaitMs));
    ASSERT_TRUE(first.SendText("x"));
    std::string echo;
    // Having the echo first shows that the message was served before the close is sent.
    ASSERT_TRUE(first.ReceiveText(&echo, kWaitMs));
    first.Close();
  }
  // The close reaches the handler as its last message, and its thread is
  // joined: only then is it offered for reuse.
  ASSERT_TRUE(WaitFor([&] { return server_.idle_handlers() == 1; }));
  EXPECT_EQ(journal_.Count("closed"), 1);

  WebsocketClient second;
  ASSERT_TRUE(second.Connect(server_.port(), kWaitMs));
  ASSERT_TRUE(second.SendText("y"));
  std::string echo;
  ASSERT_TRUE(second.ReceiveText(&echo, kWaitMs));
  EXPECT_EQ(echo, "1:y");  // answered on the new connection
  // Still one handler after two connections, so the second was served by the first one's object.
  EXPECT_EQ(server_.handlers_made(), 1u);
  EXPECT_EQ(journal_.resets, 1);
  EXPECT_EQ(journal_.resets_while_running, 0);
}

TEST_F(LoopbackServerTest, TwoConnectionsGetTwoHandlers) {
  WebsocketClient a, b;
  ASSERT_TRUE(a.Connect(server_.port(), kWaitMs));
  ASSERT_TRUE(b.Connect(server_.port(), kWaitMs));
  ASSERT_TRUE(a.SendText("from a"));
  ASSERT_TRUE(b.SendText("from b"));
  std::string got;
  // Replies are read in the opposite order to the sends, so each must have reached its own client.
  ASSERT_TRUE(b.ReceiveText(&got, kWaitMs));
  EXPECT_EQ(got, "1:from b");
  ASSERT_TRUE(a.ReceiveText(&got, kWaitMs));
  EXPECT_EQ(got, "1:from a");
  EXPECT_EQ(server_.handlers_made(), 2u);
}

TEST_F(LoopbackServerTest, StopClosesOpenConnectionsAndJoinsHandlers) {
  WebsocketClient a, b;
  ASSERT_TRUE(a.Connect(server_.port(), kWaitMs));
  ASSERT_TRUE(b.Connect(server_.port(), kWaitMs));
  // A client may see its connection open before the server does.
  ASSERT_TRUE(WaitFor([&] { return server_.handlers_made() == 2; }));
  server_.Stop();
  // Checked without WaitFor: both handlers must have finished by the time Stop returns.
  EXPECT_EQ(journal_.Count("closed"), 2);
  EXPECT_EQ(server_.idle_handlers(), 2u);
  int code = 0;
  ASSERT_TRUE(a.WaitClosed(kWaitMs, &code));
  EXPECT_EQ(code, websocketpp::close::status::going_away);
  ASSERT_TRUE(b.WaitClosed(kWaitMs, &code));
  EXPECT_EQ(code, websocketpp::close::status::going_away);
}

TEST_F(LoopbackServerTest, OversizedMessageClosesOnlyItsConnection) {
  WebsocketClient big, other;
  ASSERT_TRUE(big.Connect(server_.port(), kWaitMs));
  ASSERT_TRUE(other.Connect(server_.port(), kWaitMs));
  // 2 << 20 is 2,097,152 bytes, which must lie above the server's limit for this test to work.
  ASSERT_TRUE(big.SendBinary(std::string(2 << 20, 'x')));
  int code = 0;
  ASSERT_TRUE(big.WaitClosed(kWaitMs, &code));
  EXPECT_EQ(code, websocketpp::close::status::message_too_big);
  // A count of exactly one also shows that the other connection's handler has not ended.
  ASSERT_TRUE(WaitFor([&] { return journal_.Count("closed") == 1; }));

  ASSERT_TRUE(other.SendText("still here"));
  std::string got;
  ASSERT_TRUE(other.ReceiveText(&got, kWaitMs));
  EXPECT_EQ(got, "1:still here");
}

TEST_F(LoopbackServerTest, MessageOfTheLimitIsDelivered) {
  WebsocketClient client;
  ASSERT_TRUE(client.Connect(server_.port(), kWaitMs));
  // Exactly the limit must pass, so the bound is inclusive. The echo is two bytes longer because
  // of its "2:" prefix, and the client has to accept that too.
  const std::string payload(LoopbackServer<EchoHandler>::kMaxMessageBytes, 'z');
  ASSERT_TRUE(client.SendBinary(payload));
  std::string got;
  ASSERT_TRUE(client.ReceiveText(&got, kWaitMs));
  EXPECT_EQ(got, "2:" + payload);
}

}  // namespace
}  // namespace testing
}  // namespace zelvar
