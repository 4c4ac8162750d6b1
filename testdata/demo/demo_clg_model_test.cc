// The CLG form of the demo model through the library's public face: a
// zelvar::Morwick loaded from morwick_clg.ascii_proto (the lexicon and
// grammar composed on the fly, the phones' HMMs from the arc-type file, the
// bigram rescorer) decodes the sample to its sentence with and without
// rescoring, and its n-best list and word times stay as pinned; a Reset
// with grammar graphs while the utterance decodes installs nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/online/dunmere.h"
#include "engine/online/graph_manager/clg_manager.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/result/decoder_result.h"
#include "engine/online/vantrel.h"
#include "engine/online/vantrel_test_peer_for_test.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"
#include "testdata/demo/demo_session_for_test.h"

namespace zelvar {
namespace demo {
namespace {

// The CLG model with `extra` option lines after those of its option file
// (later lines win).
std::unique_ptr<Morwick> LoadClgModel(const std::vector<std::string>& extra) {
  return std::make_unique<Morwick>(
      DemoParams("morwick_clg.ascii_proto", extra));
}

// One utterance of the sample with silence detection off.
DecoderResult DecodeSample(const Morwick& model, int nbest) {
  std::unique_ptr<Vantrel> session(model.createRecognizer());
  session->DisableSilenceDetection();
  session->set_nbest(nbest);
  session->StartDecoding();
  session->ReceiveFrames(SampleChannel0());
  DecoderResult result = session->FinishDecodingAndGetResult();
  model.deleteRecognizer(session.release());
  return result;
}

// "text : weight1 weight2" per hypothesis, then "word start+duration" per
// aligned word.
std::string ResultText(const DecoderResult& result) {
  std::string text;
  char line[256];
  for (const RecognizerResult& r : result.results) {
    std::snprintf(line, sizeof(line), "%s : %.3f %.3f\n", r.raw_text.c_str(),
                  r.weight.Value1(), r.weight.Value2());
    text += line;
  }
  for (const Alignment& a : result.alignments) {
    std::snprintf(line, sizeof(line), "%s %d+%d\n", a.word.c_str(),
                  a.start_frame, a.duration);
    text += line;
  }
  return text;
}

TEST(DemoClgModelTest, DecodesTheSampleWithAndWithoutRescoring) {
  for (const char* rescoring : {"true", "false"}) {
    SCOPED_TRACE(rescoring);
    std::unique_ptr<Morwick> model =
        LoadClgModel({std::string("--use-rescoring=") + rescoring});
    EXPECT_EQ(DecodeSample(*model, 1).results.at(0).raw_text,
              JoinedWords(SampleSentence()));
  }
}

// The n-best lists of the rescoring lattice (raw, and determinised with
// de-duplicated token histories) and the word times of the rescored best
// path, as the search gave them before its rescoring was made faster.
TEST(DemoClgModelTest, NBestListsAndWordTimesStayAsPinned) {
  struct Case {
    std::vector<std::string> options;
    int nbest;
    const char* expected;
  };
  const Case cases[] = {
      {{"--cbeam=30", "--clattice-beam=40"},
       4,
       "bravo kilo echo alpha : 101.276 2.303\n"
       "bravo kilo echo alpha : 102.656 2.303\n"
       "bravo kilo echo alpha : 102.656 2.303\n"
       "bravo kilo echo alpha : 102.678 2.303\n"},
      {{"--cbeam=30", "--clattice-beam=40",
        "--determinize-lattice-for-clg=true"},
       4,
       "bravo kilo echo alpha : 101.276 2.303\n"},
      {{"--output-time-stamp=1"},
       1,
       "bravo kilo echo alpha : 0.000 0.000\n"
       "bravo 43+30\nkilo 114+14\necho 168+31\nalpha 238+16\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.back());
    std::unique_ptr<Morwick> model = LoadClgModel(c.options);
    EXPECT_EQ(ResultText(DecodeSample(*model, c.nbest)), c.expected);
  }
}

// With silence detection on (the session's default), both forms of the
// model end the utterance at a pause of a second and a half and not at the
// quarter-second pauses between words: the endpointer's rules count
// trailing silence in seconds, whatever frame rate the search runs at.
TEST(DemoClgModelTest, SilenceDetectionEndsTheUtteranceAtItsLongPauseOnly) {
  const Utterance plan =
      PlanUtterance({"bravo", "kilo", "echo", "alpha", "delta"},
                    {0.3, 0.25, 0.25, 0.25, 1.5, 0.3}, kSampleFrequency);
  const kaldi::Vector<float> audio =
      RenderUtterance(plan, ToneFrequencies(DemoDir() + "/options.conf"));
  for (const char* proto : {"morwick.ascii_proto", "morwick_clg.ascii_proto"}) {
    SCOPED_TRACE(proto);
    const Morwick model(DemoParams(proto));
    std::unique_ptr<Vantrel> session(model.createRecognizer());
    session->StartDecoding();
    session->ReceiveFrames(audio);
    const DecoderResult result = session->FinishDecodingAndGetResult();
    model.deleteRecognizer(session.release());
    ASSERT_FALSE(result.results.empty());
    EXPECT_EQ(result.results[0].text, "bravo kilo echo alpha");
  }
}

// The grammar form of Reset, refused while the utterance decodes, leaves
// the session's graph and words as they were, and the utterance decodes on.
TEST(DemoClgModelTest, ResetWithGraphsWhileDecodingInstallsNothing) {
  const std::unique_ptr<Morwick> model = LoadClgModel({});
  const kaldi::Vector<float> samples = SampleChannel0();
  const int half = samples.Dim() / 2;
  auto graph = std::make_shared<fst::StdVectorFst>();
  graph->SetStart(graph->AddState());
  graph->SetFinal(0, fst::TropicalWeight::One());
  auto symbols = std::make_shared<fst::SymbolTable>("<unspecified>");
  std::unique_ptr<Vantrel> session(model->createRecognizer());
  session->DisableSilenceDetection();
  Dunmere* engine = VantrelTestPeer::engine(session.get());
  auto* resource = dynamic_cast<ClgDecoderResource*>(engine->resource());
  ASSERT_NE(resource, nullptr);
  session->StartDecoding();
  const auto* graph_before = resource->graph_.get();
  const fst::SymbolTable* words_before = engine->word_symbols();
  session->ReceiveFrames(
      kaldi::Vector<float>(kaldi::SubVector<float>(samples, 0, half)));
  EXPECT_THROW(session->Reset(graph, graph, symbols, {}, nullptr),
               std::runtime_error);
  EXPECT_EQ(resource->graph_.get(), graph_before);
  EXPECT_EQ(engine->word_symbols(), words_before);
  session->ReceiveFrames(kaldi::Vector<float>(
      kaldi::SubVector<float>(samples, half, samples.Dim() - half)));
  EXPECT_EQ(session->FinishDecoding(), JoinedWords(SampleSentence()));
  model->deleteRecognizer(session.release());
  EXPECT_EQ(DecodeSample(*model, 1).results.at(0).raw_text,
            JoinedWords(SampleSentence()));
}

}  // namespace
}  // namespace demo
}  // namespace zelvar
