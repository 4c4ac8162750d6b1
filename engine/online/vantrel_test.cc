/*
 * Drives the front class over a real engine whose decodable and decoder are replaced by scripted
 * ones, so that utterances run through a real thread pool but with a known outcome. A test builds
 * a model record, opens a session over it, installs the script through the test peer and then
 * starts and finishes utterances as a host would. Setters are checked by reading the engine's own
 * state, utterance calls by the result that comes back. The model is declared before the session
 * in each of these tests, so the session is destroyed first, while the record and the pool it uses
 * still exist.
 */
#include "engine/online/vantrel.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "engine/decoder/scripted_decoder_for_test.h"
#include "engine/decoder/search_options.h"
#include "engine/frontend/frontend.h"
#include "engine/frontend/frontend_config.h"
#include "engine/interface/scripted_decodable_for_test.h"
#include "engine/online/dunmere.h"
#include "engine/online/morwick_config.h"
#include "engine/online/online-faster-decoder.h"
#include "engine/online/vantrel_test_peer_for_test.h"
#include "engine/util/thread_pool.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {

namespace {

using test_support::DecoderStep;
using test_support::ScriptedDecodable;
using test_support::ScriptedDecoder;

// A filterbank model record with a decoding pool of one worker.
struct PoolModel {
  // The record holds plain pointers to the other members, so a PoolModel must stay where it was
  // built: a copied record would still point into the first object. The pool starts last, once the
  // record is filled in.
  PoolModel() {
    FrontendOptions options;
    options.feature_type = "fbank";
    frontend = std::make_unique<FrontendConfig>(options);
    config.frontend_config = frontend.get();
    config.vad_config = &vad;
    config.search_opts = &search;
    config.online_decoder_opts = &decoder_opts;
    config.thread_pool = &pool;
    pool.Start();
  }
  // Stops the worker before any member is destroyed, so that no task can outlive the options it
  // reads.
  ~PoolModel() { pool.Shutdown(); }
  std::unique_ptr<FrontendConfig> frontend;
  VadConfig vad;
  dcd::SearchOptions search;
  OnlineFasterDecoderOpts decoder_opts;
  ThreadPool pool{1};
  MorwickConfig config;
};

// Gives out its scripted n-best list only, as the session decoders do:
// the rest of the session's result stays the session's.
class ListDecoder : public ScriptedDecoder {
 public:
  using ScriptedDecoder::ScriptedDecoder;
  // The scripted decoder fills a local record and only the n-best list is taken from it. Passing
  // the session's record straight through could overwrite fields the session had set, such as the
  // context size that the Reset test reads back.
  void GetDecoderResult(DecoderResult* result) const override {
    DecoderResult scripted;
    ScriptedDecoder::GetDecoderResult(&scripted);
    result->results = scripted.results;
  }
};

// Each utterance decodes one final step with `text`.
void ScriptUtterances(Vantrel* session, const std::string& text) {
  // The engine receives two factories, one for the decodable and one for the decoder, and each
  // call builds a new object. That lets one script serve several utterances in a row. The text is
  // captured by value because the factories are used after this function has returned.
  VantrelTestPeer::engine(session)->SetPartsForTest(
      {[] {
         return std::make_shared<ScriptedDecodable>(kaldi::Matrix<float>(1, 1));
       },
       [text] {
         DecoderStep step;
         // This status marks the single step as the last one, so the utterance ends without a
         // second step in the script.
         step.status = DecoderInterface::kInputEnded;
         step.hypothesis = text;
         step.result.results.emplace_back(text, text, "", 0.0,
                                          fst::LatticeWeightTpl<float>());
         return std::unique_ptr<DecoderInterface>(new ListDecoder({step}));
       }});
}

// Each row pairs a call on the front class with a check on the engine, which catches a forward
// that goes to the wrong method. All rows share one session. Where a switch has two rows, the
// second is checked from the opposite state, so it cannot pass on a starting value alone.
TEST(VantrelTest, SwitchesReachTheEngine) {
  PoolModel model;
  Vantrel session(&model.config);
  Dunmere* engine = VantrelTestPeer::engine(&session);
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<bool()> check;
  } cases[] = {
      {"DisableSilenceDetection", [&] { session.DisableSilenceDetection(); },
       [&] { return !engine->silence_detection(); }},
      {"EnableSilenceDetection", [&] { session.EnableSilenceDetection(); },
       [&] { return engine->silence_detection(); }},
      {"SetLiveDecodingInterval", [&] { session.SetLiveDecodingInterval(7); },
       [&] { return engine->live_interval() == 7; }},
      {"SetEnableStreaming", [&] { session.SetEnableStreaming(false); },
       [&] { return !engine->streaming(); }},
      {"EnableIOSSilencePenalty", [&] { session.EnableIOSSilencePenalty(); },
       [&] { return engine->ios_silence_penalty(); }},
      {"EnableDictation", [&] { session.EnableDictation(); },
       [&] { return engine->dictation(); }},
      {"DisableITN", [&] { session.DisableITN(); },
       [&] { return !engine->itn(); }},
      {"EnableITN", [&] { session.EnableITN(); },
       [&] { return engine->itn(); }},
      {"EnableS2TH", [&] { session.EnableS2TH(); },
       [&] { return engine->s2th(); }},
      {"DisableS2TH", [&] { session.DisableS2TH(); },
       [&] { return !engine->s2th(); }},
      {"EnableS2TW", [&] { session.EnableS2TW(); },
       [&] { return engine->s2tw(); }},
      {"DisableS2TW", [&] { session.DisableS2TW(); },
       [&] { return !engine->s2tw(); }},
      {"EnableAlwaysOn", [&] { session.EnableAlwaysOn(); },
       [&] { return engine->always_on(); }},
      {"DisableAlwaysOn", [&] { session.DisableAlwaysOn(); },
       [&] { return !engine->always_on(); }},
      {"EnableLiveDecoding", [&] { session.EnableLiveDecoding(); },
       [&] { return engine->live_decoding(); }},
      {"DisableLiveDecoding", [&] { session.DisableLiveDecoding(); },
       [&] { return !engine->live_decoding(); }},
      {"EnableContinuousDecoding", [&] { session.EnableContinuousDecoding(); },
       [&] { return engine->continuous(); }},
      {"DisableContinuousDecoding",
       [&] { session.DisableContinuousDecoding(); },
       [&] { return !engine->continuous(); }},
      {"EnableEndlessStreaming", [&] { session.EnableEndlessStreaming(); },
       [&] { return engine->endless(); }},
      {"EnablePSM", [&] { session.EnablePSM(); },
       [&] { return engine->psm(); }},
      {"DisableDynamicBeam", [&] { session.DisableDynamicBeam(); },
       [&] { return !engine->dynamic_beam(); }},
      {"SetDynamicSilenceThreshold",
       [&] { session.SetDynamicSilenceThreshold(12); },
       [&] {
         // Both the value and the pending mark are checked, since the setter is expected to leave
         // the two together.
         return engine->dynamic_silence_pending() &&
                engine->dynamic_silence_frames() == 12;
       }},
      {"set_nbest", [&] { session.set_nbest(4); },
       [&] { return engine->nbest() == 4; }},
      {"EnableConfidence", [&] { session.EnableConfidence(); },
       [&] { return engine->confidence_enabled(); }},
      {"SetNoSpeechFramesBound", [&] { session.SetNoSpeechFramesBound(90); },
       [&] { return engine->no_speech_frames_bound() == 90; }},
      {"SetCpuId", [&] { session.SetCpuId({1, 2}); },
       [&] { return engine->cpu_ids() == std::vector<int>{1, 2}; }},
      {"SetBatchSize", [&] { session.SetBatchSize(5); },
       [&] { return engine->GetBatchSize() == 5 && session.GetBatchSize() == 5; }},
      {"SetVadSensitivity", [&] { session.SetVadSensitivity(0.3f); },
       [&] {
         // Only the switch to a speech threshold is checked here, not the value that 0.3 leads to.
         return engine->vad_config()->dnn_voice_detector_config
                    .use_speech_threshold;
       }},
      {"InitVadThresholds", [&] { session.InitVadThresholds(0, 90, 0, 0); },
       [&] { return engine->segmenter_config()->start_silence_threshold == 90; }},
      {"SetCustomVadConfig",
       [&] { session.SetCustomVadConfig(0.4f, 0.0f, -1, 0, 0.0f); },
       [&] { return engine->segmenter_config()->start_silence_threshold == 40; }},
      {"SetGraphResourceManager",
       [&] { session.SetGraphResourceManager(nullptr); },
       [&] { return engine->resource() == nullptr; }},
      {"SetSymbolTable",
       [&] { session.SetSymbolTable(nullptr); },
       [&] { return engine->word_symbols() == nullptr; }},
  };
  // Row order matters for the shared fields. InitVadThresholds leaves a start silence of 90, and
  // SetCustomVadConfig then has to replace it: 0.4 seconds at 10 milliseconds a frame gives 40.
  for (const Case& c : cases) {
    c.set();
    EXPECT_TRUE(c.check()) << c.name;
  }
  // No utterance has been started, so these are the idle answers: not ended, zero scores and
  // times, and an empty partial text.
  EXPECT_EQ(session.GetFrameShift(), 10.0f);
  EXPECT_FALSE(session.IsEndOfUtterance());
  EXPECT_EQ(session.GetEndOfSpeechFrame(), 0);
  EXPECT_EQ(session.GetConfidenceScore(), 0.0f);
  EXPECT_EQ(session.get_process_time(), 0.0);
  EXPECT_EQ(session.GetPartialResult(), "");
}

TEST(VantrelTest, ResetFormsStartTheNextUtterance) {
  PoolModel model;
  Vantrel session(&model.config);
  ScriptUtterances(&session, "好");
  // Passed by pointer, so the vector has to live through the utterances that use it; here it
  // outlasts the whole loop.
  const std::vector<uint16_t> ids = {65532, 7, 65532};
  struct Case {
    const char* name;
    std::function<void()> reset;
    // Counts phrases only. Ids add nothing, so the row with ids alone expects 0 and the row with
    // one phrase plus ids expects 1.
    int context_size;
  } cases[] = {
      {"no context", [&] { session.Reset(); }, 0},
      {"phrases", [&] { session.Reset({"a", "b"}); }, 2},
      {"ids", [&] { session.Reset(&ids); }, 0},
      {"both", [&] { session.Reset({"a"}, &ids); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.reset();
    // Finishing inside the loop is required, because the next Reset is refused while an utterance
    // still decodes.
    const DecoderResult result = session.FinishDecodingAndGetResult();
    ASSERT_EQ(result.results.size(), 1u);
    EXPECT_EQ(result.results[0].text, "好");
    EXPECT_EQ(result.context_size, c.context_size);
  }
  // The end mark stays set after the last Finish, until another utterance starts.
  EXPECT_TRUE(session.IsEndOfUtterance());
}

TEST(VantrelTest, StartDecodingServesTheFirstUtterance) {
  PoolModel model;
  Vantrel session(&model.config);
  ScriptUtterances(&session, "好");
  // Starts the utterance without any Reset before it, so the first one needs no earlier call to
  // prepare the session.
  session.StartDecoding();
  EXPECT_EQ(session.FinishDecoding(), "好");
}

TEST(VantrelTest, CancelThroughTheFrontClass) {
  PoolModel model;
  Vantrel session(&model.config);
  ScriptUtterances(&session, "好");
  session.Reset();
  // The mark must come first, because CancelDecoding without it is refused and the utterance would
  // go on.
  session.NeedCancelDecoding();
  session.CancelDecoding();
  // Called once the utterance is already cancelled, to show that an interrupt with nothing left to
  // stop still returns.
  session.InterruptDecoding();
  std::vector<std::string> variants;
  // Text normalisation works outside an utterance. With this model record the input comes back as
  // its own single variant.
  session.TextNormalize("一", &variants);
  EXPECT_EQ(variants, std::vector<std::string>{"一"});
}

// Implements only what the interface requires.
class MinimalHandler : public RecognizerEventInterface {
 public:
  // The three overrides share one counter, so the test sees how many events arrived but not which.
  // It is a plain int although events can come from the worker thread, so read it only after the
  // utterance has finished.
  void OnSilenceDetected(const Json::Value&) override { ++calls; }
  void OnShortPauseDetected(const Json::Value&) override { ++calls; }
  void OnPartialResult(const Json::Value&) override { ++calls; }
  int calls = 0;
};

TEST(VantrelTest, MinimalHandlerIgnoresTheOtherEvents) {
  PoolModel model;
  model.search.keywords_mode = false;
  Vantrel session(&model.config);
  MinimalHandler handler;
  session.SetRecognizerEventHandler(&handler);
  session.SetNoSpeechFramesBound(10);
  ScriptUtterances(&session, "");
  session.DisableSilenceDetection();
  session.Reset();
  const std::vector<char> audio(6400, 0);
  session.ReceiveFrames(audio.data(), 6400);  // reaches the bound
  // Ends the utterance before the count is read. It also has to happen before the test returns,
  // because the handler is declared after the session and is destroyed first.
  session.FinishDecoding();
  RecognizerEventInterface& events = handler;
  Json::Value value;
  // Starts as true so that a default handler which cleared the flag would be noticed.
  bool detected = true;
  // The handler does not override these four events, so the calls run the interface's own
  // versions. They must leave the counter alone, which is why the total below stays at 2.
  events.OnQueryDetected(value);
  events.OnSteadySpeechDetected();
  events.OnSpeechDetected(value, &detected);
  events.OnNoSpeechWithinFrames(3);
  EXPECT_TRUE(detected);
  // The utterance's final partial and silence events only.
  EXPECT_EQ(handler.calls, 2);
}

TEST(VantrelTest, OnlyASessionOverAModelHoldsAnEngine) {
  // The default object holds no engine (it can only be destroyed); a
  // session over a model's record holds one over that record.
  Vantrel empty;
  EXPECT_EQ(VantrelTestPeer::engine(&empty), nullptr);
  PoolModel model;
  Vantrel session(&model.config);
  Dunmere* engine = VantrelTestPeer::engine(&session);
  ASSERT_NE(engine, nullptr);
  // Compares addresses, not contents: the engine works on the caller's record itself and not on a
  // copy.
  EXPECT_EQ(engine->model_config(), &model.config);
}

TEST(VantrelDeathTest, PhoneSequenceIsDeprecated) {
  // No pool: the death test forks before any thread starts.
  MorwickConfig config;
  Vantrel session(&config);
  // The call runs in a child process, which must exit with code 1 after printing the message. The
  // backslashes make the final dot match literally in the pattern.
  EXPECT_EXIT(session.GetPhoneSequence(), testing::ExitedWithCode(1),
              "This function is deprecated\\.");
}

}  // namespace
}  // namespace zelvar
