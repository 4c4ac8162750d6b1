/*
 * Runs the event handler against a real loopback websocket connection. The fixture starts a server
 * whose per-connection object only passes its connection to the test, connects a client, and waits
 * for that connection to arrive. Tests then call the handler's event methods directly and check
 * the frames the client receives or the state the handler keeps.
 */
#include "server/framework/recognizer_event_handler.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "server/framework/recognizer_config.pb.h"
#include "server/pellquist/message_thread.h"
#include "server/testing/loopback_server.h"
#include "server/testing/websocket_client.h"

namespace zelvar {
namespace {

constexpr int kWaitMs = 5000;

// The connections the server opened, in order.
struct OpenedConnections {
  // Filled through the server's connection factory and read by the test, hence the mutex and
  // condition.
  Mutex mutex;
  Condition added;
  std::vector<ConnectionPtr> cons;

  void Add(ConnectionPtr con) {
    MutexLock lock(&mutex);
    cons.push_back(std::move(con));
    added.SignalAll();
  }
  ConnectionPtr WaitForFirst() {
    MutexLock lock(&mutex);
    // Up to 5000 waits of 1 ms each, so a connection that never opens gives null after about five
    // seconds instead of a hang.
    for (int i = 0; cons.empty() && i < kWaitMs; ++i) {
      added.WaitWithTimeout(&mutex, 1);
    }
    return cons.empty() ? nullptr : cons[0];
  }
};

// A handler that only hands its connection to the test.
class ConnectionKeeper : public MessageThread<AsrMessage> {
 public:
  ConnectionKeeper(ConnectionPtr con, OpenedConnections* opened) {
    opened->Add(std::move(con));
  }
  void Run() override {
    // Messages are popped and discarded until kClosed arrives, which ends the thread's work.
    AsrMessage message;
    do queue_->Pop(message);
    while (message.type != AsrMessage::kClosed);
  }
  void Reset(ConnectionPtr con) {}
};

Json::Value Event(const std::string& partial) {
  Json::Value event;
  event["partial"] = partial;
  // A different text under a second key, so reading the wrong key would show up as a "raw "
  // prefix.
  event["raw_partial"] = "raw " + partial;
  return event;
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RecognizerEventHandlerTest : public ::testing::Test {
 protected:
  RecognizerEventHandlerTest()
      : server_([this](ConnectionPtr con) {
          return std::make_unique<ConnectionKeeper>(con, &opened_);
        }) {}

  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(client_.Connect(server_.port(), kWaitMs));
    con_ = opened_.WaitForFirst();
    ASSERT_NE(con_, nullptr);
  }

  // Connections must not outlive the server that made them.
  void TearDown() override {
    // Both con_ and opened_.cons hold the connection, so both must let go here. Member destruction
    // would be too late for the list: opened_ is declared before server_ and so is destroyed after
    // it.
    con_.reset();
    MutexLock lock(&opened_.mutex);
    opened_.cons.clear();
  }

  // Declared before server_ because the server's factory uses it through the captured this
  // pointer; it must outlive the server.
  OpenedConnections opened_;
  testing::LoopbackServer<ConnectionKeeper> server_;
  testing::WebsocketClient client_;
  ConnectionPtr con_;
};

TEST_F(RecognizerEventHandlerTest, SendsPartialResultsOnlyWithTheFlag) {
  RecognizerConfig quiet_config;
  RecognizerEventHandler quiet(con_, quiet_config, nullptr);
  RecognizerConfig config;
  config.set_partial_result(true);
  RecognizerEventHandler handler(con_, config, nullptr);
  // The handler keeps its own copy of the configuration.
  config.set_partial_result(false);

  // Both handlers share one connection, so a frame sent by this one would arrive first and fail
  // the first text comparison below.
  quiet.OnPartialResult(Event("not sent"));
  // No other event is answered either.
  bool detected = true;
  handler.OnSilenceDetected(Event("final"));
  handler.OnShortPauseDetected(Event("pause"));
  handler.OnQueryDetected(Event("query"));
  handler.OnSpeechDetected(Event("speech"), &detected);
  handler.OnNoSpeechWithinFrames(100);
  handler.OnSteadySpeechDetected();
  EXPECT_TRUE(detected);
  handler.OnPartialResult(Event("你好 \"world\""));
  handler.OnPartialResult(Json::Value());  // no "partial": empty content

  std::string text;
  ASSERT_TRUE(client_.ReceiveText(&text, kWaitMs));
  EXPECT_EQ(text,
            "{\"content\":\"\\u4f60\\u597d \\\"world\\\"\","
            "\"type\":\"partial_result\"}\n");
  ASSERT_TRUE(client_.ReceiveText(&text, kWaitMs));
  EXPECT_EQ(text, "{\"content\":\"\",\"type\":\"partial_result\"}\n");
}

TEST_F(RecognizerEventHandlerTest, KeepsShortPauseTextsAndFirstPartialTime) {
  RecognizerConfig config;
  RecognizerEventHandler handler(con_, config, nullptr);
  EXPECT_EQ(handler.first_partial_time_ms(), 0);
  EXPECT_TRUE(handler.short_pause_partials().empty());

  handler.OnShortPauseDetected(Event("ab"));
  handler.OnShortPauseDetected(Event(""));
  // A value that is not an object counts as a pause with empty text, giving the third entry below.
  handler.OnShortPauseDetected(Json::Value("not an object"));
  handler.OnShortPauseDetected(Event("cd"));
  EXPECT_EQ(handler.short_pause_partials(),
            (std::vector<std::string>{"ab", "", "", "cd"}));

  const int64_t before = WallClockMs();
  handler.OnPartialResult(Event("a"));
  const int64_t after = WallClockMs();
  const int64_t first = handler.first_partial_time_ms();
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);
  // Lets the millisecond clock move on, so a second partial that overwrote the time would be
  // noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  handler.OnPartialResult(Event("ab"));
  EXPECT_EQ(handler.first_partial_time_ms(), first);
}

}  // namespace
}  // namespace zelvar
