// Keyword spotting over the demo models as a wake-word host runs it: the
// model's option "keywords-mode" on, live decoding on, the sample spoken
// twice with a second of silence between, pushed in 100 ms chunks either at
// real time or all at once, the utterance started with StartDecoding(),
// Reset() or Reset(context, &ids) and ended with FinishDecodingAndGetResult.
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
#include "engine/online/morwick.h"
#include "engine/online/recognizer_event_interface.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/result/decoder_result.h"
#include "engine/online/vantrel.h"
#include "matrix/kaldi-vector.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"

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

// A demo model (the parameter file `proto` of the demo directory) with
// "--keywords-mode=true" after its options, and "kilo" made the keyword.
struct KeywordModel {
  explicit KeywordModel(const std::string& proto) {
    MorwickParams params;
    EXPECT_TRUE(ReadAndReplaceProto(DemoDir() + "/" + proto, "$model_path",
                                    DemoDir(), &params));
    std::ifstream in(params.nnet_config_file());
    std::ostringstream text;
    text << in.rdbuf() << "\n--keywords-mode=true\n";
    const std::string path =
        testing::TempDir() + "keywords_" + proto + ".options";
    std::ofstream(path) << text.str();
    params.set_nnet_config_file(path);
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

struct Outcome {
  std::vector<KeywordReport> reports;
  DecoderResult result;
  bool end_of_utterance = false;
};

// One session over the twice-spoken sample; `real_time` paces the chunks
// at 100 ms, otherwise every chunk is pushed before the input is ended.
Outcome SpotKeywords(KeywordModel* keyword_model, Start start, bool real_time) {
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
  const kaldi::Vector<float>& audio = TwiceSpokenAudio();
  const int chunk = 1600;
  for (int begin = 0; begin < audio.Dim(); begin += chunk) {
    const int size = std::min(chunk, audio.Dim() - begin);
    session->ReceiveFrames(kaldi::Vector<float>(audio.Range(begin, size)));
    if (real_time) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Outcome outcome;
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

// Each spoken "kilo" is reported once, and the two reports lie as far apart
// in the stream as the two spoken copies.
void ExpectKiloOncePerCopy(const Outcome& outcome) {
  std::vector<KeywordReport> kilos;
  for (const KeywordReport& r : outcome.reports) {
    if (r.keyword == "kilo") kilos.push_back(r);
  }
  ASSERT_EQ(kilos.size(), 2u) << Describe(outcome.reports);
  EXPECT_NEAR(kilos[1].total_frame - kilos[0].total_frame,
              CopyDistanceFrames(), 3)
      << Describe(outcome.reports);
  EXPECT_TRUE(outcome.end_of_utterance);
  EXPECT_FALSE(outcome.result.results.empty());
}

TEST(DunmereKeywordsTest, Explore) {
  for (const char* proto : {"morwick.ascii_proto", "morwick_clg.ascii_proto"}) {
    KeywordModel model(proto);
    for (Start start : {Start::kStartDecoding, Start::kReset, Start::kResetWithIds}) {
      const Outcome o = SpotKeywords(&model, start, false);
      printf("%s %s at once: %s | %s\n", proto, StartName(start), Describe(o.reports).c_str(), o.result.results.empty() ? "-" : o.result.results[0].text.c_str());
    }
  }
}

}  // namespace
}  // namespace zelvar
