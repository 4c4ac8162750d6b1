// Test support for keyword spotting over demo models as a wake-word host
// runs it: a model with "kilo" made the keyword, a session with live
// decoding over an audio pushed in 100 ms chunks (at real time or all at
// once) and started with StartDecoding(), Reset() or Reset(context, &ids),
// the keyword reports it sends, and where the plan of an utterance puts
// each spoken "kilo". Test programs only.
//
//   KeywordModel model(DemoParams("morwick_clg.ascii_proto",
//                                 {"--keywords-mode=true"}));
//   const KeywordOutcome outcome =
//       SpotKeywords(&model, Start::kReset, /*real_time=*/false, audio);
//   EXPECT_EQ(ReportsPerSpokenKilo(outcome, KiloFrames(words, plan)), ...);
#ifndef TESTDATA_DEMO_DEMO_KEYWORDS_FOR_TEST_H_
#define TESTDATA_DEMO_DEMO_KEYWORDS_FOR_TEST_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/openfst.h"
#include "engine/fstext/fst_io.h"
#include "engine/online/morwick.h"
#include "engine/online/proto/graph_resource_config.pb.h"
#include "engine/online/recognizer_event_interface.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/result/decoder_result.h"
#include "engine/online/vantrel.h"
#include "matrix/kaldi-vector.h"
#include "testdata/demo/demo_model.h"

namespace zelvar {
namespace demo {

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

// The HCLG graph at `path` (a word loop: each word leaves the start state
// and returns to it) made a keyword graph: "kilo" named on the arc that
// ends the word instead of the one that enters it, so that the keyword
// shows once it has been spoken, and every other word unnamed (garbage that
// the graph absorbs without output).
inline std::string KeywordGraph(const std::string& path) {
  std::unique_ptr<fst::Fst<fst::StdArc>> read = ReadFst<fst::StdArc>(path);
  EXPECT_NE(read, nullptr) << path;
  fst::StdVectorFst graph(*read);
  const int kilo = WordId("kilo");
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

// A model of `params` (whose options turn "keywords-mode" on) with "kilo"
// made the keyword.
struct KeywordModel {
  explicit KeywordModel(MorwickParams params) {
    // A CLG model spots "kilo" through the keyword table that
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

inline const char* StartName(Start start) {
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

// One session over `audio`; `real_time` paces the chunks at 100 ms,
// otherwise every chunk is pushed before the input is ended.
inline KeywordOutcome SpotKeywords(KeywordModel* keyword_model, Start start,
                                   bool real_time,
                                   const kaldi::Vector<float>& audio) {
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

inline std::string Describe(const std::vector<KeywordReport>& reports) {
  std::string text;
  for (const KeywordReport& r : reports) {
    text += r.keyword + "@" + std::to_string(r.total_frame) + " ";
  }
  return text;
}

inline std::string Describe(const KeywordOutcome& outcome) {
  return Describe(outcome.reports);
}

// The 10 ms frames [begin, end) over which each word of the plan of
// `words` sounds: the plan's tone segments, in order, are the words' tones,
// whether silence lies between words or not.
inline std::vector<std::pair<int, int>> WordFrames(
    const std::vector<std::string>& words, const Utterance& plan) {
  std::vector<std::pair<int, int>> spans;
  size_t word = 0;
  size_t tone = 0;
  for (const Segment& segment : plan.segments) {
    if (segment.pdf == kSilencePdf) continue;
    const size_t tones = Words()[WordId(words[word]) - 1].tones.size();
    if (tone == 0) spans.emplace_back(static_cast<int>(segment.begin / 160), 0);
    spans.back().second = static_cast<int>(segment.end / 160);
    if (++tone == tones) {
      tone = 0;
      ++word;
    }
  }
  return spans;
}

// Those of each spoken "kilo".
inline std::vector<std::pair<int, int>> KiloFrames(
    const std::vector<std::string>& words, const Utterance& plan) {
  const std::vector<std::pair<int, int>> all = WordFrames(words, plan);
  std::vector<std::pair<int, int>> spans;
  for (size_t i = 0; i < words.size() && i < all.size(); ++i) {
    if (words[i] == "kilo") spans.push_back(all[i]);
  }
  return spans;
}

// A keyword is reported once its word has ended on the decoder's best path:
// after the last frame of the spoken word, within the decoder's step of 10
// frames and the few frames its path needs to settle into silence or the
// next word.
constexpr int kReportLatencyFrames = 15;

// How many reports of "kilo" fall after each spoken "kilo" of `spans`,
// within the latency; every report must fall after one of them.
inline std::vector<int> ReportsPerSpokenKilo(
    const KeywordOutcome& outcome,
    const std::vector<std::pair<int, int>>& spans) {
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

}  // namespace demo
}  // namespace zelvar

#endif  // TESTDATA_DEMO_DEMO_KEYWORDS_FOR_TEST_H_
