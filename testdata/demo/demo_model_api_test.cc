// The demo model through the library's public face: a zelvar::Morwick loaded
// from the generated parameters, and sessions that decode generated audio to
// the planned words, whole or in 10 ms pieces, alone or two at a time on
// two threads; and hosts that call the session at the wrong time (deleted
// or Reset while decoding, a result asked before any start), after which
// the process goes on decoding.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "base/file/proto_util.h"
#include "engine/online/morwick.h"
#include "engine/online/dunmere.h"
#include "engine/online/recognizer_event_interface.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel.h"
#include "engine/online/vantrel_test_peer_for_test.h"
#include "matrix/kaldi-vector.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"
#include "testdata/demo/demo_session_for_test.h"

namespace zelvar {
namespace demo {
namespace {

using zelvar::demo::DemoDir;

// How the audio reaches the session.
enum class Feed { kWhole, kFloatPieces, kBytePieces };

constexpr int kPieceSamples = 160;  // 10 ms at 16 kHz

// One utterance with silence detection off; returns the final text.
std::string Decode(const Morwick& model, const kaldi::Vector<float>& samples,
                   Feed feed) {
  std::unique_ptr<Vantrel> session(model.createRecognizer());
  session->DisableSilenceDetection();
  session->StartDecoding();
  if (feed == Feed::kWhole) {
    session->ReceiveFrames(samples);
  }
  for (int begin = 0; feed != Feed::kWhole && begin < samples.Dim();
       begin += kPieceSamples) {
    const int length = std::min(kPieceSamples, samples.Dim() - begin);
    if (feed == Feed::kFloatPieces) {
      session->ReceiveFrames(
          kaldi::Vector<float>(kaldi::SubVector<float>(samples, begin, length)));
    } else {
      // 16-bit little-endian PCM, as hosts receive it.
      std::vector<char> bytes(2 * length);
      for (int i = 0; i < length; ++i) {
        const auto value = static_cast<uint16_t>(
            static_cast<int16_t>(samples(begin + i)));
        bytes[2 * i] = static_cast<char>(value & 0xff);
        bytes[2 * i + 1] = static_cast<char>(value >> 8);
      }
      session->ReceiveFrames(bytes.data(), static_cast<int>(bytes.size()));
    }
  }
  const std::string text = session->FinishDecoding();
  model.deleteRecognizer(session.release());
  return text;
}

class DemoModelApiTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    MorwickParams params;
    ASSERT_TRUE(ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto",
                                    "$model_path", DemoDir(), &params));
    model_ = new Morwick(params);
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }

  static Morwick* model_;
};

Morwick* DemoModelApiTest::model_ = nullptr;

TEST_F(DemoModelApiTest, LoadsAtTheSampleRate) {
  EXPECT_EQ(model_->GetModelSampFreq(), 16000);
}

TEST_F(DemoModelApiTest, DecodesTheSampleWholeAndInTenMillisecondPieces) {
  const kaldi::Vector<float> samples = SampleChannel0();
  ASSERT_GT(samples.Dim(), 0);
  for (const Feed feed : {Feed::kWhole, Feed::kFloatPieces, Feed::kBytePieces}) {
    EXPECT_EQ(Decode(*model_, samples, feed), JoinedWords(SampleSentence()))
        << "feed " << static_cast<int>(feed);
  }
}

TEST_F(DemoModelApiTest, TwoSessionsOnTwoThreadsEachGetTheirWords) {
  const std::vector<double> freqs = ToneFrequencies(DemoDir() + "/options.conf");
  const std::vector<std::string> sentences[2] = {
      {"alpha", "delta", "kilo"}, {"oscar", "echo", "bravo", "delta"}};
  kaldi::Vector<float> audio[2];
  for (int i = 0; i < 2; ++i) {
    std::vector<double> gaps(sentences[i].size() + 1, 0.25);
    audio[i] = RenderUtterance(
        PlanUtterance(sentences[i], gaps, kSampleFrequency), freqs);
  }
  std::string texts[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      texts[i] = Decode(*model_, audio[i], Feed::kFloatPieces);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(texts[i], JoinedWords(sentences[i]));
}

// ---------------------------------------------------------------------------
// Call orders outside a session's life cycle.

// Rounds of each call order: enough to meet the loop in each of its states
// (queued, waiting for audio, decoding, near its end).
constexpr int kRounds = 12;

// Counts events, and remembers one that comes once its session is gone.
class WatchingHandler : public RecognizerEventInterface {
 public:
  void OnPartialResult(const Json::Value&) override { Count(); }
  void OnSilenceDetected(const Json::Value&) override { Count(); }
  void OnShortPauseDetected(const Json::Value&) override { Count(); }
  void OnQueryDetected(const Json::Value&) override { Count(); }
  void OnSteadySpeechDetected() override { Count(); }
  void OnSpeechDetected(const Json::Value&, bool*) override { Count(); }

  std::atomic<bool> session_gone{false};
  std::atomic<int> late_events{0};

 private:
  void Count() {
    if (session_gone) ++late_events;
  }
};

// Pushes samples [begin, end) in one call.
void Push(Vantrel* session, const kaldi::Vector<float>& samples, int begin,
          int end) {
  if (end > begin) {
    session->ReceiveFrames(kaldi::Vector<float>(
        kaldi::SubVector<float>(samples, begin, end - begin)));
  }
}

// A session as the tests use it: silence detection off, so that only the
// host ends an utterance.
std::unique_ptr<Vantrel> NewSession(const Morwick& model) {
  std::unique_ptr<Vantrel> session(model.createRecognizer());
  session->DisableSilenceDetection();
  return session;
}

// After a wrong call order the process decodes as before, on a new session.
void ExpectASoundUtteranceDecodes(const Morwick& model) {
  EXPECT_EQ(Decode(model, SampleChannel0(), Feed::kWhole),
            JoinedWords(SampleSentence()));
}

TEST_F(DemoModelApiTest, DeletingASessionEndsItsUtteranceFirst) {
  const kaldi::Vector<float> samples = SampleChannel0();
  const int n = samples.Dim();
  // What the host did last before deleting; the first three leave the
  // utterance decoding, the last two end it and wait for its task.
  const std::pair<const char*, std::function<void(Vantrel*)>> lasts[] = {
      {"nothing", [](Vantrel*) {}},
      {"InterruptDecoding", [](Vantrel* s) { s->InterruptDecoding(); }},
      {"NeedCancelDecoding", [](Vantrel* s) { s->NeedCancelDecoding(); }},
      {"NeedCancelDecoding and CancelDecoding",
       [](Vantrel* s) {
         s->NeedCancelDecoding();
         s->CancelDecoding();
       }},
      {"FinishDecoding", [](Vantrel* s) { s->FinishDecoding(); }},
  };
  for (const auto& last : lasts) {
    SCOPED_TRACE(last.first);
    for (int round = 0; round < kRounds; ++round) {
      WatchingHandler handler;
      Vantrel* session = model_->createRecognizer();
      session->SetRecognizerEventHandler(&handler);
      session->DisableSilenceDetection();
      session->StartDecoding();
      // None, some or all of the sample.
      Push(session, samples, 0, n * (round % 4) / 3);
      last.second(session);
      model_->deleteRecognizer(session);
      handler.session_gone = true;
      EXPECT_EQ(handler.late_events.load(), 0) << "round " << round;
    }
  }
  ExpectASoundUtteranceDecodes(*model_);
}

// Sessions whose loops hold every worker of the model's pool, waiting for
// audio until their input ends.
class BusyPool {
 public:
  BusyPool(const Morwick& model, int workers) : model_(model) {
    for (int i = 0; i < workers; ++i) {
      sessions_.push_back(NewSession(model));
      sessions_.back()->StartDecoding();
    }
  }
  ~BusyPool() {
    for (auto& session : sessions_) {
      session->FinishDecoding();
      model_.deleteRecognizer(session.release());
    }
  }
  Vantrel* first() { return sessions_[0].get(); }

 private:
  const Morwick& model_;
  std::vector<std::unique_ptr<Vantrel>> sessions_;
};

int PoolWorkers() {
  return DemoParams("morwick.ascii_proto").num_recognizer_thread();
}

TEST_F(DemoModelApiTest, DeletingASessionWhoseTaskWaitsInThePool) {
  const kaldi::Vector<float> samples = SampleChannel0();
  {
    BusyPool busy(*model_, PoolWorkers());
    // Each task waits behind the busy ones; deleted, it never runs, and
    // the session need not wait for a worker (which the host itself keeps
    // busy).
    for (int round = 0; round < kRounds; ++round) {
      WatchingHandler handler;
      std::unique_ptr<Vantrel> waiting = NewSession(*model_);
      waiting->SetRecognizerEventHandler(&handler);
      waiting->StartDecoding();
      Push(waiting.get(), samples, 0, 160 * round);
      if (round % 2 == 1) {
        EXPECT_THROW(waiting->Reset(), std::runtime_error);
      }
      model_->deleteRecognizer(waiting.release());
      handler.session_gone = true;
      EXPECT_EQ(handler.late_events.load(), 0) << "round " << round;
    }
    // The busy sessions decode on.
    Push(busy.first(), samples, 0, samples.Dim());
    EXPECT_EQ(busy.first()->FinishDecoding(), JoinedWords(SampleSentence()));
  }
  ExpectASoundUtteranceDecodes(*model_);
}

TEST_F(DemoModelApiTest, ResetWhileDecodingIsRefusedAndChangesNothing) {
  const kaldi::Vector<float> samples = SampleChannel0();
  const int n = samples.Dim();
  const std::vector<uint16_t> ids = {1};
  auto graph = std::make_shared<fst::StdVectorFst>();
  graph->SetStart(graph->AddState());
  graph->SetFinal(0, fst::TropicalWeight::One());
  auto symbols = std::make_shared<fst::SymbolTable>("<unspecified>");
  const std::pair<const char*, std::function<void(Vantrel*)>> resets[] = {
      {"Reset()", [](Vantrel* s) { s->Reset(); }},
      {"Reset(context)", [](Vantrel* s) { s->Reset({"alpha"}); }},
      {"Reset(context ids)", [&ids](Vantrel* s) { s->Reset(&ids); }},
      {"Reset(context, context ids)",
       [&ids](Vantrel* s) { s->Reset({"alpha"}, &ids); }},
      {"Reset(graphs)",
       [&](Vantrel* s) { s->Reset(graph, graph, symbols, {"alpha"}, &ids); }},
  };
  const std::string expected = JoinedWords(SampleSentence());
  for (const auto& reset : resets) {
    SCOPED_TRACE(reset.first);
    std::unique_ptr<Vantrel> session = NewSession(*model_);
    session->StartDecoding();
    for (int round = 0; round < kRounds / 3; ++round) {
      if (round > 0) session->Reset();
      // Refused whatever part of the utterance has arrived; the utterance
      // goes on and decodes all of its audio.
      const int at = n * (1 + round % 3) / 4;
      Push(session.get(), samples, 0, at);
      std::string error;
      try {
        reset.second(session.get());
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
      EXPECT_NE(error.find("Reset while the session's utterance is still "
                           "decoding"),
                std::string::npos)
          << error;
      Push(session.get(), samples, at, n);
      const DecoderResult result = session->FinishDecodingAndGetResult();
      ASSERT_EQ(result.results.size(), 1u);
      EXPECT_EQ(result.results[0].text, expected) << "round " << round;
    }
    // Once the utterance has ended, the same form starts the next one.
    reset.second(session.get());
    Push(session.get(), samples, 0, n);
    EXPECT_EQ(session->FinishDecoding(), expected);
    model_->deleteRecognizer(session.release());
  }
  ExpectASoundUtteranceDecodes(*model_);
}

// A host that saw the utterance end by itself may Reset before taking the
// result: the loop needs no more input, and Reset waits for its last steps.
TEST_F(DemoModelApiTest, ResetRightAfterTheUtteranceEndedByItself) {
  kaldi::Vector<float> samples = SampleChannel0();
  const int n = samples.Dim();
  // Two seconds of silence after the speech end the utterance.
  kaldi::Vector<float> spoken(n + 2 * 16000);
  spoken.Range(0, n).CopyFromVec(samples);
  const std::string expected = JoinedWords(SampleSentence());
  std::unique_ptr<Vantrel> session(model_->createRecognizer());
  session->StartDecoding();
  for (int round = 0; round < kRounds; ++round) {
    int at = 0;
    while (at < spoken.Dim() && !session->IsEndOfUtterance()) {
      const int end = std::min(at + kPieceSamples, spoken.Dim());
      Push(session.get(), spoken, at, end);
      at = end;
    }
    // The end may come after the last piece was pushed.
    while (!session->IsEndOfUtterance()) std::this_thread::yield();
    session->Reset();
  }
  Push(session.get(), samples, 0, n);
  EXPECT_EQ(session->FinishDecoding(), expected);
  model_->deleteRecognizer(session.release());
  ExpectASoundUtteranceDecodes(*model_);
}

// CancelDecoding asks for NeedCancelDecoding first; without it the call is
// refused and the utterance, started or not, goes on as if it were not made.
TEST_F(DemoModelApiTest, CancelWithoutNeedCancelIsRefusedAndChangesNothing) {
  const kaldi::Vector<float> samples = SampleChannel0();
  const int n = samples.Dim();
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "while decoding" : "before any start");
    std::unique_ptr<Vantrel> session = NewSession(*model_);
    if (started) {
      session->StartDecoding();
      Push(session.get(), samples, 0, n / 2);
    }
    std::string error;
    try {
      session->CancelDecoding();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("CancelDecoding without NeedCancelDecoding"),
              std::string::npos)
        << error;
    if (!started) session->StartDecoding();
    Push(session.get(), samples, started ? n / 2 : 0, n);
    EXPECT_EQ(session->FinishDecoding(), JoinedWords(SampleSentence()));
    model_->deleteRecognizer(session.release());
  }
  ExpectASoundUtteranceDecodes(*model_);
}

TEST_F(DemoModelApiTest, CallsBeforeAnyStartReturnAtOnceAndLeaveTheStart) {
  const std::pair<const char*, std::function<void(Vantrel*)>> calls[] = {
      {"FinishDecodingAndGetResult",
       [](Vantrel* s) {
         const DecoderResult result = s->FinishDecodingAndGetResult();
         ASSERT_EQ(result.results.size(), 1u);
         EXPECT_EQ(result.results[0].text, "");
         EXPECT_EQ(result.results[0].raw_text, "");
         EXPECT_EQ(result.results[0].phones, "");
         EXPECT_EQ(result.results[0].confidence, 0.0);
       }},
      {"FinishDecoding",
       [](Vantrel* s) {
         EXPECT_EQ(s->FinishDecoding(), "");
         EXPECT_EQ(s->FinishDecoding(), "");
       }},
      {"WaitFinalResult",
       [](Vantrel* s) {
         Dunmere* engine = VantrelTestPeer::engine(s);
         engine->WaitFinalResult();
         ASSERT_EQ(engine->mutable_result()->results.size(), 1u);
         EXPECT_EQ(engine->mutable_result()->results[0].text, "");
       }},
      {"InterruptDecoding, then FinishDecoding",
       [](Vantrel* s) {
         s->InterruptDecoding();
         EXPECT_EQ(s->FinishDecoding(), "");
       }},
      {"NeedCancelDecoding and CancelDecoding",
       [](Vantrel* s) {
         s->NeedCancelDecoding();
         s->CancelDecoding();
       }},
      {"NeedCancelDecoding, then FinishDecodingAndGetResult",
       [](Vantrel* s) {
         s->NeedCancelDecoding();
         const DecoderResult result = s->FinishDecodingAndGetResult();
         ASSERT_EQ(result.results.size(), 1u);
         EXPECT_EQ(result.results[0].text, "");
       }},
  };
  const kaldi::Vector<float> samples = SampleChannel0();
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    for (const bool first_reset : {false, true}) {
      std::unique_ptr<Vantrel> session = NewSession(*model_);
      call.second(session.get());
      // The first utterance, however it starts, takes all its audio and
      // ends at the host's Finish, with its words.
      if (first_reset) {
        session->Reset();
      } else {
        session->StartDecoding();
      }
      Push(session.get(), samples, 0, samples.Dim());
      EXPECT_EQ(session->FinishDecoding(), JoinedWords(SampleSentence()))
          << (first_reset ? "Reset" : "StartDecoding");
      model_->deleteRecognizer(session.release());
    }
  }
  ExpectASoundUtteranceDecodes(*model_);
}

}  // namespace
}  // namespace demo
}  // namespace zelvar
