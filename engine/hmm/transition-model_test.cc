/*
 * Exercises reading, querying and writing a transition model over two inputs: a committed model
 * file whose tuples hold one pdf each, and an in-memory text whose tuples hold separate forward
 * and self-loop pdfs. Expected id tables are worked out by hand from those texts. The
 * malformed-input tests swap one piece of a text, read the result and look for part of the raised
 * message. The tests parse their models afresh instead of sharing one, so they do not depend on
 * the order they run in.
 */
#include "engine/hmm/transition-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/hmm/hmm_model_for_test.h"
#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace {

using hmm_test::TestModelPath;
using matrix_test::ErrorOf;

// Opened in binary mode so that line ends reach the byte comparison unchanged. A file that cannot
// be opened gives an empty string, not an error, so a caller has to notice that itself.
std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Errors raised by Read pass through to the caller, which is how the malformed-input tests catch
// them with ErrorOf.
TransitionModel ReadModel(const std::string& text, bool binary = false) {
  std::istringstream is(text);
  TransitionModel model;
  model.Read(is, binary);
  return model;
}

// Written as a model file is: text numbers with 7 significant digits.
std::string Written(const TransitionModel& model, bool binary) {
  std::ostringstream os;
  // The flag stays false for binary output too, so no binary header goes in front of the model.
  // ReadModel hands the bytes straight to Read and would not skip one.
  InitOutputStream(os, false);
  model.Write(os, binary);
  return os.str();
}

// Phones 1 and 2 share an entry whose state 0 has pdf classes 0 (forward)
// and 1 (self-loop), forward transition first, and whose state 1 has no
// self-loop. Pdf 2 is used by both phones.
const char kPairModel[] =
    "<TransitionModel>\n"
    "<Topology>\n"
    "<TopologyEntry> <ForPhones> 1 2 </ForPhones>\n"
    "<State> 0 <ForwardPdfClass> 0 <SelfLoopPdfClass> 1 "
    "<Transition> 1 0.5 <Transition> 0 0.5 </State>\n"
    "<State> 1 <PdfClass> 2 <Transition> 2 1.0 </State>\n"
    "<State> 2 </State>\n"
    "</TopologyEntry>\n"
    "</Topology>\n"
    "<Tuples> 4\n"
    "1 0 0 1\n"
    "1 1 2 2\n"
    "2 0 3 4\n"
    "2 1 2 2\n"
    "</Tuples>\n"
    "<LogProbs> [ 0 -0.6931472 -0.6931472 0 -0.6931472 -0.6931472 0 ] "
    "</LogProbs>\n"
    "</TransitionModel>\n";

TEST(TransitionModelTest, CommittedModelWritesBackByteForByte) {
  const std::string text = FileContents(TestModelPath());
  ASSERT_FALSE(text.empty()) << TestModelPath();
  const TransitionModel model = ReadModel(text);
  // Holds as long as the writer keeps the file's spacing, its number format and the one-pdf tuple
  // form, so a change to any of these shows up here.
  EXPECT_EQ(Written(model, false), text);
  EXPECT_TRUE(model.IsHmm());
}

TEST(TransitionModelTest, RoundTripsInTextAndBinary) {
  for (const std::string& text :
       {FileContents(TestModelPath()), std::string(kPairModel)}) {
    const TransitionModel model = ReadModel(text);
    for (bool binary : {false, true}) {
      const std::string written = Written(model, binary);
      const TransitionModel back = ReadModel(written, binary);
      // For binary this compares the stored bytes, which is stricter than the next check: text
      // shows log probabilities rounded to 7 digits.
      EXPECT_EQ(Written(back, binary), written);
      EXPECT_EQ(Written(back, false), Written(model, false));
      ASSERT_EQ(back.NumTransitionStates(), model.NumTransitionStates());
      for (int32_t s = 1; s <= model.NumTransitionStates(); ++s) {
        // The pdfs are compared by value as well, since a field lost in both writing and reading
        // would leave the two written forms equal.
        EXPECT_EQ(back.TransitionStateToForwardPdf(s),
                  model.TransitionStateToForwardPdf(s));
        EXPECT_EQ(back.TransitionStateToSelfLoopPdf(s),
                  model.TransitionStateToSelfLoopPdf(s));
      }
    }
  }
}

TEST(TransitionModelTest, TupleKindFollowsIsHmm) {
  const std::string hmm_text =
      Written(ReadModel(FileContents(TestModelPath())), false);
  // The space before each line end belongs to the written form. A triple line ends after the
  // forward pdf, while the pair form below adds the self-loop pdf as a fourth number.
  EXPECT_NE(hmm_text.find("<Triples> 7 \n1 0 0 \n"), std::string::npos);
  EXPECT_NE(hmm_text.find("</Triples> \n"), std::string::npos);
  const std::string pair_text = Written(ReadModel(kPairModel), false);
  EXPECT_NE(pair_text.find("<Tuples> 4 \n1 0 0 1 \n"), std::string::npos);
  EXPECT_NE(pair_text.find("</Tuples> \n"), std::string::npos);
}

// Triples carry one pdf per tuple; it becomes both pdfs.
TEST(TransitionModelTest, TriplesReadWithSelfLoopPdfEqualToForwardPdf) {
  const TransitionModel model = ReadModel(FileContents(TestModelPath()));
  ASSERT_EQ(model.NumTransitionStates(), 7);
  for (int32_t s = 1; s <= 7; ++s) {
    EXPECT_EQ(model.TransitionStateToForwardPdf(s), s - 1);
    EXPECT_EQ(model.TransitionStateToSelfLoopPdf(s), s - 1);
  }
  // The count is the largest pdf id plus one: 6 + 1.
  EXPECT_EQ(model.NumPdfs(), 7);
}

// In the committed model every state has a self-loop (first, 0.75) and a
// forward transition (0.25; 0.5 and 0.5 for phone 3), so transition id t
// belongs to state (t + 1) / 2 and odd ids are self-loops.
TEST(TransitionModelTest, IdTablesOfTheCommittedModel) {
  const TransitionModel model = ReadModel(FileContents(TestModelPath()));
  ASSERT_EQ(model.NumTransitionIds(), 14);
  // Transition states count from 1, so entry 0 of both arrays is padding. State 5, for example, is
  // phone 2 in HMM state 1.
  const int32_t kPhone[] = {0, 1, 1, 1, 2, 2, 2, 3};
  const int32_t kHmmState[] = {0, 0, 1, 2, 0, 1, 2, 0};
  for (int32_t t = 1; t <= 14; ++t) {
    SCOPED_TRACE(t);
    // Integer division pairs the ids: 5 and 6 both give state 3, 13 and 14 both give state 7.
    const int32_t s = (t + 1) / 2;
    EXPECT_EQ(model.TransitionIdToTransitionState(t), s);
    EXPECT_EQ(model.TransitionIdToTransitionIndex(t), (t - 1) % 2);
    EXPECT_EQ(model.TransitionIdToPhone(t), kPhone[s]);
    EXPECT_EQ(model.TransitionIdToHmmState(t), kHmmState[s]);
    EXPECT_EQ(model.TransitionIdToPdf(t), s - 1);
    EXPECT_EQ(model.IsSelfLoop(t), t % 2 == 1);
    // Final ids are the forward transitions out of each phone's last emitting state: id 6 leaves
    // HMM state 2 of phone 1, and id 14 leaves the single emitting state of phone 3.
    EXPECT_EQ(model.IsFinal(t), t == 6 || t == 12 || t == 14);
    // Checks that state and index lead back to the id: 6 is state 3, index 1, and the first id of
    // state 3 is 5, so 5 + 1 = 6.
    EXPECT_EQ(model.PairToTransitionId(s, (t - 1) % 2), t);
  }
  for (int32_t s = 1; s <= 7; ++s) {
    EXPECT_EQ(model.NumTransitionIndices(s), 2);
    EXPECT_EQ(model.SelfLoopOf(s), 2 * s - 1);
    EXPECT_EQ(model.TransitionStateToPhone(s), kPhone[s]);
    EXPECT_EQ(model.TransitionStateToHmmState(s), kHmmState[s]);
    EXPECT_EQ(model.TransitionStateToForwardPdfClass(s), kHmmState[s]);
    EXPECT_EQ(
        model.TupleToTransitionState(kPhone[s], kHmmState[s], s - 1, s - 1), s);
  }
  // log 0.75 on the self-loop leaves log 0.25 for leaving the state.
  EXPECT_NEAR(model.GetTransitionLogProb(1), std::log(0.75), 1e-6);
  EXPECT_NEAR(model.GetNonSelfLoopLogProb(1), std::log(0.25), 1e-6);
  EXPECT_NEAR(model.GetNonSelfLoopLogProb(7), std::log(0.5), 1e-6);
  // Removing the self-loop's share renormalizes the rest: id 2 has log 0.25 and its state leaves
  // with log 0.25, so the difference is 0, a probability of 1. Id 14 does the same with 0.5.
  EXPECT_NEAR(model.GetTransitionLogProbIgnoringSelfLoops(2), 0.0, 1e-6);
  EXPECT_NEAR(model.GetTransitionLogProbIgnoringSelfLoops(14), 0.0, 1e-6);
}

TEST(TransitionModelTest, IdTablesOfAPairFormModel) {
  const TransitionModel model = ReadModel(kPairModel);
  EXPECT_FALSE(model.IsHmm());
  ASSERT_EQ(model.NumTransitionIds(), 6);
  ASSERT_EQ(model.NumTransitionStates(), 4);
  // Pdf 4 is the largest and occurs only as a self-loop pdf, so the count of 5 comes out right
  // only if both pdfs of a tuple are taken into account.
  EXPECT_EQ(model.NumPdfs(), 5);
  // Row t describes transition id t; row 0 is padding. States 1 and 3 have two transitions and
  // states 2 and 4 have one, so the first ids are 1, 3, 4 and 6. The self-loop comes second here,
  // at index 1, and takes the tuple's self-loop pdf.
  const struct {
    int32_t state, index, pdf;
    bool self_loop, final;
  } kIds[] = {{0, 0, 0, false, false}, {1, 0, 0, false, false},
              {1, 1, 1, true, false},  {2, 0, 2, false, true},
              {3, 0, 3, false, false}, {3, 1, 4, true, false},
              {4, 0, 2, false, true}};
  for (int32_t t = 1; t <= 6; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(model.TransitionIdToTransitionState(t), kIds[t].state);
    EXPECT_EQ(model.TransitionIdToTransitionIndex(t), kIds[t].index);
    EXPECT_EQ(model.TransitionIdToPdf(t), kIds[t].pdf);
    EXPECT_EQ(model.IsSelfLoop(t), kIds[t].self_loop);
    EXPECT_EQ(model.IsFinal(t), kIds[t].final);
  }
  EXPECT_EQ(model.SelfLoopOf(1), 2);
  EXPECT_EQ(model.SelfLoopOf(2), 0);
  // Compared exactly: without a self-loop the value is plain 0, with no rounding to allow for.
  EXPECT_EQ(model.GetNonSelfLoopLogProb(2), 0.0f);
  EXPECT_NEAR(model.GetNonSelfLoopLogProb(1), std::log(0.5), 1e-6);
  EXPECT_EQ(model.TransitionStateToForwardPdfClass(1), 0);
  EXPECT_EQ(model.TransitionStateToSelfLoopPdfClass(1), 1);
  // HMM state 1 is declared with a single PdfClass, which serves as both its forward and its
  // self-loop class.
  EXPECT_EQ(model.TransitionStateToSelfLoopPdfClass(2), 2);
  EXPECT_EQ(model.NumTransitionIndices(2), 1);
  EXPECT_EQ(model.TupleToTransitionState(2, 0, 3, 4), 3);
  // Tuple (2, 0, 3, 4) exists, but with its pdfs swapped it must not be found. Comparing the
  // search result with false makes this pass when the message is present.
  EXPECT_EQ(ErrorOf([&] { model.TupleToTransitionState(2, 0, 4, 3); })
                    .find("TransitionModel::TupleToTransitionState, tuple not "
                          "found. (incompatible tree and model?)") ==
                std::string::npos,
            false);
}

TEST(TransitionModelTest, GetPdfsForPhones) {
  const TransitionModel model = ReadModel(kPairModel);
  // Phones 1 and 2 together give true although they share pdf 2, because both users are in the
  // list. Phone 3 has no tuples in this model, so it yields no pdfs and conflicts with nobody.
  const struct {
    std::vector<int32_t> phones;
    std::vector<int32_t> pdfs;
    bool result;
  } kCases[] = {{{1, 2}, {0, 1, 2, 3, 4}, true},
                {{1}, {0, 1, 2}, false},  // pdf 2 is phone 2's too
                {{2}, {2, 3, 4}, false},
                {{3}, {}, true}};
  for (const auto& c : kCases) {
    // The stale 99 must be gone afterwards, which shows that the output is replaced and not
    // appended to.
    std::vector<int32_t> pdfs = {99};
    EXPECT_EQ(GetPdfsForPhones(model, c.phones, &pdfs), c.result);
    EXPECT_EQ(pdfs, c.pdfs);
  }
  std::vector<int32_t> pdfs;
  EXPECT_TRUE(
      GetPdfsForPhones(ReadModel(FileContents(TestModelPath())), {3}, &pdfs));
  EXPECT_EQ(pdfs, (std::vector<int32_t>{6}));
}

TEST(TransitionModelTest, SplitToPhones) {
  const TransitionModel model = ReadModel(FileContents(TestModelPath()));
  using Ids = std::vector<uint16_t>;
  // Ids 1 to 6 belong to phone 1, 13 and 14 to phone 3; odd ids are self-loops. With loops after
  // the forward transition, a piece runs on past its final id: 6 is followed by its loop 5 before
  // 14 starts the next phone. The failing cases still list pieces, since the output is filled even
  // when the result is false.
  const struct {
    const char* name;
    Ids alignment;
    std::vector<Ids> pieces;
    bool ok;
  } kCases[] = {
      {"empty", {}, {}, true},
      {"self-loops first",
       {1, 1, 2, 3, 4, 5, 6, 13, 13, 14},
       {{1, 1, 2, 3, 4, 5, 6}, {13, 13, 14}},
       true},
      {"self-loops after the forward transition",
       {2, 1, 1, 4, 3, 6, 5, 14, 13},
       {{2, 1, 1, 4, 3, 6, 5}, {14, 13}},
       true},
      {"ends inside a phone", {13, 14, 1, 2, 3}, {{13, 14}, {1, 2, 3}}, false},
      {"starts after HMM state 0", {3, 4, 5, 6}, {{3, 4, 5, 6}}, false},
      {"phone changes without a final transition",
       {1, 2, 13, 14},
       {{1, 2}, {13, 14}},
       false},
  };
  for (const auto& c : kCases) {
    // The leftover piece must vanish, also for the empty alignment, whose result is true with no
    // pieces.
    std::vector<Ids> pieces = {{7}};
    EXPECT_EQ(SplitToPhones(model, c.alignment, &pieces), c.ok) << c.name;
    EXPECT_EQ(pieces, c.pieces) << c.name;
  }
}

// Replaces the first occurrence of `from` in the committed model's text.
std::string CommittedModelWith(const std::string& from, const std::string& to) {
  std::string text = FileContents(TestModelPath());
  const size_t pos = text.find(from);
  // A non-fatal check, because ASSERT macros cannot be used in a function that returns a value.
  // The guard below then keeps replace from throwing on a position of npos.
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

TEST(TransitionModelTest, MalformedModelsAreReadErrors) {
  // Tuple numbers in these messages count from 0, unlike transition states: tuple 6 is the seventh
  // triple, state 7. The second duplicate case puts a copy of the sixth triple first, so twins are
  // found even when not adjacent. HMM state 4 is the first one out of range, as 4 states are
  // numbered 0 to 3. The 15 log probabilities are 14 ids plus the unused entry 0.
  const struct {
    std::string text;
    const char* error;
  } kCases[] = {
      {CommittedModelWith("1 1 1 \n1 2 2 \n", "1 2 2 \n1 1 1 \n"),
       "TransitionModel::TupleToTransitionState, tuple not found. "
       "(incompatible tree and model?)"},
      {CommittedModelWith("1 2 2 \n", "1 1 1 \n"),
       "TransitionModel::Read, the tuple (phone 1, HMM state 1, pdfs 1 and "
       "1) is there twice; each tuple is one transition state"},
      {CommittedModelWith("1 0 0 \n", "2 2 5 \n"),
       "TransitionModel::Read, the tuple (phone 2, HMM state 2, pdfs 5 and "
       "5) is there twice"},
      {CommittedModelWith("1 1 1 \n", "1 1 -1 \n"),
       "TransitionModel::Read, tuple 1 has pdf -1; pdf ids lie in 0 to "
       "2147483646"},
      {CommittedModelWith("1 1 1 \n", "1 1 -2147483648 \n"),
       "TransitionModel::Read, tuple 1 has pdf -2147483648"},
      {CommittedModelWith("3 0 6 \n", "3 0 2147483647 \n"),
       "TransitionModel::Read, tuple 6 has pdf 2147483647"},
      {CommittedModelWith("<Triples> 7", "<Pairs> 7"),
       "TransitionModel::Read, expected <Tuples> or <Triples>, got <Pairs>"},
      {CommittedModelWith("</Triples>", "</Tuples>"),
       "TransitionModel::Read, expected </Triples>, got </Tuples>"},
      {CommittedModelWith("1 2 2 \n", "1 4 2 \n"),
       "TransitionModel::Read, tuple 2 names HMM state 4 of phone 1, whose "
       "topology entry has 4 states"},
      {CommittedModelWith("1 2 2 \n", "1 -1 2 \n"),
       "TransitionModel::Read, tuple 2 names HMM state -1 of phone 1"},
      {CommittedModelWith("3 0 6 \n", "9 0 6 \n"),
       "TopologyForPhone(), phone 9 not covered."},
      {CommittedModelWith("<Triples> 7", "<Triples> -2"),
       "TransitionModel::Read, negative number of tuples -2"},
      {CommittedModelWith(" -0.6931472 ]", " ]"),
       "TransitionModel::Read, expected 15 log probabilities (one per "
       "transition id and one unused), got 14"},
      {CommittedModelWith(" ]", " 0 ]"),
       "TransitionModel::Read, expected 15 log probabilities (one per "
       "transition id and one unused), got 16"},
  };
  for (const auto& c : kCases) {
    const std::string error = ErrorOf([&] { ReadModel(c.text); });
    // A substring match: some cases give just the start of the message, and text around it does
    // not matter.
    EXPECT_NE(error.find(c.error), std::string::npos)
        << "expected: " << c.error << "\nerror: " << error;
  }
}

// Replaces the first occurrence of `from` in the pair-form model's text.
std::string PairModelWith(const std::string& from, const std::string& to) {
  // The search strings for this text have no space before the line end, unlike those for the
  // committed model, because the constant is not in the writer's spacing.
  std::string text = kPairModel;
  const size_t pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Tuples carry each pdf on its own: the self-loop pdf is checked as the
// forward pdf is, at both ends of the range (a pdf of -1 would index the
// score row before its start).
TEST(TransitionModelTest, PairFormPdfsOutOfRangeAreReadErrors) {
  // The state without a self-loop is included because its self-loop pdf is checked too, although
  // no transition id emits it.
  const struct {
    const char* name;
    const char* from;
    const char* to;
    const char* error;  // empty: reads
  } kCases[] = {
      {"self-loop pdf -1", "1 0 0 1\n", "1 0 0 -1\n",
       "TransitionModel::Read, tuple 0 has pdf -1; pdf ids lie in 0 to "
       "2147483646"},
      {"self-loop pdf of the lowest int", "2 0 3 4\n", "2 0 3 -2147483648\n",
       "TransitionModel::Read, tuple 2 has pdf -2147483648"},
      {"self-loop pdf of the largest int", "2 0 3 4\n", "2 0 3 2147483647\n",
       "TransitionModel::Read, tuple 2 has pdf 2147483647"},
      {"self-loop pdf -1 of a state without a self-loop", "1 1 2 2\n",
       "1 1 2 -1\n", "TransitionModel::Read, tuple 1 has pdf -1"},
      {"forward pdf -1", "2 0 3 4\n", "2 0 -1 4\n",
       "TransitionModel::Read, tuple 2 has pdf -1"},
      {"forward pdf of the largest int", "2 0 3 4\n", "2 0 2147483647 4\n",
       "TransitionModel::Read, tuple 2 has pdf 2147483647"},
      {"self-loop pdf 0", "1 0 0 1\n", "1 0 0 0\n", ""},
      {"self-loop pdf one below the largest int", "2 0 3 4\n",
       "2 0 3 2147483646\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = PairModelWith(c.from, c.to);
    const std::string error = ErrorOf([&] { ReadModel(text); });
    // The last two cases sit just inside the range, at 0 and 2147483646, and must read without an
    // error.
    if (*c.error == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos)
          << "expected: " << c.error << "\nerror: " << error;
    }
  }
  // The accepted edges: each pdf keeps its own value, and the largest pdf
  // id makes the count.
  const TransitionModel low =
      ReadModel(PairModelWith("1 0 0 1\n", "1 0 0 0\n"));
  EXPECT_EQ(low.TransitionStateToSelfLoopPdf(1), 0);
  EXPECT_EQ(low.TransitionStateToForwardPdf(1), 0);
  const TransitionModel high =
      ReadModel(PairModelWith("2 0 3 4\n", "2 0 3 2147483646\n"));
  EXPECT_EQ(high.TransitionStateToSelfLoopPdf(3), 2147483646);
  EXPECT_EQ(high.TransitionStateToForwardPdf(3), 3);
  // 2147483646 + 1 is the largest int32_t. A pdf id one higher would overflow the count, which is
  // why the range ends there.
  EXPECT_EQ(high.NumPdfs(), 2147483647);
}

TEST(TransitionModelTest, PositiveOrNonFiniteLogProbabilityIsAReadError) {
  // Minus infinity is refused as well, so a transition of probability zero cannot be stored in a
  // model.
  for (const char* value : {"0.25", "-inf", "nan", "inf"}) {
    const std::string error =
        ErrorOf([&] { ReadModel(CommittedModelWith("-1.386294", value)); });
    // The first -1.386294 in the text, log 0.25, is the entry of id 2. The match leaves out the
    // value itself and resumes after it.
    EXPECT_NE(error.find("TransitionModel::Read, transition id 2 has log "
                         "probability "),
              std::string::npos)
        << value << ": " << error;
    EXPECT_NE(error.find("; log probabilities are finite and at most 0"),
              std::string::npos)
        << error;
  }
  // 0 is the largest log probability there is.
  EXPECT_EQ(ErrorOf([&] { ReadModel(CommittedModelWith("-1.386294", "0")); }),
            "");
}

TEST(TransitionModelTest, SelfLoopProbabilityOfOneWarns) {
  // Capturing has to start before the read, since the warning is printed while the derived
  // probabilities are computed.
  testing::internal::CaptureStderr();
  const TransitionModel model =
      ReadModel(CommittedModelWith("-0.2876821", "0"));
  // The first -0.2876821 is the self-loop of state 1. A log probability of 0 there means p = 1, so
  // 1 - p is 0 and the model loads with a warning instead of an error.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ComputeDerivedOfProbs(): non-self-loop prob is 0"),
            std::string::npos)
      << err;
  EXPECT_TRUE(std::isinf(model.GetNonSelfLoopLogProb(1)));
  // isinf accepts either sign, so this pins the value to minus infinity, the log of 0.
  EXPECT_LT(model.GetNonSelfLoopLogProb(1), 0.0f);
}

}  // namespace
}  // namespace kaldi
