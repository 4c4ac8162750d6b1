#include "engine/hmm/hmm_transition_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/decoder/search_token_for_test.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/fst_io.h"
#include "engine/hmm/arc_types_for_test.h"
#include "engine/hmm/hmm_model_for_test.h"
#include "engine/interface/scripted_decodable_for_test.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/matrix-test-util.h"

extern bool FLAGS_fst_error_fatal;

namespace zelvar {
namespace dcd {
namespace {

using fst_test::ArcRow;
using fst_test::Make;
using hmm_test::ChainHmm;
using hmm_test::EpsilonHmm;
using hmm_test::OneStateHmm;
using hmm_test::WriteArcTypeFile;
using test_support::ScriptedDecodable;

constexpr float kInf = 2147483648.0f;

std::unique_ptr<HMMTransitionModel> Load(
    const std::vector<fst::StdVectorFst>& hmms, const std::vector<int>& labels,
    float scale = 1.0f) {
  return std::unique_ptr<HMMTransitionModel>(HMMTransitionModel::ReadFsts(
      WriteArcTypeFile(hmms, labels, "arctypes"), scale));
}

// A decodable over one frame (or more) of scores for indices 0 .. n-1.
kaldi::Matrix<float> Scores(const std::vector<std::vector<float>>& rows) {
  kaldi::Matrix<float> m(rows.size(), rows[0].size());
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) m(r, c) = rows[r][c];
  }
  return m;
}

// FST errors end the process by default (the library's flag); the loader
// tests below turn that off to see the ERROR path.
class ArcTypeErrorsTest : public testing::Test {
 protected:
  void SetUp() override { FLAGS_fst_error_fatal = false; }
  void TearDown() override { FLAGS_fst_error_fatal = saved_; }
  const bool saved_ = FLAGS_fst_error_fatal;
};

TEST(HmmTransitionModelTest, ClassifiesAndFlattensEachShape) {
  std::unique_ptr<HMMTransitionModel> hmm = Load(
      {EpsilonHmm(0), OneStateHmm(4, 0.25f, 1.5f), ChainHmm({5, 6}, {0.5f, 2.0f}),
       EpsilonHmm(9)},
      {4, 7});
  ASSERT_NE(hmm, nullptr);
  EXPECT_EQ(hmm->hmm_types(), (std::vector<int32_t>{0, 2, 2, 0}));
  EXPECT_EQ(hmm->NumHmms(), 0);  // the count field is left 0
  EXPECT_EQ(hmm->num_epsilon_hmms(), 2);
  EXPECT_EQ(hmm->num_bakis_hmms(), 2);
  EXPECT_EQ(hmm->num_hmm_states(), 2 + 3 + 3 + 2);
  EXPECT_EQ(hmm->bakis_layout(), 1);
  for (int label : {0, 3}) {
    EXPECT_TRUE(hmm->IsNonEmitting(label));
    EXPECT_EQ(hmm->NumStates(label), 1);
  }
  for (int label : {1, 2}) {
    EXPECT_FALSE(hmm->IsNonEmitting(label));
    EXPECT_EQ(hmm->NumStates(label), 2);
  }
  // A self-loop and a forward arc out of state 0 give the forward arc's
  // weight first (entering) and the self-loop's second (staying), whatever
  // their order in the FST; chains give the arc labels in order; weights
  // follow the header twice each.
  EXPECT_EQ(hmm->arc_labels(),
            (std::vector<int32_t>{0, -1, 4, 4, -1, 5, 6, 9}));
  EXPECT_EQ(hmm->label_offsets(), (std::vector<int32_t>{0, 1, 4, 7}));
  EXPECT_EQ(hmm->arc_weights(),
            (std::vector<float>{0.0f, 0.0f, 1.5f, 1.5f, 0.25f, 0.25f, 0.0f,
                                0.5f, 0.5f, 2.0f, 2.0f, 0.0f}));
  EXPECT_EQ(hmm->arc_next_states(),
            (std::vector<int32_t>{1, 0, 1, 1, 0, 0, 0, 1, 1, 2, 2, 1}));
  EXPECT_EQ(hmm->arc_offsets(), (std::vector<int32_t>{0, 1, 6, 11}));
  EXPECT_EQ(hmm->silence_labels(), (std::vector<int32_t>{4, 7}));
  EXPECT_TRUE(hmm->IsSilenceILabel(1));
  EXPECT_FALSE(hmm->IsSilenceILabel(2));
  EXPECT_FALSE(hmm->IsSilenceILabel(0));  // an epsilon HMM has one label
  // Valid: the labels that have an HMM.
  EXPECT_TRUE(hmm->IsValidILabel(3));
  EXPECT_FALSE(hmm->IsValidILabel(4));
  EXPECT_FALSE(hmm->IsValidILabel(123));
  EXPECT_EQ(hmm->GetExitWeight(1), 0.0f);
}

TEST(HmmTransitionModelTest, FourStateChainsHaveFourPositions) {
  std::unique_ptr<HMMTransitionModel> hmm =
      Load({EpsilonHmm(), ChainHmm({1, 2, 3}, {0.5f, 1.0f, 1.5f})}, {});
  ASSERT_NE(hmm, nullptr);
  EXPECT_EQ(hmm->bakis_layout(), 2);
  EXPECT_EQ(hmm->NumStates(1), 3);
  EXPECT_EQ(hmm->arc_labels(), (std::vector<int32_t>{0, -1, 1, 2, 3}));
  EXPECT_EQ(hmm->arc_weights(),
            (std::vector<float>{0.0f, 0.0f, 0.5f, 0.5f, 1.0f, 1.0f, 1.5f,
                                1.5f}));
  EXPECT_TRUE(hmm->silence_labels().empty());
}

TEST_F(ArcTypeErrorsTest, MixedChainLayoutsAreRefused) {
  const std::string path = WriteArcTypeFile(
      {ChainHmm({1, 2}, {0, 0}), ChainHmm({1, 2, 3}, {0, 0, 0})}, {}, "mixed");
  testing::internal::CaptureStderr();
  EXPECT_EQ(HMMTransitionModel::ReadFsts(path, 1.0f), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("HMM of input label 1 has 4 states and 3 arcs (a chain): "
                     "its 4 token positions differ from the 3"),
            std::string::npos)
      << log;
}

// A label without an HMM (negative, the HMM count, far beyond) is never
// read: each per-label lookup raises the toolkit error naming the label and
// the HMM count, for a model from the arc-type file and one from the binary
// form alike.
TEST(HmmTransitionModelTest, PerLabelLookupsRefuseLabelsWithoutAnHmm) {
  std::unique_ptr<HMMTransitionModel> from_fsts =
      Load({EpsilonHmm(), ChainHmm({1, 2}, {0, 0}), EpsilonHmm()}, {});
  ASSERT_NE(from_fsts, nullptr);
  std::ostringstream out;
  ASSERT_TRUE(from_fsts->Write(out));
  std::istringstream in(out.str());
  std::unique_ptr<HMMTransitionModel> from_binary(HMMTransitionModel::Read(in));
  ASSERT_NE(from_binary, nullptr);
  using Lookup = std::function<void(const HMMTransitionModel&, int)>;
  const struct {
    const char* name;
    Lookup call;
  } lookups[] = {
      {"Type", [](const HMMTransitionModel& m, int l) { m.Type(l); }},
      {"IsNonEmitting",
       [](const HMMTransitionModel& m, int l) { m.IsNonEmitting(l); }},
      {"NumStates", [](const HMMTransitionModel& m, int l) { m.NumStates(l); }},
      {"ExitsFromLastPositionOnly",
       [](const HMMTransitionModel& m, int l) {
         m.ExitsFromLastPositionOnly(l);
       }},
      {"IsSilenceILabel",
       [](const HMMTransitionModel& m, int l) { m.IsSilenceILabel(l); }},
      {"Expand",
       [](const HMMTransitionModel& m, int l) {
         ArcExpandOptions options;
         m.Expand(l, 0, nullptr, &options);
       }},
      {"WriteTypeText",
       [](const HMMTransitionModel& m, int l) {
         std::ostringstream os;
         m.WriteTypeText(l, os);
       }},
  };
  for (const HMMTransitionModel* model : {from_fsts.get(), from_binary.get()}) {
    EXPECT_EQ(model->NumLabels(), 3);
    for (int label = 0; label < 3; ++label) {
      EXPECT_TRUE(model->IsValidILabel(label)) << label;
    }
    EXPECT_EQ(model->Type(1), HMMTransitionModel::kBakis);
    EXPECT_EQ(model->NumStates(2), 1);
    for (const int label : {-1, 3, 100, 65535}) {
      EXPECT_FALSE(model->IsValidILabel(label)) << label;
      for (const auto& lookup : lookups) {
        SCOPED_TRACE(std::string(lookup.name) + " " + std::to_string(label));
        const std::string error =
            kaldi::matrix_test::ErrorOf([&] { lookup.call(*model, label); });
        EXPECT_NE(error.find("Out of bounds arc look-up - relabelling or aux "
                             "symbols? " +
                             std::to_string(label) + " 3"),
                  std::string::npos)
            << error;
      }
    }
  }
}

// The first arc of a graph whose input label has no HMM, one pass over the
// arcs; nothing for a graph whose labels all have one.
TEST(HmmTransitionModelTest, CheckGraphLabelsNamesTheFirstArcWithoutAnHmm) {
  std::unique_ptr<HMMTransitionModel> hmm =
      Load({EpsilonHmm(), ChainHmm({1, 2}, {0, 0}), EpsilonHmm()}, {});
  ASSERT_NE(hmm, nullptr);
  const fst::StdVectorFst fits =
      Make(3, {{0, 1, 5, 0.0f, 1}, {0, 0, 0, 0.0f, 2}, {1, 2, 6, 0.5f, 2}},
           {{2, 0.0f}});
  EXPECT_EQ(hmm->CheckGraphLabels(fits), "");
  const fst::StdVectorFst beyond = Make(3,
                                        {{0, 1, 5, 0.0f, 1},
                                         {0, 2, 0, 0.0f, 2},
                                         {1, 0, 0, 0.0f, 2},
                                         {1, 3, 6, 0.5f, 2},
                                         {2, 9, 0, 0.0f, 0}},
                                        {{2, 0.0f}});
  EXPECT_EQ(hmm->CheckGraphLabels(beyond),
            "arc 1 of state 1 (input label 3, output label 6, to state 2) "
            "has input label 3, but there are HMMs for labels 0 to 2 only");
}

TEST_F(ArcTypeErrorsTest, RefusesShapesWithoutASearchableType) {
  std::vector<ArcRow> ring;
  for (int s = 0; s < 5; ++s) ring.push_back({s, 1, 1, 0.0f, s + 1});
  const struct {
    int states;
    const char* text;
  } cases[] = {{6, "HMM of input label 1 has 6 states"},
               {5, "HMM of input label 1 has 5 states"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.states);
    std::vector<ArcRow> arcs(ring.begin(), ring.begin() + c.states - 1);
    const std::string path = WriteArcTypeFile(
        {EpsilonHmm(), Make(c.states, arcs, {{c.states - 1, 0.0f}})}, {},
        "shape");
    testing::internal::CaptureStderr();
    HMMTransitionModel* hmm = HMMTransitionModel::ReadFsts(path, 1.0f);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hmm, nullptr);
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
  }
}

TEST_F(ArcTypeErrorsTest, RefusesAnHmmTooShortForItsShape) {
  // The first three-state HMM has a self-loop on its first state only: four
  // labels for three positions, so Expand would read the wrong entries (and
  // with the second HMM's two labels, past the end of the arrays).
  const fst::StdVectorFst three_arcs =
      Make(3, {{0, 1, 1, 0.5f, 0}, {0, 1, 1, 0.5f, 1}, {1, 2, 2, 0.5f, 2}},
           {{2, 0.0f}});
  const fst::StdVectorFst one_arc = Make(3, {{0, 3, 3, 0.5f, 1}}, {{2, 0.0f}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(Load({three_arcs, one_arc}, {}), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("HMM of input label 0 has 3 states and 3 arcs (neither a "
                     "chain nor self-loops on every emitting state): it "
                     "flattens to 4 labels where its 3 token positions need 3"),
            std::string::npos)
      << log;
}

TEST(HmmTransitionModelTest, ArcTypeReaderReadsCountPlusOneFstsScaled) {
  const std::string path = WriteArcTypeFile(
      {EpsilonHmm(), ChainHmm({1, 2}, {3.0f, 1.0f})}, {5}, "count2");
  std::vector<fst::StdVectorFst*> fsts;
  ASSERT_TRUE(fst::ReadFstArcTypes(path, &fsts, 0.5f, false));
  ASSERT_EQ(fsts.size(), 3u);
  const std::vector<ArcRow> arcs = fst_test::ArcsOf(*fsts[1]);
  ASSERT_EQ(arcs.size(), 2u);
  EXPECT_EQ(arcs[0].weight, 1.5f);
  EXPECT_EQ(arcs[1].weight, 0.5f);
  EXPECT_EQ(fsts[2]->Start(), fst::kNoStateId);
  EXPECT_EQ(fst_test::ArcsOf(*fsts[2])[0].olabel, 5);
  for (fst::StdVectorFst* f : fsts) delete f;
}

// The arc-type file is part of a model: a broken one is an ERROR and a
// null model even where the library's flag makes its own errors fatal.
TEST(HmmTransitionModelTest, ABadArcTypeIsAnErrorWhateverTheFlag) {
  const std::string good =
      WriteArcTypeFile({EpsilonHmm(), ChainHmm({1, 2}, {0, 0})}, {}, "good");
  const std::string bytes = fst_test::ReadFileBytes(good);
  const std::string path = fst_test::TempPath("cut");
  fst_test::WriteFileBytes(path, bytes.substr(0, bytes.size() - 3));
  ASSERT_TRUE(FLAGS_fst_error_fatal);
  testing::internal::CaptureStderr();
  EXPECT_EQ(HMMTransitionModel::ReadFsts(path, 1.0f), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ReadArcTypes : Failed to read arctype 2"),
            std::string::npos)
      << log;
}

TEST_F(ArcTypeErrorsTest, ArcTypeReaderFailures) {
  const std::string good =
      WriteArcTypeFile({EpsilonHmm(), ChainHmm({1, 2}, {0, 0})}, {}, "good");
  const std::string bytes = fst_test::ReadFileBytes(good);
  std::string negative = bytes;
  const int32_t minus_one = -1;
  std::memcpy(&negative[0], &minus_one, 4);
  std::string short_count = bytes;
  const int32_t three = 3;
  std::memcpy(&short_count[0], &three, 4);
  const struct {
    const char* name;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"negative", negative, "Negative arctype count -1"},
      {"missing-fst", short_count, "ReadArcTypes : Failed to read arctype 3"},
      {"truncated", bytes.substr(0, bytes.size() - 3),
       "ReadArcTypes : Failed to read arctype 2"},
      {"empty", "", "Failed to read the arctype count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fst_test::TempPath(c.name);
    fst_test::WriteFileBytes(path, c.bytes);
    std::vector<fst::StdVectorFst*> fsts;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fst::ReadFstArcTypes(path, &fsts, 1.0f, false));
    HMMTransitionModel* hmm = HMMTransitionModel::ReadFsts(path, 1.0f);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fsts.empty());
    EXPECT_EQ(hmm, nullptr);
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to read FSTs format arc types from : " + path),
              std::string::npos)
        << log;
  }
  std::vector<fst::StdVectorFst*> fsts;
  EXPECT_FALSE(fst::ReadFstArcTypes("/nonexistent/arctypes", &fsts, 1, false));
}

// A left-to-right topology of `loops.size()` emitting states as the grammar
// compiler writes it: each state s has a self-loop (label 10 + s) and an arc
// to s + 1 (label 20 + s), listed in the order `loop_first` says.
fst::StdVectorFst LoopHmm(const std::vector<float>& loops,
                          const std::vector<float>& forwards, bool loop_first) {
  std::vector<ArcRow> arcs;
  for (int s = 0; s < static_cast<int>(loops.size()); ++s) {
    const ArcRow loop = {s, 10 + s, 10 + s, loops[s], s};
    const ArcRow forward = {s, 20 + s, 20 + s, forwards[s], s + 1};
    arcs.push_back(loop_first ? loop : forward);
    arcs.push_back(loop_first ? forward : loop);
  }
  const int n = static_cast<int>(loops.size()) + 1;
  return Make(n, arcs, {{n - 1, 0.0f}});
}

// The cost of the cheapest path through the HMM of `loops`/`forwards` that
// consumes frames 0 .. t - 1 and leaves the last state after frame t - 1,
// costed as a graph with the HMM expanded in it: each frame takes one
// transition out of the state it is in (self-loop or forward, the last
// frame the last state's forward) and is scored by that transition's label
// (the HMM step scores a state's first frame with the forward label, so
// the two agree where a state's labels score alike).
// Found by enumerating every state sequence; 2^31 when none exists.
float ExpandedGraphCost(const std::vector<float>& loops,
                        const std::vector<float>& forwards,
                        const kaldi::Matrix<float>& scores, int t) {
  const int emitting = static_cast<int>(loops.size());
  float best = kInf;
  // Bit k of `moves` (k < t - 1): frame k leaves its state.
  for (int moves = 0; moves < (1 << (t - 1)); ++moves) {
    int state = 0;
    float cost = 0.0f;
    bool fits = true;
    for (int k = 0; k < t && fits; ++k) {
      const bool leaves = k == t - 1 || ((moves >> k) & 1);
      const int label = leaves ? 20 + state : 10 + state;
      cost += (leaves ? forwards[state] : loops[state]) - scores(k, label);
      if (leaves && k < t - 1) fits = ++state < emitting;
      if (k == t - 1) fits = state == emitting - 1;
    }
    if (fits) best = std::min(best, cost);
  }
  return best;
}

// Every left-to-right HMM with self-loops, listed self-loop first or forward
// first, gives the token that leaves it after t frames the cost of the
// same HMM expanded in a graph; the two orders flatten alike.
TEST(HmmTransitionModelTest, SelfLoopHmmsCostAsTheExpandedGraphInEitherOrder) {
  const std::vector<std::vector<float>> loops = {{0.3f}, {0.3f, 0.9f},
                                                 {0.3f, 0.9f, 0.2f}};
  const std::vector<std::vector<float>> forwards = {{1.4f}, {1.4f, 0.6f},
                                                    {1.4f, 0.6f, 2.2f}};
  constexpr int kFrames = 6;
  kaldi::Matrix<float> scores(kFrames, 23);
  // A state's self-loop and forward labels score alike, as a model's
  // transition ids of one state's pdf do; frames and states differ.
  for (int k = 0; k < kFrames; ++k) {
    for (int c = 0; c < 23; ++c) {
      scores(k, c) = -0.1f * ((3 * k + 7 * (c % 10)) % 11);
    }
  }
  for (size_t shape = 0; shape < loops.size(); ++shape) {
    const int emitting = static_cast<int>(loops[shape].size());
    std::vector<float> weights[2];
    for (const bool loop_first : {true, false}) {
      SCOPED_TRACE(testing::Message() << emitting << " states, loop first "
                                      << loop_first);
      std::unique_ptr<HMMTransitionModel> hmm = Load(
          {EpsilonHmm(), LoopHmm(loops[shape], forwards[shape], loop_first)},
          {});
      ASSERT_NE(hmm, nullptr);
      weights[loop_first] = hmm->arc_weights();
      EXPECT_EQ(hmm->NumStates(1), emitting == 1 ? 2 : emitting);
      EXPECT_EQ(hmm->ExitsFromLastPositionOnly(1), emitting > 1);
      SearchArc arc{};
      HMMTransitionModel::ClearTokens(4, arc.tokens);
      const int last = hmm->NumStates(1);
      TokenTpl scratch[4];
      ArcExpandOptions opts;
      opts.arc = &arc;
      opts.scratch_tokens = scratch;
      arc.tokens[0] = {Ptr(1), 0.0f};
      ScriptedDecodable decodable(scores);
      for (int t = 1; t <= kFrames; ++t) {
        EXPECT_FALSE(decodable.IsLastFrame(t - 2));
        hmm->Expand(1, t - 1, &decodable, &opts);
        const float expected =
            ExpandedGraphCost(loops[shape], forwards[shape], scores, t);
        // The search leaves an HMM with self-loops from its last position
        // only, others from the cheapest.
        TokenTpl exit = arc.tokens[last];
        if (!hmm->ExitsFromLastPositionOnly(1)) {
          for (int p = 1; p < last; ++p) {
            if (arc.tokens[p].cost < exit.cost) exit = arc.tokens[p];
          }
        }
        if (expected == kInf) {
          EXPECT_TRUE(exit.IsEmpty()) << "frame " << t;
        } else {
          EXPECT_EQ(StateOf(exit), Ptr(1)) << "frame " << t;
          EXPECT_NEAR(exit.cost, expected, 1e-4f) << "frame " << t;
        }
      }
    }
    EXPECT_EQ(weights[0], weights[1]);
  }
}

// HMMs with self-loops keep a token in every position: an earlier state's
// token moves on while a later one stays, each scored with its own label.
TEST(HmmTransitionModelTest, SelfLoopStepKeepsEveryPositionsToken) {
  std::unique_ptr<HMMTransitionModel> hmm =
      Load({EpsilonHmm(), LoopHmm({0.5f, 1.0f}, {2.0f, 4.0f}, true)}, {});
  ASSERT_NE(hmm, nullptr);
  EXPECT_EQ(hmm->Type(1), HMMTransitionModel::kBakisLoops);
  // Header, then (forward, self-loop) per state.
  EXPECT_EQ(hmm->arc_labels(), (std::vector<int32_t>{0, -1, 20, 10, 21, 11}));
  EXPECT_EQ(hmm->arc_weights(),
            (std::vector<float>{0.0f, 0.0f, 2.0f, 0.5f, 4.0f, 1.0f}));
  SearchArc arc{};
  HMMTransitionModel::ClearTokens(4, arc.tokens);
  arc.tokens[1] = {Ptr(1), 3.0f};
  arc.tokens[2] = {Ptr(2), 1.0f};
  TokenTpl scratch[4];
  ArcExpandOptions opts;
  opts.arc = &arc;
  opts.scratch_tokens = scratch;
  kaldi::Matrix<float> scores(1, 22);
  scores(0, 10) = -1.0f;  // state 0 stays
  scores(0, 11) = -2.0f;  // state 1 stays
  scores(0, 21) = -8.0f;  // entering state 1
  ScriptedDecodable decodable(scores);
  EXPECT_FALSE(decodable.IsLastFrame(-1));
  const auto [best, lookahead] = hmm->Expand(1, 0, &decodable, &opts);
  // Position 2: stay 1 + 1 + 2 = 4 against enter 3 + 4 + 8 = 15.
  EXPECT_EQ(StateOf(arc.tokens[2]), Ptr(2));
  EXPECT_EQ(arc.tokens[2].cost, 4.0f);
  // Position 1 stays: 3 + 0.5 + 1 = 4.5; the empty entry adds nothing.
  EXPECT_EQ(StateOf(arc.tokens[1]), Ptr(1));
  EXPECT_EQ(arc.tokens[1].cost, 4.5f);
  EXPECT_TRUE(arc.tokens[0].IsEmpty());
  EXPECT_EQ(best, 4.0f);
  EXPECT_EQ(lookahead, kInf);
}

// The left-to-right step on a three-position HMM: the chain 0 -(w0)-> 1
// -(w1)-> 2 flattens to W = (w0, w0, w1, w1) and L = (-1, 1, 2).
class LeftToRightTest : public testing::Test {
 protected:
  void SetUp() override {
    hmm_ = Load({EpsilonHmm(), ChainHmm({1, 2}, {0.5f, 2.0f})}, {});
    ASSERT_NE(hmm_, nullptr);
    arc_ = SearchArc{};
    HMMTransitionModel::ClearTokens(4, arc_.tokens);
    opts_.arc = &arc_;
    opts_.scratch_tokens = scratch_;
  }

  std::pair<float, float> Step(float ll1, float ll2) {
    ScriptedDecodable decodable(Scores({{0.0f, ll1, ll2}}));
    EXPECT_FALSE(decodable.IsLastFrame(-1));
    return hmm_->Expand(1, 0, &decodable, &opts_);
  }

  std::unique_ptr<HMMTransitionModel> hmm_;
  SearchArc arc_;
  TokenTpl scratch_[4];
  ArcExpandOptions opts_;
};

TEST_F(LeftToRightTest, EntryTokenMovesToPositionOne) {
  arc_.tokens[0] = {Ptr(1), 5.0f};
  const auto [best, lookahead] = Step(-1.0f, -3.0f);
  EXPECT_EQ(StateOf(arc_.tokens[1]), Ptr(1));
  EXPECT_EQ(arc_.tokens[1].cost, 5.0f + 0.5f + 1.0f);
  EXPECT_TRUE(arc_.tokens[0].IsEmpty());
  EXPECT_TRUE(arc_.tokens[2].IsEmpty());
  EXPECT_EQ(arc_.tokens[0].cost, kInf);
  EXPECT_EQ(best, 6.5f);
  EXPECT_EQ(lookahead, kInf);
}

TEST_F(LeftToRightTest, LastPositionKeepsItsTokenThroughTheSelfLoop) {
  arc_.tokens[2] = {Ptr(2), 5.0f};
  const auto [best, lookahead] = Step(-1.0f, -3.0f);
  EXPECT_EQ(StateOf(arc_.tokens[2]), Ptr(2));
  EXPECT_EQ(arc_.tokens[2].cost, 5.0f + 2.0f + 3.0f);  // W[3] - ll(L[2])
  EXPECT_TRUE(arc_.tokens[1].IsEmpty());
  EXPECT_EQ(best, 10.0f);
  EXPECT_EQ(lookahead, kInf);
}

TEST_F(LeftToRightTest, MiddleTokenMovesUpAndTheBetterOfTwoWins) {
  // Position 1 (cost 4) enters 2 at 4 + 2 + 3 = 9; position 2 (cost 8)
  // stays at 8 + 2 + 3 = 13: the entering token wins, position 1 empties.
  arc_.tokens[1] = {Ptr(1), 4.0f};
  arc_.tokens[2] = {Ptr(2), 8.0f};
  const auto result = Step(-1.0f, -3.0f);
  EXPECT_EQ(StateOf(arc_.tokens[2]), Ptr(1));
  EXPECT_EQ(arc_.tokens[2].cost, 9.0f);
  EXPECT_TRUE(arc_.tokens[1].IsEmpty());
  EXPECT_EQ(result.first, 9.0f);
}

TEST_F(LeftToRightTest, EqualEnterAndStayCostsTakeTheEnteringToken) {
  arc_.tokens[1] = {Ptr(1), 6.0f};
  arc_.tokens[2] = {Ptr(2), 6.0f};
  Step(0.0f, 0.0f);
  EXPECT_EQ(StateOf(arc_.tokens[2]), Ptr(1));
  EXPECT_EQ(arc_.tokens[2].cost, 8.0f);
}

TEST_F(LeftToRightTest, EpsilonHmmLeavesTheTokensAlone) {
  arc_.tokens[0] = {Ptr(1), 5.0f};
  arc_.tokens[1] = {Ptr(2), 7.0f};
  kaldi::Matrix<float> scores = Scores({{0.0f, 0.0f, 0.0f}});
  ScriptedDecodable decodable(scores);
  ASSERT_FALSE(decodable.IsLastFrame(-1));
  const auto result = hmm_->Expand(0, 0, &decodable, &opts_);
  EXPECT_EQ(result.first, kInf);
  EXPECT_EQ(result.second, kInf);
  EXPECT_EQ(arc_.tokens[0].cost, 5.0f);
  EXPECT_EQ(StateOf(arc_.tokens[1]), Ptr(2));
  EXPECT_TRUE(decodable.FramesScored().empty());
}

TEST(HmmTransitionModelTest, FourPositionStepScoresEachPositionOnce) {
  std::unique_ptr<HMMTransitionModel> hmm =
      Load({EpsilonHmm(), ChainHmm({1, 2, 3}, {1.0f, 2.0f, 4.0f})}, {});
  ASSERT_NE(hmm, nullptr);
  SearchArc arc{};
  HMMTransitionModel::ClearTokens(4, arc.tokens);
  arc.tokens[0] = {Ptr(1), 0.0f};
  arc.tokens[2] = {Ptr(2), 1.0f};
  ArcExpandOptions opts;
  opts.arc = &arc;
  ScriptedDecodable decodable(Scores({{0.0f, -1.0f, -2.0f, -3.0f}}));
  ASSERT_FALSE(decodable.IsLastFrame(-1));
  const auto result = hmm->Expand(1, 0, &decodable, &opts);
  // p = 3: position 2 enters at 1 + W[4] (4) + 3 = 8 and is emptied;
  // p = 2: positions 1 and 2 are empty, nothing is scored; p = 1: the entry
  // token enters at 0 + W[0] (1) + 1 = 2.
  EXPECT_EQ(StateOf(arc.tokens[3]), Ptr(2));
  EXPECT_EQ(arc.tokens[3].cost, 8.0f);
  EXPECT_TRUE(arc.tokens[2].IsEmpty());
  EXPECT_EQ(StateOf(arc.tokens[1]), Ptr(1));
  EXPECT_EQ(arc.tokens[1].cost, 2.0f);
  EXPECT_TRUE(arc.tokens[0].IsEmpty());
  EXPECT_EQ(result.first, 2.0f);
}

// The generic step over a six-state FST, on arrays of six tokens.
TEST(HmmTransitionModelTest, GenericStepFollowsTheFstAndPrunes) {
  // 0 -> 1 (label 1, 1.0), 0 -> 2 (label 2, 0.5), 1 -> 1 (label 1, 0.25),
  // 1 -> 2 (label 2, 3.0), 2 -> 5 (label 3, 9.0).
  fst::StdVectorFst f = Make(6,
                             {{0, 1, 1, 1.0f, 1},
                              {0, 2, 2, 0.5f, 2},
                              {1, 1, 1, 0.25f, 1},
                              {1, 2, 2, 3.0f, 2},
                              {2, 3, 3, 9.0f, 5}},
                             {{5, 0.0f}});
  TokenTpl tokens[6], scratch[6];
  HMMTransitionModel::ClearTokens(6, tokens);
  tokens[0] = {Ptr(1), 1.0f};
  tokens[1] = {Ptr(2), 0.0f};
  tokens[2] = {Ptr(3), 2.0f};
  ScriptedDecodable decodable(Scores({{0.0f, -1.0f, -2.0f, 0.0f}}));
  ASSERT_FALSE(decodable.IsLastFrame(-1));
  const auto result = HMMTransitionModel::ExpandFst(f, 6, 0, &decodable,
                                                    tokens, scratch, 10.0f);
  // S1 = min(1 + 1 + 1, 0 + 0.25 + 1) = 1.25 (from 1); S2 = min(1 + 0.5 +
  // 2, 0 + 3 + 2) = 3.5 (from 0); S5 = 2 + 9 = 11 > 10: pruned.
  EXPECT_TRUE(tokens[0].IsEmpty());
  EXPECT_EQ(StateOf(tokens[1]), Ptr(2));
  EXPECT_EQ(tokens[1].cost, 1.25f);
  EXPECT_EQ(StateOf(tokens[2]), Ptr(1));
  EXPECT_EQ(tokens[2].cost, 3.5f);
  EXPECT_TRUE(tokens[5].IsEmpty());
  EXPECT_EQ(tokens[5].cost, kInf);
  EXPECT_EQ(result.first, 1.25f);
  EXPECT_EQ(result.second, kInf);
}

TEST(HmmTransitionModelTest, ErgodicStepTriesTheCandidatesInOrder) {
  std::unique_ptr<HMMTransitionModel> hmm =
      Load({EpsilonHmm(), ChainHmm({1, 2}, {0, 0})}, {});
  ASSERT_NE(hmm, nullptr);
  float w[17];
  for (int i = 0; i < 17; ++i) w[i] = static_cast<float>(i + 1);
  TokenTpl t[6];
  HMMTransitionModel::ClearTokens(6, t);
  t[0] = {Ptr(1), 10.0f};
  t[1] = {Ptr(2), 1.0f};
  t[5] = {Ptr(6), 0.0f};
  const auto result = hmm->ExpandErgodic(7, t, w);
  // N1 = min(T0 = 10, T1 + W0 = 2) = 2 (T1); N2..N4 = T1 + W1..W3;
  // N5 = T5 + W16 = 17 (T2..T4 are empty).
  EXPECT_TRUE(t[0].IsEmpty());
  EXPECT_EQ(StateOf(t[1]), Ptr(2));
  EXPECT_EQ(t[1].cost, 2.0f);
  EXPECT_EQ(t[2].cost, 3.0f);
  EXPECT_EQ(t[3].cost, 4.0f);
  EXPECT_EQ(t[4].cost, 5.0f);
  EXPECT_EQ(StateOf(t[5]), Ptr(6));
  EXPECT_EQ(t[5].cost, 17.0f);
  EXPECT_EQ(result.first, 2.0f);
  EXPECT_EQ(result.second, 17.0f);
}

TEST(HmmTransitionModelTest, BinaryFormRoundTripsAndRefusesTruncation) {
  std::unique_ptr<HMMTransitionModel> hmm = Load(
      {EpsilonHmm(3), OneStateHmm(4, 0.25f, 1.5f), ChainHmm({5, 6}, {1, 2})},
      {4});
  ASSERT_NE(hmm, nullptr);
  std::ostringstream out;
  ASSERT_TRUE(hmm->Write(out));
  const std::string bytes = out.str();
  EXPECT_EQ(bytes.size(), 5 * 4 + 6 * 8 +
                              4 * (hmm->arc_labels().size() +
                                   hmm->label_offsets().size() +
                                   hmm->arc_weights().size() +
                                   hmm->arc_offsets().size() +
                                   hmm->arc_next_states().size() +
                                   hmm->hmm_types().size()));
  std::istringstream in(bytes);
  std::unique_ptr<HMMTransitionModel> back(HMMTransitionModel::Read(in));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->NumHmms(), 0);
  EXPECT_EQ(back->num_hmm_states(), hmm->num_hmm_states());
  EXPECT_EQ(back->num_epsilon_hmms(), 1);
  EXPECT_EQ(back->num_bakis_hmms(), 2);
  EXPECT_EQ(back->num_ergodic_hmms(), 0);
  EXPECT_EQ(back->arc_labels(), hmm->arc_labels());
  EXPECT_EQ(back->label_offsets(), hmm->label_offsets());
  EXPECT_EQ(back->arc_weights(), hmm->arc_weights());
  EXPECT_EQ(back->arc_offsets(), hmm->arc_offsets());
  EXPECT_EQ(back->arc_next_states(), hmm->arc_next_states());
  EXPECT_EQ(back->hmm_types(), hmm->hmm_types());
  EXPECT_EQ(back->Type(1), 2);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::istringstream part(bytes.substr(0, cut));
    testing::internal::CaptureStderr();
    HMMTransitionModel* truncated = HMMTransitionModel::Read(part);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(truncated, nullptr) << "cut at " << cut;
    delete truncated;
  }
  const std::string path = fst_test::TempPath("model.bin");
  ASSERT_TRUE(hmm->Write(path));
  std::unique_ptr<HMMTransitionModel> from_file(HMMTransitionModel::Read(path));
  ASSERT_NE(from_file, nullptr);
  EXPECT_EQ(from_file->arc_weights(), hmm->arc_weights());
  EXPECT_EQ(HMMTransitionModel::Read("/nonexistent/model.bin"), nullptr);
  EXPECT_FALSE(hmm->Write("/nonexistent/dir/model.bin"));
}

TEST(HmmTransitionModelTest, ReadRefusesACountBeyondTheStream) {
  std::string bytes(20, '\0');
  fst_test::Put<int64_t>(&bytes, int64_t{1} << 40);  // arc_labels
  std::istringstream in(bytes);
  testing::internal::CaptureStderr();
  HMMTransitionModel* hmm = HMMTransitionModel::Read(in);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(hmm, nullptr);
  EXPECT_NE(log.find("does not fit the stream"), std::string::npos) << log;
}

// The binary form of a model of an epsilon HMM (label 3), a two-state and a
// three-state left-to-right HMM: counters at bytes 0-19, then the arrays
// labels (7), label offsets (3), weights (11), arc offsets (3), next states
// (11) and types (3), each after its 8-byte count.
std::string ThreeHmmBytes() {
  std::unique_ptr<HMMTransitionModel> hmm =
      Load({EpsilonHmm(3), OneStateHmm(4, 0.25f, 1.5f),
            ChainHmm({5, 6}, {1, 2})},
           {});
  std::ostringstream out;
  EXPECT_TRUE(hmm->Write(out));
  return out.str();
}

// Offset of element `index` of array `array` (0 = labels .. 5 = types) in
// ThreeHmmBytes().
size_t ElementAt(int array, int index) {
  const size_t sizes[] = {7, 3, 11, 3, 11, 3};
  size_t offset = 20;
  for (int a = 0; a < array; ++a) offset += 8 + 4 * sizes[a];
  return offset + 8 + 4 * index;
}

std::string WithInt(std::string bytes, size_t offset, int32_t value) {
  std::memcpy(&bytes[offset], &value, 4);
  return bytes;
}

// Counters that contradict the arrays, offsets or next states outside them
// and types a read model cannot expand are refused: Type, NumStates,
// WriteText and Expand index the arrays by them without checks.
TEST(HmmTransitionModelTest, ReadRefusesArraysThatContradictTheCounters) {
  const std::string good = ThreeHmmBytes();
  ASSERT_EQ(good.size(), ElementAt(5, 3));
  std::string one_hmm_no_types(20, '\0');
  one_hmm_no_types[0] = 1;
  for (int a = 0; a < 6; ++a) fst_test::Put<int64_t>(&one_hmm_no_types, 0);
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"one HMM, no arrays", one_hmm_no_types,
       "the HMM count is not within the HMM types"},
      {"four HMMs counted", WithInt(good, 0, 4),
       "the HMM count is not within the HMM types"},
      {"two epsilon HMMs counted", WithInt(good, 8, 2),
       "the HMM types do not match the type counters"},
      {"an ergodic HMM", WithInt(good, ElementAt(5, 2), 3),
       "an HMM type is neither epsilon nor left-to-right"},
      {"label offset past the labels", WithInt(good, ElementAt(1, 2), 6),
       "the offsets of HMM 2 do not lie within the arrays"},
      {"arc offsets out of order", WithInt(good, ElementAt(3, 1), 9),
       "the offsets of HMM 1 do not lie within the arrays"},
      {"negative label offset", WithInt(good, ElementAt(1, 0), -1),
       "the offsets of HMM 0 do not lie within the arrays"},
      {"next state past the HMM", WithInt(good, ElementAt(4, 6), 3),
       "a next state of HMM 2 lies outside its positions"},
      {"state counter", WithInt(good, 4, 9),
       "the HMM positions do not add up to the state counter"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.bytes);
    testing::internal::CaptureStderr();
    HMMTransitionModel* hmm = HMMTransitionModel::Read(in);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hmm, nullptr) << c.what;
    delete hmm;
    EXPECT_NE(log.find(std::string("HMMTransitionModel::Read: ") + c.message),
              std::string::npos)
        << c.what << "\n" << log;
  }
  // A model read back has the positions and layout of the one written.
  std::istringstream in(good);
  std::unique_ptr<HMMTransitionModel> back(HMMTransitionModel::Read(in));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->NumStates(0), 1);
  EXPECT_EQ(back->NumStates(2), 2);
  EXPECT_EQ(back->bakis_layout(), 1);
}

TEST(HmmTransitionModelTest, TextDumpWritesEachHmmByType) {
  std::unique_ptr<HMMTransitionModel> hmm = Load(
      {EpsilonHmm(3), OneStateHmm(4, 0.25f, 1.5f), ChainHmm({5, 6}, {1, 2})},
      {});
  ASSERT_NE(hmm, nullptr);
  std::ostringstream none;
  hmm->WriteText(none);
  EXPECT_EQ(none.str(), "");  // num_hmms_ is 0 for a model built from FSTs
  std::ostringstream out;
  ASSERT_TRUE(hmm->Write(out));
  std::string bytes = out.str();
  const int32_t three = 3;
  std::memcpy(&bytes[0], &three, 4);
  std::istringstream in(bytes);
  std::unique_ptr<HMMTransitionModel> counted(HMMTransitionModel::Read(in));
  ASSERT_NE(counted, nullptr);
  std::ostringstream text;
  counted->WriteText(text);
  EXPECT_EQ(text.str(),
            "HMM 0 0 1\n0 1 3 0\n"
            "HMM 1 3\n0 0 4 1.5\n0 1 4 1.5\n1 1 4 0.25\n1 2 4 0.25\n"
            "HMM 2 3\n0 0 5 1\n0 1 5 1\n1 1 6 2\n1 2 6 2\n");
  std::ostringstream one;
  counted->WriteTypeText(2, one);
  EXPECT_EQ(one.str(), "HMM 2 3\n0 0 5 1\n0 1 5 1\n1 1 6 2\n1 2 6 2\n");
}

TEST(HmmTransitionModelTest, DumpInfoListsTheCounters) {
  std::unique_ptr<HMMTransitionModel> hmm =
      Load({EpsilonHmm(3), ChainHmm({5, 6}, {1, 2})}, {});
  ASSERT_NE(hmm, nullptr);
  testing::internal::CaptureStderr();
  hmm->DumpInfo();
  const std::string log = testing::internal::GetCapturedStderr();
  for (const char* line :
       {"Transition model info:\n", "\t\t  Num HMMs 0\n",
        "\t\t  Num of epsilons 1\n", "\t\t  Num of Bakis 1, Num of ergodic 0\n",
        "\t\t  Total # of HMM states 5\n", "\t\t  Total # of HMM arcs 6\n",
        "\t\t  # of HMM state labels 2\n", "\t\t  # of epsilon labels 1\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

// The three-emitting-state HMM of a phone of the committed transition
// model as the grammar compiler writes it with transition ids: per state s
// the self-loop (id `first` + 2s) before the arc to s + 1 (id `first` + 2s +
// 1). Phone 1's ids are 1 .. 6, phone 2's 7 .. 12, phone 3's 13 and 14.
std::vector<ArcRow> PhoneHmmArcs(int first) {
  std::vector<ArcRow> arcs;
  for (int s = 0; s < 3; ++s) {
    arcs.push_back({s, first + 2 * s, first + 2 * s, 0.3f, s});
    arcs.push_back({s, first + 2 * s + 1, first + 2 * s + 1, 1.4f, s + 1});
  }
  return arcs;
}

// An arc-type file whose HMM arcs carry transition ids of the wrong state,
// phone or transition loads like a right one (the shapes are alike), and the
// decodable would then score the wrong pdfs silently: the transition-id
// check refuses each, naming the arc and what its id is.
TEST(HmmTransitionModelTest, TransitionIdsOfTheWrongPlaceAreRefused) {
  const kaldi::TransitionModel model = kaldi::hmm_test::CommittedModel();
  ASSERT_EQ(model.NumTransitionIds(), 14);
  constexpr int kLoop0 = 0;     // arc index of state 0's self-loop
  constexpr int kForward0 = 1;  // arc index of state 0's arc to state 1
  const std::string arc01 = "the HMM of input label 2 has an arc 0 -> 1 ";
  const struct {
    const char* name;
    int arc;
    int id;
    std::string expected;
  } cases[] = {
      {"undamaged", kForward0, 2, ""},
      {"another state's forward id", kForward0, 4,
       arc01 + "labelled 4, a transition id of HMM state 1"},
      {"another phone's forward id", kForward0, 8,
       arc01 + "labelled 8, a transition id of phone 2 where its other arcs "
               "have phone 1"},
      {"a self-loop id on the forward arc", kForward0, 1,
       arc01 + "labelled 1, a transition id whose transition does not lead "
               "to state 1"},
      {"the forward id on the self-loop", kLoop0, 2,
       "the HMM of input label 2 has an arc 0 -> 0 labelled 2, a transition "
       "id whose transition does not lead to state 0"},
      {"an id beyond the model", kForward0, 15,
       arc01 + "labelled 15, not a transition id (1 to 14)"},
      {"id 0", kForward0, 0,
       arc01 + "labelled 0, not a transition id (1 to 14)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Label 1 is phone 2's HMM, intact; label 2 phone 1's, damaged.
    std::vector<ArcRow> damaged = PhoneHmmArcs(1);
    damaged[c.arc].ilabel = damaged[c.arc].olabel = c.id;
    const std::string path = WriteArcTypeFile(
        {EpsilonHmm(), Make(4, PhoneHmmArcs(7), {{3, 0.0f}}),
         Make(4, damaged, {{3, 0.0f}})},
        {}, "transition_ids");
    std::unique_ptr<HMMTransitionModel> hmm(
        HMMTransitionModel::ReadFsts(path, 1.0f));
    ASSERT_NE(hmm, nullptr);
    ASSERT_EQ(hmm->Type(2), HMMTransitionModel::kBakisLoops);
    EXPECT_EQ(hmm->CheckTransitionIds(model), c.expected);
  }
}

}  // namespace
}  // namespace dcd
}  // namespace zelvar
