/*
 * Tests a Dunmere session, from single setters up to whole utterances on the decoding pool, mostly
 * with scripted parts in place of the real decodable and decoder. HandModel or the demo model
 * gives the model record, SetPartsForTest gives the factories, and SetupFrontend, SetupDecodable
 * and SetupDecoder build the parts in that order. A script of DecoderStep values then decides what
 * each Decode pass answers. RecordingHandler gathers the events and CapturedLog the log text, and
 * DunmereTestPeer reaches private counters and flags. LoopTest runs a decoding loop on the test's
 * own thread, while LifecycleTest and IntakeTest can run it on a pool with one worker.
 */
#include "engine/online/dunmere.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <functional>
#include <thread>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/json.h>

#include "base/file/proto_util.h"
#include "base/openfst.h"
#include "engine/decoder/scripted_decoder_for_test.h"
#include "engine/decoder/search_options.h"
#include "engine/frontend/dnn_vad_stream.h"
#include "engine/frontend/filter_stream.h"
#include "engine/frontend/vad_model_for_test.h"
#include "engine/frontend/voice_for_test.h"
#include "engine/interface/post_processor.h"
#include "engine/nnet3/nnet3-decodable.h"
#include "engine/frontend/frontend.h"
#include "engine/frontend/frontend_config.h"
#include "engine/frontend/input_stream.h"
#include "engine/hmm/transition-model.h"
#include "engine/interface/acoustic_model_interface.h"
#include "engine/interface/scripted_decodable_for_test.h"
#include "engine/online/graph_manager/graph_for_test.h"
#include "engine/online/graph_manager/hclg_manager.h"
#include "engine/online/morwick_config.h"
#include "engine/online/morwick_impl.h"
#include "engine/online/online-faster-decoder.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/util/thread_pool.h"
#include "engine/vad/segmenter.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "grammar/text_normalizer_impl.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"
#include "testdata/demo/demo_session_for_test.h"
#include "util/kaldi-error.h"
#include "util/string_composer_for_test.h"

// Makes FLAGS_bind_cpu, which is defined elsewhere, visible to
// CpuBindingIsLoggedOnlyWhenItHappened; that test sets the flag for each case and puts the old
// value back.
DECLARE_bool(bind_cpu);

namespace zelvar {

// Reaches the utterance state that the decoding loop and audio intake keep.
class DunmereTestPeer {
 public:
  // Returned by reference, so a test can plant a partial text as well as read it.
  // DecoderBasedSilence does so to check one decision without running a loop that would produce
  // the text.
  static std::string& last_partial(Dunmere* s) { return s->last_partial_; }
  // Counts decoding passes, not frames. MeetDecoderBasedSilence turns it into a length of silence:
  // with a decoding interval of 10 frames and no subsampling, a count of 9 stands for 90 frames.
  static int32_t& same_partial_count(Dunmere* s) {
    return s->same_partial_count_;
  }
  // Grows with all the audio the host hands in, even audio that is then dropped because the input
  // is closed or there is no frontend yet. The log line of a restart names this number.
  static std::atomic<int32_t>& frames_received(Dunmere* s) {
    return s->frames_received_;
  }
  // Counts only the frames that the current frontend has taken, so it starts again with a restart.
  // The difference from frames_received is the audio that lies before this frontend's first frame.
  static std::atomic<int32_t>& frames_in_frontend(Dunmere* s) {
    return s->frames_in_frontend_;
  }
  // Keeps audio that arrives in keywords mode while the input is closed, for instance during a
  // restart. The restart replays it into the new frontend, and Reset empties it.
  static ConcurrentQueue<std::vector<float>>& keyword_queue(Dunmere* s) {
    return s->keyword_audio_queue_;
  }
  static bool accepting_input(Dunmere* s) { return s->accepting_input_; }
  static void set_accepting_input(Dunmere* s, bool on) {
    s->accepting_input_ = on;
  }
  // Takes finish_mutex_ for the write, unlike the setters around it, which assign directly.
  static void set_finished(Dunmere* s, bool finished) {
    MutexLock lock(&s->finish_mutex_);
    s->finished_ = finished;
  }
  static void set_cancelled(Dunmere* s, bool on) { s->cancelled_ = on; }
  static void set_interrupted(Dunmere* s, bool on) { s->interrupted_ = on; }
  static int32_t& restart_count(Dunmere* s) { return s->restart_count_; }
  // How many ended utterances the keywords loop goes through before a restart is a full one. With
  // 2, the first ended utterance restarts lightly and the second builds a new decoder.
  static int32_t& reset_freq(Dunmere* s) { return s->reset_freq_; }
  // Stands in for the host having closed the input. The keywords loop then leaves at the end of
  // the input, where it would otherwise restart and go on listening.
  static void set_input_ended(Dunmere* s, bool on) { s->input_ended_ = on; }
  static const SegmenterConfig* decoder_segmenter_config(const Dunmere& s) {
    return s.DecoderSegmenterConfig();
  }
};

namespace {

using test_support::DecoderStep;
using test_support::ScriptedDecodable;
using test_support::ScriptedDecoder;

// An acoustic model that only names its type.
class TypedModel : public AcousticModelInterface {
 public:
  // SetupDecodable chooses by this number: kAcousticModelNnet is refused with an exception, and
  // the unknown 7 ends the process.
  explicit TypedModel(int type) : type_(type) {}
  void Read(std::istream&, bool) override {}
  FeatureType GetFeatureType() const override { return feature_type_; }
  void SetFeatureType(FeatureType type) override { feature_type_ = type; }
  int GetAcousticModelType() const override { return type_; }

 private:
  int type_;
  FeatureType feature_type_{};
};

// A decodable that records the batch sizes it is given.
class BatchRecordingDecodable : public ScriptedDecodable {
 public:
  // A single score is enough, because no decoder ever runs over this decodable; the test only
  // looks at the recorded sizes.
  BatchRecordingDecodable() : ScriptedDecodable(kaldi::Matrix<float>(1, 1)) {}
  void UpdateBatchSize(unsigned int size) override { sizes.push_back(size); }
  std::vector<unsigned int> sizes;
};

// A model record built by hand: a filterbank frontend at `rate` Hz, the
// default VAD configuration, no graph.
struct HandModel {
  // config holds plain pointers to the frontend on the heap and to vad inside this object. A
  // HandModel must therefore stay where it was built and outlive the sessions made from it, which
  // is why each test declares it before the session.
  explicit HandModel(float rate = 16000.0f) {
    FrontendOptions options;
    options.feature_type = "fbank";
    frontend = std::make_unique<FrontendConfig>(options);
    frontend->frame_opts.samp_freq = rate;
    config.frontend_config = frontend.get();
    config.vad_config = &vad;
  }
  std::unique_ptr<FrontendConfig> frontend;
  VadConfig vad;
  MorwickConfig config;
};

using zelvar::demo::DemoDir;

// Captures stderr from its construction until Text(), which ends the capture and returns what was
// written. Googletest allows one capture at a time, so Text() has to be called exactly once for
// each object and before the next CapturedLog is made.
class CapturedLog {
 public:
  CapturedLog() { testing::internal::CaptureStderr(); }
  std::string Text() { return testing::internal::GetCapturedStderr(); }
};

// Several tests raise FLAGS_v to get verbose lines. Restoring it in TearDown rather than at the
// end of a test body also covers a body that an ASSERT leaves early. A derived fixture with its
// own SetUp must call this one, or TearDown would set the verbosity to 0.
class DunmereTest : public testing::Test {
 protected:
  void SetUp() override { saved_v_ = FLAGS_v; }
  void TearDown() override { FLAGS_v = saved_v_; }
  int saved_v_ = 0;
};

TEST_F(DunmereTest, NewSessionStartsFromTheModelRecord) {
  HandModel model;
  // An address that must not be dereferenced. The test works as long as the session only compares
  // the predictor with null; a constructor that called into it would crash here.
  ConfidencePredictorInterface* fake_predictor =
      reinterpret_cast<ConfidencePredictorInterface*>(0x1);
  HclgDecoderResource resource;
  model.config.graph_resource = &resource;
  for (ConfidencePredictorInterface* predictor : {fake_predictor,
       static_cast<ConfidencePredictorInterface*>(nullptr)}) {
    model.config.confidence_predictor = predictor;
    // The session is built anew for both predictors, since the default of confidence_enabled() is
    // settled by whether the model record has a predictor at construction.
    const Dunmere session(&model.config);
    EXPECT_EQ(session.confidence_enabled(), predictor != nullptr);
    EXPECT_TRUE(session.itn());
    EXPECT_TRUE(session.silence_detection());
    EXPECT_TRUE(session.streaming());
    EXPECT_FALSE(session.IsEndOfUtterance());
    EXPECT_EQ(session.resource(), &resource);
    EXPECT_EQ(session.event_handler(), GetDefaultRecognizerEventHandler());
    EXPECT_EQ(session.start_silence_cutoff_queries(),
              (std::set<std::string>{"冷", "热", "饿"}));
    EXPECT_EQ(session.segmenter_config(), nullptr);
    EXPECT_EQ(session.frontend(), nullptr);
    EXPECT_EQ(session.decoder(), nullptr);
    EXPECT_EQ(session.GetCurrentBestResult(), "");
    EXPECT_EQ(session.GetBatchSize(), 16);
    EXPECT_EQ(session.nbest(), 1);
  }
}

// The flag's text splits at commas into an empty item, "a", an empty item, "b" and an empty item.
// An empty query that stayed in the set could match an empty partial text.
TEST_F(DunmereTest, CutoffQueriesDropEmptyItems) {
  const std::string saved = FLAGS_start_silence_cutoff_queries;
  FLAGS_start_silence_cutoff_queries = ",a,,b,";
  HandModel model;
  const Dunmere session(&model.config);
  // The flag is put back before the expectations are checked: the session has read it during
  // construction, so a later change does not reach it.
  FLAGS_start_silence_cutoff_queries = saved;
  EXPECT_EQ(session.start_silence_cutoff_queries(),
            (std::set<std::string>{"a", "b"}));
}

// A frame shift of 10 ms is 160 samples at 16000 Hz and 80 at 8000 Hz. A model record without a
// frontend configuration still gets 160 samples, but a frame shift of 0.
TEST_F(DunmereTest, SamplesPerFrameFollowTheFraming) {
  struct Case {
    float rate;
    bool has_frontend;
    int samples;
    float shift_ms;
  } cases[] = {{16000.0f, true, 160, 10.0f},
               {8000.0f, true, 80, 10.0f},
               {16000.0f, false, 160, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    HandModel model(c.rate);
    if (!c.has_frontend) model.config.frontend_config = nullptr;
    const Dunmere session(&model.config);
    EXPECT_EQ(session.samples_per_frame(), c.samples);
    EXPECT_EQ(session.GetFrameShift(), c.shift_ms);
  }
}

TEST_F(DunmereTest, CustomVadConfigConvertsSecondsToFrames) {
  HandModel model;
  SegmenterConfig& base = *model.vad.segmenter_config;
  base.start_silence_threshold = 70;
  base.end_silence_threshold = 40;
  base.energy_threshold = 150;
  base.speech_threshold = 5;
  base.short_pause_threshold = 20;
  Dunmere session(&model.config);

  // None of these arguments sets anything: 0 seconds, a negative energy and 0 speech frames all
  // mean "keep the model's value". The call still gives the session a configuration of its own,
  // holding copies of the model's five values.
  session.SetCustomVadConfig(0.0f, 0.0f, -1, 0, 0.0f);
  const SegmenterConfig* own = session.segmenter_config();
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, &base);
  EXPECT_EQ(own->start_silence_threshold, 70);
  EXPECT_EQ(own->end_silence_threshold, 40);
  EXPECT_EQ(own->energy_threshold, 150);
  EXPECT_EQ(own->speech_threshold, 5);
  EXPECT_EQ(own->short_pause_threshold, 20);

  FLAGS_v = 1;
  CapturedLog log;
  // Seconds become frames at 100 per second: 0.5 s gives 50, 0.6 s gives 60 and 0.3 s gives 30. An
  // energy threshold of 0 is a real value and is stored, unlike the -1 of the first call.
  session.SetCustomVadConfig(0.5f, 0.6f, 0, 3, 0.3f);
  const std::string text = log.Text();
  // The configuration is overwritten in place: a decoder's pointer stays.
  EXPECT_EQ(session.segmenter_config(), own);
  EXPECT_EQ(own->start_silence_threshold, 50);
  EXPECT_EQ(own->end_silence_threshold, 60);
  EXPECT_EQ(own->energy_threshold, 0);
  EXPECT_EQ(own->speech_threshold, 3);
  EXPECT_EQ(own->short_pause_threshold, 30);
  for (const char* line :
       {"energy_threshold: 0", "speech_threshold: 3",
        "start_silence_threshold: 50", "end_silence_threshold: 60"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The model's own configuration is untouched.
  EXPECT_EQ(base.start_silence_threshold, 70);
}

TEST_F(DunmereTest, RefusedCustomThresholdKeepsTheModelsValue) {
  HandModel model;
  model.vad.segmenter_config->end_silence_threshold = 40;
  Dunmere session(&model.config);
  CapturedLog log;
  // 0.001 s is a tenth of a frame and becomes 0, which is refused: the end silence stays at the
  // model's 40 and a warning names the 0. The refusal concerns that one value only, as the 0.5 s
  // of the same call still arrives as 50.
  session.SetCustomVadConfig(0.5f, 0.001f, -1, 0, 0.0f);
  const std::string text = log.Text();
  EXPECT_EQ(session.segmenter_config()->end_silence_threshold, 40);
  EXPECT_EQ(session.segmenter_config()->start_silence_threshold, 50);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text[0], 'W') << text;  // a WARNING line
  EXPECT_NE(text.find("end silence threshold 0"), std::string::npos) << text;
}

TEST_F(DunmereTest, InitVadThresholdsOverridesOnlyPositiveArguments) {
  HandModel model;
  SegmenterConfig& base = *model.vad.segmenter_config;
  base.speech_threshold = 5;
  base.start_silence_threshold = 70;
  base.end_silence_threshold = 40;
  base.short_pause_threshold = 20;
  Dunmere session(&model.config);
  // The arguments are speech, start silence, end silence and short pause, already in frames. The 0
  // leaves the speech threshold at 5 and the -1 leaves the end silence at 40, while 90 and 25
  // replace the model's numbers.
  session.InitVadThresholds(0, 90, -1, 25);
  const SegmenterConfig* own = session.segmenter_config();
  EXPECT_EQ(own->speech_threshold, 5);
  EXPECT_EQ(own->start_silence_threshold, 90);
  EXPECT_EQ(own->end_silence_threshold, 40);
  EXPECT_EQ(own->short_pause_threshold, 25);
  // Each call starts again from the model's values and not from those of the call before, so the
  // start silence of 90 is lost. A host has to pass all the thresholds it wants in one call.
  session.InitVadThresholds(7, 0, 0, 0);
  EXPECT_EQ(session.segmenter_config(), own);
  EXPECT_EQ(own->speech_threshold, 7);
  EXPECT_EQ(own->start_silence_threshold, 70);  // back to the model's
}

// What a new or reset decoder's endpointer gets: the host's thresholds
// where it set some; else the model's for the continuous loop only, which
// runs when no endless, PSM or keyword mode takes its place; else none.
TEST_F(DunmereTest, DecodersGetTheHostsThresholdsOrForTheContinuousLoopTheModels) {
  HandModel model;
  dcd::SearchOptions keywords;
  keywords.keywords_mode = true;
  const struct {
    const char* name;
    bool continuous, endless, psm, keyword_mode, model_thresholds;
  } cases[] = {
      {"one utterance", false, false, false, false, false},
      {"continuous", true, false, false, false, true},
      {"continuous and endless", true, true, false, false, false},
      {"continuous and PSM", true, false, true, false, false},
      {"continuous in keyword mode", true, false, false, true, false},
  };
  for (const auto& c : cases) {
    for (const bool host : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (host ? ", host thresholds" : ""));
      // Only the keyword case supplies search options. The others leave the pointer null, so the
      // choice of thresholds must also work on a model record without any.
      model.config.search_opts = c.keyword_mode ? &keywords : nullptr;
      Dunmere session(&model.config);
      if (c.continuous) session.EnableContinuousDecoding();
      if (c.endless) session.EnableEndlessStreaming();
      if (c.psm) session.EnablePSM();
      // One positive argument, an end silence of 8, is enough to count as host thresholds. From
      // then on the session's own configuration goes to the decoder in every mode of the table.
      if (host) session.InitVadThresholds(0, 0, 8, 0);
      const SegmenterConfig* expected =
          host ? session.segmenter_config()
               : c.model_thresholds ? model.vad.segmenter_config : nullptr;
      // Makes sure that a host case compares against a real configuration; without this check two
      // null pointers would also be found equal.
      ASSERT_TRUE(!host || expected != nullptr);
      EXPECT_EQ(DunmereTestPeer::decoder_segmenter_config(session), expected);
    }
  }
}

TEST_F(DunmereTest, VadSensitivityChangesOnlyThisSession) {
  HandModel model;
  Dunmere first(&model.config);
  const Dunmere second(&model.config);
  EXPECT_EQ(first.vad_config(), &model.vad);
  // The first change makes a private copy of the VAD configuration. The model's record is shared
  // by its sessions, so writing into it would also change `second`.
  first.SetVadSensitivity(0.4f);
  const VadConfig* own = first.vad_config();
  ASSERT_NE(own, &model.vad);
  EXPECT_TRUE(own->dnn_voice_detector_config.use_speech_threshold);
  EXPECT_EQ(own->dnn_voice_detector_config.speech_threshold, 0.4f);
  // The copy's segmenter pointer points into the copy.
  EXPECT_EQ(own->segmenter_config,
            &own->dnn_voice_detector_config.segmenter_config);
  EXPECT_FALSE(model.vad.dnn_voice_detector_config.use_speech_threshold);
  EXPECT_EQ(second.vad_config(), &model.vad);
  // A sensitivity of 0 switches the speech threshold off inside the copy already made. The session
  // does not go back to the model's record, so a pointer taken earlier remains valid.
  first.SetVadSensitivity(0.0f);
  EXPECT_EQ(first.vad_config(), own);
  EXPECT_FALSE(own->dnn_voice_detector_config.use_speech_threshold);
}

TEST_F(DunmereTest, BatchSizeIsStoredAndHandedToAnExistingDecodable) {
  HandModel model;
  Dunmere session(&model.config);
  FLAGS_v = 1;
  {
    CapturedLog log;
    session.SetBatchSize(8);
    EXPECT_NE(log.Text().find("Set batch size to 8"), std::string::npos);
  }
  EXPECT_EQ(session.GetBatchSize(), 8);
  auto decodable = std::make_shared<BatchRecordingDecodable>();
  // The first factory makes the decodable and the second the decoder. An empty factory leaves the
  // real part in use, which the tests over the demo model rely on.
  session.SetPartsForTest({[decodable] { return decodable; }, nullptr});
  session.SetupDecodable(model.config);
  EXPECT_TRUE(decodable->sizes.empty());
  // Before a decodable exists the size is only stored. Once there is one, the session passes each
  // new size on through UpdateBatchSize, so the recorder sees the 4 but not the earlier 8.
  session.SetBatchSize(4);
  EXPECT_EQ(decodable->sizes, (std::vector<unsigned int>{4}));
}

TEST_F(DunmereTest, Nnet1ModelsHaveNoDecodable) {
  HandModel model;
  TypedModel nnet1(kAcousticModelNnet);
  model.config.acoustic_model = &nnet1;
  Dunmere session(&model.config);
  try {
    session.SetupDecodable(model.config);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("nnet1"), std::string::npos);
  }
  // The refused set-up leaves the session without a decodable rather than with one that is half
  // made.
  EXPECT_EQ(session.decodable(), nullptr);
}

TEST_F(DunmereTest, UnknownAcousticTypeEndsTheProcess) {
  HandModel model;
  TypedModel odd(7);
  model.config.acoustic_model = &odd;
  Dunmere session(&model.config);
  // The statement runs in a child process, so that its end does not take the test program along.
  // The expected text is a regular expression, hence the escaped brackets and full stop.
  EXPECT_DEATH(session.SetupDecodable(model.config),
               "Acoustic model format \\[7\\] not supported\\.");
}

TEST_F(DunmereTest, FrameIndexAndBestResultComeFromTheDecoder) {
  HandModel model;
  model.config.enable_segmenter = false;
  Dunmere session(&model.config);
  DecoderStep step;
  step.frames_decoded = 5;
  step.hypothesis = "alpha kilo";
  // The raw pointer is kept only for scripting and checking. The factory below hands ownership to
  // the session, so it may be called only once for this decoder, and the pointer is valid only
  // while the session keeps it.
  auto* decoder = new ScriptedDecoder({step});
  session.SetPartsForTest(
      {[] {
         return std::make_shared<ScriptedDecodable>(kaldi::Matrix<float>(1, 1),
                                                     0, 3);
       },
       [decoder] { return std::unique_ptr<DecoderInterface>(decoder); }});
  session.SetupDecodable(model.config);
  session.SetupDecoder();
  ASSERT_EQ(session.decoder(), decoder);
  decoder->Decode();
  // Five decoder frames at a subsampling of 3 are 15 input frames. This is a number of frames,
  // whereas CurrentFrameNumber gives the index of the last one, which is one less.
  EXPECT_EQ(session.GetCurrentFrameIndex(), 15);
  EXPECT_EQ(session.GetCurrentBestResult(), "alpha kilo");
  // With the segmenter on the index comes from the frontend's filter
  // stream, and there is no frontend yet.
  model.config.enable_segmenter = true;
  // Changing the record reaches the running session, because it holds a pointer to the
  // configuration and no copy. Without a frontend the index must come out as 0 and not read
  // through a null pointer.
  EXPECT_EQ(session.GetCurrentFrameIndex(), 0);
}

TEST_F(DunmereTest, DefaultHandlerLogsByVerbosity) {
  DefaultRecognizerEventHandler* handler = GetDefaultRecognizerEventHandler();
  Json::Value value;
  value["text"] = "a";
  bool detected = true;
  for (int v : {0, 1}) {
    SCOPED_TRACE(v);
    FLAGS_v = v;
    CapturedLog log;
    handler->OnSilenceDetected(value);
    handler->OnShortPauseDetected(value);
    handler->OnPartialResult(value);
    handler->OnQueryDetected(value);
    handler->OnSteadySpeechDetected();
    handler->OnSpeechDetected(value, &detected);
    handler->OnNoSpeechWithinFrames(10);
    const std::string text = log.Text();
    // The lines for silence and short pause appear at both verbosity levels. The four checked
    // after them, for partial results, queries, steady speech and speech, need level 1.
    EXPECT_NE(text.find("silence detected, result : {\"text\":\"a\"}\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("short pause detected, result : {\"text\":\"a\"}\n"),
              std::string::npos);
    const bool verbose = v >= 1;
    EXPECT_EQ(text.find("partial result triggered, partial_result : "
                        "{\"text\":\"a\"}") != std::string::npos,
              verbose);
    EXPECT_EQ(text.find("query detected, value: {\n") != std::string::npos,
              verbose);
    EXPECT_EQ(text.find("Steady speech detected.") != std::string::npos,
              verbose);
    EXPECT_EQ(text.find("Speech detected with info: {\"text\":\"a\"}") !=
                  std::string::npos,
              verbose);
    // The handler may clear this flag to reject detected speech; the default one leaves it as it
    // was.
    EXPECT_TRUE(detected);
  }
}

// A post-processor that appends its tag to the first text (and to texts),
// answering `answer`.
class TagProcessor : public PostProcessor {
 public:
  TagProcessor(std::string tag, bool answer, bool text_form = true)
      : tag_(std::move(tag)), answer_(answer), text_form_(text_form) {}
  bool Process(DecoderResult* result) override {
    // Records the session's ITN switch as a processor sees it. The chain is run for a final result
    // even with ITN off, and each processor has to look at this field itself.
    seen_itn = result->enable_itn;
    // Touches the first entry only and takes for granted that there is one, so the session must
    // not run the chain over an empty result.
    result->results[0].text += tag_;
    return answer_;
  }
  bool Process(std::string* text) override {
    // With text_form off this falls back to the base class, like a processor that works on whole
    // results only. PartialItnWalksTextForms expects such a processor to leave the text alone and
    // not to stop the chain.
    if (!text_form_) return PostProcessor::Process(text);
    *text += tag_;
    return answer_;
  }
  bool seen_itn = false;

 private:
  std::string tag_;
  bool answer_;
  bool text_form_;
};

class FinalResultTest : public DunmereTest {
 protected:
  // Sets up a decoder and nothing else: the methods under test work on the decoder's last result
  // and need neither a frontend nor a decodable. SetupDecoder is called once, which passes
  // decoder_ to the session; the pointer is good for as long as session_ lives.
  FinalResultTest() {
    model_.config.search_opts = &search_;
    session_ = std::make_unique<Dunmere>(&model_.config);
    decoder_ = new ScriptedDecoder();
    session_->SetPartsForTest(
        {nullptr,
         [this] { return std::unique_ptr<DecoderInterface>(decoder_); }});
    session_->SetupDecoder();
  }
  // The decoder's next result has one entry with this text.
  void Script(const std::string& text, const std::string& phones = "") {
    DecoderStep step;
    step.status = DecoderInterface::kInputEnded;
    step.result.results.emplace_back();
    step.result.results[0].text = text;
    step.result.results[0].raw_text = text;
    step.result.results[0].phones = phones;
    // Add puts the step behind those already played and Decode moves on to it, so after every call
    // of Script the decoder's current result is the new one.
    decoder_->Add(step);
    decoder_->Decode();
  }
  const std::string& FirstText() {
    return session_->mutable_result()->results.at(0).text;
  }

  HandModel model_;
  dcd::SearchOptions search_;
  std::unique_ptr<Dunmere> session_;
  ScriptedDecoder* decoder_;
};

TEST_F(FinalResultTest, FixedTextGoesInFront) {
  struct Case {
    bool live;
    std::string fixed, decoded, expected;
  } cases[] = {
      {true, "打开空调, ", " 二 ", "打开空调, "},
      {false, "打开空调, ", " 二 ", "打开空调,  二 "},
      {true, "", "二", "二"},
      {true, "a ", "b", "a b"},
  };
  // In live decoding a lone "二" behind committed text is dropped, but it stays when nothing has
  // been committed. Outside live decoding it is kept with its blanks. The last case shows that a
  // single letter "b" is not treated like the single Chinese character.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixed + "|" + c.decoded);
    session_->fixed_partial()->str(c.fixed);
    if (c.live) {
      session_->EnableLiveDecoding();
    } else {
      session_->DisableLiveDecoding();
    }
    Script(c.decoded, "p");
    session_->GetFinalResult();
    ASSERT_EQ(session_->mutable_result()->results.size(), 1u);
    EXPECT_EQ(FirstText(), c.expected);
  }
}

TEST_F(FinalResultTest, NormalisationOrder) {
  TagProcessor first("1", true);
  // The chain is 1, 2, 3, and the second processor answers false. Its own change still counts, but
  // the third is not run, which gives the "12" at the end of the expected text.
  first.next_ = std::make_unique<TagProcessor>("2", false);
  first.next_->next_ = std::make_unique<TagProcessor>("3", true);
  model_.config.post_processor = &first;
  session_->DisableITN();
  Script(" <context>张三</context>你 好 ");
  session_->GetFinalResult();
  session_->NormalizeFinalResult();
  // Trimmed, marks removed, the chain stops at the false answer, blanks go.
  EXPECT_EQ(FirstText(), "张三你好12");
  // raw_text is only trimmed at both ends. The context marks and the inner blank stay in it, so a
  // host can still see what the decoder found.
  EXPECT_EQ(session_->mutable_result()->results[0].raw_text,
            "<context>张三</context>你 好");
  EXPECT_FALSE(first.seen_itn);
  first.next_.reset();
}

TEST_F(FinalResultTest, OutputWithSpaceKeepsBlanks) {
  search_.output_with_space = true;
  Script("你 好");
  session_->GetFinalResult();
  session_->NormalizeFinalResult();
  EXPECT_EQ(FirstText(), "你 好");
}

TEST_F(FinalResultTest, ChainKeptForPartialsSkipsTheFinalPass) {
  TagProcessor tag("!", true);
  model_.config.post_processor = &tag;
  struct Case {
    bool partial_post_processor, live, continuous;
    std::string expected;
  } cases[] = {{true, false, false, "ab"},
               {true, true, false, "ab!"},
               {true, false, true, "ab!"},
               {false, false, false, "ab!"}};
  // With partial_post_processor on, the final pass leaves the chain out, and "ab" stays as it is.
  // Live and continuous decoding still run it at the end, and so does a model without that option.
  for (const Case& c : cases) {
    search_.partial_post_processor = c.partial_post_processor;
    c.live ? session_->EnableLiveDecoding() : session_->DisableLiveDecoding();
    c.continuous ? session_->EnableContinuousDecoding()
                 : session_->DisableContinuousDecoding();
    Script("ab");
    session_->GetFinalResult();
    session_->NormalizeFinalResult();
    EXPECT_EQ(FirstText(), c.expected);
  }
}

TEST_F(FinalResultTest, PartialItnWalksTextForms) {
  TagProcessor first("1", true);
  // The walk adds "1", passes this processor without change, adds "3" and stops there because that
  // one answers false. The result is "t13", and the "4" is not reached. With ITN or the model's
  // option off the text stays "t".
  first.next_ = std::make_unique<TagProcessor>("x", true, /*text_form=*/false);
  first.next_->next_ = std::make_unique<TagProcessor>("3", false);
  first.next_->next_->next_ = std::make_unique<TagProcessor>("4", true);
  model_.config.post_processor = &first;
  struct Case {
    bool partial_post_processor, itn;
    std::string expected;
  } cases[] = {{true, true, "t13"}, {true, false, "t"}, {false, true, "t"}};
  for (const Case& c : cases) {
    search_.partial_post_processor = c.partial_post_processor;
    c.itn ? session_->EnableITN() : session_->DisableITN();
    std::string text = "t";
    session_->PartialITN(&text);
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(FinalResultTest, WalksNeedSomethingToWorkOn) {
  TagProcessor tag("!", true);
  // PartialITN leaves a text alone when this option is off, so it has to be on for the null check
  // to matter here.
  search_.partial_post_processor = true;
  model_.config.post_processor = &tag;
  EXPECT_DEATH(session_->PartialITN(nullptr), "'result' must not be NULL");
  EXPECT_DEATH(tag.RunChain(nullptr), "'result' must not be NULL");
}

TEST_F(FinalResultTest, PoiSwitchWithoutCandidatesAttemptsNothing) {
  search_.enable_poi_corrector = true;
  // With the switch on and no hypothesis, PostProcess has no entry to work on. It must return
  // without reading one and without adding one.
  session_->mutable_result()->results.clear();
  session_->PostProcess();
  EXPECT_TRUE(session_->mutable_result()->results.empty());
}

TEST_F(FinalResultTest, TextNormalizeWithoutNormaliser) {
  std::vector<std::string> variants;
  CapturedLog log;
  session_->TextNormalize("一二三", &variants);
  EXPECT_NE(log.Text().find("recognizer_config_->text_normalizer_ is nullptr"),
            std::string::npos);
  // Without a normaliser the text itself is still added, so the caller gets at least the spoken
  // form, and the log says why nothing was normalised.
  EXPECT_EQ(variants, (std::vector<std::string>{"一二三"}));
}

TEST_F(FinalResultTest, TextNormalizeWithNormaliser) {
  const std::string rules = testing::TempDir() + "/dunmere-tn.fst";
  ASSERT_TRUE(rules_test::WriteRules(
      std::vector<std::pair<std::string, std::string>>{{"一二三", "123"},
                                                       {"ab", "AB"}},
      rules));
  TextNormalizer normalizer(rules);
  model_.config.text_normalizer = &normalizer;
  std::vector<std::string> variants = {"打给AB"};
  // Blanks are removed before the rules apply: "打给 ab" becomes "打给ab" and then "打给AB". That form
  // is already in the list and is not added again, while "一二三 四" gives the new entry "123四".
  session_->TextNormalize("打给 ab", &variants);
  session_->TextNormalize("一二三 四", &variants);
  EXPECT_EQ(variants, (std::vector<std::string>{"打给AB", "123四"}));
  // The normaliser dies with this test body, but the model record and its session live until the
  // fixture is destroyed, so the pointer is taken back.
  model_.config.text_normalizer = nullptr;
}

// The real parts over the demo model.
class DunmereDemoTest : public DunmereTest {
 protected:
  void SetUp() override {
    DunmereTest::SetUp();
    MorwickParams params;
    // The parameter file holds a placeholder for its directory, which is replaced while reading. A
    // failed ASSERT in SetUp keeps the test body from running with an empty model_.
    ASSERT_TRUE(ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto",
                                    "$model_path", DemoDir(), &params));
    model_ = std::make_unique<MorwickImpl>(params);
  }
  std::unique_ptr<MorwickImpl> model_;
};

TEST_F(DunmereDemoTest, HclgDecoderDecodesOverTheSessionsParts) {
  const MorwickConfig& config = model_->config();
  Dunmere session(&config);
  EXPECT_EQ(session.resource(), config.graph_resource);
  const int frames = 20;
  const int num_tids = config.transition_model->NumTransitionIds();
  // All scores are zero, so no path is preferred by sound. The test asks only that the real
  // decoder gets through all 20 frames of the session's parts.
  kaldi::Matrix<float> scores(frames, num_tids);
  auto decodable = std::make_shared<ScriptedDecodable>(scores, 1);
  session.SetPartsForTest({[decodable] { return decodable; }, nullptr});
  session.SetupFrontend();
  ASSERT_NE(session.frontend(), nullptr);
  session.SetupDecodable(config);
  session.SetupDecoder();
  DecoderInterface* first = session.decoder();
  ASSERT_NE(first, nullptr);
  while (first->Decode() != DecoderInterface::kInputEnded) {
  }
  EXPECT_EQ(first->NumFramesDecoded(), frames);
  // A second set-up replaces the decoder.
  session.SetupDecoder();
  // `first` points to the replaced decoder by now and must not be used any more.
  EXPECT_NE(session.decoder(), nullptr);
}

TEST_F(DunmereDemoTest, Nnet3SessionRecognisesTheSample) {
  const MorwickConfig& config = model_->config();
  Dunmere session(&config);
  // Without this the session could end at a pause in the sample; here the end of the input alone
  // ends the loop below.
  session.DisableSilenceDetection();
  // The size is set before SetupDecodable, which takes it over into the decodable's configuration,
  // as the check on decodable_config() shows.
  session.SetBatchSize(8);
  session.SetupFrontend();
  session.SetupDecodable(config);
  EXPECT_EQ(session.GetBatchSize(), 8);
  EXPECT_EQ(session.decodable_config().batch_size, 8);
  ASSERT_NE(dynamic_cast<Nnet3Decodable*>(session.decodable().get()), nullptr);
  session.SetupDecoder();
  const kaldi::Vector<float> wave = demo::RenderUtterance(
      demo::SamplePlan(16000.0f),
      demo::ToneFrequencies(DemoDir() + "/options.conf"));
  session.frontend()->AcceptWaveform(wave);
  // Tells the frontend that no more audio follows. Without it the decoder could not answer
  // kInputEnded, and the loop below would not finish.
  session.frontend()->InputFinished();
  while (session.decoder()->Decode() != DecoderInterface::kInputEnded) {
  }
  session.GetFinalResult();
  session.NormalizeFinalResult();
  std::string expected;
  for (const std::string& word : demo::SampleSentence()) {
    expected += (expected.empty() ? "" : " ") + word;
  }
  ASSERT_FALSE(session.mutable_result()->results.empty());
  EXPECT_EQ(session.mutable_result()->results[0].text, expected);
}

TEST_F(DunmereDemoTest, SessionsSearchTheirOwnCopyOfAComposedGraph) {
  graph_test::CacheLimitRestorer restore;
  const MorwickConfig& config = model_->config();
  // The demo graph composed with a word loop: a lazily composed graph.
  HclgDecoderResource two_files(DemoDir() + "/graph.fst," +
                                graph_test::WriteTemp(graph_test::Loops(6),
                                                      "words.fst"));
  two_files.name_ = "HclgDecoderResource";
  kaldi::Matrix<float> scores(10, config.transition_model->NumTransitionIds());
  std::vector<std::unique_ptr<Dunmere>> sessions;
  for (int i = 0; i < 2; ++i) {
    sessions.push_back(std::make_unique<Dunmere>(&config));
    Dunmere& session = *sessions.back();
    // Replaces the graph of the model record for this session, so that its decoder searches the
    // composed one.
    session.SetGraphResourceManager(&two_files);
    session.SetPartsForTest(
        {[&scores] { return std::make_shared<ScriptedDecodable>(scores, 1); },
         nullptr});
    session.SetupFrontend();
    session.SetupDecodable(config);
    session.SetupDecoder();
    ASSERT_NE(session.decoder_graph(), nullptr);
  }
  // OpenFst fills the cache of a lazily composed graph while it is being searched. Sessions may
  // decode on different threads, so each needs a copy; two sessions on one graph would write to
  // the same cache.
  EXPECT_NE(sessions[0]->decoder_graph(), sessions[1]->decoder_graph());
  for (auto& session : sessions) {
    while (session->decoder()->Decode() != DecoderInterface::kInputEnded) {
    }
    EXPECT_EQ(session->decoder()->NumFramesDecoded(), 10);
  }
}

// Records every event with its payload.
class RecordingHandler : public RecognizerEventInterface {
 public:
  struct Event {
    std::string kind;
    Json::Value value;
  };
  void OnSilenceDetected(const Json::Value& v) override { Add("silence", v); }
  void OnShortPauseDetected(const Json::Value& v) override {
    Add("pause", v);
  }
  void OnPartialResult(const Json::Value& v) override { Add("partial", v); }
  void OnQueryDetected(const Json::Value& v) override { Add("query", v); }
  void OnSpeechDetected(const Json::Value& v, bool* detected) override {
    Add("speech", v);
    // Clearing the flag rejects the speech. SpeechEventsFromTheVadFilter expects the session to
    // raise the event again at the next push in that case.
    if (clear_speech_flag) *detected = false;
  }
  void OnNoSpeechWithinFrames(int frames) override {
    Add("nospeech", Json::Value(frames));
  }
  // Returns a copy made under the lock, because the decoding thread may add events while the test
  // is reading. A later event is therefore not in a list taken earlier.
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  std::vector<Event> Of(const std::string& kind) const {
    std::vector<Event> out;
    for (const Event& e : Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  bool clear_speech_flag = false;

 private:
  void Add(const std::string& kind, const Json::Value& v) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({kind, v});
  }
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A decodable that tells whether it was terminated.
class WatchedDecodable : public ScriptedDecodable {
 public:
  explicit WatchedDecodable(int subsampling = 1)
      : ScriptedDecodable(kaldi::Matrix<float>(1, 1), 0, subsampling) {}
  // Notes the call and then lets the scripted base end too. The flag is atomic, since a loop on
  // the pool's thread sets it and the test's thread reads it.
  void Terminate() override {
    terminated = true;
    ScriptedDecodable::Terminate();
  }
  std::atomic<bool> terminated{false};
};

// A feature stage that only answers a latency.
class LatencyStream : public FeatureInterface {
 public:
  int Dim() const override { return 1; }
  bool Read(kaldi::VectorBase<float>*) override { return false; }
  void AcceptWaveform(const kaldi::Vector<float>&) override {}
  int NumFramesReady() const override { return 0; }
  bool IsLastFrame(int) override { return true; }
  bool GetFrame(int, kaldi::VectorBase<float>*) override { return false; }
  float FrameShiftInSeconds() const override { return 0.01f; }
  float GetLatency(long frame) const override {
    // Keeps the frame asked about, which lets the test check that the latency is measured at the
    // last decoded frame.
    frames_asked.push_back(frame);
    return latency;
  }
  void InputFinished() override {}
  void Terminate() override {}
  float latency = 0.0f;
  mutable std::vector<long> frames_asked;
};

// A scripted decoder that calls a hook with the pass number (counted over
// every decoder of the session) before each answer.
class HookedDecoder : public ScriptedDecoder {
 public:
  HookedDecoder(std::vector<DecoderStep> script, std::atomic<int>* passes,
                const std::function<void(int)>* hook)
      : ScriptedDecoder(std::move(script)), passes_(passes), hook_(hook) {}
  // The pass is counted first, then the step is taken, then the hook runs, and the loop gets the
  // answer last. A hook therefore acts before the loop has handled this step, and a hook that
  // throws takes the place of the answer. A waiting test may see the count while the pass is still
  // running.
  int32_t Decode() override {
    const int pass = ++*passes_;
    const int32_t status = ScriptedDecoder::Decode();
    if (*hook_) (*hook_)(pass);
    return status;
  }

 private:
  std::atomic<int>* passes_;
  // Points to the fixture's function object and not to a copy, so a test can set or clear
  // on_decode_ after the decoder was made. An empty function means no hook.
  const std::function<void(int)>* hook_;
};

// A session over the hand-built model with a real frontend, a watched
// decodable and scripted decoders: every decoder set-up makes a new
// decoder over `script_`.
class SessionTest : public DunmereTest {
 protected:
  SessionTest() {
    model_.config.search_opts = &search_;
    model_.config.online_decoder_opts = &decoder_opts_;
    model_.config.query_white_list = &white_list_;
    // Without the filter stage frame numbers come straight from the decoder's count, and the
    // expected values can be worked out from the scripts alone.
    model_.config.enable_segmenter = false;
    decoder_opts_.beam = 16.0f;
    session_ = std::make_unique<Dunmere>(&model_.config);
    session_->SetRecognizerEventHandler(&handler_);
    session_->SetPartsForTest(
        {[this] {
           decodables_.push_back(std::make_shared<WatchedDecodable>(
               subsampling_));
           return decodables_.back();
         },
         [this] {
           // A new decoder goes on with the script where the previous
           // ones stopped (the last step stays).
           size_t consumed = passes_.load();
           // Keeps at least the last step. With three steps, a decoder made after two passes
           // starts at the third, and so does one made after five, since min(5, 2) is 2. A test
           // with a new script of several steps must set passes_ back to 0, or its first steps are
           // skipped.
           if (!script_.empty()) {
             consumed = std::min(consumed, script_.size() - 1);
           }
           auto* decoder = new HookedDecoder(
               std::vector<DecoderStep>(script_.begin() + consumed,
                                        script_.end()),
               &passes_, &on_decode_);
           // The session owns the decoder through the pointer returned below and destroys it when
           // a set-up replaces it. Only the newest entry may be used; the older ones serve for
           // counting.
           decoders_.push_back(decoder);
           return std::unique_ptr<DecoderInterface>(decoder);
         }});
  }
  // Frontend, decodable and decoder, as an utterance start builds them.
  void SetUpParts() {
    // The order matters: the decodable reads from the frontend, and the decoder searches over the
    // decodable.
    session_->SetupFrontend();
    session_->SetupDecodable(model_.config);
    session_->SetupDecoder();
  }
  // Builds the parts over one scripted step and decodes it.
  void DecodeOne(const DecoderStep& step) {
    script_ = {step};
    SetUpParts();
    decoder()->Decode();
  }
  HookedDecoder* decoder() { return decoders_.back(); }
  // Frontend and decodable were terminated.
  bool Ended() {
    return decodable()->terminated && session_->frontend()->IsLastFrame(0);
  }
  WatchedDecodable* decodable() { return decodables_.back().get(); }
  std::string& last_partial() {
    return DunmereTestPeer::last_partial(session_.get());
  }

  // The members above session_ are destroyed after it. The session holds pointers to the model
  // record, to the option records hanging from it and to the handler, so this order of declaration
  // must be kept.
  HandModel model_;
  dcd::SearchOptions search_;
  OnlineFasterDecoderOpts decoder_opts_;
  std::set<std::string> white_list_;
  RecordingHandler handler_;
  std::unique_ptr<Dunmere> session_;
  std::vector<DecoderStep> script_;
  // Read when the decodable is made. A test has to set it before SetUpParts, DecodeOne or Run to
  // have any effect.
  int subsampling_ = 1;
  // The last one is the session's; the others are gone.
  std::vector<HookedDecoder*> decoders_;
  // Decode calls over every decoder.
  std::atomic<int> passes_{0};
  // Called with the pass number after every Decode.
  std::function<void(int)> on_decode_;
  std::vector<std::shared_ptr<WatchedDecodable>> decodables_;
};

DecoderStep Hypothesis(const std::string& text, int frames = 1,
                       int status = DecoderInterface::kContinue) {
  DecoderStep step;
  step.status = status;
  step.hypothesis = text;
  step.phones = "p";
  step.frames_decoded = frames;
  return step;
}

TEST_F(SessionTest, PartialTextClean_ups) {
  const std::string mark = Dunmere::kHotwordMark;
  EXPECT_EQ(Dunmere::kHotwordMarkLength, 9u);
  EXPECT_EQ(Dunmere::kGarbagePartialResult, "GARBAGE");
  struct Case {
    std::string hypothesis, clean, raw, trimmed;
  } cases[] = {
      {"你@好_啊", "你好啊", "你@好_啊", "你@好_啊"},
      {"call mom" + mark + "hey" + mark, mark + "hey" + mark,
       mark + "hey" + mark, ""},
      {mark + "hey" + mark + " call mom", mark + "hey" + mark + " call mom",
       mark + "hey" + mark + " call mom", " call mom"},
      {mark + "hey", mark + "hey", mark + "hey", ""},
      {"hey" + mark, mark, mark, ""},
      {"<contact>张三<contact>", "<contact>张三<contact>",
       "<contact>张三<contact>", "<contact>张三<contact>"},
  };
  // Text in front of the first hotword mark is dropped in both forms of GetPartialResult; the
  // clean form also removes "@" and "_". TrimHotwordTags then cuts out the marked stretch, so the
  // third case leaves " call mom". If the closing mark is not there, everything from the opening
  // mark on goes, and "<hotword>hey" becomes empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hypothesis);
    DecodeOne(Hypothesis(c.hypothesis));
    EXPECT_EQ(session_->GetPartialResult(true), c.clean);
    std::string raw = session_->GetPartialResult(false);
    EXPECT_EQ(raw, c.raw);
    session_->TrimHotwordTags(&raw);
    EXPECT_EQ(raw, c.trimmed);
  }
  // Direct trims: a closing mark is searched after the opening one only.
  std::string text = "hey" + mark;
  session_->TrimHotwordTags(&text);
  EXPECT_EQ(text, "hey" + mark);
  text = "<contact>张三<contact>";
  session_->TrimContactTags(&text);
  EXPECT_EQ(text, "张三");
  text = "a@b_c";
  // Used alone, this turns each such character into a blank. The clean partial text "你好啊" above
  // has no blanks left, so there they are removed as well.
  session_->TrimIllegalChars(&text);
  EXPECT_EQ(text, "a b c");
  // The model keeps spaces: no clean-up at all.
  search_.output_with_space = true;
  DecodeOne(Hypothesis("你@好_啊"));
  EXPECT_EQ(session_->GetPartialResult(true), "你@好_啊");
}

TEST_F(SessionTest, PhrasesOfEndlessAndPsmStreams) {
  struct Case {
    bool psm;
    int min_length;
    std::string text;
    bool reported;
    std::string phrase;
  } cases[] = {
      {false, 3, "GARBAGE GARBAGE hey#computer GARBAGE", true, "hey computer"},
      {false, 3, "#1#2", true, "12"},
      {false, 3, "a#", true, "a"},
      {false, 3, "GARBAGE", false, ""},
      {false, 3, "GARBAGE  GARBAGE", false, ""},
      {true, 2, "GARBAGE 打开##空调", true, "打开"},
      {true, 3, "GARBAGE 打开##空调", false, ""},
      {true, 3, "打 开#空调", true, "打开空调"},
      {true, 3, "打开空调", false, ""},
      {true, 1, "GARBAGE ###", false, ""},
      {true, 1, "##", false, ""},
  };
  const int saved = FLAGS_psm_min_length;
  // In endless mode the GARBAGE words go and "#" separates the words of the phrase. In PSM mode a
  // text without "#" is not reported, nor is a phrase below the minimum length: "打开" has 2
  // characters, so it is reported at a minimum of 2 and refused at 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FLAGS_psm_min_length = c.min_length;
    c.psm ? session_->EnablePSM() : session_->EnableEndlessStreaming();
    // Eight decoded frames make 7 the index of the last one, which is the "frame" the event has to
    // carry.
    DecodeOne(Hypothesis(c.text, 8));
    const size_t before = handler_.Events().size();
    EXPECT_EQ(session_->ProcessPartialResultInternal(c.text), c.reported);
    const std::vector<RecordingHandler::Event> events = handler_.Events();
    ASSERT_EQ(events.size(), before + (c.reported ? 1 : 0));
    if (!c.reported) continue;
    const Json::Value& e = events.back().value;
    EXPECT_EQ(events.back().kind, "partial");
    EXPECT_EQ(e["partial"].asString(), c.phrase);
    EXPECT_EQ(e["raw_partial"].asString(), c.text);
    EXPECT_EQ(e["phone_sequence"].asString(), "p");
    EXPECT_EQ(e["fixed_partial"].asString(), "");
    EXPECT_EQ(e["fixed_phone_result"].asString(), "");
    EXPECT_TRUE(e["frame"].isInt());
    EXPECT_EQ(e["frame"].asInt(), 7);
  }
  FLAGS_psm_min_length = saved;
}

TEST_F(SessionTest, EndlessPhraseNeedsEnoughConfidence) {
  session_->EnableEndlessStreaming();
  session_->EnableConfidence();
  for (const double confidence : {0.1, 0.5}) {
    SCOPED_TRACE(confidence);
    DecoderStep step = Hypothesis("hey#computer");
    step.result.results.emplace_back("x", "x", "", confidence,
                                     fst::LatticeWeightTpl<float>());
    DecodeOne(step);
    // Of the two confidences only 0.5 is enough for a report. The score is stored for the refused
    // phrase as well, as the next line checks.
    EXPECT_EQ(session_->ProcessPartialResultInternal("hey#computer"),
              confidence > 0.2);
    EXPECT_FLOAT_EQ(session_->GetConfidenceScore(), confidence);
  }
  EXPECT_EQ(handler_.Of("partial").size(), 1u);
}

TEST_F(SessionTest, FoundPhraseRestartsTheSessionFully) {
  session_->EnableEndlessStreaming();
  struct Case {
    std::string best;
    bool found;
  } cases[] = {{"  hey#x ", false},  // five bytes once trimmed
               {"GARBAGE", false},
               {"GARBAGE hey#computer", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.best);
    DecodeOne(Hypothesis(c.best));
    // A found phrase must lead to a full restart, seen as a new frontend together with one more
    // decoder. The two texts that are refused must leave both in place.
    RecognizerFrontend* frontend = session_->frontend();
    const size_t decoders = decoders_.size();
    EXPECT_EQ(session_->ProcessPartialResult(), c.found);
    EXPECT_EQ(session_->frontend() != frontend, c.found);
    EXPECT_EQ(decoders_.size(), decoders + (c.found ? 1 : 0));
  }
}

TEST_F(SessionTest, KeywordReportCarriesItsPositionAcrossRestarts) {
  DecodeOne(Hypothesis("hey", 121));
  // The decoder stands at frame 120 of this frontend. Of 5030 received frames 30 are in it, so
  // 5000 came before, and the keyword lies at 120 + 5000 = 5120 of the whole stream. frame_info
  // gives both numbers, separated by a tab.
  DunmereTestPeer::frames_in_frontend(session_.get()) = 30;
  DunmereTestPeer::frames_received(session_.get()) = 5030;
  FLAGS_v = 2;
  CapturedLog log;
  session_->KeywordsCallback("hey computer");
  const std::string text = log.Text();
  const std::vector<RecordingHandler::Event> events = handler_.Of("partial");
  ASSERT_EQ(events.size(), 1u);
  Json::Value expected;
  expected["partial"] = "hey computer";
  expected["frame_info"] = "120\t5120";
  EXPECT_EQ(events[0].value, expected);
  EXPECT_NE(text.find("partial result : , phone sequence result : , frame id "
                      ": 120, frame_id_with_silence : 120, "
                      "total_frame_id_with_silence : 5120"),
            std::string::npos)
      << text;
}

TEST_F(SessionTest, ClearedResultHoldsTheLastPartialText) {
  DecodeOne(Hypothesis("abc"));
  last_partial() = "打开空调";
  DecoderResult* result = session_->mutable_result();
  // Leftovers that the call has to replace: three entries must shrink to one that holds the last
  // partial text, and both feature lists must come out empty.
  result->results.resize(3);
  result->noise_features = {1.0f};
  result->token_embeddings = {2.0f};
  session_->StopAndClearResult();
  ASSERT_EQ(result->results.size(), 1u);
  const RecognizerResult& only = result->results[0];
  EXPECT_EQ(only.text, "打开空调");
  EXPECT_EQ(only.raw_text, "打开空调");
  EXPECT_EQ(only.phones, "");
  EXPECT_EQ(only.confidence, 0.0);
  EXPECT_EQ(only.weight, fst::LatticeWeightTpl<float>(0.0f, 0.0f));
  EXPECT_TRUE(result->noise_features.empty());
  EXPECT_TRUE(result->token_embeddings.empty());
  EXPECT_TRUE(decodable()->terminated);
  EXPECT_TRUE(session_->frontend()->IsLastFrame(0));
}

TEST_F(SessionTest, ShortPauseIsReportedOncePerPause) {
  DecodeOne(Hypothesis("<hotword>hey<hotword><contact>张三", 11));
  session_->fixed_partial()->str("打开, ");
  // The caller keeps this flag for the length of one pause. The first call reports and sets it,
  // and the second finds it set and stays quiet.
  bool paused = false;
  session_->TriggerShortPause(&paused);
  EXPECT_TRUE(paused);
  session_->TriggerShortPause(&paused);
  const std::vector<RecordingHandler::Event> events = handler_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "pause");
  const Json::Value& e = events[0].value;
  // The clean text loses the whole hotword stretch but only the tag in front of the contact's
  // name; raw_partial still has everything.
  EXPECT_EQ(e["partial"].asString(), "张三");
  EXPECT_EQ(e["raw_partial"].asString(), "<hotword>hey<hotword><contact>张三");
  EXPECT_EQ(e["fixed_partial"].asString(), "打开, ");
  EXPECT_EQ(e["phone_sequence"].asString(), "p");
  EXPECT_EQ(e["fixed_phone_result"].asString(), "");
  EXPECT_EQ(e["frame"].asInt(), 10);
}

TEST_F(SessionTest, EndOfSpeechWithoutFilterIsTheLastDecodedFrame) {
  subsampling_ = 3;
  DecodeOne(Hypothesis("a", 40));
  session_->ComputeEosFrame();
  // 40 decoder frames at a subsampling of 3 cover 120 input frames, and the last of them has index
  // 119.
  EXPECT_EQ(session_->GetEndOfSpeechFrame(), 119);
  EXPECT_EQ(session_->CurrentFrameNumber(), 119);
}

TEST_F(SessionTest, DecoderBasedSilence) {
  model_.vad.segmenter_config->start_silence_threshold = 50;
  model_.vad.segmenter_config->end_silence_threshold = 40;
  white_list_ = {"cancel"};
  const double saved_start = FLAGS_decoder_based_start_silence_ratio;
  const double saved_end = FLAGS_decoder_based_end_silence_ratio;
  FLAGS_decoder_based_start_silence_ratio = 1.2;
  FLAGS_decoder_based_end_silence_ratio = 2.0;
  // Interval 10, subsampling 1, limit 40 x 2: more than 8 passes end.
  struct Case {
    bool detection;
    std::string partial;
    int frames, same_count, dynamic;
    bool ends;
  } cases[] = {
      {false, "", 1000, 100, 0, false},
      {true, "", 60, 0, 0, false},
      {true, "", 61, 0, 0, true},
      {true, "cancel", 100, 9, 0, true},
      {true, "confirm", 100, 9, 0, false},
      {true, "turn left", 100, 9, 0, true},
      {true, "turn left", 100, 8, 0, false},
      {true, " 冷 ", 100, 9, 0, true},
      {true, "好", 100, 9, 0, false},
      {true, "你好", 100, 9, 0, true},
      {true, "你好", 100, 5, 20, true},
      {true, "你好", 100, 4, 20, false},
  };
  // With an empty text the limit is 50 x 1.2 = 60 frames, so 60 does not end and 61 does. With a
  // text it is 40 x 2, so 9 passes (90 frames) end and 8 (80) do not. A dynamic threshold of 20
  // lowers it to 40 frames: 5 passes end, 4 do not. A single word or character such as "confirm"
  // or "好" ends only when it is listed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partial + " " + std::to_string(c.frames) + " " +
                 std::to_string(c.same_count));
    c.detection ? session_->EnableSilenceDetection()
                : session_->DisableSilenceDetection();
    DecodeOne(Hypothesis(c.partial, c.frames));
    // Planted directly, because DecodeOne runs no loop that would carry the text and the count
    // from pass to pass.
    last_partial() = c.partial;
    DunmereTestPeer::same_partial_count(session_.get()) = c.same_count;
    session_->SetDynamicSilenceThreshold(c.dynamic);
    CapturedLog log;
    EXPECT_EQ(session_->MeetDecoderBasedSilence(), c.ends);
    const std::string text = log.Text();
    if (c.ends && c.partial.empty()) {
      EXPECT_NE(text.find("Meet decoder base silence at frame 61 , type : "
                          "start silence."),
                std::string::npos)
          << text;
    } else if (c.ends) {
      EXPECT_NE(text.find("Meet decoder base silence, type : end silence."),
                std::string::npos)
          << text;
    }
  }
  // The session's own VAD thresholds replace the model's.
  session_->InitVadThresholds(0, 10, 0, 0);
  // The session's start silence of 10 gives a limit of 10 x 1.2 = 12 frames, and 13 frames are
  // past it. The model's threshold of 50 would have let them go on.
  DecodeOne(Hypothesis("", 13));
  last_partial() = "";
  EXPECT_TRUE(session_->MeetDecoderBasedSilence());
  FLAGS_decoder_based_start_silence_ratio = saved_start;
  FLAGS_decoder_based_end_silence_ratio = saved_end;
}

TEST_F(SessionTest, DynamicBeamFollowsTheLatency) {
  DecodeOne(Hypothesis("a"));
  auto latency = std::make_shared<LatencyStream>();
  // Replaces the last feature stage, from which the session gets the latency, so each pass can
  // name its own value.
  session_->frontend()->output_ = latency;
  struct Pass {
    int frames;
    float latency;
    std::string beam_call;  // empty: none
    float factor;
    std::string line;
  } passes[] = {
      {151, 2000.0f, "SetDynamicBeam:16.000000", 1.0f, ""},
      {251, 999.0f, "SetDynamicBeam:16.000000", 1.0f, ""},
      {251, 1200.0f, "SetDynamicBeam:12.000000", 0.75f,
       "Dynamic latency exceeds 1200 ms,at frame 250."},
      {300, 500.0f, "SetDynamicBeam:12.000000", 0.75f, ""},
      {300, 1600.0f, "SetDynamicBeam:8.000000", 0.5f,
       "Dynamic latency exceeds 1600 ms,at frame 299."},
      {300, 1200.0f, "SetDynamicBeam:8.000000", 0.5f, ""},
      {20, 3000.0f, "", 0.5f,
       "Dynamic latency exceeds 3000 ms,at frame 19 ,stop offline recognizer."},
  };
  // At 151 frames even a latency of 2000 ms changes nothing, while at 251 the beam is narrowed: 16
  // x 0.75 = 12 from 1200 ms and 16 x 0.5 = 8 from 1600 ms. The factor does not rise again when
  // the latency falls. From 3000 ms the utterance is cancelled, even at frame 20, and the beam is
  // left alone.
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.latency);
    decoder()->Add(Hypothesis("a", p.frames));
    decoder()->Decode();
    latency->latency = p.latency;
    const size_t calls = decoder()->Calls().size();
    CapturedLog log;
    session_->UpdateBeam();
    const std::string text = log.Text();
    const std::vector<std::string> all = decoder()->Calls();
    if (p.beam_call.empty()) {
      EXPECT_EQ(all.size(), calls);
    } else {
      ASSERT_EQ(all.size(), calls + 1);
      EXPECT_EQ(all.back(), p.beam_call);
    }
    EXPECT_EQ(session_->beam_factor(), p.factor);
    EXPECT_EQ(latency->frames_asked.back(), p.frames - 1);
    if (!p.line.empty()) {
      EXPECT_NE(text.find(p.line), std::string::npos) << text;
    }
    EXPECT_EQ(session_->IsCancelled(), p.latency >= 3000.0f);
  }
}

// A type-2 VAD over the filterbank whose network answers speech (or
// silence) for every frame.
struct DnnVadModel : HandModel {
  explicit DnnVadModel(bool speech) {
    frontend->enable_segmenter = true;
    // Dither adds random noise to the filterbank input; with it off each run gives the same
    // features.
    frontend->fbank_opts.window_opts.dither = 0.0f;
    vad.vad_type = kDNNBasedVad;
    // Two output classes over 23 filterbank values and a bias in the last column. All weights are
    // zero, so the sound has no influence: the bias of 20 gives the chosen class nearly the whole
    // softmax probability on every frame.
    kaldi::Matrix<float> affine(2, 24);
    affine(speech ? 1 : 0, 23) = 20.0f;
    vad.dnn_voice_detector_config.acoustic_model =
        test_support::AffineVadModel(affine, /*softmax=*/true);
  }
};

TEST_F(DunmereTest, FramesGoThroughTheFilterStream) {
  for (const bool speech : {false, true}) {
    SCOPED_TRACE(speech ? "speech" : "silence");
    DnnVadModel model(speech);
    Dunmere session(&model.config);
    auto* decoder = new ScriptedDecoder({Hypothesis("a", 50)});
    session.SetPartsForTest(
        {[] { return std::make_shared<WatchedDecodable>(); },
         [decoder] { return std::unique_ptr<DecoderInterface>(decoder); }});
    session.SetupFrontend();
    session.SetupDecodable(model.config);
    session.SetupDecoder();
    FilterStream* filter = session.frontend()->filter_stream_.get();
    ASSERT_NE(filter, nullptr);
    // A second of silence, then two seconds of voice.
    kaldi::Vector<float> wave(48000);
    // The first 16000 samples stay zero, which is 100 frames of silence, and the voice fills the
    // other 32000. The index of a filtered frame then differs clearly from its place in the audio.
    wave.Range(16000, 32000).CopyFromVec(test_support::Voice(32000, 150.0));
    session.frontend()->output_->AcceptWaveform(wave);
    session.frontend()->InputFinished();
    kaldi::Vector<float> row(session.frontend()->Dim());
    int read = 0;
    while (session.frontend()->GetFrame(read, &row)) ++read;
    decoder->Decode();
    session.ComputeEosFrame();
    if (!speech) {
      // The filter lets no frame through, so the 50 frames of the scripted decoder have no place
      // in the audio, and both numbers are -1.
      EXPECT_EQ(read, 0);
      EXPECT_EQ(session.CurrentFrameNumber(), -1);
      EXPECT_EQ(session.GetEndOfSpeechFrame(), -1);
      continue;
    }
    ASSERT_GT(read, 60);
    // The decoder counts filtered frames. Its last one, 49, has to be looked up in the filter
    // stream to find the frame of the original audio.
    EXPECT_EQ(session.CurrentFrameNumber(), filter->GetFrameIndex(49));
    EXPECT_EQ(session.GetEndOfSpeechFrame(), filter->GetFrameIndex(49));
    EXPECT_GT(filter->GetFrameIndex(49), 49 + 40);  // the silence skipped
    // Decoded frames beyond the end of speech stop at it.
    decoder->Add(Hypothesis("a", read + 20));
    decoder->Decode();
    session.ComputeEosFrame();
    EXPECT_EQ(session.GetEndOfSpeechFrame(),
              filter->GetFrameIndex(filter->GetEndOfSpeechFrame()));
  }
}

TEST_F(SessionTest, LightRestartReplaysQueuedKeywordAudio) {
  for (const bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "full" : "light");
    DecodeOne(Hypothesis("a"));
    ConcurrentQueue<std::vector<float>>& queue =
        DunmereTestPeer::keyword_queue(session_.get());
    // 1600 and 800 samples make 2400, which is 15 frames of 10 ms. They stand for chunks that
    // arrived while the input was closed.
    queue.Push(std::vector<float>(1600, 0.0f));
    queue.Push(std::vector<float>(800, 257.0f));
    DunmereTestPeer::frames_received(session_.get()) = 77;
    DunmereTestPeer::same_partial_count(session_.get()) = 4;
    session_->SetDynamicSilenceThreshold(30);
    const RecognizerFrontend* old_frontend = session_->frontend();
    WatchedDecodable* old_decodable = decodable();
    const size_t decoders = decoders_.size();
    const size_t decodables = decodables_.size();
    CapturedLog log;
    session_->Restart(rebuild);
    EXPECT_NE(log.Text().find("RESTART at frame:77"), std::string::npos);
    EXPECT_NE(session_->frontend(), old_frontend);
    EXPECT_TRUE(old_decodable->terminated);
    // Both forms end the old decodable and build a new frontend. The light one then goes on with
    // the same decodable and decoder, and only the full one asks the factories for new ones.
    EXPECT_EQ(decodables_.size(), decodables + (rebuild ? 1 : 0));
    EXPECT_EQ(decoders_.size(), decoders + (rebuild ? 1 : 0));
    EXPECT_TRUE(queue.Empty());
    EXPECT_TRUE(DunmereTestPeer::accepting_input(session_.get()));
    EXPECT_EQ(DunmereTestPeer::same_partial_count(session_.get()), 0);
    EXPECT_EQ(session_->dynamic_silence_frames(), 0);
    // 2400 samples, 15 frames; the frontend frames them.
    EXPECT_EQ(DunmereTestPeer::frames_in_frontend(session_.get()),
              rebuild ? 0 : 15);
    // 2400 samples hold 13 whole windows of 400 samples taken every 160: 1 + 2000 / 160, rounded
    // down. The full form empties the queue without replaying it here, where keywords mode is off.
    EXPECT_EQ(session_->frontend()->framer_->NumFramesReady(),
              rebuild ? 0 : 13);
  }
}

// In keywords mode a restart moves the audio that the decoder has not
// reached into the new frontend, from the first audio frame after the
// decoded ones, whichever form of restart.
TEST_F(SessionTest, KeywordRestartCarriesTheAudioNotYetDecoded) {
  search_.keywords_mode = true;
  const struct {
    int subsampling;
    int decoded;  // frames the decoder reports
    bool rebuild;
  } cases[] = {{1, 5, false}, {3, 5, false}, {1, 12, true}, {1, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.subsampling) + "x" +
                 std::to_string(c.decoded) + (c.rebuild ? " full" : " light"));
    subsampling_ = c.subsampling;
    DecodeOne(Hypothesis("", c.decoded));
    // 40 frames of audio, sample i holding the value i.
    kaldi::Vector<float> audio(40 * 160);
    // Every sample names its own position, so the first value in the new frontend tells exactly
    // where the carried audio begins. Whole numbers of this size are exact in a float.
    for (int i = 0; i < audio.Dim(); ++i) audio(i) = static_cast<float>(i);
    session_->ReceiveFrames(audio);
    ASSERT_EQ(session_->frames_in_frontend(), 40);
    session_->Restart(c.rebuild);
    // Decoder frames become audio frames through the subsampling: 5 decoded frames at 3 are 15, so
    // 25 of the 40 move over and the first sample is 15 x 160 = 2400. With nothing decoded all 40
    // move.
    const int first = c.decoded * c.subsampling;
    EXPECT_EQ(session_->frames_in_frontend(), 40 - first);
    RecognizerFrontend* frontend = session_->frontend();
    const int samples = (40 - first) * 160;
    const int frame_length = frontend->framer_->Dim();
    ASSERT_EQ(frontend->framer_->NumFramesReady(),
              1 + (samples - frame_length) / 160);
    kaldi::Vector<float> frame(frame_length);
    ASSERT_TRUE(frontend->framer_->GetFrame(0, &frame));
    EXPECT_EQ(frame(0), static_cast<float>(first * 160));
    // The last sample of the window is checked as well, to show that the carried audio is in one
    // piece and in order.
    EXPECT_EQ(frame(frame_length - 1),
              static_cast<float>(first * 160 + frame_length - 1));
  }
}

TEST_F(SessionTest, RestartOfAnEndedUtterance) {
  DecodeOne(Hypothesis("a"));
  const RecognizerFrontend* frontend = session_->frontend();
  // A cancelled or finished utterance is not restarted: frontend and decodable stay as they are,
  // since its task is on the way out. The input remains open after the first call and is closed
  // after the second, when the utterance counts as finished.
  DunmereTestPeer::set_cancelled(session_.get(), true);
  session_->Restart(true);
  EXPECT_EQ(session_->frontend(), frontend);
  EXPECT_TRUE(DunmereTestPeer::accepting_input(session_.get()));
  DunmereTestPeer::set_cancelled(session_.get(), false);
  DunmereTestPeer::set_finished(session_.get(), true);
  session_->Restart(true);
  EXPECT_EQ(session_->frontend(), frontend);
  EXPECT_FALSE(DunmereTestPeer::accepting_input(session_.get()));
  EXPECT_FALSE(decodable()->terminated);
}

// ---------------------------------------------------------------------------
// Decoding loops, run on the test's thread.

class LoopTest : public SessionTest {
 protected:
  LoopTest() { decoder_opts_.output_partial = true; }
  // Sets the parts up over `steps` and runs the loop of `run`.
  void Run(std::vector<DecoderStep> steps,
           void (Dunmere::*loop)() = &Dunmere::DecodingThreadInternalFunc) {
    script_ = std::move(steps);
    // The decoder factory skips as many steps as there have been passes, so the count must start
    // at 0 for a second Run in the same test to play its script from the beginning.
    passes_ = 0;
    SetUpParts();
    // The capture begins after the set-up, so log_ holds only lines written while the loop ran.
    CapturedLog log;
    (session_.get()->*loop)();
    log_ = log.Text();
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const auto& e : handler_.Events()) kinds.push_back(e.kind);
    return kinds;
  }
  bool Logged(const std::string& line) const {
    return log_.find(line) != std::string::npos;
  }
  int Passes() const { return passes_; }
  // The current decoder was asked `call`.
  bool Called(const std::string& call) {
    // Looks at the newest decoder only. After a full restart the calls made on the earlier ones
    // are gone with them.
    const std::vector<std::string> calls = decoder()->Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  std::string log_;
};

// A keyword step whose word has ended on the best path: silence follows it.
DecoderStep SpokenKeyword(const std::string& text, int frames) {
  DecoderStep step = Hypothesis(text, frames);
  step.trailing_silence = 2;
  return step;
}

DecoderStep Final(const std::string& text, int frames,
                  int status = DecoderInterface::kInputEnded) {
  DecoderStep step = Hypothesis(text, frames, status);
  step.result.results.emplace_back(text, text, "p", 0.5,
                                   fst::LatticeWeightTpl<float>());
  return step;
}

TEST_F(LoopTest, CancelBeforeTheFirstPass) {
  DunmereTestPeer::set_cancelled(session_.get(), true);
  Run({Hypothesis("a")});
  // The loop looks at the cancel flag before it decodes. No pass is made and no event is raised,
  // yet the parts are terminated and the utterance is marked as ended, so that a waiting host can
  // go on.
  EXPECT_EQ(Passes(), 0);
  EXPECT_TRUE(Ended());
  EXPECT_TRUE(session_->IsEndOfUtterance());
  EXPECT_TRUE(handler_.Events().empty());
}

TEST_F(LoopTest, EndOfInputAtTheFirstPass) {
  // The step has a hypothesis but no result entry. The end of the utterance must cope with such an
  // empty result and still raise both of its events with an empty text.
  DecoderStep step = Hypothesis("", 10, DecoderInterface::kInputEnded);
  Run({step});
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"partial", "silence"}));
  const auto events = handler_.Events();
  EXPECT_EQ(events[0].value["partial"].asString(), "");
  EXPECT_EQ(events[1].value["partial"].asString(), "");
  EXPECT_EQ(events[1].value["frame"].asInt(), 9);
  EXPECT_EQ(session_->GetEndOfSpeechFrame(), 9);
  EXPECT_TRUE(Logged("End of feats detected at frame: 9")) << log_;
  EXPECT_TRUE(Logged("Final decoding result: \n")) << log_;
  EXPECT_TRUE(session_->IsEndOfUtterance());
  EXPECT_TRUE(Ended());
}

TEST_F(LoopTest, LiveFinalPartialOnlyForNewText) {
  session_->EnableLiveDecoding();
  struct Case {
    std::string decoded;
    std::vector<std::string> kinds;
  } cases[] = {{"", {"silence"}}, {"空调", {"partial", "silence"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoded);
    handler_.Clear();
    session_->fixed_partial()->str("打开, ");
    // When nothing new was decoded no partial event is raised, but the silence event still carries
    // the committed text. "partial" has its blanks removed, giving "打开,", while "raw_partial"
    // keeps "打开, ".
    Run({Final(c.decoded, 5)});
    EXPECT_EQ(Kinds(), c.kinds);
    const auto silence = handler_.Of("silence");
    ASSERT_EQ(silence.size(), 1u);
    EXPECT_EQ(silence[0].value["partial"].asString(), "打开," + c.decoded);
    EXPECT_EQ(silence[0].value["raw_partial"].asString(), "打开, " + c.decoded);
  }
}

TEST_F(LoopTest, DictationReportsAtShortPausesAndGoesOn) {
  session_->EnableDictation();
  // The first pass raises the pause event and two partial events, and then decoding goes on in the
  // same utterance. Only the second pass, at the end of the input, raises the silence event.
  Run({Final("打开", 5, DecoderInterface::kShortPause), Final("打开空调", 9)});
  EXPECT_EQ(Passes(), 2);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"pause", "partial", "partial",
                                               "partial", "silence"}));
  const auto partials = handler_.Of("partial");
  EXPECT_EQ(partials[0].value["partial"].asString(), "打开");  // final step
  EXPECT_EQ(partials[1].value["partial"].asString(), "打开");  // partial step
  EXPECT_EQ(partials[2].value["partial"].asString(), "打开空调");
}

TEST_F(LoopTest, InterruptionEndsWithoutTheSilenceEvent) {
  DunmereTestPeer::set_interrupted(session_.get(), true);
  // The step says kContinue, so without the flag the loop would go on with it. The interruption
  // lets the current pass finish, takes its text as the final result and leaves out the silence
  // event.
  Run({Final("打开", 5, DecoderInterface::kContinue)});
  EXPECT_EQ(Passes(), 1);
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"partial"}));
  EXPECT_TRUE(Logged("Final decoding result: 打开")) << log_;
  EXPECT_TRUE(session_->IsEndOfUtterance());
  EXPECT_EQ(session_->GetEndOfSpeechFrame(), 4);
  EXPECT_TRUE(Ended());
}

TEST_F(LoopTest, LiveShortPauseCommitsThePartialText) {
  session_->EnableLiveDecoding();
  struct Case {
    std::string partial, fixed;
  } cases[] = {{"二", ""}, {" 二 ", ""}, {"打开", "打开, "}};
  // A single Chinese character is too little to commit, with or without blanks around it. "打开" is
  // committed with a comma and a blank behind it, ready for the next piece.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.partial);
    session_->fixed_partial()->str("");
    Run({Hypothesis(c.partial, 5, DecoderInterface::kShortPause),
         Hypothesis(c.partial, 6, DecoderInterface::kShortPause),
         Final("", 7)});
    EXPECT_EQ(session_->fixed_partial()->str(), c.fixed);
    // Once per pause: the second pass of the same pause commits nothing.
    EXPECT_EQ(handler_.Of("pause").size(), 1u);
    int forced = 0;
    for (const std::string& call : decoder()->Calls()) {
      forced += call == "ForceToGraphStart";
    }
    // The search goes back to the start of the graph once in each case, including those whose text
    // was too short to be committed.
    EXPECT_EQ(forced, 1);
    handler_.Clear();
  }
}

TEST_F(LoopTest, AlwaysOnCommitsThroughThePostProcessor) {
  session_->EnableLiveDecoding();
  session_->EnableAlwaysOn();
  TagProcessor unchanged("", true);
  auto* const previous_processor = model_.config.post_processor;
  model_.config.post_processor = &unchanged;
  const bool saved = FLAGS_enable_partial_post_processor;
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    // In always-on mode the commit at a short pause depends on this flag: with it off nothing is
    // added to the fixed text, even though a processor is there.
    FLAGS_enable_partial_post_processor = on;
    session_->fixed_partial()->str("");
    Run({Hypothesis("打开", 5, DecoderInterface::kShortPause), Final("", 7)});
    EXPECT_EQ(session_->fixed_partial()->str(), on ? "打开, " : "");
  }
  FLAGS_enable_partial_post_processor = saved;
  // The processor is this test's own; the model must not keep it.
  model_.config.post_processor = previous_processor;
}

TEST_F(LoopTest, UnchangedPartialIsReportedOnce) {
  session_->DisableSilenceDetection();
  Run({Hypothesis("a b"), Hypothesis("a b"), Hypothesis("a b"),
       Hypothesis("a c"), Final("a c", 5)});
  std::vector<std::string> texts;
  for (const auto& e : handler_.Of("partial")) {
    texts.push_back(e.value["partial"].asString());
  }
  // Three equal texts raise one event. The second "a c" is the final event of the utterance, which
  // outside live decoding is raised even when its text was already reported.
  EXPECT_EQ(texts, (std::vector<std::string>{"a b", "a c", "a c"}));
}

TEST_F(LoopTest, DecoderBasedSilenceEndsTheUtterance) {
  model_.vad.segmenter_config->end_silence_threshold = 40;
  // The decoder reports 3 frames at every pass, so the number of decoded frames cannot end the
  // utterance. The run of unchanged texts has to do it before the step "never" is reached.
  std::vector<DecoderStep> steps(15, Hypothesis("turn left", 3));
  steps.push_back(Final("never", 3));
  Run(steps);
  // More than 40 x 2 frames of silence: 9 unchanged passes of 10 frames,
  // counted from the second pass and seen at the next one.
  EXPECT_EQ(Passes(), 11);
  EXPECT_EQ(handler_.Of("silence").size(), 1u);
  EXPECT_TRUE(session_->IsEndOfUtterance());
}

TEST_F(LoopTest, PendingSilenceThresholdReachesTheDecoderOnce) {
  // Set before the loop starts, the threshold waits as pending. The loop hands it to the decoder
  // and clears the mark, so the later passes do not send it again.
  session_->SetDynamicSilenceThreshold(25);
  Run({Hypothesis("a"), Hypothesis("b"), Final("c", 3)});
  int passed = 0;
  for (const std::string& call : decoder()->Calls()) {
    passed += call == "SetDynamicSilenceThreshold:25";
  }
  EXPECT_EQ(passed, 1);
  EXPECT_FALSE(session_->dynamic_silence_pending());
}

TEST_F(LoopTest, ContinuousSegmentsWithWordTimes) {
  session_->EnableContinuousDecoding();
  // An endpoint before any speech has no start frame. It must neither open nor close a segment,
  // and no event comes from it.
  DecoderStep before_speech = Final("", 4, DecoderInterface::kEndpoint);
  DecoderStep start = Hypothesis("a", 12);
  // The segment starts one frame earlier, at 10, which makes "begin" 100 ms. In the same way the
  // 31 of the second segment gives 300 ms. "end" is the last decoded frame: 20 frames give index
  // 19 and 190 ms.
  start.speech_start_frame = 11;
  DecoderStep first_end = Final("a b", 20, DecoderInterface::kEndpoint);
  // Alignments count input frames from the utterance start: a begins in
  // silence before the segment, b runs past its end.
  Alignment a, b, c;
  // The word covers frames 8 to 12. Its start of 80 ms lies before the segment and is moved up to
  // 100, and its end stays at 120 ms.
  a.word = "a", a.start_frame = 8, a.duration = 5;
  // The word would last until frame 111, but the segment ends at 190 ms, so its end is cut to
  // that.
  b.word = "b", b.start_frame = 12, b.duration = 100;
  // A negative duration must not put the end before the start; the word is reported with 330 ms
  // for both.
  c.word = "c", c.start_frame = 33, c.duration = -3;
  first_end.result.alignments = {a, b};
  DecoderStep second = Hypothesis("c", 32);
  second.speech_start_frame = 31;
  DecoderStep last = Final("c", 40);
  last.result.alignments = {c};
  FLAGS_v = 1;
  Run({before_speech, start, first_end, second, last},
      &Dunmere::DecodingContinuousDecodingFunc);
  EXPECT_TRUE(Logged("new segment started at 10")) << log_;
  EXPECT_TRUE(Logged("new segment started at 30")) << log_;
  const auto events = handler_.Of("partial");
  ASSERT_EQ(events.size(), 4u);
  Json::FastWriter writer;
  const char* expected[] = {
      R"({"begin":100,"end":0,"partial":"a"})",
      R"({"begin":100,"end":190,"partial":"a b","words":[{"ed":120,"st":100,"w":"a"},{"ed":190,"st":120,"w":"b"}]})",
      R"({"begin":300,"end":0,"partial":"c"})",
      R"({"begin":300,"end":390,"partial":"c","words":[{"ed":330,"st":330,"w":"c"}]})",
  };
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(writer.write(events[i].value), std::string(expected[i]) + "\n");
  }
  EXPECT_TRUE(Called("SetContinuousDecoding"));
  const std::vector<std::string> calls = decoder()->Calls();
  const auto reset = std::find(calls.begin(), calls.end(), "ResetEndpointStatus");
  ASSERT_NE(reset, calls.end());
  // The endpoint state is cleared first and the search moved to the graph start directly after it,
  // so the next segment begins with neither the old endpoint nor the old path.
  EXPECT_EQ(*(reset + 1), "ForceToGraphStart");
  // This loop does not mark the utterance as ended, even at the end of the input, although it
  // terminates the parts.
  EXPECT_FALSE(session_->IsEndOfUtterance());
  EXPECT_TRUE(Ended());
}

TEST_F(LoopTest, KeptSegmentsArePostProcessedAndKeptOnce) {
  // Without the text form the tag marks whole results only. A "#" thus shows how often the chain
  // ran over a finished segment, and texts of running segments stay unmarked.
  TagProcessor tag("#", true, /*text_form=*/false);
  model_.config.post_processor = &tag;
  session_->EnableContinuousDecoding();
  FLAGS_dump_all_result = true;
  std::vector<DecoderStep> steps;
  const char* texts[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    DecoderStep step = Final(texts[i], 10 * (i + 1),
                             i < 2 ? DecoderInterface::kEndpoint
                                   : DecoderInterface::kInputEnded);
    step.speech_start_frame = 10 * i + 2;
    steps.push_back(step);
  }
  Run(steps, &Dunmere::DecodingContinuousDecodingFunc);
  FLAGS_dump_all_result = false;
  model_.config.post_processor = nullptr;
  std::vector<std::string> segments;
  for (const auto& event : handler_.Of("partial")) {
    // Events of a running segment carry an "end" of 0. Leaving them out keeps one event for each
    // finished segment.
    if (event.value["end"].asInt() != 0) {
      segments.push_back(event.value["partial"].asString());
    }
  }
  // Each segment reports its own text, marked once; the result keeps every
  // segment once.
  EXPECT_EQ(segments, (std::vector<std::string>{"a#", "b#", "c#"}));
  ASSERT_FALSE(session_->mutable_result()->results.empty());
  EXPECT_EQ(session_->mutable_result()->results[0].text, "a#,b#,c#");
}

TEST_F(LoopTest, ContinuousSegmentEndKeepsTheFrontend) {
  session_->EnableContinuousDecoding();
  DecoderStep start = Hypothesis("a", 12);
  start.speech_start_frame = 2;
  on_decode_ = [this](int pass) {
    // The last step repeats without end, so the cancel at the third pass is what stops the loop.
    // Until then the endpoint at the second pass must not have ended the utterance.
    if (pass == 3) DunmereTestPeer::set_cancelled(session_.get(), true);
  };
  Run({start, Final("a", 20, DecoderInterface::kEndpoint), Hypothesis("")},
      &Dunmere::DecodingContinuousDecodingFunc);
  EXPECT_EQ(Passes(), 3);
  EXPECT_FALSE(session_->IsEndOfUtterance());
  EXPECT_TRUE(Ended());  // by the cancel exit
}

TEST_F(LoopTest, KeywordsRestartLightlyAndFully) {
  session_->EnableLiveDecoding();
  // Passes 1, 3 and 5 end an utterance and are counted, which makes 3. Only the second of them
  // reaches the limit of 2 and restarts fully; the 7000 frames without a keyword force the other
  // full restart.
  DunmereTestPeer::reset_freq(session_.get()) = 2;
  DecoderStep long_silence = Hypothesis("", 7000);
  on_decode_ = [this](int pass) {
    if (pass == 6) DunmereTestPeer::set_cancelled(session_.get(), true);
  };
  // The passes in order: end of input with a light restart, the keyword "hey" with a restart, "hi"
  // at an endpoint with a full restart, the long silence with a full restart, end of input with a
  // light restart, and the cancel. That makes five restarts and, with the first one, three
  // decoders.
  Run({Hypothesis("", 3, DecoderInterface::kInputEnded), SpokenKeyword("hey", 3),
       Hypothesis("hi", 3, DecoderInterface::kEndpoint), long_silence,
       Hypothesis("", 3, DecoderInterface::kInputEnded), Hypothesis("")},
      &Dunmere::DecodingKeywordsThreadFunc);
  EXPECT_EQ(Passes(), 6);
  EXPECT_EQ(DunmereTestPeer::restart_count(session_.get()), 3);
  // Full restarts after the second ended utterance and the long stretch.
  EXPECT_EQ(decoders_.size(), 3u);
  size_t restarts = 0;
  for (size_t at = log_.find("RESTART at frame:"); at != std::string::npos;
       at = log_.find("RESTART at frame:", at + 1)) {
    ++restarts;
  }
  EXPECT_EQ(restarts, 5u);
  const auto events = handler_.Of("partial");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value["partial"].asString(), "hey");
  EXPECT_EQ(events[0].value["frame_info"].asString(), "2\t2");
  EXPECT_EQ(events[1].value["partial"].asString(), "hi");
  EXPECT_EQ(session_->fixed_partial()->str(), "hey, ");
  EXPECT_TRUE(session_->IsEndOfUtterance());
  EXPECT_TRUE(Ended());
}

// The decoder names a keyword while its last sounds are still being spoken
// (its best path is completed to a final state); restarted there, the rest
// of the word would be found again. It is reported once, at the step whose
// best path has gone on into silence.
TEST_F(LoopTest, KeywordIsReportedOnceItsWordHasEnded) {
  session_->EnableLiveDecoding();
  // With the input marked as ended and closed, the end of input in the last step ends the loop.
  // Otherwise it would only cause another restart.
  DunmereTestPeer::set_input_ended(session_.get(), true);
  DunmereTestPeer::set_accepting_input(session_.get(), false);
  Run({Hypothesis("hey", 3), Hypothesis("hey", 5), SpokenKeyword("hey", 8),
       Final("", 10)},
      &Dunmere::DecodingKeywordsThreadFunc);
  EXPECT_EQ(Passes(), 4);
  const auto events = handler_.Of("partial");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value["partial"].asString(), "hey");
  // The report comes from the third pass with its 8 decoded frames, hence index 7. The frontend
  // has received no audio, so both numbers are the same.
  EXPECT_EQ(events[0].value["frame_info"].asString(), "7\t7");
  size_t restarts = 0;
  for (size_t at = log_.find("RESTART at frame:"); at != std::string::npos;
       at = log_.find("RESTART at frame:", at + 1)) {
    ++restarts;
  }
  EXPECT_EQ(restarts, 1u);
  EXPECT_TRUE(session_->IsEndOfUtterance());
}

// A keyword whose word ended before the frames decoded so far (the path
// has gone on into the next word) is reported alone, and the search starts
// again where its word ended: the next word's frames already decoded are
// searched again, whole.
TEST_F(LoopTest, KeywordRestartResumesWhereTheKeywordsWordEnded) {
  search_.keywords_mode = true;
  session_->EnableLiveDecoding();
  subsampling_ = 3;
  // At 10 decoded frames the path is already inside "ho", while "hey" ended at 4. With a
  // subsampling of 3 the decoder has reached audio frame 30, but the restart goes back to 12, so
  // 18 frames are searched a second time.
  DecoderStep next_word_begun = Hypothesis("hey ho", 10);
  next_word_begun.keyword_end = 4;
  next_word_begun.ended_keyword = "hey";
  int frames_after_restart = -1;
  float first_sample_after_restart = -1.0f;
  on_decode_ = [&](int pass) {
    // The hook runs before the loop handles the first answer, so the audio is already in the old
    // frontend when the keyword causes the restart.
    if (pass == 1) {
      // 40 audio frames, sample i holding the value i.
      kaldi::Vector<float> audio(40 * 160);
      for (int i = 0; i < audio.Dim(); ++i) audio(i) = static_cast<float>(i);
      session_->ReceiveFrames(audio);
    }
    if (pass == 2) {
      // Measured at the second pass, the first one over the new frontend. The starting values of
      // -1 would remain if the loop did not get that far.
      frames_after_restart = session_->frames_in_frontend();
      kaldi::Vector<float> frame(session_->frontend()->framer_->Dim());
      if (session_->frontend()->framer_->GetFrame(0, &frame)) {
        first_sample_after_restart = frame(0);
      }
      DunmereTestPeer::set_cancelled(session_.get(), true);
    }
  };
  Run({next_word_begun, Hypothesis("", 2)},
      &Dunmere::DecodingKeywordsThreadFunc);
  const auto events = handler_.Of("partial");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value["partial"].asString(), "hey");
  EXPECT_EQ(session_->fixed_partial()->str(), "hey, ");
  // Decoder frame 4 ends at audio frame 11: the new frontend holds the
  // audio from frame 12 on.
  EXPECT_EQ(frames_after_restart, 40 - 12);
  EXPECT_EQ(first_sample_after_restart, static_cast<float>(12 * 160));
}

TEST_F(LoopTest, KeywordsTestModeEndsAtTheEndOfInput) {
  session_->EnableLiveDecoding();
  // In this mode the end of the input ends the loop without the host having closed it. No restart
  // follows the keyword or the end, so one decoder serves both passes.
  search_.endless_test_mode = true;
  Run({Hypothesis("hey", 3), Final("hey", 5)},
      &Dunmere::DecodingKeywordsThreadFunc);
  EXPECT_EQ(Passes(), 2);
  EXPECT_EQ(decoders_.size(), 1u);
  EXPECT_TRUE(Called("ForceToGraphStart"));
  EXPECT_TRUE(Logged("Final decoding result: hey")) << log_;
  EXPECT_TRUE(session_->IsEndOfUtterance());
  EXPECT_TRUE(Ended());
}

// Once the host has ended the input, an endpoint still restarts, but the
// end of the input ends the stream of keywords; input stays closed.
TEST_F(LoopTest, KeywordsLoopEndsOnceTheHostsInputIsDecoded) {
  session_->EnableLiveDecoding();
  DunmereTestPeer::set_input_ended(session_.get(), true);
  DunmereTestPeer::set_accepting_input(session_.get(), false);
  Run({SpokenKeyword("hey", 3), Hypothesis("", 4, DecoderInterface::kEndpoint),
       Final("hi", 6)},
      &Dunmere::DecodingKeywordsThreadFunc);
  EXPECT_EQ(Passes(), 3);
  // Only the endpoint counts as an ended utterance. The restart after the keyword "hey" is not
  // counted, and at the end of the input there is no further restart.
  EXPECT_EQ(DunmereTestPeer::restart_count(session_.get()), 1);
  const auto events = handler_.Of("partial");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value["partial"].asString(), "hey");
  EXPECT_EQ(events[1].value["partial"].asString(), "hi");
  EXPECT_TRUE(Logged("Final decoding result: hey, hi")) << log_;
  EXPECT_FALSE(DunmereTestPeer::accepting_input(session_.get()));
  EXPECT_TRUE(session_->IsEndOfUtterance());
  EXPECT_TRUE(Ended());
}

TEST_F(LoopTest, KeywordsWithoutLiveDecodingEndTheUtterance) {
  // The loop refuses to run before its first pass, but it still terminates the parts and marks the
  // end, so nobody waits for it in vain.
  Run({Hypothesis("hey")}, &Dunmere::DecodingKeywordsThreadFunc);
  EXPECT_EQ(Passes(), 0);
  EXPECT_TRUE(Logged("Keywords mode needs live decoding")) << log_;
  EXPECT_EQ(log_[0], 'E') << log_;
  EXPECT_TRUE(session_->IsEndOfUtterance());
  EXPECT_TRUE(Ended());
}

TEST_F(LoopTest, EndlessStreamReportsPhrasesAndRestarts) {
  session_->EnableEndlessStreaming();
  on_decode_ = [this](int pass) {
    if (pass == 4) DunmereTestPeer::set_cancelled(session_.get(), true);
  };
  // The first text is too short for a report. The end of input at the second pass causes a full
  // restart, and so does the phrase found at the third; with the first decoder that makes three.
  // The fourth pass only serves to cancel.
  Run({Hypothesis("hey#x", 3), Hypothesis("hey#x", 3, DecoderInterface::kInputEnded),
       Hypothesis("GARBAGE hey#computer", 3), Hypothesis("")},
      &Dunmere::DecodingEndlessModelThreadFunc);
  EXPECT_EQ(Passes(), 4);
  const auto events = handler_.Of("partial");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value["partial"].asString(), "hey computer");
  EXPECT_EQ(decoders_.size(), 3u);  // two full restarts
  EXPECT_TRUE(session_->IsEndOfUtterance());
  EXPECT_TRUE(Ended());
}

TEST_F(LoopTest, ExceptionsEndEveryLoopWithTheLastPartialText) {
  struct Case {
    const char* name;
    void (Dunmere::*loop)();
  } cases[] = {{"normal", &Dunmere::DecodingThreadInternalFunc},
               {"continuous", &Dunmere::DecodingContinuousDecodingFunc},
               {"keywords", &Dunmere::DecodingKeywordsThreadFunc},
               {"endless", &Dunmere::DecodingEndlessModelThreadFunc}};
  // Needed for the keywords loop, which would otherwise refuse to start and not get to the
  // exception.
  session_->EnableLiveDecoding();
  on_decode_ = [](int pass) {
    // Thrown at the second pass, after each loop has handled one normal answer. The loops must
    // catch it, since it would otherwise leave the thread's function.
    if (pass == 2) throw std::runtime_error("decoder broke");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_->mutable_result()->results.resize(2);
    Run({Hypothesis("x"), Hypothesis("x")}, c.loop);
    EXPECT_TRUE(Logged("Catch exception in decoding thread , reason : "
                       "decoder broke"))
        << log_;
    ASSERT_EQ(session_->mutable_result()->results.size(), 1u);
    EXPECT_EQ(session_->mutable_result()->results[0].text, last_partial());
    EXPECT_TRUE(Ended());
  }
}

TEST_F(LoopTest, InterruptionMattersOnlyToTheNormalLoop) {
  session_->EnableLiveDecoding();
  // Lets the keywords and endless loops finish at the scripted end of the input; outside this mode
  // they would restart there.
  search_.endless_test_mode = true;
  struct Case {
    const char* name;
    void (Dunmere::*loop)();
  } cases[] = {{"continuous", &Dunmere::DecodingContinuousDecodingFunc},
               {"keywords", &Dunmere::DecodingKeywordsThreadFunc},
               {"endless", &Dunmere::DecodingEndlessModelThreadFunc}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DunmereTestPeer::set_interrupted(session_.get(), true);
    Run({Hypothesis(""), Hypothesis(""), Final("", 3)}, c.loop);
    // All three passes are made although the interrupt flag was set from the start. The normal
    // loop would have left after the first.
    EXPECT_EQ(Passes(), 3);
  }
}

// ---------------------------------------------------------------------------
// Utterances on the decoding pool.

class LifecycleTest : public SessionTest {
 protected:
  LifecycleTest() {
    model_.config.thread_pool = &pool_;
    resource_.name_ = "HclgDecoderResource";
    session_->SetGraphResourceManager(&resource_);
    pool_.Start();
  }
  // Stops the worker before any member of the fixture goes away. Members of the base classes,
  // among them the session and the hook, are destroyed only after this body has run.
  ~LifecycleTest() override { pool_.Shutdown(); }
  // Waits until the loop has made `n` passes.
  void AwaitPasses(int n) {
    // A pass is counted at the start of Decode, so the loop may still be inside pass `n` when this
    // returns.
    while (passes_.load() < n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  HclgDecoderResource resource_;
  // With a single worker a second utterance cannot start before the first has left its loop.
  ThreadPool pool_{1};
};

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(LifecycleTest, ResetStartsEveryUtterance) {
  // With 1 every Reset builds a fresh decoder, which the count of three decoders below confirms.
  DunmereTestPeer::reset_freq(session_.get()) = 1;
  CapturedLog log;
  for (int u = 0; u < 3; ++u) {
    script_ = {Final(" 打开 空调 ", 5)};
    passes_ = 0;
    session_->Reset({}, nullptr, false);
    const DecoderResult result = session_->FinishDecodingAndGetResult();
    ASSERT_EQ(result.results.size(), 1u);
    EXPECT_EQ(result.results[0].text, "打开空调");
    // Asking a second time returns the stored result at once. It goes through the same function
    // and logs the same line, so three utterances give six of them.
    EXPECT_EQ(session_->FinishDecoding(), "打开空调");
  }
  const std::string text = log.Text();
  // A fresh decoder per utterance, and the resource's name every time.
  EXPECT_EQ(decoders_.size(), 3u);
  EXPECT_EQ(Count(text, " HclgDecoderResource\n"), 3u) << text;
  EXPECT_EQ(Count(text, "FinishDecodingAndGetResult with time : "), 6u);
}

TEST_F(LifecycleTest, ResultAlwaysHoldsAHypothesis) {
  // The step has features but no hypothesis. The session must still deliver one entry, with empty
  // texts, and must not pass on features that belong to no hypothesis.
  DecoderStep step = Hypothesis("", 5, DecoderInterface::kInputEnded);
  step.result.noise_features = {1.0f};
  step.result.token_embeddings = {2.0f};
  script_ = {step};
  session_->StartDecoding();
  const DecoderResult result = session_->FinishDecodingAndGetResult();
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(result.results[0].text, "");
  EXPECT_EQ(result.results[0].raw_text, "");
  EXPECT_EQ(result.results[0].phones, "");
  EXPECT_TRUE(result.noise_features.empty());
  EXPECT_TRUE(result.token_embeddings.empty());
  EXPECT_GE(session_->get_process_time(), 0.0);
}

TEST_F(LifecycleTest, HostReceivesTheFirstEntryNormalised) {
  // The loop's final step removes blanks only; trimming, the context marks
  // and the post-processor chain happen on the host's path.
  TagProcessor tag("!", true, /*text_form=*/false);
  model_.config.post_processor = &tag;
  DecoderStep step = Final(" <context>张三</context>你 好 ", 5);
  step.result.results.emplace_back(" <context>李四</context>你 好 ",
                                   " <context>李四</context>你 好 ", "p", 0.25,
                                   fst::LatticeWeightTpl<float>());
  script_ = {step};
  session_->StartDecoding();
  const DecoderResult result = session_->FinishDecodingAndGetResult();
  model_.config.post_processor = nullptr;
  ASSERT_EQ(result.results.size(), 2u);
  EXPECT_EQ(result.results[0].text, "张三你好!");
  EXPECT_EQ(result.results[0].raw_text, "<context>张三</context>你 好");
  // Normalisation is defined on the first entry only: the other n-best
  // entries reach the host as the decoder gave them.
  EXPECT_EQ(result.results[1].text, " <context>李四</context>你 好 ");
  EXPECT_EQ(result.results[1].raw_text, " <context>李四</context>你 好 ");
}

TEST_F(LifecycleTest, OneWorkerRunsUtterancesInTurn) {
  // The first session's loop holds the only worker until released.
  std::atomic<bool> release{false};
  // Holds the worker inside the first pass. Later passes get through, so once released the first
  // session runs to its end by itself.
  on_decode_ = [&release](int pass) {
    while (pass == 1 && !release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  script_ = {Hypothesis("a"), Final("a", 3)};
  session_->Reset({}, nullptr, false);
  AwaitPasses(1);

  Dunmere second(&model_.config);
  auto* decoder = new ScriptedDecoder({Final("b", 3)});
  second.SetPartsForTest(
      {[] { return std::make_shared<WatchedDecodable>(); },
       [decoder] { return std::unique_ptr<DecoderInterface>(decoder); }});
  second.Reset({}, nullptr, false);
  std::atomic<bool> done{false};
  std::string text;
  std::thread host([&] {
    text = second.FinishDecoding();
    done = true;
  });
  // Gives the second session time to start wrongly. A slow machine cannot make the test fail here,
  // because the worker stays held until `release` is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  EXPECT_EQ(decoder->NumDecodeCalls(), 0);
  release = true;
  host.join();
  EXPECT_EQ(text, "b");
  EXPECT_EQ(session_->FinishDecoding(), "a");
}

TEST_F(LifecycleTest, FinishOfACancelledUtteranceEndsItsTask) {
  for (const bool by_loop : {false, true}) {
    SCOPED_TRACE(by_loop ? "cancelled by the loop" : "by the host");
    // The only step repeats with kContinue, so nothing except the cancel can end this loop.
    script_ = {Hypothesis("打开")};
    passes_ = 0;
    // The loop cancels by itself as the dynamic beam does.
    on_decode_ = [this, by_loop](int pass) {
      if (by_loop && pass == 3) session_->SetCancellable();
    };
    session_->Reset({}, nullptr, false);
    AwaitPasses(3);
    if (!by_loop) session_->SetCancellable();
    const DecoderResult result = session_->FinishDecodingAndGetResult();
    ASSERT_EQ(result.results.size(), 1u);
    // A cancelled utterance delivers the last partial text as its result, with no phones and a
    // confidence of 0, as StopAndClearResult leaves it.
    EXPECT_EQ(result.results[0].text, "打开");
    EXPECT_EQ(result.results[0].raw_text, "打开");
    EXPECT_EQ(result.results[0].phones, "");
    EXPECT_EQ(result.results[0].confidence, 0.0);
    // The task has ended: its loop left through the cancel exit.
    EXPECT_TRUE(session_->IsEndOfUtterance());
    EXPECT_TRUE(Ended());
  }
  // The next utterance starts clean.
  on_decode_ = nullptr;
  script_ = {Final("好", 3)};
  passes_ = 0;
  session_->Reset({}, nullptr, false);
  EXPECT_EQ(session_->FinishDecoding(), "好");
}

TEST_F(LifecycleTest, CancelOfASessionThatNeverStarted) {
  session_->SetCancellable();
  // No task was started, so the call must return without waiting for one.
  session_->CancelDecoding();
  EXPECT_EQ(passes_.load(), 0);
}

TEST_F(SessionTest, CancelNeedsTheCancellableMark) {
  EXPECT_THROW(
      {
        try {
          session_->CancelDecoding();
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find(
                        "CancelDecoding without NeedCancelDecoding"),
                    std::string::npos)
              << e.what();
          // The inner block checks the message and throws again, so that EXPECT_THROW can check
          // the type of the same exception.
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(LifecycleTest, InterruptionEndsTheUtteranceWithItsResult) {
  session_->DisableSilenceDetection();
  // The step carries a result but says kContinue and silence detection is off, so the loop would
  // run on until the interruption.
  script_ = {Final("打开", 3, DecoderInterface::kContinue)};
  session_->StartDecoding();
  AwaitPasses(2);
  session_->InterruptDecoding();
  EXPECT_EQ(session_->FinishDecoding(), "打开");
  EXPECT_TRUE(session_->IsEndOfUtterance());
  EXPECT_TRUE(handler_.Of("silence").empty());
}

TEST_F(LifecycleTest, CpuBindingIsLoggedOnlyWhenItHappened) {
  const bool saved = FLAGS_bind_cpu;
  struct Case {
    std::vector<int> ids;
    bool flag, line;
  } cases[] = {{{}, true, false}, {{0}, false, false}, {{0}, true, true}};
  // Binding needs both a list of CPUs and the flag. The line may appear in the last case only.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ids.size() << " " << c.flag);
    FLAGS_bind_cpu = c.flag;
    session_->SetCpuId(c.ids);
    script_ = {Final("a", 3)};
    passes_ = 0;
    CapturedLog log;
    session_->Reset({}, nullptr, false);
    session_->FinishDecoding();
    const std::string text = log.Text();
    EXPECT_EQ(text.find("bind cpu num : 0  for thread:") != std::string::npos,
              c.line)
        << text;
  }
  FLAGS_bind_cpu = saved;
}

TEST_F(LifecycleTest, FrontendThatCannotBeBuiltEndsTheUtteranceAtOnce) {
  // CMVN statistics of 5 values for 23 filterbank values.
  const std::string stats = testing::TempDir() + "/narrow_cmvn.txt";
  {
    std::ofstream out(stats);
    out << "global [\n 0 0 0 0 0 10\n 0 0 0 0 0 0 ]\n";
  }
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "after an utterance" : "first utterance");
    model_.frontend->global_cmvn_stats.clear();
    if (earlier) {
      script_ = {Final("早", 3)};
      passes_ = 0;
      session_->Reset({}, nullptr, false);
      EXPECT_EQ(session_->FinishDecoding(), "早");
    }
    // The statistics are read when the frontend is built, so the next Reset fails. The pass before
    // has cleared them for the earlier utterance, which has to work.
    model_.frontend->global_cmvn_stats = stats;
    passes_ = 0;
    EXPECT_THROW(session_->Reset({}, nullptr, false), std::runtime_error);
    EXPECT_FALSE(DunmereTestPeer::accepting_input(session_.get()));
    // Finish must not wait here, because no task was started. The result is empty in both rounds,
    // so the "早" of the earlier utterance is not handed out again.
    const DecoderResult result = session_->FinishDecodingAndGetResult();
    ASSERT_EQ(result.results.size(), 1u);
    EXPECT_EQ(result.results[0].text, "");
    session_->SetCancellable();
    session_->CancelDecoding();
    EXPECT_EQ(passes_.load(), 0);  // no task ran
  }
  model_.frontend->global_cmvn_stats.clear();
  script_ = {Final("好", 3)};
  session_->Reset({}, nullptr, false);
  EXPECT_EQ(session_->FinishDecoding(), "好");
}

TEST_F(LifecycleTest, StartDecodingWithABrokenFrontend) {
  const std::string stats = testing::TempDir() + "/narrow_cmvn_start.txt";
  {
    std::ofstream out(stats);
    out << "global [\n 0 0 0 0 0 10\n 0 0 0 0 0 0 ]\n";
  }
  model_.frontend->global_cmvn_stats = stats;
  EXPECT_THROW(session_->StartDecoding(), std::runtime_error);
  EXPECT_EQ(session_->FinishDecoding(), "");
  model_.frontend->global_cmvn_stats.clear();
  // The session has not started: a start with a working frontend opens a
  // new utterance, whose Finish waits for its task (the loop holds its
  // result back until the host has closed the input).
  script_ = {Final("好", 3)};
  on_decode_ = [this](int pass) {
    while (pass == 1 && DunmereTestPeer::accepting_input(session_.get())) {
      std::this_thread::yield();
    }
  };
  session_->StartDecoding();
  EXPECT_EQ(session_->FinishDecoding(), "好");
  // The failed start stopped at the frontend and did not get as far as making a decoder.
  EXPECT_EQ(decoders_.size(), 1u);
}

// ---------------------------------------------------------------------------
// Audio intake.

// A feature stage that records the audio pushed into it.
class RecordingStream : public LatencyStream {
 public:
  // Each override notes its own form and size, which shows that the session passes bytes, shorts
  // and floats on through the matching call and in full length.
  void AcceptWaveformInBytes(const char*, int num_bytes) override {
    pushes.push_back("bytes:" + std::to_string(num_bytes));
  }
  void AcceptWaveformInShorts(const short*, int count) override {
    pushes.push_back("shorts:" + std::to_string(count));
  }
  void AcceptWaveform(const kaldi::Vector<float>& wave) override {
    pushes.push_back("floats:" + std::to_string(wave.Dim()));
  }
  std::vector<std::string> pushes;
};

// The keywords loop cannot run without live decoding: the start refuses
// the utterance where the host sees it, and the finish does not wait.
TEST_F(LifecycleTest, KeywordsModeWithoutLiveDecodingIsRefusedAtTheStart) {
  search_.keywords_mode = true;
  const std::pair<const char*, std::function<void()>> starts[] = {
      {"StartDecoding", [this] { session_->StartDecoding(); }},
      {"Reset", [this] { session_->Reset({}, nullptr, false); }},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.first);
    std::string error;
    try {
      start.second();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("Keywords mode needs live decoding"),
              std::string::npos)
        << error;
    EXPECT_TRUE(decoders_.empty());
    const DecoderResult result = session_->FinishDecodingAndGetResult();
    ASSERT_EQ(result.results.size(), 1u);
    EXPECT_EQ(result.results[0].text, "");
  }
  // With live decoding the same start runs, and the end of the input ends
  // the keywords loop.
  session_->EnableLiveDecoding();
  // The single step repeats over restarts. Before the host closes the input such an end only
  // restarts the loop; the first one after FinishDecodingAndGetResult ends it.
  script_ = {Hypothesis("", 1, DecoderInterface::kInputEnded)};
  session_->Reset({}, nullptr, false);
  session_->FinishDecodingAndGetResult();
  EXPECT_FALSE(decoders_.empty());
  EXPECT_TRUE(session_->IsEndOfUtterance());
}

class IntakeTest : public LifecycleTest {
 public:
  // Replaces the current frontend's feature stream by a recorder.
  std::shared_ptr<RecordingStream> Record() {
    auto stream = std::make_shared<RecordingStream>();
    // Goes into the frontend that exists now. A restart or Reset builds a new frontend, and the
    // recorder then sees nothing more.
    session_->frontend()->output_ = stream;
    return stream;
  }
  void PushBytes(int bytes) {
    const std::vector<char> audio(bytes, 0);
    session_->ReceiveFrames(audio.data(), bytes);
  }
  void PushShorts(int count) {
    const std::vector<short> audio(count, 0);
    session_->ReceiveFramesAsShort(audio.data(), count);
  }
  void PushFloats(int count) {
    session_->ReceiveFrames(kaldi::Vector<float>(count));
  }
};

TEST_F(IntakeTest, FramesAreCountedAndAllTheAudioPushed) {
  struct Case {
    std::function<void(IntakeTest*)> push;
    int frames;
    std::string pushed;
  } cases[] = {
      {[](IntakeTest* t) { t->PushBytes(3200); }, 10, "bytes:3200"},
      {[](IntakeTest* t) { t->PushBytes(3201); }, 10, "bytes:3201"},
      {[](IntakeTest* t) { t->PushShorts(1600); }, 10, "shorts:1600"},
      {[](IntakeTest* t) { t->PushFloats(1599); }, 9, "floats:1599"},
  };
  SetUpParts();
  // A frame is 160 samples or 320 bytes, and the count is rounded down for each push: 3201 bytes
  // count as 10 frames and 1599 samples as 9. The remainder is not lost, as the recorder sees the
  // full length.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pushed);
    DunmereTestPeer::frames_received(session_.get()) = 0;
    DunmereTestPeer::frames_in_frontend(session_.get()) = 0;
    auto stream = Record();
    c.push(this);
    EXPECT_EQ(session_->frames_received(), c.frames);
    EXPECT_EQ(session_->frames_in_frontend(), c.frames);
    EXPECT_EQ(stream->pushes, std::vector<std::string>{c.pushed});
  }
}

TEST_F(IntakeTest, AudioAfterTheEndOfInputIsOnlyCounted) {
  script_ = {Final("a", 3)};
  session_->Reset({}, nullptr, false);
  session_->FinishDecodingAndGetResult();
  auto stream = Record();
  const int in_frontend = session_->frames_in_frontend();
  const int received = session_->frames_received();
  PushBytes(3200);
  PushShorts(1600);
  PushFloats(1600);
  // Each of the three pushes holds 1600 samples, 10 frames, which are counted as received and then
  // dropped. Keywords mode is off, so nothing is queued either.
  EXPECT_EQ(session_->frames_received(), received + 30);
  EXPECT_EQ(session_->frames_in_frontend(), in_frontend);
  EXPECT_TRUE(stream->pushes.empty());
  EXPECT_TRUE(DunmereTestPeer::keyword_queue(session_.get()).Empty());
}

TEST_F(IntakeTest, AudioBeforeTheFirstUtteranceIsDropped) {
  // Even in keywords mode, which queues audio while the input is closed, nothing is kept before
  // the first utterance.
  search_.keywords_mode = true;
  PushBytes(3200);
  PushShorts(1600);
  PushFloats(1600);
  EXPECT_EQ(session_->frames_received(), 30);
  EXPECT_EQ(session_->frames_in_frontend(), 0);
  EXPECT_EQ(session_->frontend(), nullptr);
  EXPECT_TRUE(DunmereTestPeer::keyword_queue(session_.get()).Empty());
  EXPECT_TRUE(handler_.Events().empty());
}

TEST_F(IntakeTest, KeywordAudioDuringARestartIsReplayedByIt) {
  search_.keywords_mode = true;
  session_->EnableLiveDecoding();
  std::mutex mutex;
  std::condition_variable changed;
  bool in_restart = false, release = false;
  DunmerePartsForTest parts;
  parts.decodable = [] { return std::make_shared<WatchedDecodable>(); };
  // The restart rebuilds the HCLG decoder: the new one finds nothing.
  parts.decoder = [this] {
    auto* decoder = new HookedDecoder(
        decoders_.empty() ? script_ : std::vector<DecoderStep>{Hypothesis("")},
        &passes_, &on_decode_);
    decoders_.push_back(decoder);
    return std::unique_ptr<DecoderInterface>(decoder);
  };
  // Called by the restart on the loop's thread once the input is closed. It reports that point to
  // the test and then blocks, so the audio below is certain to arrive in the middle of the
  // restart.
  parts.restart_input_closed = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    in_restart = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  session_->SetPartsForTest(parts);
  // A keyword at the first pass restarts lightly.
  script_ = {SpokenKeyword("hey", 3), Hypothesis("")};
  session_->Reset({}, nullptr, false);
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return in_restart; });
  }
  std::string chunk(3200, '\0');
  chunk[7] = 3;
  session_->ReceiveFrames(chunk.data(), 3200);
  PushShorts(1600);
  PushFloats(1600);
  EXPECT_FALSE(DunmereTestPeer::keyword_queue(session_.get()).Empty());
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  // The restart opens the input again at its end. Waiting for that keeps the checks below from
  // looking at a half-finished restart.
  while (!DunmereTestPeer::accepting_input(session_.get())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Every form was kept (4800 samples, 30 frames), and the new frontend
  // has them.
  EXPECT_TRUE(DunmereTestPeer::keyword_queue(session_.get()).Empty());
  EXPECT_EQ(session_->frames_in_frontend(), 30);
  // 30 frames are 4800 samples, which hold 1 + 4400 / 160, rounded down, that is 28 whole windows
  // of 400 samples.
  EXPECT_EQ(session_->frontend()->framer_->NumFramesReady(), 28);
  // The second script step repeats without end, so the loop has to be cancelled before the finish
  // can return.
  session_->SetCancellable();
  session_->FinishDecodingAndGetResult();
  EXPECT_TRUE(session_->IsEndOfUtterance());
}

TEST_F(IntakeTest, KeywordAudioAfterTheEndIsNotReplayedLater) {
  search_.keywords_mode = true;
  session_->EnableLiveDecoding();
  script_ = {Hypothesis("")};
  session_->Reset({}, nullptr, false);
  session_->SetCancellable();
  session_->FinishDecodingAndGetResult();
  PushBytes(3200);
  // After the end the audio still goes into the queue, as keywords mode keeps what comes while the
  // input is closed. Reset has to empty it, or the next utterance would begin with old sound.
  EXPECT_FALSE(DunmereTestPeer::keyword_queue(session_.get()).Empty());
  passes_ = 0;
  session_->Reset({}, nullptr, false);
  EXPECT_TRUE(DunmereTestPeer::keyword_queue(session_.get()).Empty());
  session_->SetCancellable();
  session_->FinishDecodingAndGetResult();
}

TEST_F(IntakeTest, NoSpeechEventOncePerFrontendForBytes) {
  SetUpParts();
  session_->SetNoSpeechFramesBound(100);
  for (int i = 0; i < 3; ++i) PushBytes(9600);  // 30 frames each
  PushShorts(4800);
  PushFloats(4800);
  // 150 frames have arrived, more than the bound of 100, but the byte pushes stopped at 90. Shorts
  // and floats do not raise the event, so it waits for the next byte push, at 180 frames.
  EXPECT_TRUE(handler_.Events().empty());
  CapturedLog log;
  PushBytes(9600);
  PushBytes(9600);
  const std::string text = log.Text();
  const auto events = handler_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "nospeech");
  EXPECT_EQ(events[0].value.asInt(), 180);
  EXPECT_EQ(Count(text, "Still No speech detected when receive 180 frames "
                        "(bound 100, diff 80)"),
            1u)
      << text;
  // A new frontend may report again.
  session_->SetupFrontend();
  // The received frames are still counted from the start, so one more frame is enough for the new
  // frontend to report.
  PushBytes(320);
  EXPECT_EQ(handler_.Events().size(), 2u);
}

TEST_F(IntakeTest, LargeByteChunksAreLogged) {
  SetUpParts();
  // The two sizes enclose the limit: a chunk of 50 frames passes quietly and one of 51 is logged.
  for (const int frames : {50, 51}) {
    CapturedLog log;
    PushBytes(frames * 320);
    const std::string text = log.Text();
    EXPECT_EQ(text.find("ReceiveFrames size exceeds 51 frames at a time.") !=
                  std::string::npos,
              frames == 51)
        << text;
  }
}

TEST_F(LifecycleTest, ContinuousFinalResultIsPostProcessedOnce) {
  TagProcessor tag("#", true, /*text_form=*/false);
  model_.config.post_processor = &tag;
  session_->EnableContinuousDecoding();
  // The end of the last segment and the host's finish both handle this result, and the chain must
  // have marked it only once afterwards.
  script_ = {Final("4 2 7", 5)};
  session_->StartDecoding();
  const DecoderResult result = session_->FinishDecodingAndGetResult();
  // Asking again finds the same result, not one processed twice.
  const std::string again = session_->FinishDecoding();
  model_.config.post_processor = nullptr;
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(Count(result.results[0].text, "#"), 1u) << result.results[0].text;
  EXPECT_EQ(again, result.results[0].text);
}

TEST_F(LifecycleTest, SecondStartDecodingIsRefusedAndChangesNothing) {
  script_ = {Final("first", 5)};
  CapturedLog log;
  session_->StartDecoding();
  // While the first utterance may still decode, and after it ended.
  session_->StartDecoding();
  const DecoderResult result = session_->FinishDecodingAndGetResult();
  session_->StartDecoding();
  // The slot form neither compiles (there is no compiler: compiling would
  // end the process) nor starts.
  session_->StartDecoding(CompilerResourceParams(), {{"slot", {"word"}}},
                          nullptr);
  const std::string again = session_->FinishDecoding();
  const std::string text = log.Text();
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(result.results[0].text, "first");
  EXPECT_EQ(again, "first");
  EXPECT_EQ(decoders_.size(), 1u);
  EXPECT_EQ(decodables_.size(), 1u);
  EXPECT_EQ(passes_.load(), 1);
  // Counts the three refused starts: one while the first utterance may still run, one after it
  // ended, and the one with slots.
  EXPECT_EQ(Count(text, "use a new session for other slots, or Reset for the "
                        "same slots"),
            3u)
      << text;
  // Reset still starts the next utterance.
  script_ = {Final("second", 5)};
  passes_ = 0;
  session_->Reset({}, nullptr, false);
  EXPECT_EQ(session_->FinishDecoding(), "second");
}

// Runs of ASCII letters: the words of a final or segment text, whatever
// commas and blanks lie between them.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::string word;
  // The blank added at the end closes a last word that reaches the end of the text.
  for (const char c : text + " ") {
    // The cast is needed because passing a negative char to isalpha is undefined, and the bytes of
    // non-ASCII text are negative where char is signed.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += c;
    } else if (!word.empty()) {
      tokens.push_back(word);
      word.clear();
    }
  }
  return tokens;
}

TEST_F(DunmereDemoTest, LiveDecodingCommitsEachWordOnce) {
  const MorwickConfig& config = model_->config();
  Dunmere session(&config);
  session.EnableLiveDecoding();
  // A short pause of 0.2 s: the sample's pauses split it into pieces.
  session.InitVadThresholds(0, 0, 0, 20);
  CapturedLog log;
  session.Reset({}, nullptr, false);
  session.ReceiveFrames(demo::SampleChannel0());
  const DecoderResult result = session.FinishDecodingAndGetResult();
  const std::string text = log.Text();
  ASSERT_EQ(result.results.size(), 1u);
  const std::string& final_text = result.results[0].text;
  EXPECT_EQ(Tokens(final_text), demo::SampleSentence()) << final_text;
  EXPECT_NE(final_text.find(','), std::string::npos)
      << "no piece was committed at a short pause: " << final_text;
  // The decoder provides what the live loop and the endpointer ask of it.
  EXPECT_EQ(text.find("Not implemented!"), std::string::npos) << text;
}

// Live decoding with partial results on, both model forms: every event
// that carries a committed piece in "fixed_partial" carries in "partial"
// only what is not committed yet, so a host that shows the fixed text
// followed by the partial shows each word once.
TEST_F(DunmereDemoTest, CommitEventsCarryEachWordOnce) {
  for (const char* proto : {"morwick.ascii_proto", "morwick_clg.ascii_proto"}) {
    SCOPED_TRACE(proto);
    const MorwickImpl model(demo::DemoParams(proto, {"--output-partial=true"}));
    Dunmere session(&model.config());
    RecordingHandler handler;
    session.SetRecognizerEventHandler(&handler);
    session.EnableLiveDecoding();
    // A short pause of 0.2 s: the sample's pauses split it into pieces.
    session.InitVadThresholds(0, 0, 0, 20);
    session.Reset({}, nullptr, false);
    session.ReceiveFrames(demo::SampleChannel0());
    session.FinishDecodingAndGetResult();
    // The sample's words are all different: shown together, the fixed and
    // the partial text name each at most once.
    auto each_once = [](const std::string& fixed, const std::string& partial) {
      const std::vector<std::string> shown = Tokens(fixed + " " + partial);
      // A set drops repeated words, so the two sizes are equal only if no word is shown twice.
      return std::set<std::string>(shown.begin(), shown.end()).size() ==
             shown.size();
    };
    size_t commits = 0;
    std::string fixed_before;
    for (const auto& event : handler.Of("partial")) {
      const std::string fixed = event.value["fixed_partial"].asString();
      const std::string partial = event.value["partial"].asString();
      const std::string raw = event.value["raw_partial"].asString();
      // A change of the fixed text between two events is counted as a commit.
      if (fixed != fixed_before) ++commits;
      fixed_before = fixed;
      EXPECT_TRUE(each_once(fixed, partial))
          << "fixed \"" << fixed << "\", partial \"" << partial << "\"";
      EXPECT_TRUE(each_once(fixed, raw))
          << "fixed \"" << fixed << "\", raw partial \"" << raw << "\"";
    }
    // Each word is committed at the pause after it, in an event.
    EXPECT_EQ(commits, 4u);
  }
}

// Whatever "--output-partial" says (the demo model's option file leaves it
// off), an utterance's end raises one OnPartialResult with the final text,
// then OnSilenceDetected with the same text; in live decoding that
// "partial" holds the whole result, the pieces committed at short pauses
// included, while "fixed_partial" holds those pieces.
TEST_F(DunmereDemoTest, FinalTextEventHoldsTheWholeResultAndTheCommittedPieces) {
  // Pauses of 0.3 s after the first three words, one too short after the
  // last: live decoding commits the first three and not the last.
  const demo::Utterance plan =
      demo::PlanUtterance({"bravo", "kilo", "echo", "alpha"},
                          {0.3, 0.3, 0.3, 0.3, 0.05}, demo::kSampleFrequency);
  const kaldi::Vector<float> audio = demo::RenderUtterance(
      plan, demo::ToneFrequencies(DemoDir() + "/options.conf"));
  const struct {
    const char* name;
    bool live;
    std::string text;   // the result's and the final events' text
    std::string fixed;  // the final events' "fixed_partial"
  } cases[] = {
      {"one piece", false, "bravo kilo echo alpha", ""},
      {"live", true, "bravo,kilo,echo,alpha", "bravo, kilo, echo, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dunmere session(&model_->config());
    RecordingHandler handler;
    session.SetRecognizerEventHandler(&handler);
    if (c.live) {
      session.EnableLiveDecoding();
      session.InitVadThresholds(0, 0, 0, 20);  // a short pause of 0.2 s
    }
    session.Reset({}, nullptr, false);
    session.ReceiveFrames(audio);
    const DecoderResult result = session.FinishDecodingAndGetResult();
    ASSERT_FALSE(result.results.empty());
    EXPECT_EQ(result.results[0].text, c.text);
    const std::vector<RecordingHandler::Event> events = handler.Events();
    const std::vector<RecordingHandler::Event> partials = handler.Of("partial");
    // Partial results are off in this model, so the final text is the only partial event, even in
    // live decoding.
    ASSERT_EQ(partials.size(), 1u);
    ASSERT_GE(events.size(), 2u);
    // Short pauses may have raised events earlier, so the two final events are looked for at the
    // end of the list.
    const RecordingHandler::Event& last = events[events.size() - 2];
    const RecordingHandler::Event& silence = events.back();
    EXPECT_EQ(last.kind, "partial");
    EXPECT_EQ(silence.kind, "silence");
    for (const RecordingHandler::Event* e : {&last, &silence}) {
      EXPECT_EQ(e->value["partial"].asString(), c.text) << e->kind;
      EXPECT_EQ(e->value["fixed_partial"].asString(), c.fixed) << e->kind;
    }
  }
}

// With silence detection on, the session ends an utterance at the end of
// speech by itself: audio it holds or receives past that end belongs to no
// utterance, and Reset starts the next one with the audio sent after it.
TEST_F(DunmereDemoTest, AudioPastAnUtterancesEndIsDroppedAndResetStartsTheNext) {
  const std::vector<double> freqs =
      demo::ToneFrequencies(DemoDir() + "/options.conf");
  const kaldi::Vector<float> first = demo::RenderUtterance(
      demo::PlanUtterance({"bravo", "kilo"}, {0.3, 0.25, 1.5},
                          demo::kSampleFrequency),
      freqs);
  const kaldi::Vector<float> second = demo::RenderUtterance(
      demo::PlanUtterance({"echo", "alpha"}, {0.5, 0.25, 0.6},
                          demo::kSampleFrequency),
      freqs);
  kaldi::Vector<float> both(first.Dim() + second.Dim());
  both.Range(0, first.Dim()).CopyFromVec(first);
  both.Range(first.Dim(), second.Dim()).CopyFromVec(second);
  Dunmere session(&model_->config());
  auto text = [&session] {
    const DecoderResult result = session.FinishDecodingAndGetResult();
    return result.results.empty() ? std::string("(none)")
                                  : result.results[0].text;
  };
  session.Reset({}, nullptr, false);
  // The second sentence reaches the session before it has found the end
  // of the first.
  session.ReceiveFrames(both);
  EXPECT_EQ(text(), "bravo kilo");
  EXPECT_TRUE(session.IsEndOfUtterance());
  session.Reset({}, nullptr, false);
  EXPECT_FALSE(session.IsEndOfUtterance());
  // No audio has been sent since the Reset, so any words here would have come from the second
  // sentence of the first push.
  EXPECT_EQ(text(), "");  // nothing of the first push is carried over
  session.Reset({}, nullptr, false);
  session.ReceiveFrames(second);
  EXPECT_EQ(text(), "echo alpha");
}

// The words of demo tone plans, several utterances joined by long
// silences, and what continuous decoding reports for them.
class ContinuousDemoTest : public DunmereTest {
 protected:
  // Seven words in three utterances, 1.2 s apart, with short gaps inside
  // them.
  void Render(const std::vector<std::string>& words) {
    kWords = words;
    // Eight gaps for seven words: the lead-in, six between words and the closing silence. The two
    // gaps of 1.2 s divide the words into groups of three, two and two.
    const std::vector<double> gaps = {0.3, 0.1, 0.1, 1.2, 0.1, 1.2, 0.1, 0.5};
    plan_ = demo::PlanUtterance(kWords, gaps, demo::kSampleFrequency);
    audio_ = demo::RenderUtterance(
        plan_, demo::ToneFrequencies(DemoDir() + "/options.conf"));
  }
  static std::unique_ptr<MorwickImpl> Load(const std::string& proto,
                                           const std::string& extra_option) {
    return std::make_unique<MorwickImpl>(demo::DemoParams(
        proto, extra_option.empty() ? std::vector<std::string>()
                                    : std::vector<std::string>{extra_option}));
  }
  // The whole file decoded in one utterance without silence detection.
  std::vector<std::string> WholeFile(const MorwickImpl& model) {
    Dunmere session(&model.config());
    session.DisableSilenceDetection();
    session.Reset({}, nullptr, false);
    session.ReceiveFrames(audio_);
    return Tokens(session.FinishDecoding());
  }
  // The segment ends that continuous decoding with silence detection
  // reports for the file, with the host's end silence in frames (and a
  // short pause of 20), or without host thresholds (0) the model's own.
  std::vector<Json::Value> Segments(const MorwickImpl& model,
                                    int host_end_silence = 100) {
    Dunmere session(&model.config());
    session.EnableContinuousDecoding();
    RecordingHandler handler;
    session.SetRecognizerEventHandler(&handler);
    if (host_end_silence > 0) {
      session.InitVadThresholds(0, 0, host_end_silence, 20);
    }
    session.Reset({}, nullptr, false);
    session.ReceiveFrames(audio_);
    session.FinishDecodingAndGetResult();
    std::vector<Json::Value> ends;
    for (const auto& event : handler.Of("partial")) {
      // Only the events that close a segment have an "end" other than 0; those of a running
      // segment are left out.
      if (event.value["end"].asInt() != 0) ends.push_back(event.value);
    }
    return ends;
  }
  // Checks that every word time lies in its segment and every segment in
  // the audio; returns the segments' words in order.
  std::vector<std::string> ExpectTimesInTheirSegments(
      const std::vector<Json::Value>& segments) const {
    std::vector<std::string> words;
    const int audio_ms = static_cast<int>(plan_.num_samples * 1000 /
                                          static_cast<int64_t>(plan_.samp_freq));
    for (const Json::Value& segment : segments) {
      SCOPED_TRACE(Json::FastWriter().write(segment));
      for (const std::string& word : Tokens(segment["partial"].asString())) {
        words.push_back(word);
      }
      const int begin = segment["begin"].asInt();
      const int end = segment["end"].asInt();
      EXPECT_LE(begin, end);
      EXPECT_LE(end, audio_ms);
      for (const Json::Value& word : segment["words"]) {
        EXPECT_LE(begin, word["st"].asInt());
        EXPECT_LE(word["st"].asInt(), word["ed"].asInt());
        EXPECT_LE(word["ed"].asInt(), end);
      }
    }
    return words;
  }
  // Planned [begin, end) of each word in milliseconds: the runs of tones.
  std::vector<std::pair<int, int>> PlannedWordSpans() const {
    std::vector<std::pair<int, int>> spans;
    bool in_word = false;
    for (const demo::Segment& segment : plan_.segments) {
      const int begin = static_cast<int>(segment.begin * 1000 / 16000);
      const int end = static_cast<int>(segment.end * 1000 / 16000);
      // A silent segment closes the current word, and neighbouring tones extend it. This works
      // because the plan has a pause of at least 0.1 s between any two words; without one they
      // would merge into one span.
      if (segment.pdf == demo::kSilencePdf) {
        in_word = false;
      } else if (in_word) {
        spans.back().second = end;
      } else {
        spans.emplace_back(begin, end);
        in_word = true;
      }
    }
    return spans;
  }

  std::vector<std::string> kWords;
  demo::Utterance plan_;
  kaldi::Vector<float> audio_;
};

TEST_F(ContinuousDemoTest, HclgSegmentsHoldEveryWordOnce) {
  Render({"bravo", "kilo", "echo", "alpha", "kilo", "bravo", "echo"});
  const std::unique_ptr<MorwickImpl> model = Load("morwick.ascii_proto", "");
  // The HCLG graph lets the tones alone decide: the plan's words.
  const std::vector<std::string> whole = WholeFile(*model);
  EXPECT_EQ(whole, kWords);
  const std::vector<Json::Value> segments = Segments(*model);
  EXPECT_GE(segments.size(), 3u);
  EXPECT_EQ(ExpectTimesInTheirSegments(segments), whole);
}

TEST_F(ContinuousDemoTest, ClgSegmentsHoldEveryWordOnceAtItsTime) {
  Render({"alpha", "delta", "echo", "oscar", "delta", "alpha", "echo"});
  const std::unique_ptr<MorwickImpl> model =
      Load("morwick_clg.ascii_proto", "--output-time-stamp=true");
  const std::vector<Json::Value> segments = Segments(*model);
  // One segment per utterance: the pauses of 0.1 s inside them end none.
  EXPECT_EQ(segments.size(), 3u);
  EXPECT_EQ(ExpectTimesInTheirSegments(segments), kWords);
  // Times in the audio's milliseconds: every reported word overlaps a
  // planned word (within one 30 ms decoder frame).
  const std::vector<std::pair<int, int>> planned = PlannedWordSpans();
  ASSERT_EQ(planned.size(), kWords.size());
  size_t reported = 0;
  for (const Json::Value& segment : segments) {
    for (const Json::Value& word : segment["words"]) {
      SCOPED_TRACE(Json::FastWriter().write(word));
      ++reported;
      const int st = word["st"].asInt();
      const int ed = word["ed"].asInt();
      EXPECT_TRUE(std::any_of(planned.begin(), planned.end(),
                              [st, ed](const std::pair<int, int>& span) {
                                // The span is widened by 30 ms on both sides, as word times come
                                // in whole decoder frames.
                                return st < span.second + 30 &&
                                       ed > span.first - 30;
                              }));
    }
  }
  EXPECT_GE(reported, kWords.size());
}

// Without thresholds from the host a segment ends where the model's own
// segmenter thresholds find a pause, never every half second inside words:
// one segment per utterance. The host's thresholds go to the decoders in
// place of the model's: an end silence of 8 frames also ends segments at
// pauses inside the utterances. Each word once, on both model forms.
TEST_F(ContinuousDemoTest, SegmentsEndAtPausesByTheHostsOrTheModelsThresholds) {
  Render({"alpha", "delta", "echo", "oscar", "delta", "alpha", "echo"});
  const struct {
    int host_end_silence;  // 0: no host thresholds
    size_t segments;
  } cases[] = {{0, 3}, {8, 5}};
  for (const char* proto : {"morwick.ascii_proto", "morwick_clg.ascii_proto"}) {
    const std::unique_ptr<MorwickImpl> model = Load(proto, "");
    // The pauses of 0.1 s are 10 frames, longer than a host end silence of 8, so segments can also
    // end inside the utterances. Five are expected and not seven, one for each word, so some of
    // these pauses end none.
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(proto) + ", host end silence " +
                   std::to_string(c.host_end_silence));
      const std::vector<Json::Value> segments =
          Segments(*model, c.host_end_silence);
      EXPECT_EQ(segments.size(), c.segments);
      EXPECT_EQ(ExpectTimesInTheirSegments(segments), kWords);
    }
  }
}

TEST_F(DunmereTest, SpeechEventsFromTheVadFilter) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "handler clears the flag" : "flag kept");
    DnnVadModel model(/*speech=*/true);
    Dunmere session(&model.config);
    RecordingHandler handler;
    handler.clear_speech_flag = clear;
    session.SetRecognizerEventHandler(&handler);
    session.SetPartsForTest(
        {[] { return std::make_shared<WatchedDecodable>(); }, nullptr});
    session.SetupFrontend();
    RecognizerFrontend* frontend = session.frontend();
    const kaldi::Vector<float> voice = test_support::Voice(16000, 150.0);
    // The segmenter runs only as the decoding side reads frames: with no
    // reader yet, the first second's push cannot see speech, whatever the
    // threads do.
    session.ReceiveFrames(voice);
    EXPECT_TRUE(handler.Of("speech").empty());
    // The decoding side: reads the filtered frames as they come.
    std::thread reader([frontend] {
      kaldi::Vector<float> row(frontend->Dim());
      for (int t = 0; frontend->GetFrame(t, &row); ++t) {
      }
    });
    while (!frontend->filter_stream_->SpeechDetected()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CapturedLog log;
    // Each push holds 100 frames. Speech is already known by now, so this one raises the event at
    // 200 frames; the one after it raises another at 300 only if the handler cleared the flag.
    session.ReceiveFrames(voice);
    session.ReceiveFrames(voice);
    const std::string text = log.Text();
    // Must come before join: only the end of the input makes GetFrame answer false and lets the
    // reader leave its loop.
    frontend->InputFinished();
    reader.join();
    const auto events = handler.Of("speech");
    ASSERT_EQ(events.size(), clear ? 2u : 1u);
    EXPECT_EQ(events[0].value["frame"].asInt(), 200);
    EXPECT_TRUE(events[0].value["confidence"].isDouble());
    EXPECT_GT(events[0].value["confidence"].asDouble(), 0.5);
    EXPECT_NE(text.find("Speech detected when receive 200 frames"),
              std::string::npos)
        << text;
    if (clear) {
      EXPECT_EQ(events[1].value["frame"].asInt(), 300);
    }
  }
}

TEST_F(DunmereDemoTest, WhiteListedQueryEndsByDecoderBasedSilence) {
  const MorwickConfig& config = model_->config();
  Dunmere session(&config);
  session.EnableLiveDecoding();
  session.InitVadThresholds(0, 0, 10, 0);
  DecoderStep step = Hypothesis("cancel", 3);
  auto* decoder = new ScriptedDecoder({step});
  session.SetPartsForTest(
      {[] { return std::make_shared<WatchedDecodable>(); },
       [decoder] { return std::unique_ptr<DecoderInterface>(decoder); }});
  session.SetupFrontend();
  session.SetupDecodable(config);
  session.SetupDecoder();
  DunmereTestPeer::last_partial(&session) = "cancel";
  // Far beyond the limit that an end silence of 10 frames sets, so the white list alone decides
  // the answer.
  DunmereTestPeer::same_partial_count(&session) = 1000;
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed);
    CapturedLog log;
    // The list changes after the session was made, and the session must see it at its next check,
    // since it looks at the model's list and keeps no copy.
    model_->SetQueryWhiteList(listed ? std::vector<std::string>{"cancel"}
                                     : std::vector<std::string>{});
    // The text is not needed; the call ends the capture, so that a failing check below writes to
    // the real stderr and the next round can capture again.
    log.Text();
    EXPECT_EQ(session.MeetDecoderBasedSilence(), listed);
  }
}

}  // namespace
}  // namespace zelvar
