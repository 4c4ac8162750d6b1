/*
 * Checks the determinize, minimize and compose wrappers against the graph library's command-line
 * tools. Seeded random acyclic graphs are written to a temporary directory, a shell loop runs the
 * tool on each, and its output is read back and compared with the wrapper's result, state
 * numbering included. Small hand-made graphs pin down delayed outputs and the refusals. The
 * fixture turns fatal library errors off, so a refusal can be observed as kError on the result.
 */
#include "engine/fstext/std_algorithms.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/fstext/fst_for_test.h"

extern bool FLAGS_fst_error_fatal;

namespace fst {
namespace {

using zelvar::fst_test::ExpectArcs;
using zelvar::fst_test::Make;
using zelvar::fst_test::RunCommand;
using zelvar::fst_test::TempPath;

// What the graph library's own tools make of the same inputs: the command
// reads in_<i>.fst and writes out_<i>.fst for each trial, or err_<i> when
// the tool refuses the input (it ends with an error on a non-functional
// transducer).
std::vector<StdVectorFst> LibraryResults(const std::vector<StdVectorFst>& in,
                                         const std::string& tool,
                                         std::vector<bool>* refused) {
  // The directory is emptied first, because an err_ file left by an earlier run would mark a graph
  // as refused. Each tool has a directory of its own.
  const std::string dir = TempPath("std_algorithms_" + tool);
  RunCommand("rm -rf " + dir + " && mkdir -p " + dir);
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_TRUE(in[i].Write(dir + "/in_" + std::to_string(i) + ".fst"));
  }
  // Needs at least one input, since the last index is computed as size() - 1. A tool that exits
  // with failure leaves an err_ file and the loop goes on to the next graph.
  RunCommand("cd " + dir + " && for i in $(seq 0 " +
             std::to_string(in.size() - 1) + "); do " + tool +
             " in_$i.fst out_$i.fst 2>/dev/null || touch err_$i; done");
  // Sized up front so that out[i] and refused[i] stay aligned with in[i]; a refused input keeps an
  // empty graph.
  std::vector<StdVectorFst> out(in.size());
  refused->assign(in.size(), false);
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string name = dir + "/out_" + std::to_string(i) + ".fst";
    (*refused)[i] =
        std::ifstream(dir + "/err_" + std::to_string(i)).good();
    if ((*refused)[i]) continue;
    std::unique_ptr<StdVectorFst> read(StdVectorFst::Read(name));
    EXPECT_NE(read, nullptr) << name;
    if (read != nullptr) out[i] = *read;
  }
  return out;
}

// Random acyclic graphs (every arc leads to a later state), so that every
// one is determinizable: acceptors, transducers whose output label is a
// function of the input label (functional) and transducers with any output
// label (often not functional). Labels 0..3, epsilons included.
std::vector<StdVectorFst> RandomAcyclic(int count, bool acceptors_only) {
  // The fixed seed makes every call repeat the same sequence: with the same second argument, a
  // longer list begins with the graphs of a shorter one. The order of the draws below is part of
  // that.
  std::mt19937 rng(17);
  auto draw = [&rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
  };
  std::vector<StdVectorFst> graphs;
  for (int g = 0; g < count; ++g) {
    const int kind = acceptors_only ? 0 : g % 3;
    // Drawn for every kind of graph. Entries 0 and 2 may be 0, so a functional transducer can also
    // put out epsilon for a real input label.
    const int label_map[4] = {draw(4), 1 + draw(3), draw(4), 1 + draw(3)};
    const int num_states = 2 + draw(8);
    StdVectorFst f;
    for (int s = 0; s < num_states; ++s) f.AddState();
    f.SetStart(0);
    for (int n = draw(3 * num_states); n > 0; --n) {
      // The last state is never a source, so the range for the target is never empty. With 5
      // states and from = 3, draw(1) gives 0 and the arc leads to state 4.
      const int from = draw(num_states - 1);
      const int to = from + 1 + draw(num_states - from - 1);
      // Acceptors draw labels 1 to 3 only; input epsilons occur in the two transducer kinds.
      const int ilabel = kind == 0 ? 1 + draw(3) : draw(4);
      const int olabel = kind == 0 ? ilabel
                         : kind == 1 ? label_map[ilabel]
                                     : draw(4);
      // Multiples of 0.5, like the final weights in quarters, are exact in a float, so small sums
      // of them carry no rounding error.
      f.AddArc(from, StdArc(ilabel, olabel, draw(4) * 0.5f, to));
    }
    for (int s = 0; s < num_states; ++s) {
      if (draw(2) == 0) f.SetFinal(s, draw(3) * 0.25f);
    }
    graphs.push_back(f);
  }
  return graphs;
}

// Keeps the library's fatal-error flag off during a test. The old value is read into saved_ when
// the fixture is constructed, which is before SetUp changes the flag.
class StdAlgorithmsTest : public ::testing::Test {
 protected:
  void SetUp() override { FLAGS_fst_error_fatal = false; }
  void TearDown() override { FLAGS_fst_error_fatal = saved_; }
  const bool saved_ = FLAGS_fst_error_fatal;
};

TEST_F(StdAlgorithmsTest, DeterminizeGivesTheLibrarysGraphStateForState) {
  std::vector<StdVectorFst> inputs = RandomAcyclic(60, false);
  // Output labels still owed at a final state become arcs to final states
  // of their own; the states are numbered as the library numbers them.
  inputs.push_back(Make(5,
                        {{0, 3, 0, 1.5f, 3},
                         {0, 3, 2, 0.0f, 1},
                         {1, 3, 1, 0.0f, 3},
                         {3, 1, 3, 0.0f, 4},
                         {3, 3, 1, 0.0f, 4},
                         {3, 0, 1, 1.0f, 4}},
                        {{4, 0.5f}}));
  std::vector<bool> refused;
  const std::vector<StdVectorFst> library =
      LibraryResults(inputs, "fstdeterminize", &refused);
  int compared = 0, refusals = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    StdVectorFst ours;
    DeterminizeStd(inputs[i], &ours);
    // Where the tool refused the input, the wrapper must refuse it too, and there is no library
    // graph to compare.
    if (refused[i]) {
      EXPECT_TRUE(ours.Properties(kError, false)) << "trial " << i;
      ++refusals;
      continue;
    }
    EXPECT_FALSE(ours.Properties(kError, false)) << "trial " << i;
    // Equal compares state by state and arc by arc, so a graph that is equivalent but numbered
    // differently fails.
    EXPECT_TRUE(Equal(ours, library[i], kDelta)) << "trial " << i;
    ++compared;
  }
  // Both kinds of outcome were seen.
  EXPECT_GT(compared, 30);
  EXPECT_GT(refusals, 0);
}

TEST_F(StdAlgorithmsTest, DeterminizeDelaysAnOutputUntilTheInputDecidesIt) {
  // Input "1 2" puts out 10, "1 3" puts out 11: the determinized graph has
  // one arc on 1 and the output label on the arc that decides it.
  const StdVectorFst f = Make(4,
                              {{0, 1, 10, 1.0f, 1},
                               {0, 1, 11, 2.0f, 2},
                               {1, 2, 0, 0.0f, 3},
                               {2, 3, 0, 0.0f, 3}},
                              {{3, 0.0f}});
  StdVectorFst det;
  DeterminizeStd(f, &det);
  // After input 1 the weights 1.0 and 2.0 share 1.0, which goes on the first arc, and outputs 10
  // and 11 share no prefix, so its output is 0. The path through 11 still owes 1.0, which appears
  // on the arc for 3. Nothing is owed after either arc, so both end in state 2.
  ExpectArcs(det, {{0, 1, 0, 1.0f, 1}, {1, 2, 10, 0.0f, 2}, {1, 3, 11, 1.0f, 2}});
  EXPECT_EQ(det.Final(2), TropicalWeight::One());
}

TEST_F(StdAlgorithmsTest, DeterminizeRefusesATransducerThatIsNotFunctional) {
  // The single input string "1" has two outputs, 10 and 11.
  const StdVectorFst f = Make(3, {{0, 1, 10, 0.0f, 1}, {0, 1, 11, 0.0f, 2}},
                              {{1, 0.0f}, {2, 0.0f}});
  StdVectorFst det;
  DeterminizeStd(f, &det);
  EXPECT_TRUE(det.Properties(kError, false));
}

TEST_F(StdAlgorithmsTest, MinimizeGivesTheLibrarysGraph) {
  std::vector<StdVectorFst> inputs;
  // Determinized first because MinimizeStd accepts only deterministic acceptors; hence the true
  // argument, which asks for acceptors alone.
  for (const StdVectorFst& f : RandomAcyclic(40, true)) {
    StdVectorFst det;
    DeterminizeStd(f, &det);
    inputs.push_back(det);
  }
  std::vector<bool> refused;
  const std::vector<StdVectorFst> library =
      LibraryResults(inputs, "fstminimize", &refused);
  int merged = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_FALSE(refused[i]) << "trial " << i;
    // Minimization works in place, so a copy is taken and inputs[i] keeps its state count for the
    // comparison below.
    StdVectorFst ours = inputs[i];
    MinimizeStd(&ours);
    EXPECT_FALSE(ours.Properties(kError, false)) << "trial " << i;
    EXPECT_TRUE(Equal(ours, library[i], kDelta)) << "trial " << i;
    if (ours.NumStates() < inputs[i].NumStates()) ++merged;
  }
  // Guards against inputs that are already minimal, on which a MinimizeStd that did nothing would
  // also pass.
  EXPECT_GT(merged, 10);
}

TEST_F(StdAlgorithmsTest, MinimizeRefusesWhatItCannotMinimize) {
  // One case for each half of the precondition: an arc whose labels differ, and two arcs with
  // label 1 leaving the same state.
  const struct {
    const char* name;
    StdVectorFst fst;
  } cases[] = {
      {"transducer", Make(2, {{0, 1, 2, 0.0f, 1}}, {{1, 0.0f}})},
      {"non-deterministic acceptor",
       Make(3, {{0, 1, 1, 0.0f, 1}, {0, 1, 1, 1.0f, 2}}, {{1, 0.0f}, {2, 0.0f}})},
  };
  for (const auto& c : cases) {
    StdVectorFst f = c.fst;
    MinimizeStd(&f);
    EXPECT_TRUE(f.Properties(kError, false)) << c.name;
  }
}

TEST_F(StdAlgorithmsTest, ComposeGivesTheLibrarysConnectedGraph) {
  const std::vector<StdVectorFst> left = RandomAcyclic(30, false);
  std::vector<StdVectorFst> right = RandomAcyclic(31, false);
  // Both lists come from the same seed, so dropping the first graph pairs graph i on the left with
  // graph i + 1 on the right instead of with itself.
  right.erase(right.begin());
  const std::string dir = TempPath("std_algorithms_compose");
  RunCommand("rm -rf " + dir + " && mkdir -p " + dir);
  for (size_t i = 0; i < left.size(); ++i) {
    const std::string n = std::to_string(i);
    // Composition needs a side sorted on the labels being matched. Sorting before the write gives
    // the tool and ComposeStd the same arc order, on which the numbering of the result depends.
    ArcSort(&right[i], ILabelCompare<StdArc>());
    ASSERT_TRUE(left[i].Write(dir + "/a_" + n + ".fst"));
    ASSERT_TRUE(right[i].Write(dir + "/b_" + n + ".fst"));
  }
  RunCommand("cd " + dir + " && for i in $(seq 0 " +
             std::to_string(left.size() - 1) +
             "); do fstcompose a_$i.fst b_$i.fst c_$i.fst; done");
  for (size_t i = 0; i < left.size(); ++i) {
    StdVectorFst ours;
    ComposeStd(left[i], right[i], &ours);
    std::unique_ptr<StdVectorFst> library(
        StdVectorFst::Read(dir + "/c_" + std::to_string(i) + ".fst"));
    // The loop above records no failures; a composition that failed shows up here as a file that
    // cannot be read.
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(Equal(ours, *library, kDelta)) << "trial " << i;
  }
}

}  // namespace
}  // namespace fst
