// The websocket session handler end to end: real websocket clients, the
// loopback server, real sessions of the demo model and the real grammar
// compiler with contact resources of type kPoi over the demo's tone words.
#include "server/pellquist/pellquist.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "base/at_exit.h"
#include "base/file/proto_util.h"
#include "base/flags_lite.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/grammar_compiler_impl.h"
#include "grammar/hclg_models_for_test.h"
#include "server/pellquist/pellquist_flags.h"
#include "server/pellquist/pellquist_harness_for_test.h"
#include "server/pellquist/vantrel_session.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_grammar_for_test.h"
#include "testdata/demo/demo_model.h"

namespace zelvar {
namespace testing {
namespace {

using zelvar::demo::DemoDir;

// The sample as 16-bit little-endian PCM.
std::string SamplePcm() {
  const kaldi::Vector<float> wave = demo::RenderUtterance(
      demo::SamplePlan(16000.0f),
      demo::ToneFrequencies(DemoDir() + "/options.conf"));
  std::string pcm;
  pcm.reserve(2 * wave.Dim());
  for (int i = 0; i < wave.Dim(); ++i) {
    // Clamping comes before the rounding and the cast, because a sample beyond 16 bits would
    // otherwise wrap: 40000.0 becomes 32767 here, not a negative value.
    const long value = std::lround(std::fmax(-32768.0, std::fmin(32767.0, wave(i))));
    // The step through int16_t keeps the two's complement bits, so -2 becomes 0xFFFE and is
    // appended as the bytes FE FF. Shifting and masking give that order on a host of either
    // endianness.
    const uint16_t sample = static_cast<uint16_t>(static_cast<int16_t>(value));
    pcm += static_cast<char>(sample & 0xff);
    pcm += static_cast<char>(sample >> 8);
  }
  return pcm;
}

std::string SampleText() {
  std::string text;
  for (const std::string& word : demo::SampleSentence()) {
    text += (text.empty() ? "" : " ") + word;
  }
  return text;
}

// `pcm` cut into messages of the given sizes, in turn, to its end.
std::vector<ClientMessage> Pieces(const std::string& pcm,
                                  const std::vector<int>& sizes) {
  // The sizes repeat until the data runs out, and substr cuts the last piece short: 5 bytes with
  // sizes {2} give pieces of 2, 2 and 1. Empty data gives no messages. `sizes` must not be empty,
  // since its length is a divisor, and needs a positive entry, or `at` would never advance.
  std::vector<ClientMessage> messages;
  size_t at = 0;
  for (size_t k = 0; at < pcm.size(); ++k) {
    const size_t size = sizes[k % sizes.size()];
    messages.push_back(Binary(pcm.substr(at, size)));
    at += size;
  }
  return messages;
}

// Returns the empty text for a reply that is not a JSON object and also for an object without
// "content", so tests that expect empty content compare the whole reply instead.
std::string ContentOf(const std::string& reply) {
  Json::Value value;
  if (!Json::Reader().parse(reply, value) || !value.isObject()) return "";
  return value["content"].asString();
}

// Loads a fresh model and renders the sample for each test. The harness is a local of the test
// body, so its handlers and sessions are gone before the model they point into is destroyed.
class PellquistDemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MorwickParams params;
    // A fatal failure here makes gtest skip the test body, so no test runs with a null model_.
    ASSERT_TRUE(ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto",
                                    "$model_path", DemoDir(), &params));
    model_ = std::make_unique<Morwick>(params);
    pcm_ = SamplePcm();
  }
  void TearDown() override {
    // Both settings are process-wide and the audio gap test changes them. Restoring them here
    // works even when a test stops at a failed ASSERT. The 5 repeats the default in
    // pellquist_flags.cc and must change with it.
    FLAGS_streaming_timeout = 5;
    Pellquist::SetTimeoutUnitForTest(1.0);
  }

  // Handlers over sessions of the demo model that compile contacts with
  // the real compiler.
  std::unique_ptr<PellquistHarness> MakeHarness() {
    // The factory runs once for each connection, long after this method has returned, so it
    // captures the plain pointer by value. The fixture keeps ownership of the model.
    Morwick* model = model_.get();
    const demo::DemoCompilerFiles files =
        demo::WriteDemoCompilerFiles("pellquist-demo-", kPoi, "CONTACT");
    return std::make_unique<PellquistHarness>(
        [model] { return MakeVantrelSession(model); },
        std::make_shared<GrammarCompilerManager>(files.compiler),
        files.resources);
  }

  // Declared first so that it is constructed before the model and destroyed after it.
  base::AtExitManager at_exit_;
  std::unique_ptr<Morwick> model_;
  std::string pcm_;
};

TEST(PellquistDemoDeathTest, HandlerOfNoModel) {
  // The cast picks the constructor that takes a model; the harness uses another one that takes a
  // session. The test stands outside the fixture, as it needs no loaded model, and its suite name
  // ends in DeathTest so that gtest runs it before the suites that start threads.
  EXPECT_DEATH(Pellquist(static_cast<Morwick*>(nullptr), nullptr, nullptr,
                         nullptr, nullptr, Pellquist::WordLists(), nullptr,
                         std::vector<int32_t>()),
               "Morwick initialize failed\\.");
}

TEST_F(PellquistDemoTest, SampleInUnevenPiecesGivesThePlannedSentence) {
  std::unique_ptr<PellquistHarness> harness = MakeHarness();
  ASSERT_TRUE(harness->started());
  std::vector<ClientMessage> messages = {Text(kStart)};
  // These sizes add up to 9781 bytes, with cuts at offsets 3200, 4801, 5778, 5781 and 9781. The
  // odd offsets split a 16-bit sample between two messages, so the text comes out right only if
  // the handler carries the spare byte over to the next message.
  for (const ClientMessage& piece : Pieces(pcm_, {3200, 1601, 977, 3, 4000}))
    messages.push_back(piece);
  messages.push_back(Text(kEnd));
  messages.push_back(Text(kEnd));  // a second END gets no reply
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> replies = harness->Converse(messages, 2);
  // Converse waits for the handlers to go idle before it returns, so the line logged for the
  // second END is already in the captured text.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(log.find(", ignore duplicate signal: END, ready_to_exit_: 1"),
            std::string::npos);
  // Searches only from the duplicate-signal line onwards. This check depends on the one before it:
  // if that line were missing, the search would start at npos and find nothing, and so pass.
  EXPECT_EQ(log.find("speech_end", log.find(", ignore duplicate signal")),
            std::string::npos);
  EXPECT_EQ(replies[0], kReady);
  EXPECT_EQ(TypeOf(replies[1]), "speech_end");
  EXPECT_EQ(ContentOf(replies[1]), SampleText());
}

TEST_F(PellquistDemoTest, ContactListIsCompiledAndCached) {
  std::unique_ptr<PellquistHarness> harness = MakeHarness();
  ASSERT_TRUE(harness->started());
  // The user id "u" is the key under which the compiled contacts are looked up in the cache below.
  std::vector<ClientMessage> messages = {Text(
      R"({"signal":"start","user_info_id":"u","contact_list":"alpha;kilo"})")};
  for (const ClientMessage& piece : Pieces(pcm_, {3200}))
    messages.push_back(piece);
  messages.push_back(Text(kEnd));
  const std::vector<std::string> replies = harness->Converse(messages, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], kReady);
  // The model's graph decodes the utterance: the session's resource takes
  // no contact grammar.
  EXPECT_EQ(ContentOf(replies[1]), SampleText());

  // The handlers share this mutex for the cache. It is held to the end of the test because `entry`
  // refers into the cache, and it is released before the harness that owns it is destroyed.
  MutexLock lock(harness->cache_mutex());
  const auto it = harness->cache()->Peek("u");
  ASSERT_NE(it, harness->cache()->end());
  const UserInfo& entry = *it->second;
  ASSERT_NE(entry.fst, nullptr);
  ASSERT_NE(entry.symbols, nullptr);
  EXPECT_GT(entry.fst->NumStates(), 0);
  // The names became words of their own beyond the shared table, each
  // written between the slot's tags for its tones spelt by the table's
  // phone words; a word left out of the list is not in the graph.
  const fst::SymbolTable& base = *harness->resources()->word_symbols();
  struct Case {
    std::string word;
    std::set<std::string> written;
  };
  const Case cases[] = {{"alpha", {"<contact> alpha <contact>"}},
                        {"kilo", {"<contact> kilo <contact>"}},
                        {"delta", {}}};
  for (const Case& c : cases) {
    std::vector<int> spelling;
    // Word ids count from 1 while the word list is indexed from 0, hence the -1. A tone numbered 3
    // would be looked up as "T3_PHONE".
    for (const int32_t tone : demo::Words()[demo::WordId(c.word) - 1].tones) {
      spelling.push_back(static_cast<int>(
          base.Find("T" + std::to_string(tone) + "_PHONE")));
    }
    // The sets must be equal, so an extra reading of the spelling fails as surely as a missing
    // one. For "delta" the expected set is empty, which shows that the graph does not accept
    // arbitrary tone sequences.
    EXPECT_EQ(grammar_test::WordsFor(*entry.fst, spelling, *entry.symbols),
              c.written)
        << c.word;
    EXPECT_EQ(base.Find(c.word), fst::kNoSymbol) << c.word;
    EXPECT_EQ(entry.symbols->Find(c.word) != fst::kNoSymbol,
              !c.written.empty())
        << c.word;
  }
}

TEST_F(PellquistDemoTest, CancelAfterAudioRepliesSpeechCancel) {
  std::unique_ptr<PellquistHarness> harness = MakeHarness();
  ASSERT_TRUE(harness->started());
  std::vector<ClientMessage> messages = {Text(kStart)};
  // At most ten pieces of 1600 samples each. No END follows, so the reply can only come from the
  // cancel.
  for (const ClientMessage& piece : Pieces(pcm_.substr(0, 32000), {3200}))
    messages.push_back(piece);
  messages.push_back(Text(kCancel));
  ::testing::internal::CaptureStderr();
  const std::vector<std::string> replies = harness->Converse(messages, 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], "{\"content\":\"\",\"type\":\"speech_cancel\"}\n");
  EXPECT_NE(log.find(", get CANCEL signal"), std::string::npos);
}

TEST_F(PellquistDemoTest, AudioGapEndsTheUtteranceAsEndDoes) {
  // The time-out is this flag times the unit set below: 1 * 0.2 s = 200 ms. Both are set before
  // the harness makes any handler.
  FLAGS_streaming_timeout = 1;
  // 200 ms: the pieces themselves come without a gap.
  Pellquist::SetTimeoutUnitForTest(0.2);
  std::unique_ptr<PellquistHarness> harness = MakeHarness();
  ASSERT_TRUE(harness->started());
  // All the audio is sent, but no END. Converse then keeps the connection open while it waits for
  // the second reply, so neither a signal nor a close can end the utterance before the time-out
  // does.
  std::vector<ClientMessage> messages = {Text(kStart)};
  for (const ClientMessage& piece : Pieces(pcm_, {3200}))
    messages.push_back(piece);
  // The rest would come after a two-second gap; the time-out ends the
  // utterance first.
  const std::vector<std::string> replies = harness->Converse(messages, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(TypeOf(replies[1]), "speech_end");
  EXPECT_EQ(ContentOf(replies[1]), SampleText());
}

// A client that goes away mid-utterance: the handler ends the utterance
// itself before its session can be deleted (the session's own safety net,
// which warns, is never needed), and the next connection decodes.
TEST_F(PellquistDemoTest, ConnectionClosedMidUtteranceEndsItsUtterance) {
  std::unique_ptr<PellquistHarness> harness = MakeHarness();
  ASSERT_TRUE(harness->started());
  constexpr int kRounds = 8;
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < kRounds; ++round) {
    // None, some or nearly all of the audio before the close.
    std::vector<ClientMessage> messages = {Text(kStart)};
    // The rounds send 0, 1/4, 1/2 and 3/4 of the audio, each twice. The multiplication must come
    // before the division: (round % 4) / 4 alone would be 0 in every round.
    const std::string sent = pcm_.substr(0, pcm_.size() * (round % 4) / 4);
    for (const ClientMessage& piece : Pieces(sent, {3200}))
      messages.push_back(piece);
    // Asks for the ready reply only, then closes with neither END nor CANCEL sent, possibly while
    // audio is still being worked on.
    const std::vector<std::string> replies = harness->Converse(messages, 1);
    ASSERT_EQ(replies.size(), 1u) << round;
    EXPECT_EQ(replies[0], kReady) << round;
  }
  std::vector<ClientMessage> messages = {Text(kStart)};
  for (const ClientMessage& piece : Pieces(pcm_, {3200}))
    messages.push_back(piece);
  messages.push_back(Text(kEnd));
  const std::vector<std::string> replies = harness->Converse(messages, 2);
  // Must come before the captured log is taken, so that a warning from a session's deletion would
  // still be in it.
  harness.reset();  // every handler and its session deleted
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(TypeOf(replies[1]), "speech_end");
  EXPECT_EQ(ContentOf(replies[1]), SampleText());
  // Exactly one line for each aborted round; the last conversation, which sends END, must not add
  // a ninth.
  EXPECT_EQ(CountOf(log, ", exit on connection close, ready_to_exit_: 0, "
                        "has_started_: 1"),
            kRounds);
  EXPECT_EQ(log.find("deleted while its utterance decodes"), std::string::npos);
}

TEST_F(PellquistDemoTest, HundredConcurrentClients) {
  std::unique_ptr<PellquistHarness> harness = MakeHarness();
  ASSERT_TRUE(harness->started());
  constexpr int kClients = 100;
  constexpr int kGuardMs = 120000;
  std::vector<std::unique_ptr<WebsocketClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WebsocketClient>());
    // Every client connects before the first thread starts, so all 100 connections are open
    // together. It also keeps this ASSERT harmless: returning early with unjoined threads would
    // terminate the program.
    ASSERT_TRUE(clients.back()->Connect(harness->port(), kGuardMs)) << i;
  }
  // Sized up front and never resized: each thread writes only its own element, so no lock is
  // needed, and the main thread reads them after the joins.
  std::vector<std::string> outcome(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // 25 clients cancel and 5 close early (3, 23, 43, 63 and 83). The groups cannot overlap,
      // since i % 20 == 3 implies i % 4 == 3. The other 70 send END.
      const bool cancel = i % 4 == 1;
      const bool early = i % 20 == 3;
      WebsocketClient& client = *clients[i];
      std::string reply;
      client.SendText(kStart);
      if (!client.ReceiveText(&reply, kGuardMs) || reply != kReady) {
        outcome[i] = "no ready: " + reply;
        return;
      }
      for (size_t at = 0; at < pcm_.size(); at += 3200) {
        client.SendBinary(pcm_.substr(at, 3200));
      }
      if (early) {
        client.Close();
        outcome[i] = "closed";
        return;
      }
      client.SendText(cancel ? kCancel : kEnd);
      // If no reply comes, the outcome stays empty; if the text is wrong, it is appended to the
      // type. Either way the comparison after the joins fails and shows what happened for that
      // client.
      if (client.ReceiveText(&reply, kGuardMs)) {
        outcome[i] = TypeOf(reply);
        if (!cancel && ContentOf(reply) != SampleText()) {
          outcome[i] += ": " + ContentOf(reply);
        }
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
  EXPECT_TRUE(harness->WaitIdle());
  harness.reset();  // every handler thread joined, every session deleted
}

}  // namespace
}  // namespace testing
}  // namespace zelvar
