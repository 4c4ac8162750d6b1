/*
 * Checks the analysis and the checker against small computations built by hand and against
 * compiled ones. Most tests start from the same forward and backward computation of fourteen or so
 * commands and compare exact variable numbers, command positions and printed text, so reordering
 * its commands shifts the expected values. The checker tests apply one small change to a fresh
 * copy and compare the resulting error text, an empty text meaning that the computation passed.
 * The last test depends on a warning that is written once per process, so no other test here may
 * trigger that warning first.
 */
#include "engine/nnet3/nnet-analyze.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/nnet3/computation_dump_for_test.h"
#include "engine/nnet3/nnet-compile.h"
#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "engine/nnet3/nnet_test_models_for_test.h"

namespace kaldi {
namespace nnet3 {
namespace {

using Command = NnetComputation::Command;

// Components: 0 affine-like (4 -> 3, updatable, backprop adds and needs its
// input), 1 rectifier-like (3 -> 3, in place, stores stats, backprop needs
// its output), 2 adding (4 -> 3, propagate adds), 3 plain simple (3 -> 3).
// Nodes: input (0), a_input (1), a (2), output (3), ivector (4).
class AnalyzeTest : public testing::Test {
 protected:
  // Commands name components by number, so the order of the AddComponent calls matters: the tests
  // write 0 to 3 directly into arg1.
  AnalyzeTest() {
    NnetBuilderForTest b(&nnet_);
    const int32_t in = b.AddInput("input", 4);
    b.AddComponent("affine",
                   new PropsComponent(4, 3,
                                      kSimpleComponent | kUpdatableComponent |
                                          kBackpropAdds | kBackpropNeedsInput));
    // Of the four components, this is the only one that allows in-place propagation and stores
    // statistics. The checker cases therefore put component 3, with the same dimensions, in its
    // place to provoke those two errors.
    b.AddComponent("relu",
                   new PropsComponent(3, 3,
                                      kSimpleComponent | kPropagateInPlace |
                                          kBackpropNeedsOutput | kStoresStats));
    // It has the dimensions of the affine component, so it can replace it in command 1 and still
    // pass the dimension checks. What changes is that its propagate reads the destination as well
    // as writing it.
    b.AddComponent("adds",
                   new PropsComponent(4, 3, kSimpleComponent | kPropagateAdds));
    b.AddComponent("plain", new PropsComponent(3, 3, kSimpleComponent));
    // Only component 0 gets a node. The other components are reached solely through the component
    // numbers in the commands, which is enough for the analysis.
    b.AddComponentNode("a", 0, test_desc::One(in));
    b.AddOutput("output", test_desc::One(b.Node("a")));
    // Node 4 is not used by Base(); the test of the never-accessed input attaches a matrix to it.
    b.AddInput("ivector", 2);
  }

  // A consistent forward and backward computation of 5 rows, its forward
  // matrices allocated undefined: m1 input, m2 hidden, m3 output, m4 output
  // derivative, m5 hidden derivative, m6 input derivative (sub-matrix sN
  // covers matrix mN).
  static NnetComputation Base() {
    // Commands 0 and 2 allocate m2 and m3, 1 and 3 propagate into them, 4 stores statistics and 5
    // is the marker. Then 6 zeroes m5, 7 is the rectifier's backprop, 8 zeroes m6, 9 is the affine
    // backprop, and 10 to 13 free m2, m5, m1 and m4. m3 and m6 are outputs and stay allocated. An
    // undefined allocation does not count as a write, which lets the checker notice a read of m2
    // or m3 that comes too early.
    return ForwardBackwardComputation(kAllocMatrixUndefined);
  }

  // Returns the text of the error that the checker raised, or an empty string when it accepted the
  // computation. The request can be a default one because the checker does not use it.
  std::string CheckError(const NnetComputation& c, bool check_rewrite) const {
    return ErrorTextOf([&] {
      CheckComputation(nnet_, ComputationRequest(), c, check_rewrite);
    });
  }

  Nnet nnet_;
};

// ---- Variables ----

TEST_F(AnalyzeTest, VariablesFollowTheSplitPointsOfTheSubmatrices) {
  // Variables are numbered matrix by matrix, and within a matrix row range by row range. m3 has
  // row splits 0, 5, 10 and column splits 0, 10, 20, 30, giving 2 * 3 = 6 variables that start at
  // 3, after the one of m1 and the two of m2.
  NnetComputation c;
  c.NewMatrix(3, 2, kDefaultStride);  // s1 = m1, used whole
  const int32_t s2 = c.NewMatrix(10, 4, kDefaultStride);
  const int32_t top = c.NewSubMatrix(s2, 0, 5, 0, -1);     // m2(0:4,:)
  const int32_t bottom = c.NewSubMatrix(s2, 5, 5, 0, -1);  // m2(5:9,:)
  const int32_t s5 = c.NewMatrix(10, 30, kDefaultStride);
  const int32_t middle = c.NewSubMatrix(s5, 5, 5, 10, 10);  // m3(5:9,10:19)
  const int32_t cols = c.NewSubMatrix(s5, 0, -1, 20, -1);   // m3(:,20:29)
  ComputationVariables vars;
  vars.Init(c);

  // m1: one variable; m2: two; m3: two row ranges by three column ranges.
  ASSERT_EQ(vars.NumVariables(), 1 + 2 + 6);
  EXPECT_EQ(vars.DescribeVariable(0), "m1");
  EXPECT_EQ(vars.VariablesForSubmatrix(1), std::vector<int32_t>({0}));
  EXPECT_EQ(vars.DescribeVariable(1), "m2(0:4,:)");
  EXPECT_EQ(vars.DescribeVariable(2), "m2(5:9,:)");
  EXPECT_EQ(vars.VariablesForSubmatrix(s2), std::vector<int32_t>({1, 2}));
  EXPECT_EQ(vars.VariablesForSubmatrix(top), std::vector<int32_t>({1}));
  EXPECT_EQ(vars.VariablesForSubmatrix(bottom), std::vector<int32_t>({2}));
  // Variable 4 of m3 (global 3 + 4) is row range 1, column range 1.
  EXPECT_EQ(vars.DescribeVariable(3 + 4), "m3(5:9,10:19)");
  // Row range 1 and column range 1 give 3 + 1 * 3 + 1 = 7.
  EXPECT_EQ(vars.VariablesForSubmatrix(middle), std::vector<int32_t>({7}));
  EXPECT_EQ(vars.DescribeVariable(3), "m3(0:4,0:9)");
  // A sub-matrix over all rows takes one variable from each row range: column range 2 gives 3 + 2
  // = 5 and 3 + 3 + 2 = 8, so its variables need not be consecutive.
  EXPECT_EQ(vars.VariablesForSubmatrix(cols), std::vector<int32_t>({5, 8}));
  EXPECT_EQ(vars.VariablesForSubmatrix(s5),
            std::vector<int32_t>({3, 4, 5, 6, 7, 8}));
  for (int32_t v = 0; v < vars.NumVariables(); ++v) {
    EXPECT_EQ(vars.GetMatrixForVariable(v), v == 0 ? 1 : (v < 3 ? 2 : 3));
  }
  // Both calls add to the end of the list and keep what it holds: 1 and 2 come from m2, then 5 and
  // 8 from the column block.
  std::vector<int32_t> all;
  vars.AppendVariablesForMatrix(2, &all);
  vars.AppendVariablesForSubmatrix(cols, &all);
  EXPECT_EQ(all, std::vector<int32_t>({1, 2, 5, 8}));
  // Looking up an offset among the split points gives the number of the range that starts there: 5
  // is at position 1 of 0, 5, 10, so rows from 5 on begin row range 1.
  EXPECT_EQ(ComputationVariables::FindIndexOf({0, 5, 10}, 5), 1);

  std::vector<std::vector<int32_t>> mat_to_sub;
  // Entry 0 stays empty because matrices and sub-matrices are counted from 1. The whole-matrix
  // sub-matrix comes first in each list since NewMatrix creates it before any part is cut out.
  ComputeMatrixToSubmatrix(c, &mat_to_sub);
  EXPECT_EQ(mat_to_sub, (std::vector<std::vector<int32_t>>{
                            {}, {1}, {2, top, bottom}, {s5, middle, cols}}));
}

// ---- Command attributes ----

TEST_F(AnalyzeTest, WritesToPartOfAMatrixAlsoReadIt) {
  // The two half sub-matrices split both matrices at row 5, so m1 consists of variables 0 and 1
  // and m2 of variables 2 and 3.
  NnetComputation c;
  const int32_t s1 = c.NewMatrix(10, 3, kDefaultStride);
  const int32_t s2 = c.NewMatrix(10, 3, kDefaultStride);
  const int32_t half = c.NewSubMatrix(s2, 0, 5, 0, -1);
  const int32_t src_half = c.NewSubMatrix(s1, 5, 5, 0, -1);
  // List 0 has a -1 in its third place, list 1 names a source row for every destination row. This
  // difference alone makes the first kCopyRows read its destination and the second not.
  c.indexes = {{0, 1, -1, 2, 3, 4, 5, 6, 7, 8}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
  c.commands = {Command(kMatrixCopy, s2, s1),
                Command(kMatrixCopy, half, src_half),
                Command(kCopyRows, s2, s1, 0), Command(kCopyRows, s2, s1, 1),
                Command(kAllocMatrixZeroed, 2)};
  ComputationVariables vars;
  vars.Init(c);
  std::vector<CommandAttributes> attr;
  ComputeCommandAttributes(nnet_, c, vars, &attr);
  ASSERT_EQ(attr.size(), 5u);
  // Whole copy: m2 written only.
  EXPECT_EQ(attr[0].matrices_written, std::vector<int32_t>({2}));
  EXPECT_EQ(attr[0].matrices_read, std::vector<int32_t>({1}));
  EXPECT_EQ(attr[0].variables_written, std::vector<int32_t>({2, 3}));
  // Partial copy: m2 written and read, its variables only written.
  EXPECT_EQ(attr[1].matrices_written, std::vector<int32_t>({2}));
  // m2 appears as read although no variable of it is: rows 5 to 9 survive the copy, so at matrix
  // level the earlier contents still matter. At variable level the written rows are fully
  // replaced, hence variable 2 is not in variables_read.
  EXPECT_EQ(attr[1].matrices_read, std::vector<int32_t>({1, 2}));
  EXPECT_EQ(attr[1].variables_written, std::vector<int32_t>({2}));
  EXPECT_EQ(attr[1].variables_read, std::vector<int32_t>({1}));
  EXPECT_EQ(attr[1].submatrices_written, std::vector<int32_t>({half}));
  // kCopyRows keeps the rows of a -1: read-write; without -1: write only.
  EXPECT_EQ(attr[2].variables_read, std::vector<int32_t>({0, 1, 2, 3}));
  EXPECT_EQ(attr[2].variables_written, std::vector<int32_t>({2, 3}));
  EXPECT_EQ(attr[3].variables_read, std::vector<int32_t>({0, 1}));
  EXPECT_EQ(attr[3].variables_written, std::vector<int32_t>({2, 3}));
  // Zeroing writes every variable of the matrix, no sub-matrix.
  EXPECT_EQ(attr[4].variables_written, std::vector<int32_t>({2, 3}));
  EXPECT_TRUE(attr[4].submatrices_written.empty());

  std::ostringstream os;
  PrintCommandAttributes(os, attr);
  // Empty lists are left out of a line, as for c4, which reads nothing. Sub-matrix lists are not
  // printed at all.
  EXPECT_EQ(os.str(),
            "c0: r(v0,v1) w(v2,v3) r(m1) w(m2)\n"
            "c1: r(v1) w(v2) r(m1,m2) w(m2)\n"
            "c2: r(v0,v1,v2,v3) w(v2,v3) r(m1,m2) w(m2)\n"
            "c3: r(v0,v1) w(v2,v3) r(m1) w(m2)\n"
            "c4: w(v2,v3) w(m2)\n");

  // The five commands before it are valid, so the error can only come from the new type.
  c.commands.emplace_back(static_cast<CommandType>(42));
  EXPECT_EQ(
      ErrorTextOf([&] { ComputeCommandAttributes(nnet_, c, vars, &attr); }),
      "Unknown command type.");
}

// With one variable per matrix in Base(), variable N - 1 is matrix mN throughout this test.
TEST_F(AnalyzeTest, PropertiesSteerPropagateAndBackpropAccesses) {
  NnetComputation c = Base();
  c.commands[1].arg1 = 2;  // the adding component
  Analyzer a;
  a.Init(nnet_, c);
  // The adding propagate reads its input m1 and also the old contents of m2, so variable 1 is in
  // both lists. The rectifier in command 3 overwrites its output and so only writes m3.
  EXPECT_EQ(a.command_attributes[1].variables_read,
            std::vector<int32_t>({0, 1}));
  EXPECT_EQ(a.command_attributes[1].variables_written,
            std::vector<int32_t>({1}));
  EXPECT_EQ(a.command_attributes[3].variables_written,
            std::vector<int32_t>({2}));
  EXPECT_EQ(a.command_attributes[3].variables_read, std::vector<int32_t>({1}));
  // The affine backprop adds to m6 and updates the model; the other does
  // neither.
  EXPECT_EQ(a.command_attributes[9].variables_read,
            std::vector<int32_t>({0, 4, 5}));
  EXPECT_EQ(a.command_attributes[9].variables_written,
            std::vector<int32_t>({5}));
  EXPECT_TRUE(a.command_attributes[9].has_side_effects);
  EXPECT_FALSE(a.command_attributes[7].has_side_effects);
  EXPECT_EQ(a.command_attributes[7].variables_written,
            std::vector<int32_t>({4}));
  // The command type decides here as well as the component: the affine component is still
  // updatable, but this type leaves the model alone and so has no side effects.
  c.commands[9].command_type = kBackpropNoModelUpdate;
  a.Init(nnet_, c);
  EXPECT_FALSE(a.command_attributes[9].has_side_effects);
}

// ---- Access lists and queries ----

TEST_F(AnalyzeTest, AccessListsAndQueriesOfTheBaseComputation) {
  // The command numbers expected below are positions in Base(). Every matrix there is used whole,
  // so sub-matrix sN, matrix mN and variable N - 1 cover the same elements.
  const NnetComputation c = Base();
  Analyzer a;
  a.Init(nnet_, c);
  const int32_t n = static_cast<int32_t>(c.commands.size());
  ASSERT_EQ(a.variables.NumVariables(), 6);
  // m5: zeroed at 6, written at 7, read at 9.
  const std::vector<Access>& v4 = a.variable_accesses[4];
  ASSERT_EQ(v4.size(), 3u);
  EXPECT_EQ(v4[0].command_index, 6);
  EXPECT_EQ(v4[0].access_type, kWriteAccess);
  EXPECT_EQ(v4[2].command_index, 9);
  EXPECT_EQ(v4[2].access_type, kReadAccess);
  // The zeroing at 8 is the first access of m6, and the affine backprop at 9 that adds to it is
  // the second, counted once as read-write instead of as two accesses.
  EXPECT_EQ(a.variable_accesses[5][1].access_type, kReadWriteAccess);

  // Inputs and outputs are seen from the caller's side: the output derivative m4 is handed in and
  // so is an input, while the input derivative m6 is handed back and so is an output.
  EXPECT_TRUE(a.matrix_accesses[1].is_input);
  EXPECT_TRUE(a.matrix_accesses[3].is_output);
  EXPECT_TRUE(a.matrix_accesses[4].is_input);
  EXPECT_TRUE(a.matrix_accesses[6].is_output);
  EXPECT_FALSE(a.matrix_accesses[2].is_input || a.matrix_accesses[2].is_output);
  EXPECT_EQ(a.matrix_accesses[2].allocate_command, 0);
  EXPECT_EQ(a.matrix_accesses[2].deallocate_command, 10);
  // The caller supplies an input, so no command allocates it, although command 12 does free it.
  EXPECT_EQ(a.matrix_accesses[1].allocate_command, -1);

  ComputationAnalysis analysis(c, a);
  // Without leaving out the zeroing, the first use of m5 would be 6, and its lifetime would look
  // longer than the data in it needs.
  EXPECT_EQ(analysis.FirstAccess(5), 7);   // the zeroing at 6 is skipped
  EXPECT_EQ(analysis.FirstAccess(1), -1);  // input
  EXPECT_EQ(analysis.FirstAccess(2), 1);
  EXPECT_EQ(analysis.LastAccess(3), n);  // output
  EXPECT_EQ(analysis.LastWriteAccess(3), n);
  // Freeing is not an access: m2 is released at 10, but its last use is the rectifier's read at 3.
  EXPECT_EQ(analysis.LastAccess(2), 3);
  EXPECT_EQ(analysis.LastWriteAccess(2), 1);
  EXPECT_EQ(analysis.LastWriteAccess(5), 7);
  EXPECT_EQ(analysis.LastAccess(5), 9);
  EXPECT_EQ(analysis.FirstMatrixAccess(5), 7);
  EXPECT_EQ(analysis.FirstMatrixAccess(1), -1);
  EXPECT_EQ(analysis.LastMatrixAccess(2), 3);
  EXPECT_EQ(analysis.LastMatrixAccess(6), n);
  // Reads do not invalidate data, so after the write at 1 the contents of m2 last until it is
  // freed at 10. The zeroes put in m5 at 6 last only until the backprop writes it at 7, and what
  // that wrote lasts past the read at 9 until 11.
  EXPECT_EQ(analysis.DataInvalidatedCommand(1, 2), 10);  // freed
  EXPECT_EQ(analysis.DataInvalidatedCommand(6, 5), 7);   // overwritten
  EXPECT_EQ(analysis.DataInvalidatedCommand(7, 5), 11);

  std::ostringstream os;
  PrintMatrixAccesses(os, a.matrix_accesses);
  // Matrix 0 is not printed, and every access is followed by a space, including the last one on a
  // line.
  EXPECT_EQ(os.str(),
            "m1: init-command=-1, destroy-command=12, accesses=c1(r) c9(r) \n"
            "m2: init-command=0, destroy-command=10, accesses=c1(w) c3(r) \n"
            "m3: init-command=2, destroy-command=-1, accesses=c3(w) c4(r) "
            "c7(r) \n"
            "m4: init-command=-1, destroy-command=13, accesses=c7(r) \n"
            "m5: init-command=6, destroy-command=11, accesses=c6(w) c7(w) "
            "c9(r) \n"
            "m6: init-command=8, destroy-command=-1, accesses=c8(w) c9(rw) \n");
}

TEST_F(AnalyzeTest, AllocationFromOtherAllocatesOneAndFreesTheOther) {
  // m2 can give up its storage at 6 because it is last read at 3, and both matrices are 5 by 3, as
  // the dimension check of this command demands.
  NnetComputation c = Base();
  // m5 takes over the storage of m2 instead of being zeroed.
  c.commands[6] = Command(kAllocMatrixFromOtherZeroed, 5, 2);
  // Command 10 freed m2. It has to go because command 6 now frees m2 already, and a second release
  // is an error.
  c.commands.erase(c.commands.begin() + 10);
  Analyzer a;
  a.Init(nnet_, c);
  EXPECT_EQ(a.matrix_accesses[5].allocate_command, 6);
  EXPECT_EQ(a.matrix_accesses[2].deallocate_command, 6);
  EXPECT_EQ(CheckError(c, true), "");

  struct Case {
    std::function<void(NnetComputation*)> mutate;
    const char* message;
  };
  // The first case allocates m2 again right after command 0 did. The second frees it again at the
  // end, which shows that the release inside command 6 counts like a plain one.
  const Case cases[] = {
      {[](NnetComputation* c) {
         c->commands.insert(c->commands.begin() + 1,
                            Command(kAllocMatrixZeroed, 2));
       },
       "Matrix 2 initialized twice."},
      {[](NnetComputation* c) { c->commands.emplace_back(kDeallocMatrix, 2); },
       "Matrix 2 destroyed twice."},
  };
  for (const Case& k : cases) {
    NnetComputation m = c;
    k.mutate(&m);
    EXPECT_EQ(ErrorTextOf([&] { a.Init(nnet_, m); }), k.message);
  }
}

// ---- Checker ----

TEST_F(AnalyzeTest, ConsistentComputationPassesWithAndWithoutRewriteCheck) {
  NnetComputation c = Base();
  EXPECT_EQ(CheckError(c, false), "");
  EXPECT_EQ(CheckError(c, true), "");
  // Empty debug information is skipped; full and right-sized passes.
  c.matrix_debug_info.resize(c.matrices.size());
  for (size_t m = 1; m < c.matrices.size(); ++m) {
    c.matrix_debug_info[m].cindexes.resize(c.matrices[m].num_rows);
  }
  EXPECT_EQ(CheckError(c, true), "");
}

// One change to Base() and the result expected from the checker. An empty message means that the
// changed computation must still pass.
struct MutationCase {
  std::function<void(NnetComputation*)> mutate;
  bool check_rewrite;
  std::string message;
};

// Replaces a command in place, so the positions of all the others stay as in Base().
void Set(NnetComputation* c, int32_t i, const Command& command) {
  c->commands[i] = command;
}
// Adds a command after those that free m1, m2, m4 and m5, which is enough to test a rule about
// arguments.
void AppendCommand(NnetComputation* c, const Command& command) {
  c->commands.push_back(command);
}

// The checker stops at the first inconsistency, so the messages also fix the order of its checks.
// Adding s2 to itself at the end, for instance, uses m2 after command 10 freed it, yet the message
// expected is the one about its arguments: these are checked before the matrix lifetimes.
TEST_F(AnalyzeTest, EveryInconsistencyFailsWithItsMessage) {
  using C = NnetComputation*;
  // In the backprop commands arg3 is the input value, arg4 the output value, arg5 the derivative
  // at the output and arg6 the derivative at the input. Base() has sub-matrices 1 to 6, so 7 is
  // the first number out of range unless a case creates more.
  const std::vector<MutationCase> cases = {
      // Indexes: allocation.
      {[](C c) { c->commands[0].arg1 = 0; }, false,
       "matrix index out of range."},
      {[](C c) { c->commands[10].arg1 = 7; }, false,
       "matrix index out of range."},
      {[](C c) { Set(c, 8, Command(kAllocMatrixFromOther, 6, 7)); }, false,
       "matrix index out of range."},
      {[](C c) { Set(c, 8, Command(kAllocMatrixFromOther, 6, 2)); }, false,
       "Dimension mismatch in kAllocMatrixFromOther* command"},
      // Propagate.
      {[](C c) { c->commands[1].arg1 = 4; }, false,
       "Component index out of range"},
      {[](C c) { c->commands[1].arg2 = 1; }, false,
       "Precomputed-indexes index out of range"},
      {[](C c) {
         // Makes index 1 valid, so that the range check passes and the rule that simple components
         // take index 0 is the one that fails.
         c->component_precomputed_indexes.push_back(nullptr);
         c->commands[1].arg2 = 1;
       },
       false, "Precomputed-indexes index nonzero for simple component"},
      {[](C c) { c->commands[1].arg4 = 7; }, false,
       "Sub-matrix indexes out of range."},
      {[](C c) { c->commands[1].arg3 = -1; }, false,
       "Sub-matrix indexes out of range."},
      {[](C c) { c->commands[1].arg3 = 2; }, false, "Input-dim mismatch."},
      {[](C c) { c->commands[1].arg4 = 1; }, false, "Input-dim mismatch."},
      {[](C c) { c->commands[1].arg3 = c->NewSubMatrix(1, 0, 3, 0, -1); },
       false, "Num-rows mismatch for simple component."},
      {[](C c) { Set(c, 3, Command(kPropagate, 3, 0, 2, 2)); }, false,
       "In-place propagation not supported for this component"},
      // Store stats.
      {[](C c) { c->commands[4].arg1 = -1; }, false,
       "Component index out of range"},
      {[](C c) { c->commands[4].arg1 = 3; }, false,
       "StoreStats called on component that does not do it."},
      {[](C c) { c->commands[4].arg2 = 0; }, false,
       "Invalid sub-matrix index in StoreStats"},
      {[](C c) { c->commands[4].arg2 = 1; }, false,
       "Dimension mismatch in StoreStats"},
      // Backprop.
      {[](C c) { c->commands[7].arg1 = 9; }, false,
       "Component index in backprop invalid or out of range"},
      {[](C c) { c->commands[7].arg2 = 1; }, false,
       "Precomputed-indexes index out of range"},
      {[](C c) { c->commands[7].arg5 = 0; }, false,
       "Submatrix index out of range for backprop."},
      {[](C c) { c->commands[9].arg3 = 0; }, false,
       "Backprop input needed but not supplied."},
      {[](C c) { c->commands[7].arg4 = 0; }, false,
       "Backprop output needed but not supplied."},
      {[](C c) { c->commands[7].arg6 = 0; }, false,
       "Backprop is done but has no effect."},
      {[](C c) { c->commands[7].arg6 = 4; }, false,
       "In-place backprop used where not supported."},
      {[](C c) { c->commands[9].arg3 = 2; }, false,
       "Input-dim mismatch in backprop."},
      {[](C c) { c->commands[9].arg6 = 2; }, false,
       "Input-dim mismatch in backprop."},
      {[](C c) { c->commands[7].arg4 = 1; }, false,
       "Output-dim mismatch in backprop."},
      {[](C c) { c->commands[9].arg3 = c->NewSubMatrix(1, 0, 3, 0, -1); },
       false, "Num-rows mismatch in backprop input"},
      {[](C c) { c->commands[7].arg4 = c->NewSubMatrix(3, 0, 3, 0, -1); },
       false, "Num-rows mismatch in backprop output"},
      {[](C c) { c->commands[9].arg5 = c->NewSubMatrix(5, 0, 3, 0, -1); },
       false, "Num-rows mismatch in backprop input vs output."},
      // Copy and add.
      {[](C c) { AppendCommand(c, Command(kMatrixCopy, 2, 1)); }, false,
       "Submatrix indexes out of range in matrix copy/add"},
      {[](C c) { AppendCommand(c, Command(kMatrixAdd, 2, 0)); }, false,
       "Submatrix indexes out of range in matrix copy/add"},
      {[](C c) { AppendCommand(c, Command(kMatrixAdd, 2, 2)); }, false,
       "Adding/copying to self"},
      // Row copies.
      {[](C c) { AppendCommand(c, Command(kCopyRows, 2, 3, 0)); }, false,
       "Index out of range in add-rows/copy-rows command."},
      {[](C c) {
         // Two indexes for a destination of five rows.
         c->indexes = {{0, 1}};
         AppendCommand(c, Command(kAddRows, 2, 3, 0));
       },
       false, "Indexes size mismatch in add-rows/copy-rows"},
      {[](C c) {
         // The indexes are all valid rows of s1; what does not fit is its width, 4 columns against
         // the 3 of s2.
         c->indexes = {{0, 1, 2, 3, 4}};
         AppendCommand(c, Command(kCopyRows, 2, 1, 0));
       },
       false, "Dimension mismatch in add-rows/copy-rows"},
      {[](C c) {
         // s3 has rows 0 to 4, so 5 is the first row too far. The -1 before it is allowed and
         // stands for no source row.
         c->indexes = {{0, 1, -1, 3, 5}};
         AppendCommand(c, Command(kCopyRows, 2, 3, 0));
       },
       false, "Row-index out of range in add-rows/copy-rows"},
      {[](C c) {
         // Only -1 may stand for no source row; -2 is out of range like any other negative index.
         c->indexes = {{0, 1, -2, 3, 4}};
         AppendCommand(c, Command(kCopyRows, 2, 3, 0));
       },
       false, "Row-index out of range in add-rows/copy-rows"},
      {[](C c) {
         c->indexes = {{0, 1, -1, 3, 4}};
         AppendCommand(c, Command(kCopyRows, 2, 2, 0));
       },
       false, "Copying to self in add-rows/copy-rows command."},
      // Row ranges.
      {[](C c) { AppendCommand(c, Command(kAddRowRanges, 2, 3, 0)); }, false,
       "Index out of range in add-row-ranges command"},
      {[](C c) {
         // One range for five destination rows; there must be one per row.
         c->indexes_ranges = {{{0, 1}}};
         AppendCommand(c, Command(kAddRowRanges, 2, 3, 0));
       },
       false, "Num-rows mismatch in add-row-ranges command"},
      {[](C c) {
         c->indexes_ranges = {{{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}};
         AppendCommand(c, Command(kAddRowRanges, 2, 1, 0));
       },
       false, "Dimension mismatch in add-row-ranges command"},
      {[](C c) {
         // A range is a first row and the row after the last, so 0,5 covers all of s3. An empty
         // range has to be written as -1,-1, which is why 2,2 is refused.
         c->indexes_ranges = {{{-1, -1}, {0, 5}, {2, 2}, {0, 1}, {0, 1}}};
         AppendCommand(c, Command(kAddRowRanges, 2, 3, 0));
       },
       false, "Row range 2,2 is invalid in add-row-ranges command."},
      {[](C c) {
         c->indexes_ranges = {{{-1, -1}, {0, 6}, {0, 1}, {0, 1}, {0, 1}}};
         AppendCommand(c, Command(kAddRowRanges, 2, 3, 0));
       },
       false, "Row range 0,6 is invalid in add-row-ranges command."},
      // Multi-row commands.
      {[](C c) { AppendCommand(c, Command(kCopyRowsMulti, 2, 0)); }, false,
       "Index out of range in *-multi command"},
      {[](C c) {
         c->indexes_multi = {{{3, 0}}};
         AppendCommand(c, Command(kAddRowsMulti, 2, 0));
       },
       false, "Indexes dimension mismatch in *-multi command"},
      {[](C c) {
         // Each pair is a sub-matrix and a row in it, one pair per row of s2, and -1,-1 skips a
         // row.
         c->indexes_multi = {{{3, 0}, {-1, -1}, {7, 0}, {3, 1}, {3, 2}}};
         AppendCommand(c, Command(kCopyToRowsMulti, 2, 0));
       },
       false, "Submatrix index out of range in indexes_multi"},
      {[](C c) {
         c->indexes_multi = {{{3, 0}, {-1, -1}, {3, 5}, {3, 1}, {3, 2}}};
         AppendCommand(c, Command(kCopyRowsMulti, 2, 0));
       },
       false, "Row index out of range in indexes_multi"},
      {[](C c) {
         // Row 4 of s2 exists, but s2 is also the sub-matrix that the command works on.
         c->indexes_multi = {{{3, 0}, {-1, -1}, {2, 4}, {3, 1}, {3, 2}}};
         AppendCommand(c, Command(kCopyRowsMulti, 2, 0));
       },
       false, "Copying from self in *-multi command."},
      {[](C c) {
         c->indexes_multi = {{{3, 0}, {-1, -1}, {1, 4}, {3, 1}, {3, 2}}};
         AppendCommand(c, Command(kCopyRowsMulti, 2, 0));
       },
       false, "Mismatching dimension in *-multi command"},
      {[](C c) {
         c->indexes_multi = {{{3, 0}, {-1, 2}, {3, 4}, {3, 1}, {3, 2}}};
         AppendCommand(c, Command(kCopyRowsMulti, 2, 0));
       },
       false, "Expected -1 row index if submatrix index is -1"},
      {[](C c) {
         // When rows are written to the listed places, two source rows must not share one. The
         // pair 3,1 occurs twice and is reported, while the repeated -1,-1 names no place and may
         // occur any number of times.
         c->indexes_multi = {{{3, 4}, {-1, -1}, {3, 1}, {-1, -1}, {3, 1}}};
         AppendCommand(c, Command(kAddToRowsMulti, 2, 0));
       },
       false,
       "Duplicate element 3,1 found in indexes for "
       "{add,copy}-to-rows-multi command."},
      {[](C c) { AppendCommand(c, Command(static_cast<CommandType>(20))); }, false,
       "Unknown command type."},
      // Order.
      {[](C c) { c->commands.erase(c->commands.begin() + 5); }, false,
       "Expected exactly one kNoOperationMarker marker."},
      {[](C c) { AppendCommand(c, Command(kNoOperationMarker)); }, false,
       "Expected exactly one kNoOperationMarker marker."},
      {[](C c) { c->commands.clear(); }, false,
       "Expected exactly one kNoOperationMarker marker."},
      {[](C c) { std::swap(c->commands[5], c->commands[7]); }, false,
       "Backprop occurs before kNoOpMarker"},
      {[](C c) { AppendCommand(c, Command(kPropagate, 1, 0, 2, 3)); }, false,
       "Propagate occurs after kNoOpMarker"},
      {[](C c) { AppendCommand(c, Command(kStoreStats, 1, 3)); }, false,
       "StoreStats occurs after kNoOpMarker"},
      // Matrix accesses.
      {[](C c) {
         c->commands.insert(c->commands.begin(),
                            Command(kAllocMatrixUndefined, 1));
       },
       false, "Input matrix is initialized."},
      {[](C c) { c->commands.erase(c->commands.begin()); }, false,
       "Matrix m2is not initialized."},
      {[](C c) { std::swap(c->commands[0], c->commands[1]); }, false,
       "Matrix m2 is accessed before it is initialized"},
      {[](C c) {
         // m7 is allocated and freed correctly but never used. This is an error here because m7 is
         // not an input; an unused input only leads to a warning.
         c->NewMatrix(2, 2, kDefaultStride);
         AppendCommand(c, Command(kAllocMatrixUndefined, 7));
         AppendCommand(c, Command(kDeallocMatrix, 7));
       },
       false, "Matrix m7 is never accessed."},
      {[](C c) { AppendCommand(c, Command(kDeallocMatrix, 3)); }, false,
       "Output matrix is destroyed."},
      {[](C c) { c->commands.erase(c->commands.begin() + 11); }, false,
       "Matrix m5 is not destroyed."},
      {[](C c) {
         // Frees m2 just before the rectifier reads it. The insertion moves the original release
         // from 10 to 11, and it is erased so that m2 is not destroyed twice, which would give a
         // different error.
         c->commands.insert(c->commands.begin() + 3,
                            Command(kDeallocMatrix, 2));
         c->commands.erase(c->commands.begin() + 11);
       },
       false, "Matrix m2 is accessed after it is destroyed"},
      {[](C c) {
         // Frees m2 between its allocation and its first write, so here a write, not a read, comes
         // too late.
         c->commands.insert(c->commands.begin() + 1,
                            Command(kDeallocMatrix, 2));
         c->commands.erase(c->commands.begin() + 11);
       },
       false, "Matrix m2 is accessed after it is destroyed"},
      // Undefined variables. In-place propagation passes the index check
      // for a component that allows it; m3 is then read unwritten.
      {[](C c) { Set(c, 3, Command(kPropagate, 1, 0, 2, 2)); }, false,
       "Variable 2 == m3is read before it is written to"},
      {[](C c) { c->commands[1].arg1 = 2; }, false,
       "Variable 1 == m2is read before it is written to"},
      {[](C c) {
         // Only rows 0 to 2 of m7 are written. The new sub-matrix of m2 splits that matrix too, so
         // the numbers shift: m1 has variable 0, m2 has 1 and 2, m3 to m6 have 3 to 6, and m7 has
         // 7 and 8, the last being rows 3 and 4.
         const int32_t s7 = c->NewMatrix(5, 3, kDefaultStride);
         const int32_t top = c->NewSubMatrix(s7, 0, 3, 0, -1);
         const int32_t src = c->NewSubMatrix(2, 0, 3, 0, -1);
         c->commands.insert(
             c->commands.begin() + 2,
             {Command(kAllocMatrixUndefined, 7), Command(kMatrixCopy, top, src),
              Command(kDeallocMatrix, 7)});
       },
       false, "Variable 8 == m7(3:4,:)is never used."},
      // Debug information.
      {[](C c) { c->matrix_debug_info.resize(3); }, false,
       "Debug info has wrong size"},
      {[](C c) {
         // Entry 1 gets the five rows of m1 and passes, so the first mismatch is the empty entry
         // of m2.
         c->matrix_debug_info.resize(c->matrices.size());
         c->matrix_debug_info[1].cindexes.resize(5);
       },
       false, "Debug info for matrix m2 has wrong num-rows."},
      // Rewrite: m2 is overwritten after the rectifier read it.
      {[](C c) {
         // Position 4 is directly after the rectifier's read at 3 and before m2 is freed, so the
         // write breaks no lifetime rule and only the rewrite check can object.
         c->commands.insert(c->commands.begin() + 4,
                            Command(kMatrixCopy, 2, 3));
       },
       true,
       "Variable 1 = m2is modified after being read (this is not expected "
       "before optimization)"},
      {[](C c) {
         // The same change as in the case before, accepted once the rewrite check is off.
         c->commands.insert(c->commands.begin() + 4,
                            Command(kMatrixCopy, 2, 3));
       },
       false, ""},
      // Written, read-written, then read: allowed by the rewrite check.
      {[](C c) {
         // m5 is then zeroed at 6, written at 7, read and written at 8 and read by the affine
         // backprop, now at 10. No write follows the last read.
         c->commands.insert(c->commands.begin() + 8, Command(kMatrixAdd, 5, 4));
       },
       true, ""},
  };
  // Each case gets a fresh computation, since a change may also add matrices, sub-matrices or
  // index lists.
  for (size_t i = 0; i < cases.size(); ++i) {
    NnetComputation c = Base();
    cases[i].mutate(&c);
    EXPECT_EQ(CheckError(c, cases[i].check_rewrite), cases[i].message)
        << "case " << i;
  }
}

// Every computation the compiler makes for the generated networks is
// consistent, before optimisation too (the rewrite check on).
TEST(CompiledComputationCheckTest, GeneratedNetworksPassTheChecker) {
  // The loops make 2 * 2 * 3 * 2 * 2 = 48 computations, and each is checked with and without the
  // rewrite check. The trace names the combination when one fails.
  for (bool subsampling : {false, true}) {
    for (bool integer_layers : {false, true}) {
      TestModelConfig config;
      config.subsampling = subsampling;
      config.integer_layers = integer_layers;
      Nnet nnet;
      const TestModel model = ReadTestModel(config, &nnet);
      for (int32_t chunk : {1, 3, 20}) {
        for (bool stats : {false, true}) {
          for (bool debug_info : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "subsampling " << subsampling << " integer "
                         << integer_layers << " chunk " << chunk << " stats "
                         << stats << " debug " << debug_info);
            ComputationRequest request;
            // The input reaches beyond the chunk on both sides by the context that the model needs
            // to compute the output frames from 0 on.
            request.inputs.emplace_back("input", -model.left_context,
                                        chunk + model.right_context);
            request.outputs.emplace_back("output", 0, chunk);
            request.store_component_stats = stats;
            CompilerOptions opts;
            opts.write_debug_info = debug_info;
            NnetComputation c;
            // Compiles directly with the Compiler, without an optimization step, because the
            // rewrite check is meant for unoptimized computations.
            Compiler(request, nnet).CreateComputation(opts, NnetCacheOpt(), &c);
            for (bool check_rewrite : {false, true}) {
              EXPECT_EQ(ErrorTextOf([&] {
                          CheckComputation(nnet, request, c, check_rewrite);
                        }),
                        "");
            }
          }
        }
      }
    }
  }
}

// The only test in this program that checks a never-accessed input matrix:
// the warning is process-wide and written once.
TEST_F(AnalyzeTest, NeverAccessedInputWarnsOncePerProcess) {
  NnetComputation c = Base();
  // m7 has the 2 columns of the ivector node. Listing it for node 4 makes it an input, so it needs
  // no allocation but still has to be freed by a command.
  const int32_t s7 = c.NewMatrix(5, 2, kDefaultStride);
  c.input_output_info[4] = {s7, 0};  // ivector, never read
  c.commands.emplace_back(kDeallocMatrix, 7);
  const std::string warning =
      "Matrix m7 is never accessed. Allowing because it is an input "
      "(un-needed input or derivative?)  Will warn only once.";
  // Checks directly: the error helper captures standard error itself.
  auto check = [&](bool check_rewrite) -> std::string {
    // The error must be caught inside the function, because an exception that leaves a thread's
    // function ends the whole process.
    try {
      CheckComputation(nnet_, ComputationRequest(), c, check_rewrite);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector does not
  // move while they run. The fifth result is added only after all of them are joined.
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { errors[i] = check(true); });
  }
  for (std::thread& t : threads) t.join();
  // A later check with the other setting must stay silent too, as the warning is limited per
  // process and not per thread or per setting.
  errors.push_back(check(false));
  const std::string err = testing::internal::GetCapturedStderr();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  size_t count = 0;
  // Continues one character after each match, so every copy of the warning in the captured text is
  // counted; five checks must give exactly one.
  for (size_t pos = err.find(warning); pos != std::string::npos;
       pos = err.find(warning, pos + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << err;
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
