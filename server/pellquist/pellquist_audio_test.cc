// The websocket session handler's audio intake, stop, result replies and
// latency records, over recording sessions and real websocket clients.
#include "server/pellquist/pellquist.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "base/at_exit.h"
#include "base/flags_lite.h"
#include "server/framework/latency_metrics.h"
#include "server/pellquist/pellquist_flags.h"
#include "server/pellquist/pellquist_harness_for_test.h"
#include "server/testing/scripted_http_server.h"

namespace zelvar {


namespace testing {
namespace {

using Reply = ScriptedHttpServer::Reply;


// `n` distinct bytes starting at `first`.
std::string Bytes(int n, char first = 'a') {
  // The pattern repeats after 26 bytes. Starting at 'a' it stays within the letters, while
  // starting at 'b' its last value is '{' (98 + 25 = 123). Two long strings with different starts
  // therefore differ at equal offsets, which lets a comparison notice audio taken from the wrong
  // message.
  std::string bytes;
  for (int i = 0; i < n; ++i) bytes += static_cast<char>(first + i % 26);
  return bytes;
}

// An empty `raw` falls back to `text`, so a case names the raw text just when it should differ
// from the final one. A hypothesis with a truly empty raw text can't be built this way unless
// `text` is empty too.
RecognizerResult Hypothesis(const std::string& text,
                            const std::string& raw = "",
                            const std::string& phones = "") {
  RecognizerResult result;
  result.text = text;
  result.raw_text = raw.empty() ? text : raw;
  result.phones = phones;
  result.confidence = 0.5;
  return result;
}

class PellquistAudioTest : public ::testing::Test {
 protected:
  // The flags and the timeout unit are process-wide, and the tests below change them freely.
  // Putting them back here rather than at the end of a test body matters because a failed ASSERT
  // leaves the body early, while TearDown still runs. A test that changes a further flag needs a
  // line here.
  void TearDown() override {
    FLAGS_streaming_timeout = 5;
    Pellquist::SetTimeoutUnitForTest(1.0);
    FLAGS_latency_metrics_rate = 10;
    FLAGS_normal_latency_threshold = 3000;
    FLAGS_query_checker_url = "http://localhost/spell_check";
    FLAGS_enable_query_checker = true;
    FLAGS_blank_wake_phrase = "";
    FLAGS_blank_wake_phrase_appkeys = "";
  }

  // As a fixture member it exists before the test body creates a harness and is destroyed after
  // the body's locals are gone.
  base::AtExitManager at_exit_;
};

TEST_F(PellquistAudioTest, OddBytesAreCarriedIntoTheNextMessage) {
  // `sizes` are the message lengths sent and `fed` the lengths the session should receive. For {3,
  // 3, 2}, the first message feeds 2 bytes and holds 1, the held byte plus 3 makes a feed of 4,
  // and the last 2 pass straight through. For {3, 4}, 1 + 4 = 5 bytes give a feed of 4 and a new
  // held byte.
  const struct {
    std::vector<int> sizes;
    std::vector<int> fed;
    bool held_at_end;
  } cases[] = {
      {{3, 3, 2}, {2, 4, 2}, false},
      {{3}, {2}, true},
      {{2, 3, 1}, {2, 2, 2}, false},
      {{4, 2}, {4, 2}, false},
      // A held byte goes in front of an even message, whose last byte is
      // held in its place.
      {{3, 4}, {2, 4}, true},
      {{3, 4, 1}, {2, 4, 2}, false},
  };
  for (const auto& c : cases) {
    // A new harness for each case keeps a byte held by one case out of the feeds of the next.
    PellquistHarness harness;
    ASSERT_TRUE(harness.started());
    std::vector<ClientMessage> messages = {Text(kStart)};
    std::string sent;
    char first = 'a';
    for (int size : c.sizes) {
      messages.push_back(Binary(Bytes(size, first)));
      sent += Bytes(size, first);
      // Advancing the start by the message size makes the messages one running sequence,
      // "abcdefgh" for {3, 3, 2}. No byte occurs twice in a case, so a lost, repeated or swapped
      // byte changes the text compared below.
      first += size;
    }
    messages.push_back(Text(kEnd));
    // The two replies are the ready message that answers START and the final result that answers
    // END.
    const std::vector<std::string> replies = harness.Converse(messages, 2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(harness.script()->FeedSizes(), c.fed);
    // A byte still held when END arrives is neither fed nor cleared by the end of the utterance,
    // so the flag can be read from the handler afterwards.
    EXPECT_EQ(PellquistTestPeer::has_odd_byte(*harness.handler()),
              c.held_at_end);
    // The bytes arrive in order; a held last byte is never fed.
    EXPECT_EQ(harness.script()->Fed(),
              sent.substr(0, sent.size() - (c.held_at_end ? 1 : 0)));
  }
}

TEST_F(PellquistAudioTest, EmptyMessageIsAnAlertAndTheUtteranceGoesOn) {
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> replies = harness.Converse(
      {Text(kStart), Binary("ab"), Binary(""), Binary("cd"), Text(kEnd)}, 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[1].find("\"speech_end\""), std::string::npos);
  // This text is also contained in the alert line counted next. The two occurrences are therefore
  // the alert itself and one more line without the alert prefix.
  EXPECT_EQ(CountOf(log, "Receive empty binary data on connection: 0x"), 2);
  EXPECT_EQ(CountOf(log, "alert: Receive empty binary data on connection: 0x"),
            1);
  // The audio on both sides of the empty message is fed in order, so the empty message neither
  // ends the utterance nor disturbs the bytes around it.
  EXPECT_EQ(harness.script()->Fed(), "abcd");
}

TEST_F(PellquistAudioTest, AudioBeforeStartIsDecodedFirstUpToTheBound) {
  {
    PellquistHarness harness;
    ASSERT_TRUE(harness.started());
    harness.Converse({Binary("ab"), Binary("cd"), Text(kStart), Binary("ef"),
                      Text(kEnd)},
                     2);
    // The two early messages are joined with the first one after START, giving a single feed of 2
    // + 2 + 2 = 6 bytes instead of three feeds of 2.
    EXPECT_EQ(harness.script()->FeedSizes(), std::vector<int>{6});
    EXPECT_EQ(harness.script()->Fed(), "abcdef");
  }
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  // The early audio is 330000 bytes against a bound of 320000. The first message fits whole, and
  // the second is cut after 20000 of its 30000 bytes. The differing start letters put a visible
  // seam at offset 300000.
  const std::string early = Bytes(300000) + Bytes(30000, 'b');
  ::testing::internal::CaptureStderr();
  harness.Converse({Binary(early.substr(0, 300000)),
                    Binary(early.substr(300000)), Binary("zz"), Text(kStart),
                    Binary("ef"), Text(kEnd)},
                   2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // One line is logged for the whole overflow, naming the message in which dropping began. The
  // "zz" message that follows is dropped too but adds no second line.
  EXPECT_EQ(CountOf(log, "audio before START exceeds 320000 bytes: dropped "
                         "from a message of 30000 bytes on"),
            1);
  // Neither the cut 10000 bytes nor "zz" are fed, yet "ef" is: the bound applies to audio waiting
  // for START, and intake goes on normally once START has come.
  EXPECT_EQ(harness.script()->Fed(), early.substr(0, 320000) + "ef");
}

TEST_F(PellquistAudioTest, AudioAfterEndReachesNoSession) {
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  ::testing::internal::CaptureStderr();
  // Everything after the first END arrives too late: one binary message, a repeated END and a
  // CANCEL. Each must be ignored without another reply or another call that finishes the session.
  harness.Converse({Text(kStart), Binary("ab"), Text(kEnd), Binary("cd"),
                    Text(kEnd), Text(kCancel)},
                   2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(harness.script()->Fed(), "ab");
  EXPECT_EQ(CountOf(log, ", ignore binary data arrived after signal "
                         "END/CANCEL, ready_to_exit_: 1, has_started_: 1"),
            1);
  // The count of two covers the repeated END and the CANCEL, since both are expected to log this
  // same text.
  EXPECT_EQ(CountOf(log, ", ignore duplicate signal: END, ready_to_exit_: 1, "
                         "has_started_: 1"),
            2);
  // The prefix also matches FinishDecodingAndGetResult, so a second finish under either name would
  // raise the count above one.
  EXPECT_EQ(harness.script()->CallsStartingWith("FinishDecoding").size(), 1u);
}

TEST_F(PellquistAudioTest, FrameTimesCountEvery320Bytes) {
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  harness.Converse({Text(kStart), Binary(Bytes(3000)), Binary(Bytes(210)),
                    Text(kEnd)},
                   2);
  // The two messages total 3210 bytes, which is 10 frames of 320 and 10 bytes over. The first
  // gives 9 frames and leaves 120 bytes; 120 + 210 = 330 then completes the tenth. Counting each
  // message on its own would give 9, so the remainder has to carry over between messages.
  EXPECT_EQ(PellquistTestPeer::frame_count(*harness.handler()), 10u);
  EXPECT_EQ(PellquistTestPeer::pending_bytes(*harness.handler()), 10);
}

TEST_F(PellquistAudioTest, SlowStreamIsMarkedAndFastOneIsNot) {
  for (bool slow : {true, false}) {
    PellquistHarness harness;
    ASSERT_TRUE(harness.started());
    // 50 frames of audio (half a second) in ten messages: spread over
    // about 0.9 s, half of real time, or sent at once.
    std::vector<ClientMessage> messages = {Text(kStart)};
    for (int i = 0; i < 10; ++i) {
      // 1600 bytes are 5 frames, so ten messages make the 50. The first message goes out without a
      // delay, which leaves nine pauses of 100 ms for the slow run.
      messages.push_back(Binary(Bytes(1600), slow && i > 0 ? 100 : 0));
    }
    messages.push_back(Text(kEnd));
    ::testing::internal::CaptureStderr();
    harness.Converse(messages, 2);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(log, " streaming data is too slow."), slow ? 1 : 0)
        << slow;
    // The metrics flag must agree with the log line: it turns false in the same run that logs the
    // warning and stays true in the other.
    EXPECT_EQ(PellquistTestPeer::metrics(*harness.handler())
                  .streaming_speed_ok(),
              !slow);
  }
}

TEST_F(PellquistAudioTest, RepliesCarryTheirMembersAndPresenceRules) {
  // The two alignments differ in every field, so a member written from the wrong entry shows up in
  // the reply. The peak of -1 is expected to be sent as it stands, not left out.
  Alignment first;
  first.word = "hello";
  first.start_frame = 3;
  first.duration = 20;
  first.peak = -1;
  Alignment second = first;
  second.word = "world";
  second.start_frame = 23;
  second.duration = 15;
  second.peak = 30;
  struct Case {
    std::string name;
    std::vector<RecognizerResult> hypotheses;
    float noise;
    std::vector<Alignment> alignments;
    std::string start;
    std::string end;
    std::string reply;
  };
  // Optional members are absent rather than empty. A noise score of -1 is omitted while -0.5 is
  // sent, `nbest` lists the hypotheses from the second on, and `phone_sequence` appears when the
  // first one has phones. With no hypothesis the three content members remain as empty strings.
  // Continuous decoding and cancel reduce the reply to an empty `content` and the type, even
  // though a hypothesis, noise or alignments exist.
  const Case cases[] = {
      {"one hypothesis", {Hypothesis("hello", "hello raw")}, -1.0f, {}, kStart,
       kEnd,
       R"({"content":"hello","content_with_tag":"hello",)"
       R"("raw_content":"hello raw","type":"speech_end"})"},
      {"three hypotheses, noise, phones",
       {Hypothesis("a", "", "p1 p2"), Hypothesis("b"), Hypothesis("c")},
       -0.5f,
       {},
       kStart,
       kEnd,
       R"({"content":"a","content_with_tag":"a","nbest":["b","c"],)"
       R"("noise_score":-0.5,"phone_sequence":"p1 p2","raw_content":"a",)"
       R"("type":"speech_end"})"},
      {"two hypotheses: one n-best entry",
       {Hypothesis("a"), Hypothesis("b")},
       -1.0f,
       {},
       kStart,
       kEnd,
       R"({"content":"a","content_with_tag":"a","nbest":["b"],)"
       R"("raw_content":"a","type":"speech_end"})"},
      {"alignments and tags",
       {Hypothesis("a <x>b</x>  c", "raw")},
       -1.0f,
       {first, second},
       kStart,
       kEnd,
       R"({"content":"a b c","content_with_tag":"a b c","raw_content":"raw",)"
       R"("time_stamp":[{"Length":20,"Peak":-1,"Start":3,"Word":"hello"},)"
       R"({"Length":15,"Peak":30,"Start":23,"Word":"world"}],)"
       R"("type":"speech_end"})"},
      {"no hypothesis", {}, -1.0f, {}, kStart, kEnd,
       R"({"content":"","content_with_tag":"","raw_content":"",)"
       R"("type":"speech_end"})"},
      {"continuous", {Hypothesis("hello")}, 0.5f, {first},
       R"({"signal":"start","continuous_decoding":"enable"})", kEnd,
       R"({"content":"","type":"speech_end"})"},
      {"cancel", {Hypothesis("hello")}, -1.0f, {}, kStart, kCancel,
       R"({"content":"","type":"speech_cancel"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<SessionScript>();
    // The script is filled in before the harness takes it, so the session finds the complete
    // result from its first call on.
    script->result.results = c.hypotheses;
    script->result.noise_score = c.noise;
    script->result.alignments = c.alignments;
    PellquistHarness harness(script);
    ASSERT_TRUE(harness.started());
    const std::vector<std::string> replies =
        harness.Converse({Text(c.start), Binary("ab"), Text(c.end)}, 2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], kReady);
    // Comparing the whole string checks absent members as well as present ones, and the trailing
    // newline too. The expected texts list members alphabetically because JsonCpp keeps object
    // members sorted by name; a new member has to be inserted at its sorted place.
    EXPECT_EQ(replies[1], c.reply + "\n");
    const std::vector<std::string> calls = script->Calls();
    // InterruptDecoding is expected for CANCEL alone, but the last call is the same in both cases:
    // a cancelled utterance still finishes its session and collects the result, although the reply
    // doesn't show it.
    const bool interrupted =
        !script->CallsStartingWith("InterruptDecoding").empty();
    EXPECT_EQ(interrupted, c.end == kCancel);
    EXPECT_EQ(calls.back(), "FinishDecodingAndGetResult");
  }
}

// The short pauses the session reported tag the final text; a pause text
// found earlier in the text than an earlier one keeps both tags whole.
TEST_F(PellquistAudioTest, ShortPausesTagTheFinalText) {
  auto script = std::make_shared<SessionScript>();
  script->result.results = {Hypothesis("ab cd")};
  PellquistHarness harness(script);
  ASSERT_TRUE(harness.started());
  // The client is driven step by step because the pause events have to be raised between the ready
  // reply and END.
  WebsocketClient client;
  ASSERT_TRUE(client.Connect(harness.port(), kWaitMs));
  ASSERT_TRUE(client.SendText(kStart));
  std::string reply;
  // Waiting for the ready reply makes sure START has been handled before the session's event
  // handler is looked up below.
  ASSERT_TRUE(client.ReceiveText(&reply, kWaitMs));
  RecognizerEventInterface* events = nullptr;
  {
    MutexLock lock(&script->mutex);
    events = script->handler;
  }
  ASSERT_NE(events, nullptr);
  Json::Value pause;
  // In "ab cd" the text "cd" ends at offset 5 and "ab" at offset 2, so the pauses are reported in
  // the reverse of their text order. Placing one tag must neither split the other nor shift it off
  // its word.
  pause["partial"] = "cd";
  events->OnShortPauseDetected(pause);
  pause["partial"] = "ab";
  events->OnShortPauseDetected(pause);
  ASSERT_TRUE(client.SendText(kEnd));
  ASSERT_TRUE(client.ReceiveText(&reply, kWaitMs));
  const std::string tag = "<short_pause>400</short_pause>";
  Json::Value end;
  ASSERT_TRUE(Json::Reader().parse(reply, end));
  EXPECT_EQ(end["content_with_tag"].asString(), "ab" + tag + " cd" + tag);
  EXPECT_EQ(end["content"].asString(), "ab cd");
}

TEST_F(PellquistAudioTest, SpellCheckOfAControllerDownstream) {
  // The appkey contains '&' and '=' so that the request line can show whether it was encoded.
  const std::string controller =
      R"({"signal":"start","downstream":"controller","appkey":"k&x=1"})";
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string start;
    bool checker;
    std::string content;
    int requests;
  };
  // `content` changes only when the request succeeds and yields a non-empty candidate list, and
  // then takes the first candidate. The 500 answer carries a usable list that must still be
  // ignored. The last two cases script no reply because no request may be made at all.
  const Case cases[] = {
      {"candidates", {Reply::Answer(200, R"({"candidates":["x","y"]})")},
       controller, true, "x", 1},
      {"failed request", {Reply::Answer(500, R"({"candidates":["x"]})")},
       controller, true, "hello", 1},
      {"no candidates", {Reply::Answer(200, R"({"other":["x"]})")}, controller,
       true, "hello", 1},
      {"empty candidates", {Reply::Answer(200, R"({"candidates":[]})")},
       controller, true, "hello", 1},
      {"not an object", {Reply::Answer(200, R"(["x"])")}, controller, true,
       "hello", 1},
      {"checker off", {}, controller, false, "hello", 0},
      {"other downstream", {}, kStart, true, "hello", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, so the request count starts at zero and a reply left unused
    // can't answer a later case.
    ScriptedHttpServer http;
    ASSERT_TRUE(http.Start());
    for (const Reply& reply : c.replies) http.AddReply(reply);
    FLAGS_query_checker_url = http.Url("/spell_check");
    FLAGS_enable_query_checker = c.checker;
    auto script = std::make_shared<SessionScript>();
    script->result.results = {Hypothesis("hello")};
    PellquistHarness harness(script);
    ASSERT_TRUE(harness.started());
    const std::vector<std::string> replies =
        harness.Converse({Text(c.start), Text(kEnd)}, 2);
    ASSERT_EQ(replies.size(), 2u);
    Json::Value end;
    ASSERT_TRUE(Json::Reader().parse(replies[1], end));
    EXPECT_EQ(end["content"].asString(), c.content);
    EXPECT_EQ(end["content_with_tag"].asString(), c.content);
    // The raw text keeps the recognizer's wording even when the corrected text replaces both other
    // members.
    EXPECT_EQ(end["raw_content"].asString(), "hello");
    // This has to be an ASSERT, because the first request line is indexed next and would not exist
    // if the count were wrong.
    ASSERT_EQ(http.RequestLines().size(), static_cast<size_t>(c.requests));
    if (c.requests == 1) {
      EXPECT_EQ(http.RequestLines()[0],
                "GET /spell_check?query=hello&appkey=k%26x%3D1 HTTP/1.1");
    }
  }
}

TEST_F(PellquistAudioTest, WakePhraseIsBlankedOnlyForListedAppkeys) {
  FLAGS_blank_wake_phrase = "hey you";
  FLAGS_blank_wake_phrase_appkeys = "K1,K2";
  // "K2" is the second entry of "K1,K2", so the list has to be split at the comma for the case to
  // pass. An empty appkey counts as not listed and leaves the phrase in place.
  const struct {
    std::string appkey;
    std::string content;
  } cases[] = {{"K2", ""}, {"K3", "hey you"}, {"", "hey you"}};
  for (const auto& c : cases) {
    auto script = std::make_shared<SessionScript>();
    script->result.results = {Hypothesis("hey you")};
    PellquistHarness harness(script);
    ASSERT_TRUE(harness.started());
    const std::vector<std::string> replies = harness.Converse(
        {Text(R"({"signal":"start","appkey":")" + c.appkey + "\"}"),
         Text(kEnd)},
        2);
    ASSERT_EQ(replies.size(), 2u);
    Json::Value end;
    ASSERT_TRUE(Json::Reader().parse(replies[1], end));
    EXPECT_EQ(end["content"].asString(), c.content) << c.appkey;
  }
}

TEST_F(PellquistAudioTest, LatencyRecordsOfSampledUtterances) {
  LatencyMetricsReporter* reporter = LatencyMetricsReporter::GetInstance();
  struct Case {
    std::string name;
    int rate;
    int eos;
    bool partial;
    std::string start;
    std::vector<std::string> groups;
    bool slow_warning;
  };
  const std::string start = R"({"signal":"start","argv4":"m1"})";
  // Two frames are sent, numbered 0 and 1, so an `eos` of 1 is the last usable frame, 2 lies
  // beyond the audio and -1 means none was found. A partial result adds a second record, and
  // dictation changes the group names. A rate of 100 samples each of these utterances and 0
  // samples none.
  const Case cases[] = {
      {"no partial", 100, 1, false, start, {"kVoiceSearch"}, true},
      {"partial", 100, 1, true, start, {"kVoiceSearch", "kVoiceSearchPartial"},
       true},
      {"dictation", 100, 0, true,
       R"({"signal":"start","argv4":"m1","enable_dictation":"enable"})",
       {"kVoiceInput", "kVoiceInputPartial"}, true},
      {"not sampled", 0, 1, true, start, {}, false},
      {"no end of speech", 100, -1, false, start, {}, false},
      {"end of speech beyond the frames", 100, 2, false, start, {}, false},
  };
  // With the threshold at zero, the slow warning is expected for each case that records a latency,
  // without the test having to cause a real delay.
  FLAGS_normal_latency_threshold = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLAGS_latency_metrics_rate = c.rate;
    // The reporter is a single instance shared by the whole process, so records left by an earlier
    // case or test are discarded first.
    reporter->Drain();
    auto script = std::make_shared<SessionScript>();
    script->eos_frame = c.eos;
    PellquistHarness harness(script);
    ASSERT_TRUE(harness.started());
    WebsocketClient client;
    ASSERT_TRUE(client.Connect(harness.port(), kWaitMs));
    ASSERT_TRUE(client.SendText(c.start));
    std::string reply;
    ASSERT_TRUE(client.ReceiveText(&reply, kWaitMs));
    // The partial result is raised after the ready reply and before any audio, and therefore well
    // before END triggers the records.
    if (c.partial) {
      MutexLock lock(&script->mutex);
      Json::Value partial;
      partial["partial"] = "he";
      script->handler->OnPartialResult(partial);
    }
    ASSERT_TRUE(client.SendBinary(Bytes(640)));  // two frames
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(client.SendText(kEnd));
    ASSERT_TRUE(client.ReceiveText(&reply, kWaitMs));
    client.Close();
    // The handler has to be finished before the log and the records are read; otherwise a record
    // written after the reply could be missed or land in the next case.
    harness.WaitIdle();
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> groups;
    for (const auto& record : reporter->Drain()) {
      groups.push_back(record->group);
      EXPECT_EQ(record->msg_id, "m1");
    }
    // The order counts as well: the record of the final result comes before that of the partial
    // one.
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(CountOf(log, "Latency exceeds debug threshold, latency: "),
              c.slow_warning ? 1 : 0);
    EXPECT_EQ(CountOf(log, "marlo url: http://localhost/speeches?detail=true"
                           "&argv4=m1"),
              c.slow_warning ? 1 : 0);
    // This line depends on a usable end of speech and not on sampling, so the case with rate 0
    // still expects it while expecting no record.
    EXPECT_EQ(CountOf(log, ", eos_frame: "),
              c.eos >= 0 && c.eos < 2 ? 1 : 0);
    // A second call records nothing.
    harness.handler()->RecordRecognitionDelay();
    EXPECT_EQ(reporter->Size(), 0u);
  }
}

TEST_F(PellquistAudioTest, StreamingTimeoutEndsTheUtteranceAsEndDoes) {
  // The timeout is the flag times the unit in seconds, here 1 * 0.02. TearDown restores both, or
  // later tests would time out in the middle of an utterance.
  FLAGS_streaming_timeout = 1;
  Pellquist::SetTimeoutUnitForTest(0.02);  // 20 ms
  PellquistHarness harness;
  ASSERT_TRUE(harness.started());
  ::testing::internal::CaptureStderr();
  // No END is sent, so the second reply can come only from the timeout.
  const std::vector<std::string> replies =
      harness.Converse({Text(kStart), Binary("ab")}, 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[1].find("\"speech_end\""), std::string::npos);
  EXPECT_EQ(CountOf(log, " Audio data streaming timeout is fired."), 1);
}

// Many clients at once: each gets the reply its last signal asks for, or
// none when it closes early, and every handler thread ends.
TEST_F(PellquistAudioTest, HundredConcurrentClients) {
  auto script = std::make_shared<SessionScript>();
  script->result.results = {Hypothesis("hello")};
  PellquistHarness harness(script);
  ASSERT_TRUE(harness.started());
  constexpr int kClients = 100;
  // A guard against a hang only: a hundred connections at once can be slow
  // on a loaded machine or under a sanitizer.
  constexpr int kGuardMs = 60000;
  // The vector gets its full size before the threads start, and each thread writes just its own
  // element, so no lock is needed. Growing it while they run would break that.
  std::vector<std::string> outcome(kClients);
  // The connections open one after the other (the server gives a handshake
  // a second), then all clients talk at once.
  std::vector<std::unique_ptr<WebsocketClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WebsocketClient>());
    ASSERT_TRUE(clients.back()->Connect(harness.port(), kGuardMs)) << i;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop variable moves on while the thread runs;
    // everything else is shared by reference and outlives the join below.
    threads.emplace_back([&, i] {
      // Of the 100 clients, 25 cancel (1, 5, ... 97) and 5 close early (3, 23, 43, 63, 83). The
      // groups can't overlap, since a number that leaves 3 when divided by 20 also leaves 3 when
      // divided by 4. The other 70 send END.
      const bool cancel = i % 4 == 1;
      const bool early = i % 20 == 3;
      WebsocketClient& client = *clients[i];
      std::string reply;
      client.SendText(kStart);
      if (!client.ReceiveText(&reply, kGuardMs) ||
          reply != kReady) {
        outcome[i] = "no ready: " + reply;
        return;
      }
      // The sizes run from 641 to 645, mixing odd and even messages. They total 3215 bytes, so
      // each client also finishes with a byte held back.
      for (int k = 0; k < 5; ++k) client.SendBinary(Bytes(641 + k));
      if (early) {
        client.Close();
        outcome[i] = "closed";
        return;
      }
      client.SendText(cancel ? kCancel : kEnd);
      // If no reply arrives, the outcome stays empty, which matches none of the expected values
      // and so fails the check after the join.
      if (client.ReceiveText(&reply, kGuardMs)) {
        Json::Value value;
        Json::Reader().parse(reply, value);
        outcome[i] = value["type"].asString();
      }
      client.Close();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kClients; ++i) {
    const std::string expected = i % 20 == 3   ? "closed"
                                 : i % 4 == 1 ? "speech_cancel"
                                              : "speech_end";
    EXPECT_EQ(outcome[i], expected) << i;
  }
  EXPECT_TRUE(harness.WaitIdle());
  // Once the server is idle, as many handlers must be idle as were ever made; a handler stuck
  // after an early close would leave the first number short.
  EXPECT_EQ(harness.server().idle_handlers(), harness.server().handlers_made());
}

}  // namespace
}  // namespace testing
}  // namespace zelvar
