/*
 * Tests the passes that rewrite an nnet3 computation: the argument finders, renumbering,
 * model-update consolidation, derivative time limits and variable merging. The hand-built cases
 * make a small computation, edit it, run one pass and compare the printed commands, a dump or
 * chosen fields with what is expected; the checker then often confirms that the result is still
 * consistent. Two further tests apply renumbering and the limiter to compiled test networks. Edits
 * address commands by literal position and matrices by number, so a change to the order in which a
 * builder adds them shifts the indexes used in the tests.
 */
#include "engine/nnet3/nnet-optimize-utils.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/nnet3/computation_dump_for_test.h"
#include "engine/nnet3/nnet-analyze.h"
#include "engine/nnet3/nnet-compile.h"
#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet-optimize.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "engine/nnet3/nnet_run_for_test.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "matrix/matrix-test-util.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {
namespace {

using Command = NnetComputation::Command;
using SubMatrixInfo = NnetComputation::SubMatrixInfo;

// Gives the debug cindexes for a matrix whose rows are consecutive frames of one node, with the
// other two index fields zero. Times(2, 2, 5) yields node 2 at t = 2, 3, 4, 5, 6. The result has
// exactly num_rows entries, so callers pass the row count of the matrix it describes; zero gives
// an empty list.
std::vector<Cindex> Times(int32_t node, int32_t t_begin, int32_t num_rows) {
  std::vector<Cindex> cindexes;
  for (int32_t r = 0; r < num_rows; ++r) {
    cindexes.emplace_back(node, Index(0, t_begin + r, 0));
  }
  return cindexes;
}

// Components: 0 affine-like (4 -> 3, updatable, backprop needs its input),
// 1 rectifier-like (3 -> 3, in-place propagate and backprop, stores stats,
// backprop needs its output), 2 plain simple (3 -> 3).
// Nodes: input (0), a_input (1), a (2), output (3), ivector (4), output2
// (5).
class OptimizeUtilsTest : public testing::Test {
 protected:
  OptimizeUtilsTest() {
    // The order of the calls below fixes the component and node numbers, which the tests write as
    // literals in commands and io records. Adding something in the middle would silently redirect
    // those numbers.
    NnetBuilderForTest b(&nnet_);
    const int32_t in = b.AddInput("input", 4);
    b.AddComponent("affine",
                   new PropsComponent(4, 3,
                                      kSimpleComponent | kUpdatableComponent |
                                          kBackpropNeedsInput));
    b.AddComponent("relu", new PropsComponent(
                               3, 3,
                               kSimpleComponent | kPropagateInPlace |
                                   kBackpropInPlace | kBackpropNeedsOutput |
                                   kStoresStats));
    b.AddComponent("plain", new PropsComponent(3, 3, kSimpleComponent));
    // A component node takes two node numbers, first its input descriptor and then the component
    // itself. That is why "a" is node 2 and "output" is node 3, although only one input was added
    // before them.
    b.AddComponentNode("a", 0, test_desc::One(in));
    b.AddOutput("output", test_desc::One(b.Node("a")));
    b.AddInput("ivector", 4);
    b.AddOutput("output2", test_desc::One(b.Node("a")));
  }

  // Forward and backward over 5 rows, every matrix allocated zeroed: m1
  // input, m2 hidden, m3 output, m4 output derivative, m5 hidden derivative,
  // m6 input derivative (sub-matrix sN covers matrix mN).
  static NnetComputation Base() {
    return ForwardBackwardComputation(kAllocMatrixZeroed);
  }

  // Handed to the checker, the limiter, the consolidator and the merger, which look up node kinds
  // and component properties here while the computation itself holds only numbers.
  Nnet nnet_;
};

// ---- Argument finders ----

TEST_F(OptimizeUtilsTest, ArgumentFindersListTheArgumentsOfEachType) {
  // One row per command type, giving the argument positions that each finder must report, in
  // order.
  struct Case {
    CommandType type;
    std::vector<int32_t> submatrix_args, matrix_args;
    int32_t indexes, multi, ranges;  // argument number or 0
  };
  // Note that the row commands split in two groups: the plain and range forms name a source
  // sub-matrix in argument 2 and their list in argument 3, while the multi forms have no source
  // sub-matrix, so their list moves to argument 2 and the sources sit inside the list.
  const Case cases[] = {
      {kAllocMatrixUndefined, {}, {1}, 0, 0, 0},
      {kAllocMatrixZeroed, {}, {1}, 0, 0, 0},
      {kDeallocMatrix, {}, {1}, 0, 0, 0},
      {kAllocMatrixFromOther, {}, {1, 2}, 0, 0, 0},
      {kAllocMatrixFromOtherZeroed, {}, {1, 2}, 0, 0, 0},
      {kPropagate, {3, 4}, {}, 0, 0, 0},
      {kStoreStats, {2}, {}, 0, 0, 0},
      {kBackprop, {3, 4, 5, 6}, {}, 0, 0, 0},
      {kBackpropNoModelUpdate, {3, 4, 5, 6}, {}, 0, 0, 0},
      {kMatrixCopy, {1, 2}, {}, 0, 0, 0},
      {kMatrixAdd, {1, 2}, {}, 0, 0, 0},
      {kCopyRows, {1, 2}, {}, 3, 0, 0},
      {kAddRows, {1, 2}, {}, 3, 0, 0},
      {kCopyRowsMulti, {1}, {}, 0, 2, 0},
      {kCopyToRowsMulti, {1}, {}, 0, 2, 0},
      {kAddRowsMulti, {1}, {}, 0, 2, 0},
      {kAddToRowsMulti, {1}, {}, 0, 2, 0},
      {kAddRowRanges, {1, 2}, {}, 0, 0, 3},
      {kNoOperation, {}, {}, 0, 0, 0},
      {kNoOperationMarker, {}, {}, 0, 0, 0},
  };
  // Reads the arguments through the returned pointers. A null entry left over from before the call
  // would be dereferenced here, so this also relies on the finder having cleared the vector.
  auto values = [](const std::vector<int32_t*>& args) {
    std::vector<int32_t> v;
    for (int32_t* a : args) v.push_back(*a);
    return v;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    // Each argument holds its own position as its value, so the values read back name the
    // positions found: for kBackprop the sub-matrix finder must give 3, 4, 5, 6.
    std::vector<Command> commands = {Command(k.type, 1, 2, 3, 4, 5, 6)};
    std::vector<int32_t*> args = {nullptr};  // cleared by every finder
    IdentifySubmatrixArgs(&commands[0], &args);
    EXPECT_EQ(values(args), k.submatrix_args);
    IdentifyMatrixArgs(&commands, &args);
    EXPECT_EQ(values(args), k.matrix_args);
    const std::vector<int32_t> none, three = {3}, two = {2};
    IdentifyIndexesArgs(&commands, &args);
    EXPECT_EQ(values(args), k.indexes ? three : none);
    IdentifyIndexesMultiArgs(&commands, &args);
    EXPECT_EQ(values(args), k.multi ? two : none);
    IdentifyIndexesRangesArgs(&commands, &args);
    EXPECT_EQ(values(args), k.ranges ? three : none);
    // The pointers point into the command.
    IdentifySubmatrixArgs(&commands, &args);
    // Writing through the pointers is what the rewriting passes depend on: they collect arguments
    // once and then change the numbers in place.
    for (int32_t* a : args) *a = 77;
    EXPECT_EQ(values(args), std::vector<int32_t>(args.size(), 77));
  }
  // The table above has twenty types, so 20 and -1 try a value on either side of them. ErrorTextOf
  // returns the message of the failure and is compared with an empty string where a call must
  // succeed.
  Command bad(static_cast<CommandType>(20));
  std::vector<int32_t*> args;
  EXPECT_EQ(ErrorTextOf([&] { IdentifySubmatrixArgs(&bad, &args); }),
            "Unknown command type.");
  Command negative(static_cast<CommandType>(-1));
  EXPECT_EQ(ErrorTextOf([&] { IdentifySubmatrixArgs(&negative, &args); }),
            "Unknown command type.");
  // Unlike the sub-matrix finder, the matrix finder does not fail on an unknown type; it just
  // reports no arguments. A caller that must reject such commands can't depend on this finder to
  // do it.
  IdentifyMatrixArgs(&bad, &args);
  EXPECT_TRUE(args.empty());
}

TEST_F(OptimizeUtilsTest, WholeComputationFindersAddListsSubmatricesAndIo) {
  NnetComputation c = Base();
  // A multi list names sub-matrices in the first half of its pairs, so a pass that changes
  // sub-matrix numbers has to reach these as well as the command arguments. A pair of -1 stands
  // for a row without a source.
  c.indexes_multi = {{{2, 0}, {-1, -1}, {3, 1}}};
  c.commands.emplace_back(kAddRowsMulti, 3, 0);
  std::vector<int32_t*> args;
  IdentifySubmatrixArgsInComputation(&c, &args);
  std::vector<int32_t> tail;
  // The list entries come after those from the commands, so the last two pointers must be the two
  // real pairs, with values 2 and 3.
  for (size_t i = args.size() - 2; i < args.size(); ++i) tail.push_back(*args[i]);
  EXPECT_EQ(tail, (std::vector<int32_t>{2, 3}));  // the -1 pair is skipped
  EXPECT_EQ(args.back(), &c.indexes_multi[0][2].first);

  IdentifyMatrixArgsInComputation(false, &c, &args);
  // 8 allocation and deallocation commands, then two per io entry.
  EXPECT_EQ(args.size(), 8u + 4u);
  // With the flag set, the matrix number held by each sub-matrix is included too, between the
  // commands and the io records. Base has sub-matrices s1 to s6, hence 8 + 6 + 4, and position 8
  // is the first of them, s1; the empty s0 is left out.
  IdentifyMatrixArgsInComputation(true, &c, &args);
  EXPECT_EQ(args.size(), 8u + 6u + 4u);
  EXPECT_EQ(args[8], &c.submatrices[1].matrix_index);
}

// ---- Renumbering ----

TEST_F(OptimizeUtilsTest, RenumberingLeavesATidyComputationUnchanged) {
  NnetComputation c = Base();
  // The three lists differ in kind, each is named by one of the inserted commands, and each has
  // five entries for the five rows of m3. An unnamed list would be dropped and the dump would
  // change. The range {3, 3} is empty, which must also survive.
  c.indexes = {{0, 1, -1, 2, 3}};
  c.indexes_ranges = {{{0, 1}, {1, 3}, {3, 3}, {0, 5}, {2, 4}}};
  c.indexes_multi = {{{2, 0}, {-1, -1}, {2, 1}, {2, 2}, {2, 4}}};
  c.commands.insert(c.commands.begin() + 5,
                    {Command(kAddRows, 3, 2, 0), Command(kAddRowRanges, 3, 2, 0),
                     Command(kAddRowsMulti, 3, 0)});
  const std::string before = DumpComputation(c);
  RenumberComputation(&c);
  EXPECT_EQ(DumpComputation(c), before);
  RemoveNoOps(&c);  // no kNoOperation: nothing goes, the marker stays
  EXPECT_EQ(DumpComputation(c), before);
}

TEST_F(OptimizeUtilsTest, RenumberingRemovesUnusedAndDuplicatedParts) {
  // The edit and the expectation are plain function pointers, so the lambdas can't capture
  // anything and work only on the computation they get. The expectation returns void, as ASSERT_EQ
  // requires, and a failed assertion leaves only that lambda, not the loop over the cases.
  struct Case {
    const char* name;
    void (*edit)(NnetComputation*);
    void (*expect)(const NnetComputation&);
    bool consistent;  // passes the checker
  };
  const Case cases[] = {
      {"equal sub-matrices merge into the lower number",
       [](NnetComputation* c) {
         // Base has seven sub-matrices counting the empty s0, so the copy becomes s7. After
         // merging, the size is back to 7 and the command that was pointed at s7 names s2 again,
         // like the command that writes it.
         c->submatrices.push_back(c->submatrices[2]);  // s7 == s2
         c->commands[3].arg3 = 7;
       },
       [](const NnetComputation& c) {
         EXPECT_EQ(c.submatrices.size(), 7u);
         EXPECT_EQ(c.commands[3].arg3, 2);
         EXPECT_EQ(c.commands[1].arg4, 2);
       },
       true},
      {"a matrix named only by the io record or only allocated stays",
       [](NnetComputation* c) {
         // NewMatrix also adds a sub-matrix covering the whole matrix, so the three calls create
         // s7, s8 and s9 along with m7, m8 and m9. Being named by a sub-matrix alone doesn't keep
         // a matrix: m9 goes, while m7 is held by the io record and m8 by its allocation commands.
         // Ten matrices thus become nine.
         c->NewMatrix(5, 4, kDefaultStride);  // m7, io only
         c->input_output_info[4] = {7, 0};
         c->NewMatrix(2, 2, kDefaultStride);  // m8, allocated and freed
         c->commands.emplace_back(kAllocMatrixZeroed, 8);
         c->commands.emplace_back(kDeallocMatrix, 8);
         c->NewMatrix(3, 3, kDefaultStride);  // m9, its sub-matrix unused
       },
       [](const NnetComputation& c) {
         EXPECT_EQ(c.matrices.size(), 9u);
         EXPECT_EQ(c.submatrices.size(), 7u);  // s7, s8 and s9 unused
         EXPECT_EQ(c.input_output_info.at(4), std::make_pair(7, 0));
         EXPECT_EQ(c.commands[14].arg1, 8);
         EXPECT_EQ(c.matrices[8].num_rows, 2);
       },
       false},  // the ivector matrix is never freed
      {"a sub-matrix named only by an unused list goes with the list",
       [](NnetComputation* c) {
         // Whether a list is used has to be settled before its sub-matrices are counted as used.
         // If list 0 still counted, it would hold s7, and s7 would hold m7, although no command
         // reaches them. List 1 then becomes list 0 and the command follows it.
         c->NewMatrix(3, 3, kDefaultStride);  // m7, s7: only list 0
         c->indexes_multi = {{{7, 0}, {-1, -1}},
                             {{-1, -1}, {2, 1}, {2, 2}, {2, 3}, {2, 4}}};
         c->commands.insert(c->commands.begin() + 5,
                            Command(kCopyRowsMulti, 3, 1));
       },
       [](const NnetComputation& c) {
         EXPECT_EQ(c.matrices.size(), 7u);
         EXPECT_EQ(c.submatrices.size(), 7u);
         ASSERT_EQ(c.indexes_multi.size(), 1u);
         EXPECT_EQ(c.indexes_multi[0][0], std::make_pair(-1, -1));
         EXPECT_EQ(c.indexes_multi[0][1], std::make_pair(2, 1));
         EXPECT_EQ(c.commands[5].arg2, 0);
       },
       true},
      {"a dropped matrix renumbers the later ones densely",
       [](NnetComputation* c) {
         // m2 becomes unused: its commands now use a new matrix m7.
         c->NewMatrix(5, 3, kDefaultStride);
         c->matrix_debug_info.resize(8);
         // Gives every matrix its own first frame, ten times its number, so that the entries can
         // be recognised after the move: t = 30 marks the old m3 and t = 70 the old m7.
         for (int32_t m = 1; m < 8; ++m) {
           c->matrix_debug_info[m].cindexes = Times(0, 10 * m, 5);
         }
         c->commands[0].arg1 = 7;
         c->commands[1].arg4 = 7;
         c->commands[3].arg3 = 7;
         c->commands[10].arg1 = 7;
       },
       [](const NnetComputation& c) {
         EXPECT_EQ(c.matrices.size(), 7u);
         EXPECT_EQ(c.submatrices.size(), 7u);
         // Old m3..m7 are now m2..m6, their debug entries moved along.
         EXPECT_EQ(c.commands[0].arg1, 6);
         // Matrix numbers above the dropped m2 each fall by one, so the allocation of m3 now names
         // 2. The sub-matrices and the io record, which went from {3, 4} to {2, 3}, have to move
         // by the same mapping.
         EXPECT_EQ(c.commands[2].arg1, 2);
         EXPECT_EQ(c.submatrices[6].matrix_index, 6);
         EXPECT_EQ(c.commands[1].arg4, 6);
         EXPECT_EQ(c.input_output_info.at(3), std::make_pair(2, 3));
         ASSERT_EQ(c.matrix_debug_info.size(), 7u);
         EXPECT_EQ(c.matrix_debug_info[2].cindexes[0].second.t, 30);
         EXPECT_EQ(c.matrix_debug_info[6].cindexes[0].second.t, 70);
       },
       true},
      {"equal lists are shared and unnamed lists go",
       [](NnetComputation* c) {
         // Lists 0 and 2 are equal and both are named, so they collapse into one; list 1 is named
         // by no command and goes. The commands use the higher number first, which checks that
         // both uses are mapped to the single list left, number 0.
         c->indexes = {{0, 1, -1, 2, 3}, {4, 4, 4, 4, 4}, {0, 1, -1, 2, 3}};
         c->indexes_ranges = {{{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}},
                              {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}};
         c->indexes_multi = {{{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}},
                             {{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}}};
         c->commands.insert(c->commands.begin() + 5,
                            {Command(kAddRows, 3, 2, 2),
                             Command(kAddRows, 3, 2, 0),
                             Command(kAddRowRanges, 3, 2, 1),
                             Command(kAddRowRanges, 3, 2, 0),
                             Command(kAddRowsMulti, 3, 1),
                             Command(kAddToRowsMulti, 3, 0)});
       },
       [](const NnetComputation& c) {
         EXPECT_EQ(c.indexes.size(), 1u);
         EXPECT_EQ(c.commands[5].arg3, 0);
         EXPECT_EQ(c.commands[6].arg3, 0);
         EXPECT_EQ(c.indexes_ranges.size(), 1u);
         EXPECT_EQ(c.commands[7].arg3, 0);
         EXPECT_EQ(c.commands[8].arg3, 0);
         EXPECT_EQ(c.indexes_multi.size(), 1u);
         EXPECT_EQ(c.commands[9].arg2, 0);
         EXPECT_EQ(c.commands[10].arg2, 0);
       },
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NnetComputation c = Base();
    k.edit(&c);
    RenumberComputation(&c);
    k.expect(c);
    if (k.consistent) EXPECT_EQ(ErrorTextOf([&] { CheckComputation(nnet_, ComputationRequest(),
                                                 c, false); }),
              "");
  }
}

TEST_F(OptimizeUtilsTest, RenumberingAnUnknownCommandFails) {
  NnetComputation c = Base();
  c.commands.emplace_back(static_cast<CommandType>(42));
  EXPECT_EQ(ErrorTextOf([&] { RenumberComputation(&c); }),
            "Unknown command type.");
}

TEST_F(OptimizeUtilsTest, RemoveNoOpsKeepsOrderAndMarkers) {
  NnetComputation c = Base();
  // One no-op sits between real commands and the other at the very end, so removal is tried in
  // both places. The result must equal a fresh Base, which holds the marker but no kNoOperation.
  c.commands.insert(c.commands.begin() + 2, Command(kNoOperation));
  c.commands.emplace_back(kNoOperation);
  RemoveNoOps(&c);
  EXPECT_EQ(DumpComputation(c), DumpComputation(Base()));
}

TEST_F(OptimizeUtilsTest, ReplaceInInputAndOutputPickTheSideByNodeKind) {
  struct Case {
    bool input_side;
    int32_t old_matrix;
    bool replaced;
    // Expected (input value, input deriv, output value, output deriv,
    // ivector value).
    std::vector<int32_t> io;
  };
  // The input side is what the caller supplies: the values of input nodes and the derivatives of
  // output nodes. The output side is what the computation hands back: the values of output nodes
  // and the derivatives of input nodes. So m3, an output value, is not found on the input side,
  // and the function then returns false and changes nothing.
  const Case cases[] = {
      {true, 1, true, {9, 6, 3, 4, 9}},  // both inputs holding m1
      {true, 4, true, {1, 6, 3, 9, 1}},  // output derivative
      {true, 3, false, {1, 6, 3, 4, 1}},
      {true, 6, false, {1, 6, 3, 4, 1}},
      {false, 3, true, {1, 6, 9, 4, 1}},
      {false, 6, true, {1, 9, 3, 4, 1}},
      {false, 1, false, {1, 6, 3, 4, 1}},
  };
  for (const Case& k : cases) {
    NnetComputation c = Base();
    // Lets two input nodes share m1, to show that replacement goes on after the first match. The 9
    // is just a recognisable number, as Base has no matrix 9.
    c.input_output_info[4] = {1, 0};
    const bool replaced =
        k.input_side ? ReplaceInInput(nnet_, k.old_matrix, 9, &c)
                     : ReplaceInOutput(nnet_, k.old_matrix, 9, &c);
    EXPECT_EQ(replaced, k.replaced) << k.input_side << " " << k.old_matrix;
    const std::vector<int32_t> io = {
        c.input_output_info[0].first, c.input_output_info[0].second,
        c.input_output_info[3].first, c.input_output_info[3].second,
        c.input_output_info[4].first};
    EXPECT_EQ(io, k.io) << k.input_side << " " << k.old_matrix;
  }
}

// ---- Model-update consolidation ----

// Three model-updating backprops of the affine component over 10, 10 and 5
// rows of the input m1 and the output derivative m2.
NnetComputation ThreeBackprops() {
  NnetComputation c;
  c.NewMatrix(25, 4, kDefaultStride);  // s1: input
  c.NewMatrix(25, 3, kDefaultStride);  // s2: output derivative
  c.NewMatrix(25, 3, kDefaultStride);  // s3: output
  c.NewMatrix(25, 3, kDefaultStride);  // s4: the rectifier's input derivative
  // Entry 0 means that a component has no precomputed indexes; the propagate and backprop commands
  // below select it with 0 as their second argument.
  c.component_precomputed_indexes = {nullptr};
  c.need_model_derivative = true;
  c.input_output_info[0] = {1, 0};
  c.input_output_info[3] = {3, 2};
  c.matrix_debug_info.resize(5);
  c.matrix_debug_info[1].cindexes = Times(0, 0, 25);
  c.matrix_debug_info[2].cindexes = Times(3, 0, 25);
  c.matrix_debug_info[2].is_deriv = true;
  c.matrix_debug_info[3].cindexes = Times(3, 0, 25);
  c.matrix_debug_info[4].cindexes = Times(2, 0, 25);
  c.matrix_debug_info[4].is_deriv = true;
  // Pairs of first row and row count. Together they cover rows 0 to 24 without gap or overlap,
  // which lets the consolidated matrices have exactly 10 + 10 + 5 = 25 rows.
  const int32_t rows[3][2] = {{0, 10}, {10, 10}, {20, 5}};
  c.commands = {Command(kAllocMatrixZeroed, 3), Command(kAllocMatrixZeroed, 4),
                Command(kNoOperationMarker)};
  for (const auto& r : rows) {
    // A column count of -1 takes all columns from the offset on, so this covers columns 0 to 3 of
    // m1.
    const int32_t in = c.NewSubMatrix(1, r[0], r[1], 0, -1);
    const int32_t deriv = c.NewSubMatrix(2, r[0], r[1], 0, -1);
    c.commands.emplace_back(kBackprop, 0, 0, in, 0, deriv, 0);
    // The rectifier is not updatable: its backprops stay as they are.
    const int32_t relu_deriv = c.NewSubMatrix(4, r[0], r[1], 0, -1);
    c.commands.emplace_back(kBackprop, 1, 0, 0, deriv, deriv, relu_deriv);
  }
  c.commands.emplace_back(kDeallocMatrix, 1);
  c.commands.emplace_back(kDeallocMatrix, 4);
  c.commands.emplace_back(kDeallocMatrix, 2);
  return c;
}

TEST_F(OptimizeUtilsTest, ThreeModelUpdatesBecomeOne) {
  NnetComputation c = ThreeBackprops();
  ModelUpdateConsolidator consolidator(nnet_, &c);
  consolidator.ConsolidateModelUpdate();
  // Each affine backprop keeps its place but loses its update, shown by NULL for the component
  // pointer. Just before it, its input and output derivative are copied into the same rows of m5
  // and m6. The copies are needed because the single update runs at the end, after m1 and m2 have
  // been freed; m5 and m6 are freed after it.
  const std::vector<std::string> expected = {
      "m5 = zeros(25,4)",
      "m6 = zeros(25,3)",
      "m3 = zeros(25,3)",
      "m4 = zeros(25,3)",
      "# begin backward commands",
      "m5(0:9, 0:3) = m1(0:9, 0:3)",
      "m6(0:9, 0:2) = m2(0:9, 0:2)",
      "affine.Backprop(NULL, m1(0:9, 0:3), [], m2(0:9, 0:2), NULL, NULL)",
      "relu.Backprop(NULL, [], m2(0:9, 0:2), m2(0:9, 0:2), "
      "[component-pointer], &m4(0:9, 0:2))",
      "m5(10:19, 0:3) = m1(10:19, 0:3)",
      "m6(10:19, 0:2) = m2(10:19, 0:2)",
      "affine.Backprop(NULL, m1(10:19, 0:3), [], m2(10:19, 0:2), NULL, NULL)",
      "relu.Backprop(NULL, [], m2(10:19, 0:2), m2(10:19, 0:2), "
      "[component-pointer], &m4(10:19, 0:2))",
      "m5(20:24, 0:3) = m1(20:24, 0:3)",
      "m6(20:24, 0:2) = m2(20:24, 0:2)",
      "affine.Backprop(NULL, m1(20:24, 0:3), [], m2(20:24, 0:2), NULL, NULL)",
      "relu.Backprop(NULL, [], m2(20:24, 0:2), m2(20:24, 0:2), "
      "[component-pointer], &m4(20:24, 0:2))",
      "m1 = []",
      "m4 = []",
      "m2 = []",
      "affine.Backprop(NULL, m5, [], m6, [component-pointer], NULL)",
      "m5 = []",
      "m6 = []",
  };
  EXPECT_EQ(CommandLines(nnet_, c), expected);
  // Checks the command types directly as well as the printed text: three backprops without an
  // update, one per row block, and the one real update at position 20, right after the
  // deallocations that were there before.
  int32_t no_update = 0;
  for (const Command& command : c.commands) {
    no_update += command.command_type == kBackpropNoModelUpdate;
  }
  EXPECT_EQ(no_update, 3);
  EXPECT_EQ(c.commands[20].command_type, kBackprop);
  ASSERT_EQ(c.matrix_debug_info.size(), 7u);
  // The debug entry of a new matrix is joined from those of its parts. The input copy is a value
  // and the derivative copy a derivative, and the three blocks put end to end give t = 0 to 24
  // again.
  EXPECT_FALSE(c.matrix_debug_info[5].is_deriv);
  EXPECT_TRUE(c.matrix_debug_info[6].is_deriv);
  EXPECT_EQ(c.matrix_debug_info[6].cindexes, Times(3, 0, 25));
  EXPECT_EQ(ErrorTextOf([&] {
              CheckComputation(nnet_, ComputationRequest(), c, false);
            }),
            "");
}

TEST_F(OptimizeUtilsTest, OneModelUpdatePerComponentIsLeftAlone) {
  NnetComputation c = ThreeBackprops();
  // Leaves the affine component with a single updating backprop, the one at position 3. The three
  // rectifier backprops are also of type kBackprop, but that component is not updatable, so they
  // don't count and the computation must stay untouched.
  c.commands[5].command_type = kBackpropNoModelUpdate;
  c.commands[7].command_type = kNoOperation;
  const std::string before = DumpComputation(c);
  ModelUpdateConsolidator consolidator(nnet_, &c);
  consolidator.ConsolidateModelUpdate();
  EXPECT_EQ(DumpComputation(c), before);
}

// ---- Derivative time limits ----

// Ten rows at t = 0 ... 9 (m5 at t = 20 ... 29): m1 input value, m2 output
// value, m3 output derivative, m4 hidden derivative, m5 a derivative matrix
// wholly outside [2, 6], m6 a derivative matrix fed by row commands, m7 the
// input derivative.
NnetComputation LimiterComputation() {
  NnetComputation c;
  c.NewMatrix(10, 4, kDefaultStride);  // s1
  c.NewMatrix(10, 3, kDefaultStride);  // s2
  c.NewMatrix(10, 3, kDefaultStride);  // s3
  c.NewMatrix(10, 3, kDefaultStride);  // s4
  c.NewMatrix(10, 3, kDefaultStride);  // s5
  c.NewMatrix(10, 3, kDefaultStride);  // s6
  c.NewMatrix(10, 4, kDefaultStride);  // s7
  // The parts are chosen to meet the window [2, 6] in different ways. s8 holds t = 1 to 5 of m4
  // and s9 holds t = 0 to 4 of m3, so both are cut, by different amounts; s10 and s11 hold t = 7
  // to 9 and lie wholly outside.
  const int32_t s4_1_5 = c.NewSubMatrix(4, 1, 5, 0, -1);   // s8
  const int32_t s3_0_5 = c.NewSubMatrix(3, 0, 5, 0, -1);   // s9
  const int32_t s6_7_3 = c.NewSubMatrix(6, 7, 3, 0, -1);   // s10
  const int32_t s3_7_3 = c.NewSubMatrix(3, 7, 3, 0, -1);   // s11
  c.component_precomputed_indexes = {nullptr};
  c.matrix_debug_info.resize(8);
  // Node number for each matrix, entry 0 being unused. From m3 on the matrices are derivatives,
  // while m1 and m2 hold values, whose use by commands can be narrowed as well.
  const int32_t nodes[8] = {0, 0, 3, 3, 2, 2, 2, 0};
  for (int32_t m = 1; m < 8; ++m) {
    c.matrix_debug_info[m].is_deriv = m >= 3;
    c.matrix_debug_info[m].cindexes = Times(nodes[m], m == 5 ? 20 : 0, 10);
  }
  c.input_output_info[0] = {1, 7};
  c.input_output_info[3] = {2, 3};
  // Destination row r takes source row 9 - r, so a destination row inside the window can have its
  // source outside: row 2 reads row 7.
  c.indexes = {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
  c.indexes_multi.emplace_back();
  for (int32_t r = 0; r < 10; ++r) {
    c.indexes_multi[0].push_back(r % 2 == 0 ? std::make_pair(3, r)
                                            : std::make_pair(-1, -1));
  }
  // Each pair is a first row and an end row that is not included. Rows 2 to 6, the ones that
  // survive, hold {0, 2}, {1, 4}, {5, 7}, {6, 9} and {2, 3}.
  c.indexes_ranges = {{{0, 1}, {0, 1}, {0, 2}, {1, 4}, {5, 7}, {6, 9},
                       {2, 3}, {9, 10}, {9, 10}, {9, 10}}};
  c.commands = {
      Command(kAllocMatrixZeroed, 4),
      Command(kAllocMatrixZeroed, 5),
      Command(kAllocMatrixZeroed, 6),
      Command(kStoreStats, 1, 2),
      Command(kMatrixCopy, 4, 3),
      Command(kMatrixAdd, s4_1_5, s3_0_5),
      Command(kCopyRows, 6, 3, 0),
      Command(kAddRowsMulti, 6, 0),
      Command(kAddRowRanges, 6, 4, 0),
      Command(kMatrixCopy, s6_7_3, s3_7_3),
      Command(kBackprop, 0, 0, 1, 0, 5, 7),
      Command(kBackprop, 0, 0, 1, 0, 4, 7),
      Command(kDeallocMatrix, 4),
      Command(kDeallocMatrix, 5),
      Command(kDeallocMatrix, 6),
  };
  return c;
}

TEST_F(OptimizeUtilsTest, LimiterNarrowsEveryCommandFormAndShrinksMatrices) {
  NnetComputation c = LimiterComputation();
  LimitDerivativeTimes(nnet_, 2, 6, &c);
  // m5 lost its allocation and deallocation and is gone; the old m6 and m7
  // are now m5 and m6.
  const std::vector<std::string> expected = {
      "m4 = zeros(5,3)",
      "m5 = zeros(5,3)",
      "relu.StoreStats(m2(2:6, 0:2))",
      "m4 = m3(2:6, 0:2)",
      "m4(1:3, 0:2) += m3(2:4, 0:2)",
      "m5.CopyRows(m3(2:6, 0:2)[-1, 4, 3, 2, 1])",
      // Pairs print as matrix rows, ranges with their last row.
      "m5.AddRowsMulti([m3(2,:),NULL,m3(4,:),NULL,m3(6,:)])",
      "m5.AddRowRanges(m4, [-1:-2,0:1,3:4,4:4,0:0])",
      "affine.Backprop(NULL, m1(2:6, 0:3), [], m4, NULL, &m6(2:6, 0:3))",
      "m4 = []",
      "m5 = []",
  };
  EXPECT_EQ(CommandLines(nnet_, c), expected);
  // Seven counts the empty m0 along with m1 to m6. Only matrices allocated by the computation
  // shrink; m3 comes from the caller, who expects all ten rows, so commands take rows 2 to 6 of it
  // instead.
  ASSERT_EQ(c.matrices.size(), 7u);
  EXPECT_EQ(c.matrices[4].num_rows, 5);
  EXPECT_EQ(c.matrices[5].num_rows, 5);
  EXPECT_EQ(c.matrices[3].num_rows, 10);  // an input: never pruned
  EXPECT_EQ(c.matrix_debug_info[4].cindexes, Times(2, 2, 5));
  EXPECT_EQ(c.input_output_info.at(0), std::make_pair(1, 6));
}

TEST_F(OptimizeUtilsTest, LimiterKeepsAMatrixWhoseOutsideRowsAreUsed) {
  NnetComputation c = LimiterComputation();
  // A command the limiter does not narrow reads all of m4.
  c.commands.insert(c.commands.begin() + 11, Command(kPropagate, 2, 0, 4, 2));
  const int32_t verbose = g_kaldi_verbose_level;
  // The message is logged only at a high verbose level. The level is a global, so the old value is
  // put back for the tests that follow.
  g_kaldi_verbose_level = 4;
  testing::internal::CaptureStderr();
  LimitDerivativeTimes(nnet_, 2, 6, &c);
  const std::string log = testing::internal::GetCapturedStderr();
  g_kaldi_verbose_level = verbose;
  EXPECT_NE(log.find("Cannot prune matrix 4"), std::string::npos) << log;
  // The commands on m4 are still narrowed to rows 2 to 6, but the matrix keeps ten rows because
  // the propagation reads them all. The decision is made per matrix: the old m6, now m5, is still
  // cut to five rows.
  EXPECT_EQ(c.matrices[4].num_rows, 10);
  EXPECT_EQ(c.matrices[5].num_rows, 5);
  EXPECT_EQ(CommandLines(nnet_, c)[3], "m4(2:6, 0:2) = m3(2:6, 0:2)");
}

TEST_F(OptimizeUtilsTest, LimiterWithWideBoundsChangesNothing) {
  // The second pair spans exactly the frames in use, t = 0 to 9 and 20 to 29, so it also checks
  // that both bounds are inclusive. The limiter renumbers in any case, so the reference is
  // renumbered before the comparison.
  for (const auto& bounds :
       {std::make_pair(std::numeric_limits<int32_t>::min(),
                       std::numeric_limits<int32_t>::max()),
        std::make_pair(0, 29)}) {
    NnetComputation c = LimiterComputation();
    LimitDerivativeTimes(nnet_, bounds.first, bounds.second, &c);
    NnetComputation reference = LimiterComputation();
    RenumberComputation(&reference);
    EXPECT_EQ(DumpComputation(c), DumpComputation(reference));
  }
}

TEST_F(OptimizeUtilsTest, LimiterRefusesUndefinedAllocations) {
  for (CommandType t :
       {kAllocMatrixUndefined, kAllocMatrixFromOther,
        kAllocMatrixFromOtherZeroed}) {
    NnetComputation c = LimiterComputation();
    // Replaces the zeroed allocation of m4. Narrowed commands leave rows outside the window
    // unwritten, and these count as zero derivatives only if the allocation zeroed them.
    c.commands[0] = Command(t, 4, 5);
    EXPECT_EQ(ErrorTextOf([&] { LimitDerivativeTimes(nnet_, 2, 6, &c); }),
              "No undefined initialization or initialization-from-other is "
              "allowed before LimitDerivativeTimes");
  }
  NnetComputation c = LimiterComputation();
  c.commands.emplace_back(static_cast<CommandType>(25));
  EXPECT_EQ(ErrorTextOf([&] { LimitDerivativeTimes(nnet_, 2, 6, &c); }),
            "Un-handled command type.");
}

// Decoding computations (no derivatives) keep their commands whatever the
// bounds, with or without debug information: only the clean-up acts.
TEST(LimiterOnCompiledTest, DecodingComputationsKeepTheirCommands) {
  for (bool subsampling : {false, true}) {
    TestModelConfig config;
    config.subsampling = subsampling;
    Nnet nnet;
    const TestModel model = ReadTestModel(config, &nnet);
    for (bool debug_info : {false, true}) {
      ComputationRequest request;
      request.inputs.emplace_back("input", -model.left_context,
                                  7 + model.right_context);
      request.outputs.emplace_back("output", 0, 7);
      CompilerOptions opts;
      opts.write_debug_info = debug_info;
      NnetComputation compiled;
      Compiler(request, nnet).CreateComputation(opts, NnetCacheOpt(),
                                                &compiled);
      // A stray no-op and an unused matrix for the clean-up to remove.
      compiled.commands.insert(compiled.commands.begin() + 1,
                               Command(kNoOperation));
      compiled.NewMatrix(3, 3, kDefaultStride);
      // The added matrix has three rows, and its debug entry needs one cindex for each of them.
      if (debug_info) compiled.matrix_debug_info.back().cindexes = Times(0, 0, 3);
      NnetComputation reference = compiled;
      RemoveNoOps(&reference);
      RenumberComputation(&reference);
      // Makes sure that the clean-up really removes something here; otherwise the comparison below
      // would not show that the limiter does it.
      ASSERT_LT(reference.matrices.size(), compiled.matrices.size());
      // The windows are unlimited, partly inside the output frames 0 to 6, and far beyond every
      // frame. None may matter, since there are no derivative commands to narrow.
      for (const auto& bounds :
           {std::make_pair(std::numeric_limits<int32_t>::min(),
                           std::numeric_limits<int32_t>::max()),
            std::make_pair(2, 4), std::make_pair(100, 200)}) {
        SCOPED_TRACE(testing::Message() << subsampling << debug_info << " "
                                        << bounds.first);
        NnetComputation c = compiled;
        LimitDerivativeTimes(nnet, bounds.first, bounds.second, &c);
        EXPECT_EQ(DumpComputation(c), DumpComputation(reference));
      }
    }
  }
}

// Compiled computations of the generated networks with an unused matrix, a
// duplicated sub-matrix and a duplicated row list added: renumbered, they
// pass the checker and compute the original output bit for bit.
TEST(RenumberCompiledTest, RenumberedComputationsComputeTheSameOutput) {
  for (bool subsampling : {false, true}) {
    for (bool integer_layers : {false, true}) {
      SCOPED_TRACE(testing::Message() << subsampling << integer_layers);
      TestModelConfig config;
      config.subsampling = subsampling;
      config.integer_layers = integer_layers;
      Nnet nnet;
      const TestModel model = ReadTestModel(config, &nnet);
      const int32_t frames = 8;
      const ComputationRequest request = WholeRequest(
          -model.left_context,
          frames + model.left_context + model.right_context, frames);
      const NnetComputation original = CompileForTest(nnet, request);
      // A fixed seed keeps the input the same on every run, so a failure can be repeated.
      std::mt19937 rng(3);
      std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
      Matrix<float> input(request.inputs[0].indexes.size(), config.input_dim);
      for (int32_t r = 0; r < input.NumRows(); ++r) {
        for (int32_t c = 0; c < input.NumCols(); ++c) input(r, c) = dist(rng);
      }
      NnetComputation c = original;
      c.NewMatrix(4, 4, kDefaultStride);
      c.matrix_debug_info.back().cindexes = Times(0, 0, 4);
      bool duplicated_submatrix = false, duplicated_list = false;
      // Adds the duplicates and points a real command at each, so that renumbering must redirect
      // the command and not merely drop an unused entry. The loop appends to the sub-matrices and
      // lists but never to the commands, so the command reference stays valid.
      for (Command& command : c.commands) {
        if (command.command_type == kPropagate && !duplicated_submatrix) {
          c.submatrices.push_back(c.submatrices[command.arg3]);
          command.arg3 = static_cast<int32_t>(c.submatrices.size()) - 1;
          duplicated_submatrix = true;
        }
        if (command.command_type == kCopyRows && !duplicated_list) {
          c.indexes.push_back(c.indexes[command.arg3]);
          command.arg3 = static_cast<int32_t>(c.indexes.size()) - 1;
          duplicated_list = true;
        }
      }
      // Without both duplicates in place the size checks below would pass without testing the
      // merging.
      ASSERT_TRUE(duplicated_submatrix && duplicated_list);
      RenumberComputation(&c);
      // At most, not equal, because the pass may also remove things that were already redundant in
      // the compiled computation.
      EXPECT_LE(c.matrices.size(), original.matrices.size());
      EXPECT_LE(c.submatrices.size(), original.submatrices.size());
      EXPECT_LE(c.indexes.size(), original.indexes.size());
      EXPECT_EQ(ErrorTextOf([&] { CheckComputation(nnet, request, c, true); }),
                "");
      // These indexes are derived from the row lists, so they have to be built after renumbering
      // has settled which lists exist and in what order.
      c.ComputeCudaIndexes();
      matrix_test::ExpectSameBits(RunComputation(nnet, c, input),
                                  RunComputation(nnet, original, input));
    }
  }
}

// ---- Variable merging ----

class MergeTest : public OptimizeUtilsTest {
 protected:
  // m1 input; m2 = affine(m1); m3 = copy of m2; m4 (output) = plain(m3).
  static NnetComputation CopyChain() {
    NnetComputation c;
    c.NewMatrix(5, 4, kDefaultStride);
    c.NewMatrix(5, 3, kDefaultStride);
    c.NewMatrix(5, 3, kDefaultStride);
    c.NewMatrix(5, 3, kDefaultStride);
    c.component_precomputed_indexes = {nullptr};
    // The caller provides m1 and takes m4, so m1 has a deallocation but no allocation, and m4 an
    // allocation but no deallocation. The other two matrices have both.
    c.input_output_info[0] = {1, 0};
    c.input_output_info[3] = {4, 0};
    // Allocations first, as the compiler places them.
    c.commands = {
        Command(kAllocMatrixZeroed, 2),   Command(kAllocMatrixZeroed, 3),
        Command(kAllocMatrixZeroed, 4),   Command(kPropagate, 0, 0, 1, 2),
        Command(kMatrixCopy, 3, 2),       Command(kPropagate, 2, 0, 3, 4),
        Command(kNoOperationMarker),      Command(kDeallocMatrix, 2),
        Command(kDeallocMatrix, 3),       Command(kDeallocMatrix, 1),
    };
    return c;
  }

  // Runs one merging pass and tells whether it merged anything. Each call makes a new optimizer,
  // so a test that needs several passes calls this repeatedly until it returns false.
  bool Merge(const NnetOptimizeOptions& opts, NnetComputation* c) const {
    VariableMergingOptimizer merger(opts, nnet_, ComputationRequest(), c);
    return merger.MergeVariables();
  }
};

TEST_F(MergeTest, WholeMatrixCopyIsLeftMerged) {
  NnetComputation c = CopyChain();
  // The copied-to matrix m3 has a zeroed allocation, so the matrix that stands for both must start
  // zeroed too, whichever allocation is kept.
  c.commands[0].command_type = kAllocMatrixUndefined;  // made zeroing
  EXPECT_TRUE(Merge(NnetOptimizeOptions(), &c));
  EXPECT_EQ(CommandLines(nnet_, c),
            (std::vector<std::string>{
                "m2 = zeros(5,3)", "m3 = zeros(5,3)",
                "affine.Propagate(NULL, m1, &m2)",
                "plain.Propagate(NULL, m2, &m3)",
                "# begin backward commands", "m2 = []", "m1 = []"}));
  // Five entries, counting the empty m0, become four; the copy, one allocation and one
  // deallocation are gone, and the output m4 is now called m3.
  EXPECT_EQ(c.matrices.size(), 4u);
  EXPECT_EQ(ErrorTextOf([&] {
              CheckComputation(nnet_, ComputationRequest(), c, false);
            }),
            "");
  // Nothing left to merge.
  EXPECT_FALSE(Merge(NnetOptimizeOptions(), &c));
}

TEST_F(MergeTest, MergeDirectionsFollowOptionsAndMatrixKinds) {
  struct Case {
    const char* name;
    void (*edit)(NnetComputation*, NnetOptimizeOptions*);
    bool merged;
  };
  const Case cases[] = {
      {"both directions off",
       [](NnetComputation*, NnetOptimizeOptions* o) {
         o->allow_left_merge = false;
         o->allow_right_merge = false;
       },
       false},
      {"optimize off",
       [](NnetComputation*, NnetOptimizeOptions* o) { o->optimize = false; },
       false},
      {"remove-assignments off",
       [](NnetComputation*, NnetOptimizeOptions* o) {
         o->remove_assignments = false;
       },
       false},
      {"right merge only",
       [](NnetComputation*, NnetOptimizeOptions* o) {
         // The copy covers both matrices completely, so either one could stand for the other, and
         // a single allowed direction is enough.
         o->allow_left_merge = false;
       },
       true},
      {"copy from an input into another input",
       [](NnetComputation* c, NnetOptimizeOptions*) {
         // Both sides of the copy now belong to the caller as inputs, and one matrix can't stand
         // for two separate io entries. The allocation and deallocation of m3 are blanked because
         // the copy no longer writes it.
         c->NewMatrix(5, 4, kDefaultStride);  // m5 holds the ivector
         c->input_output_info[4] = {5, 0};
         c->commands[4] = Command(kMatrixCopy, 5, 1);
         c->commands[1] = Command(kNoOperation);
         c->commands[8] = Command(kNoOperation);
       },
       false},
      {"copy between two outputs",
       [](NnetComputation* c, NnetOptimizeOptions*) {
         c->input_output_info[3] = {3, 0};
         c->input_output_info[5] = {4, 0};
         c->commands[8] = Command(kNoOperation);
         c->commands[4] = Command(kPropagate, 2, 0, 2, 3);
         c->commands[5] = Command(kMatrixCopy, 4, 3);
       },
       false},
      {"source written again after the copy",
       [](NnetComputation* c, NnetOptimizeOptions*) {
         // The new propagation writes m2 after its value was copied to m3 and before m3 is read.
         // In one shared matrix, that read would see the second value instead of the copied one.
         c->commands.insert(c->commands.begin() + 5,
                            Command(kPropagate, 0, 0, 1, 2));
       },
       false},
      // m3 = m4 changes the copy's destination, then m4 += m2 reads the
      // source: one shared matrix would add m4 to itself.
      {"source read after the destination changes",
       [](NnetComputation* c, NnetOptimizeOptions*) {
         c->commands.insert(c->commands.begin() + 6,
                            {Command(kMatrixCopy, 3, 4),
                             Command(kMatrixAdd, 4, 2)});
       },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NnetComputation c = CopyChain();
    NnetOptimizeOptions opts;
    k.edit(&c, &opts);
    const std::string before = DumpComputation(c);
    EXPECT_EQ(Merge(opts, &c), k.merged);
    if (!k.merged) EXPECT_EQ(DumpComputation(c), before);
  }
}

TEST_F(MergeTest, CopyIntoPartOfAMatrixIsRightMergedAtItsOffsets) {
  NnetComputation c = CopyChain();
  // m3 becomes 8 rows by 5 columns; the copy writes its rows 2..6 and
  // columns 1..3, then a propagation reads that part.
  c.matrices[3] = NnetComputation::MatrixInfo(8, 5, kDefaultStride);
  c.submatrices[3] = SubMatrixInfo(3, 0, 8, 0, 5);
  // Five rows from row 2 and three columns from column 1, the same shape as m2, which is copied
  // into it.
  const int32_t part = c.NewSubMatrix(3, 2, 5, 1, 3);
  c.commands[4].arg1 = part;
  c.commands[5].arg3 = part;
  EXPECT_TRUE(Merge(NnetOptimizeOptions(), &c));
  const std::vector<std::string> lines = CommandLines(nnet_, c);
  // The larger matrix has to be the one kept, since m2 fits into it but not the other way round.
  // What was m2 becomes the part at rows 2 to 6 and columns 1 to 3, and after renumbering the 8 by
  // 5 matrix carries the name m2.
  EXPECT_EQ(lines[0], "m2 = zeros(8,5)");
  EXPECT_EQ(lines[1], "m3 = zeros(5,3)");
  EXPECT_EQ(lines[2], "affine.Propagate(NULL, m1, &m2(2:6, 1:3))");
  EXPECT_EQ(lines[3], "plain.Propagate(NULL, m2(2:6, 1:3), &m3)");
  EXPECT_EQ(c.matrices.size(), 4u);
}

TEST_F(MergeTest, CandidatesSharingVariablesWaitForTheNextPass) {
  // m2 copied to m3 and then m3 copied to m5; both copies touch m3.
  NnetComputation c = CopyChain();
  c.NewMatrix(5, 3, kDefaultStride);  // m5
  // After this insertion the first copy is at position 5 and the reading propagation at 6; the
  // next line puts the second copy between them, which moves the propagation to 7.
  c.commands.insert(c.commands.begin() + 3, Command(kAllocMatrixZeroed, 5));
  c.commands.insert(c.commands.begin() + 6, Command(kMatrixCopy, 5, 3));
  c.commands[7].arg3 = 5;  // plain reads m5
  c.commands.emplace_back(kDeallocMatrix, 5);
  EXPECT_TRUE(Merge(NnetOptimizeOptions(), &c));
  // Six entries counting m0 fall to five, then to four. Once the first copy is merged, m3 is no
  // longer the matrix the second candidate was found with, so that candidate is left for a new
  // pass, which analyses the changed computation.
  EXPECT_EQ(c.matrices.size(), 5u);  // one merge in this pass
  EXPECT_TRUE(Merge(NnetOptimizeOptions(), &c));
  EXPECT_EQ(c.matrices.size(), 4u);
  EXPECT_FALSE(Merge(NnetOptimizeOptions(), &c));
  EXPECT_EQ(ErrorTextOf([&] {
              CheckComputation(nnet_, ComputationRequest(), c, false);
            }),
            "");
}

TEST_F(MergeTest, InPlaceBackpropExcludesArgumentsSharedWithValues) {
  // relu backprop from m4 (output derivative) into m5: a candidate unless
  // the output derivative is also its output value.
  for (bool shared : {false, true}) {
    NnetComputation c = Base();
    // Makes the rectifier backprop read s4 both as its output value and as its output derivative.
    // Writing the input derivative over s4 would then also destroy the value that this backprop
    // needs.
    if (shared) c.commands[7].arg4 = 4;
    NnetOptimizeOptions opts;
    // With copies and in-place propagation ruled out, a merge seen here can come only from the
    // in-place backprop.
    opts.remove_assignments = false;
    opts.propagate_in_place = false;
    const std::string before = DumpComputation(c);
    const bool merged = Merge(opts, &c);
    EXPECT_EQ(merged, !shared);
    if (shared) EXPECT_EQ(DumpComputation(c), before);
  }
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
