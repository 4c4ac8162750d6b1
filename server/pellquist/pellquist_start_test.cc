// The websocket session handler's thread, queue and START handling, over
// recording sessions and real websocket clients.
#include "server/pellquist/pellquist.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "base/at_exit.h"
#include "base/flags_lite.h"
#include "server/framework/app_context.h"
#include "server/pellquist/pellquist_flags.h"
#include "server/pellquist/pellquist_harness_for_test.h"
#include "server/testing/fake_grammar_compiler.h"

// Drives a Pellquist handler with START, END, audio and close, then checks the replies the client
// gets, the lines logged to stderr, and the ordered calls kept in the recording session's
// SessionScript. Most tests build a PellquistHarness, check started(), capture stderr and call
// Converse with the messages and the number of replies expected. A harness can serve several
// conversations with one reused handler, which some tests rely on and check through
// handlers_made(). Flags and the timeout unit are process-wide, so a test sets them before
// building its harness and puts them back at the end.
DECLARE_bool(use_large_end_silence_threshold);

namespace zelvar {


namespace testing {
namespace {


// The index of the first call starting with `prefix`; -1 when none.
int IndexOf(const std::vector<std::string>& calls, const std::string& prefix) {
  // A call shorter than the prefix is no match, because compare() clamps the length. Matching by
  // prefix lets one entry cover a family: "DisableS2T" finds both "DisableS2TW" and "DisableS2TH".
  // An empty prefix would match the first call.
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].compare(0, prefix.size(), prefix) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The "type" of a reply, or "" when it does not parse.
class PellquistStartTest : public ::testing::Test {
 protected:
  // The timeout unit is a static setting that outlives a test, so it is put back to 1.0 here, even
  // when a test has left early on a failed ASSERT.
  void TearDown() override { Pellquist::SetTimeoutUnitForTest(1.0); }

  // As a fixture member it is built before the test body and destroyed after it, so it outlives
  // the handlers and harnesses, which are locals of the body.
  base::AtExitManager at_exit_;
};

// GoogleTest runs suites whose names end in "DeathTest" before the others, so the child processes
// are started before other tests have created server threads. Keep the suffix when renaming.
TEST(PellquistDeathTest, ConstructionNeedsASessionAndAnIdField) {
  // Everything except the session is null or empty, so the two cases below differ only in the
  // session and the id field. The lambda takes ownership of the session, and the handler is gone
  // when it returns.
  auto make = [](std::unique_ptr<PellquistSession> session) {
    Pellquist handler(std::move(session), nullptr, nullptr, nullptr, nullptr,
                      Pellquist::WordLists(), nullptr,
                      std::vector<int32_t>());
  };
  EXPECT_DEATH(make(nullptr), "Morwick initialize failed\\.");
  // The flag is cleared inside the death statement, which runs in a child process. The parent's
  // FLAGS_id_field keeps its value, so nothing has to be restored for later tests.
  EXPECT_DEATH(
      {
        FLAGS_id_field = "";
        make(std::make_unique<RecordingSession>(
            std::make_shared<SessionScript>()));
      },
      "An id field is needed\\.");
}

TEST_F(PellquistStartTest, StartIsAnsweredOnceAndADuplicateOnlyWarned) {
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  ::testing::internal::CaptureStderr();
  // Three messages but two replies: the first START gives kReady, END gives "speech_end", and the
  // second START gives only the log line counted below.
  const std::vector<std::string> replies =
      harness.Converse({Text(kStart), Text(kStart), Text(kEnd)}, 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], kReady);
  EXPECT_EQ(TypeOf(replies[1]), "speech_end");
  EXPECT_EQ(CountOf(log, ". Ignore duplicate signal: START"), 1);
  // One utterance: the session was started once.
  EXPECT_EQ(harness.script()->CallsStartingWith("Reset(").size(), 1u);
}

TEST_F(PellquistStartTest, BadSignalsAreLoggedAndAnswerNothing) {
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  // The list covers text that is not JSON, an unknown signal, a missing "signal" key, top-level
  // values that are not objects (array, number, string), a signal that is not text, and 5000
  // nested arrays that are never closed.
  const std::vector<std::string> bad = {
      "not json", R"({"signal":"stop"})", R"({"no":"signal"})", "[1]", "5",
      "\"x\"", R"({"signal":["start"]})", std::string(5000, '[')};
  std::vector<ClientMessage> messages;
  for (const std::string& text : bad) messages.push_back(Text(text));
  // The valid START goes last as a marker. If a bad message were answered, that answer would take
  // the place of kReady as the first reply.
  messages.push_back(Text(kStart));
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> replies = harness.Converse(messages, 1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The first reply answers the START: nothing before it was answered.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], kReady);
  // Eight bad messages must give exactly eight lines, so a message that is dropped silently or
  // logged twice fails the test.
  EXPECT_EQ(CountOf(log, ", bad signal value:"),
            static_cast<int>(bad.size()));
  EXPECT_EQ(CountOf(log, "bad signal value:stop"), 1);
}

TEST_F(PellquistStartTest, CloseBeforeStartTouchesNoSessionAndAfterStartEndsIt) {
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  // Connects and closes without sending a message. The whole call list is compared, so an
  // interrupt, finish or Reset made for a connection that never started would show up here.
  harness.Converse({}, 0);
  EXPECT_EQ(harness.script()->Calls(), std::vector<std::string>{"SetCpuId"});

  // A close while started interrupts, then finishes, and sends nothing.
  harness.script()->calls.clear();
  harness.Converse({Text(kStart)}, 1);
  const std::vector<std::string> calls = harness.script()->Calls();
  // Stops the test before calls.size() - 2 can wrap around, as the size is unsigned.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "InterruptDecoding");
  EXPECT_EQ(calls.back(), "FinishDecoding");
  // The equality check above already tells the two finish calls apart for the last entry. This one
  // makes sure the variant that returns a result was not used earlier in the conversation either.
  EXPECT_EQ(IndexOf(calls, "FinishDecodingAndGetResult"), -1);
}

// Messages that a client never sends (continuation frames, other opcodes,
// timeouts) pushed straight into the queue of a handler without a
// connection, run on the test's thread.
TEST_F(PellquistStartTest, CraftedQueueMessagesAndReset) {
  // The handler will own the session, while the test keeps its own reference to the script that
  // the session writes to.
  auto script = std::make_shared<SessionScript>();
  Pellquist handler(std::make_unique<RecordingSession>(script), nullptr,
                    nullptr, nullptr, nullptr, Pellquist::WordLists(), nullptr,
                    std::vector<int32_t>());
  // Wraps a payload in a websocketpp message as if it had arrived from a client. The message
  // manager pointer is empty because no connection hands the message out.
  auto message = [](websocketpp::frame::opcode::value opcode,
                    const std::string& payload) {
    using Message = WebsocketServer::connection_type::message_type;
    auto msg = std::make_shared<Message>(Message::con_msg_man_ptr(), opcode);
    msg->set_payload(payload);
    return AsrMessage(AsrMessage::kMessage, msg, 1);
  };
  handler.queue()->Push(message(websocketpp::frame::opcode::continuation, "c"));
  // In the WebSocket protocol opcode 9 is ping, a control frame, so it is neither text, binary nor
  // continuation. The cast allows any opcode number to be queued.
  handler.queue()->Push(
      message(static_cast<websocketpp::frame::opcode::value>(9), "p"));
  // Timeout and close entries carry no websocket message, hence the null pointer.
  handler.queue()->Push(AsrMessage(AsrMessage::kTimeout, nullptr, 1));
  // The close has to be the last entry: Run() below works on this thread and must return by
  // itself, and the exit line checked further down shows that it got there.
  handler.queue()->Push(AsrMessage(AsrMessage::kClosed, nullptr, 1));
  ::testing::internal::CaptureStderr();
  // All four entries are queued before Run() begins and no other thread takes part, so the order
  // of handling is fixed and the log counts can be exact.
  handler.Run();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(log, "Get CONTINUATION message: "), 1);
  EXPECT_EQ(CountOf(log, "Get other message: "), 1);
  EXPECT_EQ(CountOf(log, ", stop on timeout."), 1);
  // A timeout before START is a duplicate signal.
  EXPECT_EQ(CountOf(log, ", ignore duplicate signal: END, ready_to_exit_: 0, "
                         "has_started_: 0"),
            1);
  EXPECT_EQ(CountOf(log, "Exit pellquist thread for connection"), 1);

  // The handler's own entry points for these opcodes only log.
  ::testing::internal::CaptureStderr();
  handler.OnContinuation(nullptr, "x");
  handler.OnOtherMessage(nullptr, "y");
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(log, ", OnContinuation"), 1);
  EXPECT_EQ(CountOf(log, ", OnOtherMessage"), 1);

  // Reset empties the queue of what the old connection left in it.
  handler.queue()->Push(message(websocketpp::frame::opcode::text, kStart));
  handler.queue()->Push(message(websocketpp::frame::opcode::binary, "ab"));
  // Passing null gives the handler no new connection, so the check is about the queue alone: of
  // the text and the binary message just pushed, neither may remain.
  handler.Reset(nullptr);
  EXPECT_EQ(handler.queue()->Size(), 0u);
}

TEST_F(PellquistStartTest, ReusedHandlerServesANewStartWithNothingOfTheOld) {
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  // The first connection caches audio before its START and ends started.
  harness.Converse({Binary("old!"), Text(kStart)}, 1);
  // Empties the vector directly, without the script's lock, so it belongs between conversations
  // and not during one. Only `calls` is emptied. `fed` still holds everything since the harness
  // was built, so the last check also shows that "old!" was not fed during the first connection.
  harness.script()->calls.clear();
  const std::vector<std::string> replies = harness.Converse(
      {Text(kStart), Binary("new!"), Text(kEnd)}, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], kReady);
  EXPECT_EQ(TypeOf(replies[1]), "speech_end");
  // Without this check the test could pass for the wrong reason: a second, fresh handler would
  // have no old audio to leak.
  EXPECT_EQ(harness.server().handlers_made(), 1u);
  // Only the new connection's audio reached the session.
  EXPECT_EQ(harness.script()->Fed(), "new!");
}

// One table of START messages against the recording session.
TEST_F(PellquistStartTest, StartMessagesConfigureTheSession) {
  // Gives application "appctx" the ids 3 and 7. In the row that uses it, the last id, 7, is
  // dropped and the ids of the segmented words x and y follow, which gives ids=3|11|12.
  AppContextCache::GetInstance()->SetAppContext("appctx", {3, 7});
  // Rows are filled by position, so a row that needs a late field must spell out the ones before
  // it, as "hotwords compiled" does to reach `oneshot`. Fields left out at the end keep the
  // defaults given here.
  struct Case {
    // Shown when a row fails, and also compared in the loop: the row named "hotwords compiled" is
    // the one expected to compile a grammar, so renaming it changes which check runs.
    std::string name;
    std::string start;
    std::vector<std::string> calls;    // in this order among all calls
    std::vector<std::string> absent;   // no call starts with these
    std::string content;               // of "server_ready"; "" means "ok"
    std::string log;                   // a log line part, when not ""
    bool large_end_silence = false;
    bool oneshot = false;
    bool s2t_available = true;
  };
  // Silence lengths arrive as milliseconds in text and reach the session as seconds. With the
  // large threshold flag on, start "500" and end "900" give 0.5,0.5: the end silence takes the
  // start value. Without a start value it becomes 4, and the contact_only scene keeps its own 0.9.
  // An absent energy threshold is passed as -1, which keeps it apart from an explicit "0". An
  // nbest of 0, below 0, absent or not text becomes 1.
  const Case cases[] = {
      {"nbest 0", R"({"signal":"start","nbest":"0"})", {"set_nbest(1)"}},
      {"nbest -3", R"({"signal":"start","nbest":"-3"})", {"set_nbest(1)"}},
      {"nbest absent", kStart, {"set_nbest(1)"}},
      {"nbest 4", R"({"signal":"start","nbest":"4"})", {"set_nbest(4)"}},
      {"nbest object", R"({"signal":"start","nbest":{}})", {"set_nbest(1)"},
       {}, "", "Ignore a value that is not text, key: nbest"},
      {"itn absent", kStart, {"EnableITN"}, {"DisableITN"}},
      {"itn enable", R"({"signal":"start","itn":"enable"})", {"EnableITN"},
       {"DisableITN"}},
      {"itn disable", R"({"signal":"start","itn":"disable"})", {"DisableITN"},
       {"EnableITN"}},
      {"s2t hk", R"({"signal":"start","s2t":"hk"})",
       {"DisableS2TW", "DisableS2TH"}, {"EnableS2T"}, "", "", false, false,
       false},
      {"s2t tw without converter", R"({"signal":"start","s2t":"tw"})",
       {"EnableS2TW"}, {"DisableS2T"},
       "warning: current server not support Chinese conversion",
       "client call Chinese conversion, but server do not support.", false,
       false, false},
      {"s2t tw with converter", R"({"signal":"start","s2t":"tw"})",
       {"EnableS2TW"}, {"DisableS2T"}},
      {"s2t th with converter", R"({"signal":"start","s2t":"th"})",
       {"EnableS2TH"}, {"DisableS2T"}},
      {"switches on",
       R"({"signal":"start","silence_detection":"enable","always_on":"enable",)"
       R"("live_decoding":"enable","continuous_decoding":"enable",)"
       R"("enable_dictation":"enable"})",
       {"EnableSilenceDetection", "EnableAlwaysOn", "EnableLiveDecoding",
        "EnableContinuousDecoding", "EnableDictation"},
       {"DisableSilence", "DisableAlways", "DisableLive", "DisableContinuous"},
       "", "EnableDictation"},
      {"switches off", kStart,
       {"DisableSilenceDetection", "DisableAlwaysOn", "DisableLiveDecoding",
        "DisableContinuousDecoding"},
       {"EnableSilence", "EnableAlways", "EnableLive", "EnableContinuous",
        "EnableDictation", "EnableIOS", "SetBatchSize", "SetVadSensitivity"}},
      {"large end silence from start",
       R"({"signal":"start","start_silence":"500","end_silence":"900"})",
       {"SetCustomVadConfig(0.5,0.5,-1,0,0.3)"}, {}, "",
       "Use large end silence threshold: 500 ms", true},
      {"large end silence default", R"({"signal":"start","end_silence":"900"})",
       {"SetCustomVadConfig(0,4,-1,0,0.3)"}, {}, "",
       "Use large end silence threshold: 4000 ms", true},
      {"contact only scene",
       R"({"signal":"start","start_silence":"500","end_silence":"900",)"
       R"("scene":"contact_only"})",
       {"SetCustomVadConfig(0.5,0.9,-1,0,0.3)"}, {}, "",
       "Use end silence threshold: 900 ms for contact_only scene.", true},
      {"no voice-activity key", kStart, {}, {"SetCustomVadConfig"}},
      {"energy 0 alone", R"({"signal":"start","energy_threshold":"0"})",
       {"SetCustomVadConfig(0,0,0,0,0.3)"}},
      {"speech threshold", R"({"signal":"start","speech_threshold":"7"})",
       {"SetCustomVadConfig(0,0,-1,7,0.3)"}},
      {"sensitivity", R"({"signal":"start","vad_sensitivity":"0.5"})",
       {"SetVadSensitivity(0.5)"}},
      {"sensitivity 0", R"({"signal":"start","vad_sensitivity":"0"})", {},
       {"SetVadSensitivity"}},
      {"query context", R"({"signal":"start","query_context":"a,b,,a"})",
       {"Reset(hotword=-,contact=-,symbols=-,context=a|b,ids=)"}, {}, "",
       " Apply query context with words: 2"},
      {"application ids first, last removed",
       R"({"signal":"start","appkey":"appctx","app_context":"x,,y"})",
       {"SegmentContext(x|y)", "Reset(hotword=-,contact=-,symbols=-,"
                               "context=,ids=3|11|12)"}},
      {"segmented ids alone", R"({"signal":"start","app_context":"x"})",
       {"Reset(hotword=-,contact=-,symbols=-,context=,ids=11)"}},
      {"listed partner", R"({"signal":"start","partner":"p2"})",
       {"SetBatchSize(1000)"}},
      {"other partner", R"({"signal":"start","partner":"p3"})", {},
       {"SetBatchSize"}},
      {"ios source", R"({"signal":"start","source":"ios-sdk"})",
       {"EnableIOSSilencePenalty"}, {}, "", "Enable iOS silence penalty"},
      {"no source", kStart, {}, {"EnableIOSSilencePenalty"}},
      {"hotwords compiled", R"({"signal":"start","hotword_str":"b,a,,b"})",
       {"Reset(hotword=2,"}, {}, "", "", false, true},
      {"hotwords without oneshot", R"({"signal":"start","hotword_str":"a"})",
       {"Reset(hotword=-,"}},
      {"no hotwords", kStart, {"Reset(hotword=-,"}, {}, "", "", false, true},
  };
  // The partner flag is a comma-separated list: "p2" is in it and gets the batch size, "p3" is not
  // and gets no call.
  FLAGS_batch_size_partners = "p1,p2";
  FLAGS_ios_sdk_source = "ios-sdk";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLAGS_use_large_end_silence_threshold = c.large_end_silence;
    // Each row gets its own script and harness, so no call, cached value or reused handler carries
    // over from the row before.
    auto script = std::make_shared<SessionScript>();
    script->oneshot = c.oneshot;
    script->s2t_available = c.s2t_available;
    script->word_ids = {{"x", 11}, {"y", 12}};
    PellquistHarness harness(script);
    ASSERT_TRUE(harness.started());
    // Throws away the compilations recorded so far, so that the list taken after the conversation
    // belongs to this row alone.
    TakeFakeCompilations();
    ::testing::internal::CaptureStderr();
    const std::vector<std::string> replies =
        harness.Converse({Text(c.start)}, 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(replies.size(), 1u);
    Json::Value reply;
    ASSERT_TRUE(Json::Reader().parse(replies[0], reply));
    EXPECT_EQ(reply["type"].asString(), "server_ready");
    EXPECT_EQ(reply["content"].asString(),
              c.content.empty() ? "ok" : c.content);
    const std::vector<std::string> calls = script->Calls();
    // Index in `calls` of the latest match, -1 before the first. Each wanted call is searched for
    // only after it, which checks the order but allows other calls in between.
    int last = -1;
    for (const std::string& want : c.calls) {
      const int at = IndexOf(
          std::vector<std::string>(calls.begin() + (last + 1), calls.end()),
          want);
      EXPECT_GE(at, 0) << want << " after call " << last;
      // `at` counts from last + 1, so this turns it back into an index of the full list. From last
      // = -1, a match at 2 gives last = 2; the next search starts at 3, and a match at 0 gives
      // last = 3. After a miss, `last` stays put and the remaining calls are still checked.
      if (at >= 0) last += at + 1;
    }
    // Unlike the wanted calls, these are looked for in the whole list, wherever they might stand.
    for (const std::string& unwanted : c.absent) {
      EXPECT_EQ(IndexOf(calls, unwanted), -1) << unwanted;
    }
    if (!c.log.empty()) EXPECT_NE(log.find(c.log), std::string::npos) << c.log;
    const std::vector<SlotMap> compiled = TakeFakeCompilations();
    if (c.name == "hotwords compiled") {
      ASSERT_EQ(compiled.size(), 1u);
      // "b,a,,b" reaches the compiler as a and b: the empty word and the repeat are dropped and
      // the words come sorted. The same two words give the "hotword=2" in this row's Reset call.
      EXPECT_EQ(compiled[0], (SlotMap{{"HOTWORD", {"a", "b"}}}));
    } else {
      EXPECT_TRUE(compiled.empty());
    }
  }
  // These globals live on after the test, so they are switched off again for the tests that
  // follow.
  FLAGS_use_large_end_silence_threshold = false;
  FLAGS_batch_size_partners = "";
  FLAGS_ios_sdk_source = "";
}

TEST_F(PellquistStartTest, SessionCallsComeInTheSetUpOrder) {
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  harness.Converse({Text(kStart)}, 1);
  // The whole list is compared, so an added, missing or moved session call fails here and the list
  // must change with the set-up code. The last two entries come from closing the connection after
  // START, not from START itself.
  const std::vector<std::string> expected = {
      "SetCpuId",
      "set_nbest(1)",
      "DisableSilenceDetection",
      "EnableITN",
      "DisableS2TW",
      "DisableS2TH",
      "DisableAlwaysOn",
      "DisableLiveDecoding",
      "DisableContinuousDecoding",
      "SetRecognizerEventHandler",
      "Reset(hotword=-,contact=-,symbols=-,context=,ids=)",
      "InterruptDecoding",
      "FinishDecoding"};
  EXPECT_EQ(harness.script()->Calls(), expected);
}

TEST_F(PellquistStartTest, MessageIdFromArgv4ThenMsgIdThenAFreshUuid) {
  // An empty "argv4" counts as absent and lets "msg_id" through, as the second row shows.
  const struct {
    std::string start;
    std::string msg_id;  // "" for a generated one
  } cases[] = {
      {R"({"signal":"start","argv4":"A","msg_id":"B"})", "A"},
      {R"({"signal":"start","argv4":"","msg_id":"B"})", "B"},
      {kStart, ""},
  };
  for (const auto& c : cases) {
    PellquistHarness harness;
    ASSERT_TRUE(harness.started());
    harness.Converse({Text(c.start)}, 1);
    const std::string id = harness.handler()->msg_id();
    if (!c.msg_id.empty()) {
      EXPECT_EQ(id, c.msg_id);
    } else {
      // A UUID in text form has 32 hex digits and 4 hyphens. Index 14 (8 + 1 + 4 + 1) holds the
      // version digit, which is 4 for a random UUID.
      EXPECT_EQ(id.size(), 36u) << id;
      EXPECT_EQ(id[14], '4') << id;
    }
    // The handler also keeps the text of the START message exactly as it was sent.
    EXPECT_EQ(harness.handler()->request(), c.start);
  }
}

TEST_F(PellquistStartTest, InteractionTimerOnlyForAControllerDownstream) {
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  ::testing::internal::CaptureStderr();
  harness.Converse({Text(R"({"signal":"start","downstream":"controller"})")},
                   1);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" came from controller"), std::string::npos);
  // No "remote_timeout" has been sent to this handler yet, so 12 is the value used without one.
  EXPECT_NE(log.find(", start interaction timeout: 12"), std::string::npos);

  // A reused handler keeps an earlier "remote_timeout" until a START brings
  // a new one.
  harness.Converse({Text(R"({"signal":"start","remote_timeout":"7"})")}, 1);
  ::testing::internal::CaptureStderr();
  harness.Converse({Text(R"({"signal":"start","downstream":"controller"})")},
                   1);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(", start interaction timeout: 7"), std::string::npos);
  // The 7 came from the previous connection's START, so the check above means something only if
  // one handler served both.
  EXPECT_EQ(harness.server().handlers_made(), 1u);

  ::testing::internal::CaptureStderr();
  // The same handler ran a timer for the connection before. A START without "downstream" must
  // neither start a new one nor leave the old one in place.
  harness.Converse({Text(kStart)}, 1);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("start interaction timeout"), std::string::npos);
  EXPECT_FALSE(PellquistTestPeer::has_interaction_timer(*harness.handler()));
}

TEST_F(PellquistStartTest, InteractionTimeoutEndsTheUtteranceAsEndDoes) {
  Pellquist::SetTimeoutUnitForTest(0.02);  // "remote_timeout" 1: 20 ms
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  ::testing::internal::CaptureStderr();
  // No END is sent, so the second reply has to come from the timeout.
  const std::vector<std::string> replies = harness.Converse(
      {Text(R"({"signal":"start","downstream":"controller",)"
            R"("remote_timeout":"1"})")},
      2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(TypeOf(replies[1]), "speech_end");
  // The two lines follow the timeout along its path: first the timer fires, then the handler stops
  // the utterance, with the same line that a queued kTimeout message gives.
  EXPECT_NE(log.find(", audio data timeout is fired."), std::string::npos);
  EXPECT_NE(log.find(", stop on timeout."), std::string::npos);
}

TEST_F(PellquistStartTest, LocationsOfEightFieldsOnly) {
  // Province and city are the second and third of eight comma-separated fields. Rows with seven
  // and nine fields are refused as a whole: both names stay empty and a warning is logged. An
  // empty location is not an error.
  const struct {
    std::string start;
    std::string province;
    std::string city;
    bool warned;
  } cases[] = {
      {R"({"signal":"start","argv2":"cn,P,C,x,y,z,39.9,116.4"})", "P", "C",
       false},
      {R"({"signal":"start","device_address":"cn,P,C,x,y,z,39.9,116.4"})", "P",
       "C", false},
      // "argv2" wins even when empty.
      {R"({"signal":"start","argv2":"","device_address":"cn,P,C,,,,1,2"})",
       "", "", false},
      {R"({"signal":"start","argv2":"cn,P,C,x,y,39.9,116.4"})", "", "", true},
      {R"({"signal":"start","argv2":"cn,P,C,x,y,z,w,39.9,116.4"})", "", "",
       true},
      // Neither province nor city: the selector's province of the position.
      {R"({"signal":"start","argv2":",,,,,,39.9,116.4"})", "", "", false},
  };
  for (const auto& c : cases) {
    PellquistHarness harness;
    ASSERT_TRUE(harness.started());
    ::testing::internal::CaptureStderr();
    harness.Converse({Text(c.start)}, 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(PellquistTestPeer::province(*harness.handler()), c.province)
        << c.start;
    EXPECT_EQ(PellquistTestPeer::city(*harness.handler()), c.city) << c.start;
    // Comparing two booleans checks both directions: the warning must be there for a malformed
    // location and must be missing for the others.
    EXPECT_EQ(log.find("Invalid address format: ") != std::string::npos,
              c.warned)
        << c.start;
  }
}

TEST_F(PellquistStartTest, SamplingFollowsTheRate) {
  const struct {
    int rate;
    bool sampled;
  } cases[] = {{0, false}, {54, false}, {55, true}, {100, true}};
  // A message id is sampled when its bucket is below the rate. With bucket 54, rate 54 is just too
  // low and 55 is the first that samples; the ends, 0 and 100, are none and all.
  for (const auto& c : cases) {
    FLAGS_latency_metrics_rate = c.rate;
    PellquistHarness harness;
    ASSERT_TRUE(harness.started());
    // "abc" falls in bucket 54.
    harness.Converse({Text(R"({"signal":"start","argv4":"abc"})")}, 1);
    EXPECT_EQ(PellquistTestPeer::need_metrics(*harness.handler()), c.sampled)
        << c.rate;
  }
  // Puts the rate back for later tests, as the flag is shared by the whole process.
  FLAGS_latency_metrics_rate = 10;
}

// The mends: client text is logged on one line, and one connection's
// failure closes only that connection.
TEST_F(PellquistStartTest, ClientTextIsLoggedEscaped) {
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  ::testing::internal::CaptureStderr();
  // There are two layers of escaping: the C++ literal holds a backslash and an n, which the JSON
  // parser turns into a real line break inside the id.
  harness.Converse(
      {Text("{\"signal\":\"start\",\"argv4\":\"m\\nINFO forged\","
            "\"Content-Type\":\"a\\rb\"}")},
      1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("\nINFO forged"), std::string::npos);
  EXPECT_NE(log.find("msg: m\\nINFO forged, get START signal"),
            std::string::npos);
  EXPECT_NE(log.find("content type: a\\rb"), std::string::npos);
  // Escaping applies to the logged form only. The stored id keeps the real line break that the
  // client sent.
  EXPECT_EQ(harness.handler()->msg_id(), "m\nINFO forged");
}

TEST_F(PellquistStartTest, AFailingSessionClosesOnlyItsConnection) {
  auto script = std::make_shared<SessionScript>();
  // The text is matched against the recorded call. A query context of "boom" makes Reset record
  // "context=boom" and throw, while the healthy client's Reset records "context=," and goes
  // through.
  script->throw_on = "context=boom";
  PellquistHarness harness(script);
  ASSERT_TRUE(harness.started());
  // Two connections must be open at the same time, so the clients are driven by hand here instead
  // of through Converse.
  WebsocketClient healthy, failing;
  ASSERT_TRUE(healthy.Connect(harness.port(), kWaitMs));
  ASSERT_TRUE(healthy.SendText(kStart));
  std::string reply;
  ASSERT_TRUE(healthy.ReceiveText(&reply, kWaitMs));
  // Puts the healthy connection in the middle of an utterance, started and with audio sent, before
  // the other one fails.
  ASSERT_TRUE(healthy.SendBinary(std::string(640, 'a')));

  ASSERT_TRUE(failing.Connect(harness.port(), kWaitMs));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(failing.SendText(R"({"signal":"start","query_context":"boom"})"));
  int code = 0;
  ASSERT_TRUE(failing.WaitClosed(kWaitMs, &code));
  EXPECT_EQ(code, websocketpp::close::status::internal_endpoint_error);

  // Sent only after the other connection has closed, so the reply shows that this utterance
  // survived the failure.
  ASSERT_TRUE(healthy.SendText(kEnd));
  ASSERT_TRUE(healthy.ReceiveText(&reply, kWaitMs));
  EXPECT_EQ(TypeOf(reply), "speech_end");
  healthy.Close();
  // Wait for the handlers to finish before taking the captured log, so that their last lines are
  // in it.
  harness.WaitIdle();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("failure while handling a message, closing the "
                     "connection: session failure in Reset("),
            std::string::npos);
}

}  // namespace
}  // namespace testing
}  // namespace zelvar
