// Keyword spotting over the demo models as a wake-word host runs it: the
// model's option "keywords-mode" on, live decoding on, the sample spoken
// twice with a second of silence between (and keywords with no pause
// around them), pushed in 100 ms chunks either at real time or all at once,
// the utterance started with StartDecoding(), Reset() or Reset(context,
// &ids) and ended with FinishDecodingAndGetResult.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file/proto_util.h"
#include "base/openfst.h"
#include "engine/fstext/fst_io.h"
#include "engine/online/morwick.h"
#include "engine/online/proto/graph_resource_config.pb.h"
#include "engine/online/recognizer_event_interface.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/result/decoder_result.h"
#include "engine/online/vantrel.h"
#include "matrix/kaldi-vector.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"
#include "testdata/demo/demo_session_for_test.h"

namespace zelvar {
namespace {

using demo::DemoDir;

// One keyword report: the word and its frame in the whole stream.
struct KeywordReport {
  std::string keyword;
  int total_frame;
};

// Keeps the keyword reports (partial events with "frame_info"), which come
// from the decoding worker.
class KeywordRecorder : public RecognizerEventInterface {
 public:
  void OnSilenceDetected(const Json::Value&) override {}
  void OnShortPauseDetected(const Json::Value&) override {}
  void OnPartialResult(const Json::Value& event) override {
    if (!event.isMember("frame_info")) return;
    // "frame with silence <tab> frame in the whole stream".
    const std::string info = event["frame_info"].asString();
    const size_t tab = info.find('\t');
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(
        {event["partial"].asString(),
         tab == std::string::npos ? -1 : std::atoi(info.c_str() + tab + 1)});
  }
  std::vector<KeywordReport> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::vector<KeywordReport> reports_;
};

// The sample's sentence twice, the second after the sample's closing
// silence, one second more and the sample's opening silence: exactly one
// sample length plus a second after the first.
constexpr double kPauseSeconds = 1.0;

demo::Utterance TwiceSpokenPlan() {
  const std::vector<std::string>& sentence = demo::SampleSentence();
  std::vector<std::string> words = sentence;
  words.insert(words.end(), sentence.begin(), sentence.end());
  const std::vector<double> once = {0.3, 0.25, 0.25, 0.25, 0.4};
  std::vector<double> gaps(once.begin(), once.end() - 1);
  gaps.push_back(once.back() + kPauseSeconds + once.front());
  gaps.insert(gaps.end(), once.begin() + 1, once.end());
  return demo::PlanUtterance(words, gaps, demo::kSampleFrequency);
}

// Frames (10 ms) between the two spoken copies.
int CopyDistanceFrames() {
  const int64_t samples = demo::SamplePlan(demo::kSampleFrequency).num_samples +
                          static_cast<int64_t>(kPauseSeconds * 16000);
  return static_cast<int>(samples / 160);
}

const kaldi::Vector<float>& TwiceSpokenAudio() {
  static const kaldi::Vector<float> audio = demo::RenderUtterance(
      TwiceSpokenPlan(), demo::ToneFrequencies(DemoDir() + "/options.conf"));
  return audio;
}

// The HCLG graph at `path` (a word loop: each word leaves the start state
// and returns to it) made a keyword graph: "kilo" named on the arc that
// ends the word instead of the one that enters it, so that the keyword
// shows once it has been spoken, and every other word unnamed (garbage that
// the graph absorbs without output).
std::string KeywordGraph(const std::string& path) {
  std::unique_ptr<fst::Fst<fst::StdArc>> read = ReadFst<fst::StdArc>(path);
  EXPECT_NE(read, nullptr) << path;
  fst::StdVectorFst graph(*read);
  const int kilo = demo::WordId("kilo");
  const int loop = graph.Start();
  int entered = -1;
  for (fst::StateIterator<fst::StdVectorFst> s(graph); !s.Done(); s.Next()) {
    for (fst::MutableArcIterator<fst::StdVectorFst> a(&graph, s.Value());
         !a.Done(); a.Next()) {
      fst::StdArc arc = a.Value();
      if (arc.olabel == kilo && s.Value() == loop) entered = arc.nextstate;
      arc.olabel = 0;
      a.SetValue(arc);
    }
  }
  // Along the word's states (each has one arc onwards besides its self-loop)
  // to the arc back to the start.
  for (int state = entered, steps = 0; state >= 0 && steps < 100; ++steps) {
    int next = -1;
    for (fst::MutableArcIterator<fst::StdVectorFst> a(&graph, state);
         !a.Done(); a.Next()) {
      fst::StdArc arc = a.Value();
      if (arc.nextstate == state) continue;
      next = arc.nextstate;
      if (next == loop) {
        arc.olabel = kilo;
        a.SetValue(arc);
        next = -1;
      }
      break;
    }
    state = next;
  }
  const std::string out = testing::TempDir() + "keywords_graph.fst";
  EXPECT_TRUE(WriteFst<fst::StdArc>(graph, out));
  return out;
}

// A demo model (the parameter file `proto` of the demo directory) with
// "--keywords-mode=true" after its options, and "kilo" made the keyword.
struct KeywordModel {
  explicit KeywordModel(const std::string& proto) {
    MorwickParams params = demo::DemoParams(proto, {"--keywords-mode=true"});
    // The CLG model spots "kilo" through the keyword table that
    // SegmentContext fills; the HCLG decoder reports any word its graph
    // names.
    GraphResourceConfig* graph = params.mutable_graph_resource_config();
    if (graph->model_type() == "HclgDecoderResource") {
      graph->set_graph(KeywordGraph(graph->graph()));
    }
    model = std::make_unique<Morwick>(params);
    model->SegmentContext(keywords, &ids);
  }
  const std::vector<std::string> keywords = {"kilo"};
  std::unique_ptr<Morwick> model;
  std::vector<uint16_t> ids;
};

enum class Start { kStartDecoding, kReset, kResetWithIds };

const char* StartName(Start start) {
  switch (start) {
    case Start::kStartDecoding:
      return "StartDecoding()";
    case Start::kReset:
      return "Reset()";
    case Start::kResetWithIds:
      return "Reset(contexts, &ids)";
  }
  return "";
}

struct KeywordOutcome {
  std::vector<KeywordReport> reports;
  DecoderResult result;
  bool end_of_utterance = false;
};

// One session over `audio` (the twice-spoken sample unless given);
// `real_time` paces the chunks at 100 ms, otherwise every chunk is pushed
// before the input is ended.
KeywordOutcome SpotKeywords(KeywordModel* keyword_model, Start start, bool real_time,
                            const kaldi::Vector<float>& audio = TwiceSpokenAudio()) {
  const Morwick& model = *keyword_model->model;
  KeywordRecorder recorder;
  std::unique_ptr<Vantrel> session(model.createRecognizer());
  session->SetRecognizerEventHandler(&recorder);
  session->EnableLiveDecoding();
  switch (start) {
    case Start::kStartDecoding:
      session->StartDecoding();
      break;
    case Start::kReset:
      session->Reset();
      break;
    case Start::kResetWithIds:
      session->Reset(keyword_model->keywords, &keyword_model->ids);
      break;
  }
  const int chunk = 1600;
  for (int begin = 0; begin < audio.Dim(); begin += chunk) {
    const int size = std::min(chunk, audio.Dim() - begin);
    session->ReceiveFrames(kaldi::Vector<float>(audio.Range(begin, size)));
    if (real_time) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  KeywordOutcome outcome;
  outcome.result = session->FinishDecodingAndGetResult();
  outcome.end_of_utterance = session->IsEndOfUtterance();
  outcome.reports = recorder.Reports();
  model.deleteRecognizer(session.release());
  return outcome;
}

std::string Describe(const std::vector<KeywordReport>& reports) {
  std::string text;
  for (const KeywordReport& r : reports) {
    text += r.keyword + "@" + std::to_string(r.total_frame) + " ";
  }
  return text;
}

std::string Describe(const KeywordOutcome& outcome) {
  return Describe(outcome.reports);
}

// The keywords found, with their frames, for every start form and both push
// schedules of one model. The real-time sessions run side by side (the
// demo's pool has room for them).
std::vector<std::pair<std::string, KeywordOutcome>> AllCases(KeywordModel* model) {
  const Start starts[] = {Start::kStartDecoding, Start::kReset,
                          Start::kResetWithIds};
  std::vector<std::pair<std::string, KeywordOutcome>> cases(6);
  std::vector<std::thread> real_time;
  for (int i = 0; i < 3; ++i) {
    cases[i].first = std::string(StartName(starts[i])) + " at real time";
    real_time.emplace_back([&, i] {
      cases[i].second = SpotKeywords(model, starts[i], true);
    });
  }
  for (int i = 0; i < 3; ++i) {
    cases[3 + i].first = std::string(StartName(starts[i])) + " pushed at once";
    cases[3 + i].second = SpotKeywords(model, starts[i], false);
  }
  for (std::thread& t : real_time) t.join();
  return cases;
}

// The 10 ms frames [begin, end) over which each spoken "kilo" of the plan
// of `words` sounds: the plan's tone segments, in order, are the words'
// tones, whether silence lies between words or not.
std::vector<std::pair<int, int>> KiloFrames(const std::vector<std::string>& words,
                                            const demo::Utterance& plan) {
  std::vector<std::pair<int, int>> spans;
  size_t word = 0;
  size_t tone = 0;
  for (const demo::Segment& segment : plan.segments) {
    if (segment.pdf == demo::kSilencePdf) continue;
    const size_t tones = demo::Words()[demo::WordId(words[word]) - 1].tones.size();
    if (words[word] == "kilo") {
      if (tone == 0) spans.emplace_back(static_cast<int>(segment.begin / 160), 0);
      spans.back().second = static_cast<int>(segment.end / 160);
    }
    if (++tone == tones) {
      tone = 0;
      ++word;
    }
  }
  return spans;
}

// Those of the twice-spoken sample.
std::vector<std::pair<int, int>> SpokenKiloFrames() {
  const std::vector<std::string>& sentence = demo::SampleSentence();
  std::vector<std::string> words = sentence;
  words.insert(words.end(), sentence.begin(), sentence.end());
  return KiloFrames(words, TwiceSpokenPlan());
}

// A keyword is reported once its word has ended on the decoder's best path:
// after the last frame of the spoken word, within the decoder's step of 10
// frames and the few frames its path needs to settle into silence or the
// next word.
constexpr int kReportLatencyFrames = 15;

// How many reports of "kilo" fall after the spoken "kilo" `span`, within
// the latency; every report must fall after one of them.
std::vector<int> ReportsPerSpokenKilo(
    const KeywordOutcome& outcome,
    const std::vector<std::pair<int, int>>& spans = SpokenKiloFrames()) {
  std::vector<int> counts(spans.size(), 0);
  for (const KeywordReport& r : outcome.reports) {
    EXPECT_EQ(r.keyword, "kilo");
    bool placed = false;
    for (size_t i = 0; i < spans.size(); ++i) {
      if (r.total_frame >= spans[i].second &&
          r.total_frame <= spans[i].second + kReportLatencyFrames) {
        ++counts[i];
        placed = true;
      }
    }
    EXPECT_TRUE(placed) << "a report away from every spoken kilo: "
                        << Describe(outcome);
  }
  return counts;
}

// Every case ends (FinishDecodingAndGetResult returns with a hypothesis and
// the utterance ended), and all give the same reports: the search does not
// depend on how the utterance was started or how fast the audio came.
// `expected` holds the number of reports after each spoken "kilo".
void ExpectReportsPerSpokenKilo(
    const std::vector<std::pair<std::string, KeywordOutcome>>& cases,
    const std::vector<int>& expected) {
  const KeywordOutcome& reference = cases.front().second;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_TRUE(c.second.end_of_utterance);
    EXPECT_FALSE(c.second.result.results.empty());
    EXPECT_EQ(Describe(c.second), Describe(reference));
    EXPECT_EQ(ReportsPerSpokenKilo(c.second), expected) << Describe(c.second);
  }
}

TEST(DunmereKeywordsTest, SpokenKilosLieWhereTheSampleSaysTwiceOver) {
  // The sample's "kilo" sounds from 1.0 s to 1.3 s; the second copy starts
  // one sample length and a second later.
  const std::vector<std::pair<int, int>> spans = SpokenKiloFrames();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], std::make_pair(100, 130));
  EXPECT_EQ(spans[1].first - spans[0].first, CopyDistanceFrames());
  EXPECT_EQ(spans[1].second - spans[0].second, CopyDistanceFrames());
}

// Both models at once, so that their real-time sessions share one pass of
// the audio's length. Each spoken "kilo" is reported once, just after it
// has been spoken: the rest of a word is never searched again after a
// report, no audio is lost at a restart, and a keyword after a pause is
// not charged the pause (each "kilo" follows a quarter second of silence).
TEST(DunmereKeywordsTest, HclgAndClgModelsReportEachSpokenKeywordOnce) {
  KeywordModel hclg("morwick.ascii_proto");
  KeywordModel clg("morwick_clg.ascii_proto");
  std::vector<std::pair<std::string, KeywordOutcome>> hclg_cases;
  std::thread hclg_run([&] { hclg_cases = AllCases(&hclg); });
  const std::vector<std::pair<std::string, KeywordOutcome>> clg_cases =
      AllCases(&clg);
  hclg_run.join();
  {
    SCOPED_TRACE("HCLG");
    ExpectReportsPerSpokenKilo(hclg_cases, {1, 1});
  }
  {
    SCOPED_TRACE("CLG");
    ExpectReportsPerSpokenKilo(clg_cases, {1, 1});
  }
}

// Keywords inside phrases, with no pause around them: "kilo" twice in a
// row, then after a pause "kilo" followed at once by other words (the
// sample's words around them).
const std::vector<std::string>& AdjacentWords() {
  static const std::vector<std::string> words = {
      "bravo", "kilo", "kilo", "bravo", "kilo", "echo", "alpha"};
  return words;
}

demo::Utterance AdjacentPlan() {
  return demo::PlanUtterance(AdjacentWords(),
                             {0.3, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.4},
                             demo::kSampleFrequency);
}

TEST(DunmereKeywordsTest, AdjacentWordsLieWhereThePlanSays) {
  // Each tone lasts 15 frames; the pause is 100.
  const std::vector<std::pair<int, int>> spans =
      KiloFrames(AdjacentWords(), AdjacentPlan());
  EXPECT_EQ(spans, (std::vector<std::pair<int, int>>{
                       {75, 105}, {105, 135}, {280, 310}}));
}

// Each spoken "kilo" is reported once, as soon as its word has ended on
// the best path, whether silence or another word follows it: reported only
// at the next pause, the twice-spoken one would come as one report
// ("kilo kilo") and the one before "echo" a phrase late.
TEST(DunmereKeywordsTest, KeywordsFollowedByWordsAreReportedEachAtTheirEnd) {
  KeywordModel hclg("morwick.ascii_proto");
  KeywordModel clg("morwick_clg.ascii_proto");
  const kaldi::Vector<float> audio = demo::RenderUtterance(
      AdjacentPlan(), demo::ToneFrequencies(DemoDir() + "/options.conf"));
  const std::vector<std::pair<int, int>> spans =
      KiloFrames(AdjacentWords(), AdjacentPlan());
  for (KeywordModel* model : {&hclg, &clg}) {
    SCOPED_TRACE(model == &hclg ? "HCLG" : "CLG");
    for (Start start :
         {Start::kStartDecoding, Start::kReset, Start::kResetWithIds}) {
      SCOPED_TRACE(StartName(start));
      const KeywordOutcome outcome = SpotKeywords(model, start, false, audio);
      EXPECT_TRUE(outcome.end_of_utterance);
      EXPECT_EQ(ReportsPerSpokenKilo(outcome, spans),
                std::vector<int>(spans.size(), 1))
          << Describe(outcome);
    }
  }
}

TEST(DunmereKeywordsTest, WithoutLiveDecodingTheStartIsRefused) {
  KeywordModel model("morwick_clg.ascii_proto");
  std::unique_ptr<Vantrel> session(model.model->createRecognizer());
  std::string error;
  try {
    session->Reset(model.keywords, &model.ids);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("Keywords mode needs live decoding"), std::string::npos)
      << error;
  // Nothing runs: the finish returns at once with one empty hypothesis.
  const DecoderResult result = session->FinishDecodingAndGetResult();
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(result.results[0].text, "");
  model.model->deleteRecognizer(session.release());
}

}  // namespace
}  // namespace zelvar
