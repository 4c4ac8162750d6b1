/*
 * Checks the HMM acceptors and the looped transducer by what they read, write and charge rather
 * than by their state numbering. LogWeightOf and OutputsFor both turn an id sequence into a linear
 * FST and compose it with the FST under test, the first giving a total cost and the second the set
 * of output strings. Expected ids come from the transition model's own tables, partly through
 * ForwardIds. The remaining tests cover scaling, cache sharing, ownership and the error messages.
 */
#include "engine/hmm/hmm-utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/std_algorithms.h"
#include "engine/hmm/hmm_model_for_test.h"

namespace kaldi {
namespace {

using Fst = fst::VectorFst<fst::StdArc>;
using hmm_test::CentralPhoneTree;
using hmm_test::CommittedModel;
using hmm_test::kNonEmittingModel;
using hmm_test::ReadModelText;

// The log-semiring weight of everything the FST reads for this input
// (Zero when nothing), with outputs ignored.
double LogWeightOf(const Fst& f, const std::vector<int>& input) {
  // The log semiring adds the probabilities of parallel paths, where the tropical one would keep
  // just the best path.
  fst::VectorFst<fst::LogArc> line, logf;
  line.AddState();
  line.SetStart(0);
  for (int l : input) {
    const int next = line.AddState();
    line.AddArc(next - 1, fst::LogArc(l, l, 0.0, next));
  }
  line.SetFinal(line.NumStates() - 1, 0.0);
  fst::ArcMap(f, &logf, fst::WeightConvertMapper<fst::StdArc, fst::LogArc>());
  // Composition matches the line's labels against the input side of logf, hence the sort by input
  // label.
  fst::ArcSort(&logf, fst::ILabelCompare<fst::LogArc>());
  const fst::VectorFst<fst::LogArc> composed =
      zelvar::fst_test::ComposeVectors<fst::LogArc>(line, logf);
  if (composed.Start() == fst::kNoStateId) return INFINITY;
  std::vector<fst::LogWeight> d;
  // With true the distances run from each state to the final states, so the entry for the start
  // state is the total over complete paths.
  fst::ShortestDistance(composed, &d, true);
  return d[composed.Start()].Value();
}

// The transition ids of phone 1 (3 emitting states) along its forward path,
// from the model's own tables.
std::vector<int> ForwardIds(const TransitionModel& model, int phone,
                            int num_states, int first_pdf) {
  // Assumes that state j uses pdf first_pdf + j for both its forward and self-loop pdf, and that
  // transition 1 leaves the state. For phone 2 with first_pdf 3 the pdfs are 3, 4 and 5.
  std::vector<int> ids;
  for (int j = 0; j < num_states; ++j) {
    const int ts = model.TupleToTransitionState(phone, j, first_pdf + j,
                                                first_pdf + j);
    ids.push_back(model.PairToTransitionId(ts, 1));
  }
  return ids;
}

TEST(HmmUtilsTest, HmmFstAcceptsTheTopologyPathWithoutSelfLoops) {
  const TransitionModel model = CommittedModel();
  CentralPhoneTree tree;
  HTransducerConfig config;
  // The central phone of {3, 2, 1} is 2, which is why the expected ids are those of phone 2.
  std::unique_ptr<Fst> f(GetHmmAsFst({3, 2, 1}, tree, model, config));
  const std::vector<int> ids = ForwardIds(model, 2, 3, 3);
  double expected = 0.0;
  for (int id : ids) {
    EXPECT_FALSE(model.IsSelfLoop(id));
    expected -= model.GetTransitionLogProbIgnoringSelfLoops(id);
  }
  EXPECT_NEAR(LogWeightOf(*f, ids), expected, 1e-5);
  // Only that path: no self-loop ids, no shorter or longer sequences.
  for (fst::StateIterator<Fst> siter(*f); !siter.Done(); siter.Next()) {
    for (fst::ArcIterator<Fst> aiter(*f, siter.Value()); !aiter.Done();
         aiter.Next()) {
      EXPECT_FALSE(model.IsSelfLoop(aiter.Value().ilabel));
      EXPECT_EQ(aiter.Value().ilabel, aiter.Value().olabel);
    }
  }
  // A prefix stops short of the final state, and a repeated first id would need the self-loop that
  // was left out. Both give infinite cost.
  EXPECT_TRUE(std::isinf(LogWeightOf(*f, {ids[0], ids[1]})));
  EXPECT_TRUE(std::isinf(LogWeightOf(*f, {ids[0], ids[0], ids[1], ids[2]})));
}

// The non-emitting state's transitions are epsilons of weight -log p:
// each emitting state's id is read at the cost of its entry (the emitting
// transitions themselves cost -log(0.5 / (1 - 0.5)) = 0).
TEST(HmmUtilsTest, NonEmittingTransitionsCarryTheirProbabilities) {
  const TransitionModel model = ReadModelText(kNonEmittingModel);
  CentralPhoneTree tree;
  // States 1 and 2 are the alternatives entered from the non-emitting state, with pdfs 0 and 1 and
  // entry probabilities 0.3 and 0.7.
  const int first = model.PairToTransitionId(
      model.TupleToTransitionState(1, 1, 0, 0), 1);
  const int second = model.PairToTransitionId(
      model.TupleToTransitionState(1, 2, 1, 1), 1);
  // A sequence of one id is its own reverse, so the same expectations hold in both directions. The
  // costs are about 1.204 and 0.357. The tolerance is looser than in the forward test because
  // reversed weights go through the iterative push.
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reversed" : "forward");
    HTransducerConfig config;
    config.reverse_hmms = reverse;
    std::unique_ptr<Fst> f(GetHmmAsFst({1, 1, 1}, tree, model, config));
    EXPECT_NEAR(LogWeightOf(*f, {first}), -std::log(0.3), 1e-3);
    EXPECT_NEAR(LogWeightOf(*f, {second}), -std::log(0.7), 1e-3);
    // Each path passes through one of the two emitting states, so neither two ids nor an empty
    // input reaches the end.
    EXPECT_TRUE(std::isinf(LogWeightOf(*f, {first, second})));
    EXPECT_TRUE(std::isinf(LogWeightOf(*f, {first, first})));
    EXPECT_TRUE(std::isinf(LogWeightOf(*f, {})));
  }
}

TEST(HmmUtilsTest, ReversedFstReadsReversedIdsWithTheSameWeight) {
  const TransitionModel model = CommittedModel();
  CentralPhoneTree tree;
  HTransducerConfig config;
  config.reverse_hmms = true;
  // GetHmmAsFst flips {2, 1, 3} to {3, 1, 2}, the window given to the forward FST below, so the
  // two describe the same HMM.
  std::unique_ptr<Fst> f(GetHmmAsFst({2, 1, 3}, tree, model, config));
  std::vector<int> ids = ForwardIds(model, 1, 3, 0);
  HTransducerConfig forward_config;
  std::unique_ptr<Fst> forward(
      GetHmmAsFst({3, 1, 2}, tree, model, forward_config));
  const double forward_weight = LogWeightOf(*forward, ids);
  std::reverse(ids.begin(), ids.end());
  // Pushing moves weight along a path without changing the path's total, so the costs agree within
  // the tolerance.
  EXPECT_NEAR(LogWeightOf(*f, ids), forward_weight, 1e-3);
  // Guards against a forward FST that accepts the ids in either order, which would make the check
  // above meaningless.
  EXPECT_TRUE(std::isinf(LogWeightOf(*forward, ids)));
}

TEST(HmmUtilsTest, ProbabilityScaleScalesEveryWeight) {
  const TransitionModel model = ReadModelText(kNonEmittingModel);
  CentralPhoneTree tree;
  HTransducerConfig config;
  std::unique_ptr<Fst> plain(GetHmmAsFst({1, 1, 1}, tree, model, config));
  config.transition_prob_scale = 0.5;
  std::unique_ptr<Fst> half(GetHmmAsFst({1, 1, 1}, tree, model, config));
  // Stops here on a mismatch, since the loop uses plain's state numbers to index half.
  ASSERT_EQ(plain->NumStates(), half->NumStates());
  int nonzero = 0;
  for (int s = 0; s < plain->NumStates(); ++s) {
    ASSERT_EQ(plain->NumArcs(s), half->NumArcs(s));
    // Non-final states have infinite weight, and doubling infinity leaves it equal, so this holds
    // for them as well.
    EXPECT_FLOAT_EQ(half->Final(s).Value() * 2, plain->Final(s).Value());
    // The two FSTs differ in scale alone, so their arcs can be compared in step. The loop tests
    // just a for its end, relying on the equal arc counts asserted above.
    fst::ArcIterator<Fst> a(*plain, s), b(*half, s);
    for (; !a.Done(); a.Next(), b.Next()) {
      EXPECT_FLOAT_EQ(b.Value().weight.Value() * 2, a.Value().weight.Value());
      if (a.Value().weight.Value() != 0) ++nonzero;
    }
  }
  // Without at least one nonzero weight the doubling checks would pass for any scale.
  EXPECT_GT(nonzero, 0);
}

TEST(HmmUtilsTest, CacheSharesOneFstPerPhoneAndPdfs) {
  const TransitionModel model = CommittedModel();
  CentralPhoneTree tree;
  HTransducerConfig config;
  HmmFstCache cache;
  // Raw pointers, because the cache owns these FSTs; a unique_ptr here would free them a second
  // time. The first two windows differ in context but share central phone 1 and its pdfs, while
  // the third has central phone 2.
  Fst* a = GetHmmAsFst({0, 1, 2}, tree, model, config, &cache);
  Fst* b = GetHmmAsFst({3, 1, 3}, tree, model, config, &cache);
  Fst* c = GetHmmAsFst({0, 2, 2}, tree, model, config, &cache);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(cache.size(), 2u);
  // The cache is a plain map of pointers and frees nothing itself.
  for (auto& entry : cache) delete entry.second;
}

TEST(HmmUtilsTest, ErrorsNameTheirCause) {
  const TransitionModel model = CommittedModel();
  CentralPhoneTree tree;
  HTransducerConfig plain, reversed;
  reversed.reverse_hmms = true;
  // Reversing {1, 0, 2} keeps 0 in the centre, so one window triggers both phone-zero messages.
  // {1, 2} fails on its size before any phone is read. {99, 1, 2} has a valid central phone but is
  // refused by the tree at the first pdf-class.
  const struct {
    std::vector<int32_t> window;
    const HTransducerConfig* config;
    std::string message;
  } cases[] = {
      {{1, 0, 2}, &plain,
       "phone == 0.  Some mismatch happened, or there is a code error."},
      {{1, 0, 2}, &reversed,
       "phone == 0.  Possibly you are trying to get a reversed FST with a "
       "non-central \"central position\" P (i.e. asymmetric context), but "
       "forgot to initialize the ContextFst object with P as N-1-P (or it "
       "could be a simpler problem)"},
      {{1, 2}, &plain,
       "Context size mismatch, ilabel-info [from context FST is 2, "
       "context-dependency object expects 3"},
      {{99, 1, 2}, &plain,
       "GetHmmAsFst: context-dependency object could not produce an answer: "
       "pdf-class = 0 ctx-window = 99 1 2 .  This probably points to either "
       "a coding error in some graph-building process, a mismatch of "
       "topology with context-dependency object, the wrong FST being passed "
       "on a command-line, or something of  that general nature."},
  };
  for (const auto& c : cases) {
    try {
      // The unique_ptr frees the FST should a bad window be accepted, in which case the next line
      // records the failure.
      std::unique_ptr<Fst> f(GetHmmAsFst(c.window, tree, model, *c.config));
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::runtime_error& e) {
      // Looks for the message as a substring, so text that the error macro may put around it does
      // not matter.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
  }
}

// The output strings of H for one input sequence, each as a label list.
std::set<std::vector<int>> OutputsFor(const Fst& h,
                                      const std::vector<int>& input) {
  Fst line, composed;
  line.AddState();
  line.SetStart(0);
  for (int l : input) {
    const int next = line.AddState();
    line.AddArc(next - 1, fst::StdArc(l, l, 0.0, next));
  }
  line.SetFinal(line.NumStates() - 1, 0.0);
  // A copy, because h is const and composition needs its arcs sorted by input label.
  Fst sorted(h);
  fst::ArcSort(&sorted, fst::ILabelCompare<fst::StdArc>());
  fst::ComposeStd(line, sorted, &composed);
  fst::Project(&composed, fst::PROJECT_OUTPUT);
  // Projection leaves epsilons where H reads an id without writing a label. They are removed so
  // that the label lists below hold real output labels.
  fst::RmEpsilon(&composed);
  std::set<std::vector<int>> outputs;
  // Depth-first walk over all paths. It ends only if the composed FST has no cycle, which holds
  // for a finite input as long as H cannot write labels without reading any.
  std::vector<std::pair<int, std::vector<int>>> stack;
  if (composed.Start() != fst::kNoStateId) stack.push_back({composed.Start(), {}});
  while (!stack.empty()) {
    // Copies the entry, since pop_back destroys it and later pushes may move the storage.
    auto [s, labels] = stack.back();
    stack.pop_back();
    if (composed.Final(s) != fst::TropicalWeight::Zero()) outputs.insert(labels);
    for (fst::ArcIterator<Fst> aiter(composed, s); !aiter.Done();
         aiter.Next()) {
      std::vector<int> next = labels;
      next.push_back(aiter.Value().olabel);
      stack.push_back({aiter.Value().nextstate, next});
    }
  }
  return outputs;
}

TEST(HmmUtilsTest, HTransducerMapsEachHmmToItsInputLabel) {
  const TransitionModel model = CommittedModel();
  CentralPhoneTree tree;
  HTransducerConfig config;
  // The index of an entry is its output label. {0} at 1 and {-3} at 4 are disambiguation entries;
  // the central phones of entries 2, 3, 5 and 6 are 1, 1, 2 and 3.
  const std::vector<std::vector<int32_t>> ilabel_info = {
      {}, {0}, {0, 1, 2}, {2, 1, 3}, {-3}, {1, 2, 0}, {0, 3, 1}};
  // The stale 77 shows that the vector is cleared before it is filled.
  std::vector<int32_t> disambig = {77};
  std::unique_ptr<Fst> h(
      GetHTransducer(ilabel_info, tree, model, config, &disambig));
  const int n = model.NumTransitionIds();
  // Symbols follow table order from the first number after the transition ids, so entry 1 gets n +
  // 1 and entry 4 gets n + 2.
  EXPECT_EQ(disambig, std::vector<int32_t>({n + 1, n + 2}));

  const std::vector<int> phone1 = ForwardIds(model, 1, 3, 0);
  const std::vector<int> phone2 = ForwardIds(model, 2, 3, 3);
  // Phone 3 is read through one emitting state with pdf 6, so a single id covers its whole HMM.
  const int phone3 =
      model.PairToTransitionId(model.TupleToTransitionState(3, 0, 6, 6), 1);
  using Out = std::set<std::vector<int>>;
  EXPECT_EQ(OutputsFor(*h, {n + 1}), Out({{1}}));
  EXPECT_EQ(OutputsFor(*h, {n + 2}), Out({{4}}));
  // Windows 2 and 3 share one HMM: its ids may write either label.
  EXPECT_EQ(OutputsFor(*h, phone1), Out({{2}, {3}}));
  EXPECT_EQ(OutputsFor(*h, phone2), Out({{5}}));
  EXPECT_EQ(OutputsFor(*h, {phone3}), Out({{6}}));
  // The loop: one HMM after another writes one label each.
  std::vector<int> both = phone2;
  both.push_back(n + 1);
  both.push_back(phone3);
  EXPECT_EQ(OutputsFor(*h, both), Out({{5, 1, 6}}));
  // Part of an HMM is not accepted.
  EXPECT_TRUE(OutputsFor(*h, {phone1[0], phone1[1]}).empty());
}

TEST(HmmUtilsTest, HTransducerPassesErrorsThrough) {
  const TransitionModel model = CommittedModel();
  CentralPhoneTree tree;
  HTransducerConfig config;
  std::vector<int32_t> disambig;
  // The second entry is already built and cached when the third, whose central phone is 0, throws.
  // The error must reach the caller, and the cached FST is freed on the way out.
  EXPECT_THROW(std::unique_ptr<Fst>(GetHTransducer({{}, {0, 1, 2}, {1, 0, 2}},
                                                   tree, model, config,
                                                   &disambig)),
               std::runtime_error);
}

}  // namespace
}  // namespace kaldi
