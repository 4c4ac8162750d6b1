// Keyword spotting over the demo models as a wake-word host runs it: the
// model's option "keywords-mode" on, live decoding on, the sample spoken
// twice with a second of silence between (and keywords with no pause
// around them), pushed in 100 ms chunks either at real time or all at once,
// the utterance started with StartDecoding(), Reset() or Reset(context,
// &ids) and ended with FinishDecodingAndGetResult.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/result/decoder_result.h"
#include "engine/online/vantrel.h"
#include "matrix/kaldi-vector.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_keywords_for_test.h"
#include "testdata/demo/demo_model.h"
#include "testdata/demo/demo_session_for_test.h"

namespace zelvar {
namespace {

using demo::DemoDir;

// The demo model of the parameter file `proto` with "keywords-mode" on.
MorwickParams KeywordParams(const std::string& proto) {
  return demo::DemoParams(proto, {"--keywords-mode=true"});
}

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

// The keywords found, with their frames, for every start form and both push
// schedules of one model. The real-time sessions run side by side (the
// demo's pool has room for them).
std::vector<std::pair<std::string, demo::KeywordOutcome>> AllCases(
    demo::KeywordModel* model) {
  const demo::Start starts[] = {demo::Start::kStartDecoding,
                                demo::Start::kReset,
                                demo::Start::kResetWithIds};
  std::vector<std::pair<std::string, demo::KeywordOutcome>> cases(6);
  std::vector<std::thread> real_time;
  for (int i = 0; i < 3; ++i) {
    cases[i].first = std::string(demo::StartName(starts[i])) + " at real time";
    real_time.emplace_back([&, i] {
      cases[i].second =
          demo::SpotKeywords(model, starts[i], true, TwiceSpokenAudio());
    });
  }
  for (int i = 0; i < 3; ++i) {
    cases[3 + i].first =
        std::string(demo::StartName(starts[i])) + " pushed at once";
    cases[3 + i].second =
        demo::SpotKeywords(model, starts[i], false, TwiceSpokenAudio());
  }
  for (std::thread& t : real_time) t.join();
  return cases;
}

// The frames of each spoken "kilo" of the twice-spoken sample.
std::vector<std::pair<int, int>> SpokenKiloFrames() {
  const std::vector<std::string>& sentence = demo::SampleSentence();
  std::vector<std::string> words = sentence;
  words.insert(words.end(), sentence.begin(), sentence.end());
  return demo::KiloFrames(words, TwiceSpokenPlan());
}

// Every case ends (FinishDecodingAndGetResult returns with a hypothesis and
// the utterance ended), and all give the same reports: the search does not
// depend on how the utterance was started or how fast the audio came.
// `expected` holds the number of reports after each spoken "kilo".
void ExpectReportsPerSpokenKilo(
    const std::vector<std::pair<std::string, demo::KeywordOutcome>>& cases,
    const std::vector<int>& expected) {
  const demo::KeywordOutcome& reference = cases.front().second;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_TRUE(c.second.end_of_utterance);
    EXPECT_FALSE(c.second.result.results.empty());
    EXPECT_EQ(demo::Describe(c.second), demo::Describe(reference));
    EXPECT_EQ(demo::ReportsPerSpokenKilo(c.second, SpokenKiloFrames()),
              expected)
        << demo::Describe(c.second);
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
  demo::KeywordModel hclg(KeywordParams("morwick.ascii_proto"));
  demo::KeywordModel clg(KeywordParams("morwick_clg.ascii_proto"));
  std::vector<std::pair<std::string, demo::KeywordOutcome>> hclg_cases;
  std::thread hclg_run([&] { hclg_cases = AllCases(&hclg); });
  const std::vector<std::pair<std::string, demo::KeywordOutcome>> clg_cases =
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
      demo::KiloFrames(AdjacentWords(), AdjacentPlan());
  EXPECT_EQ(spans, (std::vector<std::pair<int, int>>{
                       {75, 105}, {105, 135}, {280, 310}}));
}

// Each spoken "kilo" is reported once, as soon as its word has ended on
// the best path, whether silence or another word follows it: reported only
// at the next pause, the twice-spoken one would come as one report
// ("kilo kilo") and the one before "echo" a phrase late.
TEST(DunmereKeywordsTest, KeywordsFollowedByWordsAreReportedEachAtTheirEnd) {
  demo::KeywordModel hclg(KeywordParams("morwick.ascii_proto"));
  demo::KeywordModel clg(KeywordParams("morwick_clg.ascii_proto"));
  const kaldi::Vector<float> audio = demo::RenderUtterance(
      AdjacentPlan(), demo::ToneFrequencies(DemoDir() + "/options.conf"));
  const std::vector<std::pair<int, int>> spans =
      demo::KiloFrames(AdjacentWords(), AdjacentPlan());
  for (demo::KeywordModel* model : {&hclg, &clg}) {
    SCOPED_TRACE(model == &hclg ? "HCLG" : "CLG");
    for (demo::Start start : {demo::Start::kStartDecoding, demo::Start::kReset,
                              demo::Start::kResetWithIds}) {
      SCOPED_TRACE(demo::StartName(start));
      const demo::KeywordOutcome outcome =
          demo::SpotKeywords(model, start, false, audio);
      EXPECT_TRUE(outcome.end_of_utterance);
      EXPECT_EQ(demo::ReportsPerSpokenKilo(outcome, spans),
                std::vector<int>(spans.size(), 1))
          << demo::Describe(outcome);
    }
  }
}

TEST(DunmereKeywordsTest, WithoutLiveDecodingTheStartIsRefused) {
  demo::KeywordModel model(KeywordParams("morwick_clg.ascii_proto"));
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
