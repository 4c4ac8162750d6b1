/*
 * Runs NnetComputer on small networks and compares what comes out with an independent result. Some
 * tests hand-write an NnetComputation over bare input and output nodes, so that a single command
 * or error path is isolated; others compile a request for a real or generated network. Control
 * follows the executor's required order: attach cache or statistics, accept the inputs, Forward,
 * then read the output. Expected values come from plain loops, a double-precision reference, a
 * fresh executor or a run over the whole utterance. The frame-cache tests carry one NnetCache
 * through several executors, since the cached rows have to outlive the executor that computed
 * them.
 */
#include "engine/nnet3/nnet-compute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/nnet3/nnet-compile.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-simple-component.h"
#include "engine/nnet3/nnet-stats.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "engine/nnet3/nnet_run_for_test.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "matrix/matrix-test-util.h"
#include "util/parse-options.h"

namespace kaldi {
namespace nnet3 {
namespace {

using Command = NnetComputation::Command;
using MatrixInfo = NnetComputation::MatrixInfo;
using SubMatrixInfo = NnetComputation::SubMatrixInfo;

// Values are drawn row by row from the caller's generator, so a fixed seed gives the same numbers
// whatever the stride, and successive calls give different matrices. The storage may start
// undefined because the loops write every cell.
Matrix<float> RandomMatrix(int32_t rows, int32_t cols, std::mt19937* rng,
                           MatrixStrideType stride = kDefaultStride) {
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Matrix<float> m(rows, cols, kUndefined, stride);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) m(r, c) = value(*rng);
  return m;
}

// Nodes "input" (dim 5), "other" (dim 5) and "output" reading "input".
void MakeIoNnet(Nnet* nnet) {
  // No node reads "other". It is there so that hand-made commands have a second input matrix to
  // work on, and so that the input check has more than one input to look for.
  NnetBuilderForTest b(nnet);
  const int32_t in = b.AddInput("input", 5);
  b.AddInput("other", 5);
  b.AddOutput("output", test_desc::One(in));
}

// A hand-made computation over MakeIoNnet's nodes: m1 is "input"
// (rows1 x 5), m2 "other" (rows2 x 5), m3 "output" (rows3 x 5), each with a
// whole-matrix sub-matrix of the same number. No commands.
NnetComputation IoComputation(const Nnet& nnet, int32_t rows1, int32_t rows2,
                              int32_t rows3) {
  // The NewMatrix calls must stay in this order: the numbers 1, 2 and 3 used below, and in the
  // commands the tests append, are the order of creation, with 0 left for "no matrix".
  NnetComputation c;
  c.NewMatrix(rows1, 5, kDefaultStride);
  c.NewMatrix(rows2, 5, kDefaultStride);
  c.NewMatrix(rows3, 5, kDefaultStride);
  // The pair holds the value matrix and the derivative matrix of the node. The 0 says that no
  // derivative was requested, which is why GetInputDeriv("input") is refused in the lookup test.
  c.input_output_info[nnet.GetNodeIndex("input")] = {1, 0};
  c.input_output_info[nnet.GetNodeIndex("other")] = {2, 0};
  c.input_output_info[nnet.GetNodeIndex("output")] = {3, 0};
  return c;
}

// Follows one block of storage through the executor: swapped in by AcceptInput, handed from m1 to
// m3 by the single command, and moved out by GetOutputDestructive. The same data pointer at both
// ends proves that no step copied the rows.
TEST(NnetComputerTest, AcceptInputSwapsAndChecksSizes) {
  Nnet nnet;
  MakeIoNnet(&nnet);
  NnetComputation c = IoComputation(nnet, 4, 2, 4);
  c.commands.emplace_back(kAllocMatrixFromOther, 3, 1);
  NnetComputeOptions options;
  std::mt19937 rng(1);
  struct Case {
    int32_t rows, cols;
    std::string error;
  };
  // m1 is 4 x 5, so the first case is wrong in both dimensions and must report the rows, which
  // shows that rows are checked before columns. The second has the right row count and gets as far
  // as the column check.
  const std::vector<Case> cases = {
      {5, 5,
       "Num-rows mismatch for input 'input': 4 in computation-request, 5 "
       "provided."},
      {4, 6,
       "Num-cols mismatch for input 'input': 5 in computation-request, 6 "
       "provided."},
  };
  // Each case gets its own executor, with "other" already accepted, so that Forward's complaint
  // afterwards can only be about "input".
  for (const Case& k : cases) {
    NnetComputer computer(options, c, nnet, nullptr);
    Matrix<float> other(2, 5);
    computer.AcceptInput("other", &other);
    Matrix<float> in = RandomMatrix(k.rows, k.cols, &rng);
    const Matrix<float> copy(in);
    const float* data = in.Data();
    EXPECT_EQ(ErrorTextOf([&] { computer.AcceptInput("input", &in); }),
              k.error);
    // An unchanged pointer shows that the storage was not swapped away, and the bit comparison
    // that its contents were not altered.
    EXPECT_EQ(in.Data(), data);
    matrix_test::ExpectSameBits(in, copy);
    // The executor's matrix was not touched either.
    EXPECT_EQ(ErrorTextOf([&] { computer.Forward(); }),
              "Input required but not provided for node 'input'.");
  }
  NnetComputer computer(options, c, nnet, nullptr);
  Matrix<float> in = RandomMatrix(4, 5, &rng), other = RandomMatrix(2, 5, &rng);
  const Matrix<float> copy(in);
  const float* data = in.Data();
  computer.AcceptInput("other", &other);
  computer.AcceptInput("input", &in);
  EXPECT_EQ(in.NumRows(), 0);
  EXPECT_EQ(in.NumCols(), 0);
  computer.Forward();
  Matrix<float> out;
  computer.GetOutputDestructive("output", &out);
  EXPECT_EQ(out.Data(), data);  // moved, not copied
  matrix_test::ExpectSameBits(out, copy);
  // The destructive read left m3 at 0 x 0, and an empty output matrix is what the executor reports
  // as not ready, even though Forward did run.
  EXPECT_EQ(ErrorTextOf([&] { computer.GetOutput("output"); }),
            "GetOutput called when output not ready (before Forward()?)");
}

// All the calls go to one executor in sequence. That works because each of them is refused and so
// leaves nothing behind that could change the message of the next.
TEST(NnetComputerTest, NodeLookupAndReadinessErrors) {
  Nnet nnet;
  MakeIoNnet(&nnet);
  NnetComputation c = IoComputation(nnet, 4, 2, 4);
  // The node stays in the network but loses its entry in the computation, which separates the "not
  // in computation request" error from the "No node named" error.
  c.input_output_info.erase(nnet.GetNodeIndex("other"));
  c.commands.emplace_back(kAllocMatrixZeroed, 3);
  NnetComputeOptions options;
  NnetComputer computer(options, c, nnet, nullptr);
  // 4 x 5 fits both m1 and m3, so no refusal in the table can be due to a size mismatch.
  Matrix<float> m(4, 5);
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { computer.AcceptInput("output", &m); },
       "Expecting input node or component node; node named 'output' is "
       "output node."},
      {[&] { computer.AcceptInput("nowhere", &m); },
       "No node named 'nowhere'in network."},
      {[&] { computer.AcceptInput("other", &m); },
       "Not expecting input or output for node named 'other' (not in "
       "computation request)"},
      {[&] { computer.GetOutput("input"); },
       "Expecting output node; node named 'input' is not output node."},
      {[&] { computer.GetOutputDestructive("output", &m); },
       "GetOutput called when output not ready (before Forward()?)"},
      {[&] { computer.GetInputDeriv("input"); },
       "Not expecting derivative information for node named 'input' (not in "
       "computation request)"},
      {[&] { computer.Forward(); },
       "Input required but not provided for node 'input'."},
  };
  for (const auto& k : cases) EXPECT_EQ(ErrorTextOf(k.first), k.second);
  // m was offered to several refused calls, including GetOutputDestructive. Had one of them
  // swapped storage before it failed, m would now be 0 x 0.
  EXPECT_EQ(m.NumRows(), 4);
}

// Forward checks the inputs before it looks at the first command, so even a computation that
// starts with the marker fails while an input is absent. A Forward refused in this way leaves the
// accepted "other" in place, and the same executor can go on once "input" arrives.
TEST(NnetComputerTest, MarkerFirstRunsNothingButChecksInputs) {
  Nnet nnet;
  MakeIoNnet(&nnet);
  NnetComputation c = IoComputation(nnet, 4, 2, 4);
  c.commands.emplace_back(kNoOperationMarker);
  // Placed after the marker, so it must not run. If it did, m3 would have its 4 rows and GetOutput
  // at the end would succeed.
  c.commands.emplace_back(kAllocMatrixZeroed, 3);
  NnetComputeOptions options;
  NnetComputer computer(options, c, nnet, nullptr);
  Matrix<float> in(4, 5), other(2, 5);
  computer.AcceptInput("other", &other);
  EXPECT_EQ(ErrorTextOf([&] { computer.Forward(); }),
            "Input required but not provided for node 'input'.");
  computer.AcceptInput("input", &in);
  computer.Forward();
  EXPECT_EQ(ErrorTextOf([&] { computer.GetOutput("output"); }),
            "GetOutput called when output not ready (before Forward()?)");
}

// A refused command shows up in two places: the exception from Forward carries the general "Error
// running command", while the specific reason goes to the log on stderr. Both have to be looked
// at.
TEST(NnetComputerTest, RefusedCommandsBecomeErrorRunningCommand) {
  Nnet nnet;
  MakeIoNnet(&nnet);
  for (int32_t type : std::vector<int32_t>{kStoreStats, kBackprop,
                                           kBackpropNoModelUpdate, 20}) {
    // The computation is rebuilt for each type so that the refused command is the only one in it.
    // The value 20 goes through a cast and is expected to be refused just like the named types.
    NnetComputation c = IoComputation(nnet, 4, 2, 4);
    c.commands.emplace_back(static_cast<CommandType>(type), 0, 0, 1, 1, 1, 1);
    NnetComputeOptions options;
    NnetComputer computer(options, c, nnet, nullptr);
    Matrix<float> in(4, 5), other(2, 5);
    computer.AcceptInput("input", &in);
    computer.AcceptInput("other", &other);
    testing::internal::CaptureStderr();
    std::string what;
    // The exception is caught here so that control reaches GetCapturedStderr, which ends the
    // capture begun above. If Forward throws nothing, what stays empty and the first expectation
    // fails.
    try {
      computer.Forward();
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(what.find("Error running command"), std::string::npos) << type;
    EXPECT_NE(log.find("Invalid command in computation"), std::string::npos)
        << type;
  }
}

// Every row command on random sub-matrices against a plain loop. m1
// ("input", 7 x 5) is moved into m3 ("output"); m2 ("other", 6 x 5) is the
// second operand. Sub-matrices: 4 = m3 rows 1-4 cols 1-3, 5 = m2 rows 0-3
// cols 2-4, 6 = m2 rows 2-5 cols 0-2, 7 = m3 rows 3-6 cols 0-2, 8 = m2
// rows 1-4 cols 1-3.
TEST(NnetComputerTest, RowCommandsEqualPlainLoops) {
  // Each case runs in a computation of its own holding two commands: one that gives m3 the
  // contents of "input", and the one under test. The case's loop applies the same operation to
  // plain rows, and the whole of m3 is compared, so a write outside the target sub-matrix is
  // caught too.
  Nnet nnet;
  MakeIoNnet(&nnet);
  std::mt19937 rng(7);
  using Rows = matrix_test::Rows<float>;
  struct Case {
    const char* name;
    Command command;
    // Expected m3 from the initial m3 and m2.
    std::function<void(Rows*, const Rows&)> apply;
  };
  // Sub-matrix views as (row offset, col offset) of their matrices.
  auto at = [](Rows* m, int32_t ro, int32_t co, int32_t r, int32_t c) -> float& {
    // Maps a cell of a view to its matrix. With offsets (1, 1), as for sub-matrix 4, view cell (0,
    // 2) is m3 cell (1, 3).
    return (*m)[ro + r][co + c];
  };
  // Entry r names the source row for target row r. Row 3 is used twice, as sources may repeat, and
  // -1 names no source: the copy then writes zeros, while the add leaves the row as it was.
  const std::vector<int32_t> copy_rows = {3, -1, 0, 3};
  // Pairs of sub-matrix and row within it. (5, 2) is m2 row 2 columns 2-4, while (6, 0) is the
  // same m2 row but columns 0-2, so a mix-up of the column offsets would show.
  const std::vector<std::pair<int32_t, int32_t>> multi = {
      {5, 2}, {-1, -1}, {6, 0}, {5, 0}};
  // Distinct target rows for the scatters: rows of sub-matrix 4 and 7.
  const std::vector<std::pair<int32_t, int32_t>> scatter = {
      {4, 0}, {7, 3}, {-1, -1}, {4, 1}};
  // Half-open ranges of source rows, summed into one target row: (0, 2) adds rows 0 and 1, (1, 4)
  // adds rows 1 to 3. Both (-1, -1) and (3, 3) are empty and add nothing.
  const std::vector<std::pair<int32_t, int32_t>> ranges = {
      {0, 2}, {-1, -1}, {1, 4}, {3, 3}};
  const std::vector<Case> cases = {
      {"MatrixCopy", Command(kMatrixCopy, 4, 5),
       [&](Rows* o, const Rows& s) {
         // Sub-matrix 5 begins at column 2 of m2, hence 2 + c on the source side. The target
         // offsets (1, 1) are those of sub-matrix 4.
         for (int r = 0; r < 4; ++r)
           for (int c = 0; c < 3; ++c) at(o, 1, 1, r, c) = s[r][2 + c];
       }},
      {"MatrixAdd", Command(kMatrixAdd, 4, 5),
       [&](Rows* o, const Rows& s) {
         for (int r = 0; r < 4; ++r)
           for (int c = 0; c < 3; ++c) at(o, 1, 1, r, c) += s[r][2 + c];
       }},
      {"CopyRows", Command(kCopyRows, 4, 5, 0),
       [&](Rows* o, const Rows& s) {
         for (int r = 0; r < 4; ++r)
           for (int c = 0; c < 3; ++c)
             at(o, 1, 1, r, c) = copy_rows[r] < 0 ? 0 : s[copy_rows[r]][2 + c];
       }},
      {"AddRows", Command(kAddRows, 4, 5, 0),
       [&](Rows* o, const Rows& s) {
         for (int r = 0; r < 4; ++r)
           for (int c = 0; c < 3; ++c)
             if (copy_rows[r] >= 0) at(o, 1, 1, r, c) += s[copy_rows[r]][2 + c];
       }},
      {"CopyRowsMulti", Command(kCopyRowsMulti, 7, 0),
       [&](Rows* o, const Rows& s) {
         for (int r = 0; r < 4; ++r) {
           const auto& p = multi[r];
           // Start of the named source view inside m2: (0, 2) for sub-matrix 5, (2, 0) for
           // sub-matrix 6. The pair (5, 0) thus reads s[0][2] to s[0][4].
           const int32_t ro = p.first == 5 ? 0 : 2, co = p.first == 5 ? 2 : 0;
           for (int c = 0; c < 3; ++c)
             at(o, 3, 0, r, c) = p.first < 0 ? 0 : s[ro + p.second][co + c];
         }
       }},
      {"AddRowsMulti", Command(kAddRowsMulti, 7, 0),
       [&](Rows* o, const Rows& s) {
         for (int r = 0; r < 4; ++r) {
           const auto& p = multi[r];
           // Unlike the copy above, the add has nothing to do for a -1 pair, so the target row
           // keeps the value it had from "input".
           if (p.first < 0) continue;
           const int32_t ro = p.first == 5 ? 0 : 2, co = p.first == 5 ? 2 : 0;
           for (int c = 0; c < 3; ++c)
             at(o, 3, 0, r, c) += s[ro + p.second][co + c];
         }
       }},
      {"CopyToRowsMulti", Command(kCopyToRowsMulti, 8, 1),
       [&](Rows* o, const Rows& s) {
         // Here the list names targets, and source row r is row r of sub-matrix 8, that is s[1 +
         // r] from column 1. For r = 1 the pair (7, 3) sends s[2][1..3] to m3 row 3 + 3 = 6,
         // columns 0-2. A -1 pair drops its source row.
         for (int r = 0; r < 4; ++r) {
           const auto& p = scatter[r];
           if (p.first < 0) continue;
           const int32_t ro = p.first == 4 ? 1 : 3, co = p.first == 4 ? 1 : 0;
           for (int c = 0; c < 3; ++c) at(o, ro + p.second, co, 0, c) = s[1 + r][1 + c];
         }
       }},
      {"AddToRowsMulti", Command(kAddToRowsMulti, 8, 1),
       [&](Rows* o, const Rows& s) {
         for (int r = 0; r < 4; ++r) {
           const auto& p = scatter[r];
           if (p.first < 0) continue;
           const int32_t ro = p.first == 4 ? 1 : 3, co = p.first == 4 ? 1 : 0;
           for (int c = 0; c < 3; ++c) at(o, ro + p.second, co, 0, c) += s[1 + r][1 + c];
         }
       }},
      {"AddRowRanges", Command(kAddRowRanges, 4, 5, 0),
       [&](Rows* o, const Rows& s) {
         for (int r = 0; r < 4; ++r)
           for (int k = ranges[r].first; k < ranges[r].second; ++k)
             for (int c = 0; c < 3; ++c) at(o, 1, 1, r, c) += s[k][2 + c];
       }},
  };
  for (const Case& k : cases) {
    NnetComputation c = IoComputation(nnet, 7, 6, 7);
    // The arguments are matrix, first row, number of rows, first column, number of columns.
    // IoComputation already uses the numbers up to 3, so these five become 4 to 8 in the order
    // they are added; reordering them would change what every case refers to.
    c.submatrices.emplace_back(3, 1, 4, 1, 3);
    c.submatrices.emplace_back(2, 0, 4, 2, 3);
    c.submatrices.emplace_back(2, 2, 4, 0, 3);
    c.submatrices.emplace_back(3, 3, 4, 0, 3);
    c.submatrices.emplace_back(2, 1, 4, 1, 3);
    c.indexes.push_back(copy_rows);
    // The position in indexes_multi is the last argument of the row-multi commands: 0 selects the
    // gather list and 1 the scatter list.
    c.indexes_multi.push_back(multi);
    c.indexes_multi.push_back(scatter);
    c.indexes_ranges.push_back(ranges);
    c.ComputeCudaIndexes();
    // m3 takes over m1's storage, so the commands that add, or that write just part of m3, start
    // from the known values of "input".
    c.commands.emplace_back(kAllocMatrixFromOther, 3, 1);
    c.commands.push_back(k.command);
    NnetComputeOptions options;
    NnetComputer computer(options, c, nnet, nullptr);
    Matrix<float> in = RandomMatrix(7, 5, &rng), other = RandomMatrix(6, 5, &rng);
    // Taken before AcceptInput, which swaps the storage away and leaves in with no rows.
    Rows expected = matrix_test::ToRows(in);
    k.apply(&expected, matrix_test::ToRows(other));
    computer.AcceptInput("input", &in);
    computer.AcceptInput("other", &other);
    computer.Forward();
    const Rows got = matrix_test::ToRows(computer.GetOutput("output"));
    for (size_t r = 0; r < got.size(); ++r)
      for (size_t col = 0; col < got[r].size(); ++col)
        EXPECT_FLOAT_EQ(got[r][col], expected[r][col])
            << k.name << " at (" << r << ", " << col << ")";
  }
}

// Allocated matrices and a copied input get the stride their MatrixInfo
// asks for: m1 "input" packed 3 x 6, m2 "other" default 2 x 5, m3 "output"
// packed 3 x 6 allocated by the computation.
TEST(NnetComputerTest, MatricesHaveTheStrideTheComputationRecords) {
  // The second output exists so that one computation allocates both a packed and a default-stride
  // matrix, and the loop below repeats this for both allocation commands.
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 6);
  b.AddInput("other", 5);
  b.AddOutput("output", test_desc::One(in));
  b.AddOutput("output2", test_desc::One(in));
  for (bool zeroed : {false, true}) {
    NnetComputation c;
    c.NewMatrix(3, 6, kStrideEqualNumCols);
    c.NewMatrix(2, 5, kDefaultStride);
    c.NewMatrix(3, 6, kStrideEqualNumCols);
    c.NewMatrix(2, 5, kDefaultStride);
    c.input_output_info[nnet.GetNodeIndex("input")] = {1, 0};
    c.input_output_info[nnet.GetNodeIndex("other")] = {2, 0};
    c.input_output_info[nnet.GetNodeIndex("output")] = {3, 0};
    c.input_output_info[nnet.GetNodeIndex("output2")] = {4, 0};
    const CommandType alloc = zeroed ? kAllocMatrixZeroed : kAllocMatrixUndefined;
    c.commands.emplace_back(alloc, 3);
    c.commands.emplace_back(alloc, 4);
    c.commands.emplace_back(kMatrixCopy, 3, 1);
    NnetComputeOptions options;
    NnetComputer computer(options, c, nnet, nullptr);
    std::mt19937 rng(3);
    Matrix<float> input = RandomMatrix(3, 6, &rng);  // padded: stride 8
    // Guards the premise of the test: only a padded input forces AcceptInput to copy into the
    // packed m1 instead of swapping. The input must come back 0 x 0 on that path as well.
    ASSERT_NE(input.Stride(), input.NumCols());
    const Matrix<float> copy(input);
    Matrix<float> other(2, 5);
    computer.AcceptInput("input", &input);
    computer.AcceptInput("other", &other);
    EXPECT_EQ(input.NumRows(), 0);
    computer.Forward();
    const Matrix<float>& out = computer.GetOutput("output");
    EXPECT_EQ(out.Stride(), 6);
    matrix_test::ExpectSameBits(out, copy);
    // The default stride pads 5 columns to 8, whereas the packed output above has a stride equal
    // to its 6 columns. No command writes output2 after its allocation, so only its stride is
    // looked at.
    EXPECT_EQ(computer.GetOutput("output2").Stride(), 8);
  }
}

// A rectifier that records what it is handed and in which order.
class RecordingRelu : public RectifiedLinearComponent {
 public:
  // The dimension is set by having the base class parse a text fragment that begins at <Dim>,
  // after the component's opening token. The event list is borrowed and must outlive the
  // component.
  explicit RecordingRelu(std::vector<std::string>* events) : events_(events) {
    std::istringstream is("<Dim> 3 </RectifiedLinearComponent> ");
    Read(is, false);
  }
  // Logs whether a set was given and how large it is. The call is not passed on to the base class,
  // and appending through the pointer is what lets a const method record.
  void SetMatrixCacheData(std::set<void*>* cache) const override {
    events_->push_back(cache == nullptr ? "set null" : "set " +
        std::to_string(cache->size()));
  }
  // Logs the number of rows before running the real rectifier. The cache tests read from it how
  // many rows were actually computed, while the output stays that of an ordinary rectifier.
  void Propagate(const ComponentPrecomputedIndexes* indexes,
                 const MatrixBase<float>& in,
                 MatrixBase<float>* out) const override {
    events_->push_back("propagate " + std::to_string(in.NumRows()));
    RectifiedLinearComponent::Propagate(indexes, in, out);
  }

 private:
  std::vector<std::string>* events_;
};

// The events show that the set, or null, is handed over again right before each component
// propagates, not once per run.
TEST(NnetComputerTest, ComponentsReceiveTheCacheSetAndFeedStatistics) {
  std::vector<std::string> events;
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 3);
  b.AddComponentNode("relu1", b.AddComponent("relu1", new RecordingRelu(&events)),
                     test_desc::One(in));
  // relu2 at time t reads relu1 at t - 1 plus relu1 at t, so five outputs at times 0 to 4 need six
  // rows of relu1. The two components therefore log different row counts and can be told apart.
  b.AddComponentNode("relu2", b.AddComponent("relu2", new RecordingRelu(&events)),
                     test_desc::Append(test_desc::SumOf(
                         test_desc::Simple(test_desc::Offset(b.Node("relu1"), -1)),
                         test_desc::Simple(b.Node("relu1")))));
  b.AddOutput("output", test_desc::One(b.Node("relu2")));
  const NnetComputation c = CompileForTest(nnet, WholeRequest(-1, 6, 5));
  std::set<void*> cache_set = {&events};
  // The cast gives both list elements the same type; a bare nullptr next to &cache_set would not
  // let the compiler deduce the list's type.
  for (std::set<void*>* set : {static_cast<std::set<void*>*>(nullptr), &cache_set}) {
    // The components belong to nnet and live through both rounds, so the log has to be emptied
    // between them.
    events.clear();
    NnetComputeOptions options;
    NnetComputer computer(options, c, nnet, nullptr);
    NnetStats stats;
    computer.matrix_cache_data_ = set;
    computer.nnet_stats_ = &stats;
    std::mt19937 rng(5);
    Matrix<float> input = RandomMatrix(6, 3, &rng);
    const Matrix<float> copy(input);
    computer.AcceptInput("input", &input);
    computer.Forward();
    const std::string s = set == nullptr ? "set null" : "set 1";
    EXPECT_EQ(events, (std::vector<std::string>{s, "propagate 6", s,
                                                "propagate 5"}));
    // relu1 saw the 6 input rows (times -1 ... 4), relu2 its 5 rows.
    const ComponentStats s1 = stats.GetStatsByName("relu1");
    const ComponentStats s2 = stats.GetStatsByName("relu2");
    // The count is of values, not rows: 6 rows of 3 give 18, and relu2's 5 rows of 3 give 15.
    EXPECT_EQ(s1.count, 18);
    EXPECT_EQ(s2.count, 15);
    EXPECT_EQ(s1.max, copy.Max());
    EXPECT_EQ(s1.batch_maxima.size(), 1u);
  }
}

// The tolerance is absolute for small values and relative for large ones: 1e-4 for a reference of
// 0.01, 0.005 for one of 50. A size mismatch leaves this function before any cell is read, but
// does not stop the calling test.
void ExpectNearReference(const MatrixBase<float>& got,
                         const std::vector<std::vector<double>>& ref,
                         const std::string& what) {
  ASSERT_EQ(got.NumRows(), static_cast<int32_t>(ref.size())) << what;
  for (int32_t r = 0; r < got.NumRows(); ++r) {
    ASSERT_EQ(got.NumCols(), static_cast<int32_t>(ref[r].size())) << what;
    for (int32_t c = 0; c < got.NumCols(); ++c) {
      EXPECT_NEAR(got(r, c), ref[r][c], 1e-4 * std::max(1.0, std::fabs(ref[r][c])))
          << what << " at (" << r << ", " << c << ")";
    }
  }
}

// Whole utterances of the generated networks, unoptimised, against the
// double-precision reference: spliced inputs, a Sum of two rows, a
// dim-range node and a block batch norm over rows that are not a multiple
// of four wide.
TEST(NnetComputerTest, GeneratedNetworksMatchTheDoubleReference) {
  for (bool subsampling : {false, true}) {
    TestModelConfig config;
    config.subsampling = subsampling;
    Nnet nnet;
    // The model is generated in binary form, so the same true has to be passed to Read below.
    std::istringstream is(GenerateTestModel(config, true));
    nnet.Read(is, true);
    const TestModel model = MakeTestModel(config);
    std::mt19937 rng(11);
    const int32_t frames = 17;
    // The 17 frames are surrounded by the model's context on both sides, which puts row 0 of the
    // input at time -left_context. The reference is given that same start time.
    const Matrix<float> input = RandomMatrix(
        frames + model.left_context + model.right_context, config.input_dim,
        &rng);
    const Matrix<float> out = RunWholeUtterance(
        nnet, input, model.left_context, model.right_context);
    ExpectNearReference(out, ReferenceOutput(nnet, input, -model.left_context,
                                             frames),
                        subsampling ? "subsampled" : "plain");
  }
}

// One executor restarted for chunk after chunk, over two computations in
// turn (two shapes, so the kept storage fits and then does not), gives
// every output bit for bit what a fresh executor gives, and asks for its
// input again after every restart.
TEST(NnetComputerTest, RestartedExecutorEqualsFreshOnes) {
  TestModelConfig config;
  Nnet nnet;
  std::istringstream is(GenerateTestModel(config, true));
  nnet.Read(is, true);
  const TestModel model = MakeTestModel(config);
  const int32_t context = model.left_context + model.right_context;
  std::mt19937 rng(5);
  // Both requests start at -left_context and differ in length: 7 or 16 output rows, each with the
  // context added to its input rows.
  const NnetComputation short_chunk = CompileForTest(
      nnet, WholeRequest(-model.left_context, 7 + context, 7));
  const NnetComputation long_chunk = CompileForTest(
      nnet, WholeRequest(-model.left_context, 16 + context, 16));
  NnetComputeOptions options;
  NnetComputer computer(options, long_chunk, nnet, nullptr);
  // Covers a repeat of the same shapes, where kept storage can be taken again, and changes from
  // long to short and back, where row counts differ. The first entry must be long_chunk, as the
  // executor was constructed on it.
  const NnetComputation* order[] = {&long_chunk, &long_chunk, &short_chunk,
                                    &long_chunk, &short_chunk, &short_chunk};
  bool first = true;
  for (const NnetComputation* c : order) {
    const int32_t rows = (c == &long_chunk ? 16 : 7) + context;
    const Matrix<float> input = RandomMatrix(rows, config.input_dim, &rng);
    // The first chunk runs straight after construction. For later ones, Forward directly after
    // Restart must fail: success would mean that the previous chunk's input was still in place.
    if (!first) {
      computer.Restart(*c);
      EXPECT_NE(matrix_test::ErrorOf([&] { computer.Forward(); })
                    .find("Input required but not provided for node 'input'"),
                std::string::npos);
    }
    first = false;
    // Copied in, since input is needed again below for the fresh executor.
    computer.AcceptInputCopy("input", input);
    computer.Forward();
    EXPECT_EQ(matrix_test::ToRows(computer.GetOutput("output")),
              matrix_test::ToRows(RunComputation(nnet, *c, input)));
  }
}

// Batch norm of dim 6 by blocks of 2 reads its rows as packed: its input and
// output matrices must be allocated without padding.
TEST(NnetComputerTest, BlockBatchNormOverSixColumns) {
  // The request gives 9 input rows for 8 outputs, because the node reads its input one frame
  // ahead: output row 0 comes from input row 1.
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 6);
  std::istringstream bn(
      "<BatchNormComponent> <Dim> 6 <BlockDim> 2 <Offset> [ 0.5 -1 ] "
      "<Scale> [ 2 0.25 ] </BatchNormComponent> ");
  b.AddComponentNode("bn", b.AddComponent("bn", Component::ReadNew(bn, false)),
                     test_desc::Append(test_desc::Simple(
                         test_desc::Offset(in, 1))));
  b.AddOutput("output", test_desc::One(b.Node("bn")));
  std::mt19937 rng(2);
  const Matrix<float> input = RandomMatrix(9, 6, &rng);
  const Matrix<float> out = RunWholeUtterance(nnet, input, 0, 1);
  const auto ref = ReferenceOutput(nnet, input, 0, 8);
  ExpectNearReference(out, ref, "batch norm");
  // Column c uses entry c % 2 of the offset and scale. Column 0 is therefore scaled by 2 and
  // shifted by 0.5, and column 5 uses entry 1, a scale of 0.25 and a shift of -1.
  EXPECT_FLOAT_EQ(out(0, 0), input(1, 0) * 2 + 0.5f);
  EXPECT_FLOAT_EQ(out(0, 5), input(1, 5) * 0.25f - 1);
}


// input (dim 3) -> recording rectifier "relu" -> output, over 7 rows.
struct SingleReluSetup {
  // Declared before nnet, so it is destroyed after the component that points to it. A copy of this
  // struct would still hold a component logging to the original's list, so setups are used in
  // place.
  std::vector<std::string> events;
  Nnet nnet;
  NnetComputation computation;

  SingleReluSetup() {
    NnetBuilderForTest b(&nnet);
    const int32_t in = b.AddInput("input", 3);
    b.AddComponentNode("relu", b.AddComponent("relu", new RecordingRelu(&events)),
                       test_desc::One(in));
    b.AddOutput("output", test_desc::One(b.Node("relu")));
    computation = CompileForTest(nnet, WholeRequest(0, 7, 7));
  }
  // Entry 0 is the network's only component. Of R rows, the ones kept for the next chunk start at
  // R - cache_frames - offset: with 7 rows and 2 cached, row 5 for offset 0 and row 4 for offset
  // 1. Without this call the component has no entry and running with a cache fails.
  void SetLayout(int32_t cache_frames, int32_t new_frames, int32_t offset) {
    computation.cache_layout.cache_frames[0] = cache_frames;
    computation.cache_layout.new_frames[0] = new_frames;
    computation.cache_layout.cache_offset[0] = offset;
  }
  // One call is one chunk with a new executor; whatever carries over between chunks is in the
  // caller's cache and statistics. The cache needs the layout, and the executor its attachments,
  // before Forward. The input is copied because AcceptInput empties what it is given.
  Matrix<float> Run(const Matrix<float>& input, NnetCache* cache,
                    NnetStats* stats) {
    NnetComputeOptions options;
    NnetComputer computer(options, computation, nnet, nullptr);
    cache->SetLayout(&computation.cache_layout);
    computer.nnet_cache_ = cache;
    computer.nnet_stats_ = stats;
    Matrix<float> in(input), out;
    computer.AcceptInput("input", &in);
    computer.Forward();
    computer.GetOutputDestructive("output", &out);
    return out;
  }
};

Matrix<float> Relu(const MatrixBase<float>& m) {
  Matrix<float> out(m);
  out.ApplyFloor(0.0f);
  return out;
}

// Two cached rows, five new ones: the second chunk computes rows 2-6 and
// takes rows 0-1 from rows 5-6 of the first.
TEST(NnetComputerCacheTest, LaterChunksComputeOnlyTheirNewRows) {
  SingleReluSetup setup;
  setup.SetLayout(2, 5, 0);
  std::mt19937 rng(4);
  // The chunks are unrelated random data, unlike real overlapping chunks, so rows taken from the
  // first one can be told from rows computed anew.
  const Matrix<float> a = RandomMatrix(7, 3, &rng), b = RandomMatrix(7, 3, &rng);
  NnetCache cache;
  NnetStats stats;
  const Matrix<float> out_a = setup.Run(a, &cache, &stats);
  matrix_test::ExpectSameBits(out_a, Relu(a));
  EXPECT_EQ(stats.GetStatsByName("relu").count, 21);
  const Matrix<float> out_b = setup.Run(b, &cache, &stats);
  Matrix<float> expected = Relu(b);
  // The first two rows come from a's output, not from b's. Recomputing them from b would give
  // other values and fail the comparison.
  expected.RowRange(0, 2).CopyFromMat(out_a.RowRange(5, 2));
  matrix_test::ExpectSameBits(out_b, expected);
  // The first chunk found an empty cache and computed 7 x 3 = 21 values; the second added just 5 x
  // 3 = 15.
  EXPECT_EQ(stats.GetStatsByName("relu").count, 21 + 15);
  EXPECT_EQ(setup.events, (std::vector<std::string>{
                              "set null", "propagate 7", "set null",
                              "propagate 5"}));
  // An offset keeps rows before the last ones.
  SingleReluSetup shifted;
  shifted.SetLayout(2, 5, 1);
  NnetCache cache2;
  const Matrix<float> first = shifted.Run(a, &cache2, nullptr);
  matrix_test::ExpectSameBits(cache2.GetComponentCache(0),
                              Matrix<float>(first.RowRange(4, 2)));
}

// In the second case the kept rows would start at 7 - 2 - 6 = -1. Both cases must leave an entry
// that exists but has 0 rows, so that each of the three chunks computes its 7 rows and the count
// reaches 3 x 21.
TEST(NnetComputerCacheTest, EntriesWithoutCachedRows) {
  struct Case {
    const char* name;
    int32_t cache_frames, new_frames, offset;
  };
  // No cache frames; and rows to keep that would start before row 0, which
  // count as no cache.
  for (const Case& k : {Case{"none", 0, 7, 0}, Case{"before row 0", 2, 5, 6}}) {
    SingleReluSetup setup;
    setup.SetLayout(k.cache_frames, k.new_frames, k.offset);
    std::mt19937 rng(8);
    NnetCache cache;
    NnetStats stats;
    for (int32_t chunk = 0; chunk < 3; ++chunk) {
      const Matrix<float> in = RandomMatrix(7, 3, &rng);
      matrix_test::ExpectSameBits(setup.Run(in, &cache, &stats), Relu(in));
      EXPECT_TRUE(cache.HasCache(0)) << k.name;
      EXPECT_EQ(cache.GetComponentCache(0).NumRows(), 0) << k.name;
    }
    EXPECT_EQ(stats.GetStatsByName("relu").count, 3 * 21) << k.name;
  }
}

// SetLayout is deliberately not called. With a cache attached, a component without a layout entry
// is an error, not a silent full computation.
TEST(NnetComputerCacheTest, UnlistedComponentFailsTheCommand) {
  SingleReluSetup setup;
  NnetCache cache;
  std::mt19937 rng(9);
  EXPECT_NE(ErrorTextOf([&] { setup.Run(RandomMatrix(7, 3, &rng), &cache, nullptr); })
                .find("Error running command"),
            std::string::npos);
}

// Generates and reads the model in binary form; both flags have to agree.
Nnet ReadGenerated(const TestModelConfig& config) {
  Nnet nnet;
  std::istringstream is(GenerateTestModel(config, true));
  nnet.Read(is, true);
  return nnet;
}

// Chunk after chunk, with and without the frame cache, the generated
// networks give the whole utterance's output bit for bit: float and integer
// layers, factors 1 and 3, chunks shorter and longer than the contexts,
// lengths around the first chunk and at chunk boundaries.
TEST(NnetComputerCacheTest, ChunkedOutputEqualsTheWholeUtterance) {
  for (bool integer : {false, true}) {
    for (bool subsampling : {false, true}) {
      TestModelConfig config;
      config.subsampling = subsampling;
      config.integer_layers = integer;
      const Nnet nnet = ReadGenerated(config);
      const TestModel model = MakeTestModel(config);
      std::mt19937 rng(21);
      const int32_t factor = subsampling ? 3 : 1;
      for (int32_t chunk : {1, 3, 7, 21}) {
        // The chunk size rounded up to a multiple of the factor: chunk 7 with factor 3 gives 9,
        // and with factor 1 stays 7.
        const int32_t c = (chunk + factor - 1) / factor * factor;
        // Frames needed before the first chunk is complete. With c = 9 and factor 3 its outputs
        // are at frames 0, 3 and 6, and the last needs right_context frames beyond 6, so 7 +
        // right_context in all.
        const int32_t first = model.right_context + c - factor + 1;
        for (int32_t length : {1, first - 1, first, first + 1, first + c,
                               first + 2 * c + 1, 50}) {
          // first - 1 equals right_context when c equals the factor, and so would be 0 for a model
          // without right context.
          if (length < 1) continue;
          const Matrix<float> features =
              RandomMatrix(length, config.input_dim, &rng);
          const Matrix<float> whole = RunPaddedUtterance(
              nnet, features, model.left_context, model.right_context, factor);
          // One output per started group of factor frames: 50 frames with factor 3 give 17 rows.
          ASSERT_EQ(whole.NumRows(), (length + factor - 1) / factor);
          for (bool cache : {false, true}) {
            ChunkRunOptions opts;
            opts.left = model.left_context;
            opts.right = model.right_context;
            opts.chunk_size = chunk;
            opts.factor = factor;
            opts.use_cache = cache;
            SCOPED_TRACE(testing::Message()
                         << "integer " << integer << " factor " << factor
                         << " chunk " << chunk << " length " << length
                         << " cache " << cache);
            matrix_test::ExpectSameBits(RunInChunks(nnet, features, opts),
                                        whole);
          }
        }
      }
    }
  }
}

// A layout entry edited so that its rows to keep would start before row 0
// is computed in full every chunk; the output is unchanged.
TEST(NnetComputerCacheTest, EntryReachingBeforeRowZeroIsComputedInFull) {
  TestModelConfig config;
  const Nnet nnet = ReadGenerated(config);
  const TestModel model = MakeTestModel(config);
  const int32_t tdnn2 = nnet.GetComponentIndex("tdnn2.affine");
  std::mt19937 rng(5);
  const Matrix<float> features = RandomMatrix(40, config.input_dim, &rng);
  ChunkRunOptions opts;
  opts.left = model.left_context;
  opts.right = model.right_context;
  opts.chunk_size = 8;
  opts.use_cache = true;
  NnetStats stats;
  opts.stats = &stats;
  // The sum r is all the rows of the component in a chunk, and the edited entry still adds up to
  // it. With offset r the kept rows would start at r - 1 - r = -1, before row 0.
  opts.edit = [&](NnetComputation* c) {
    const int32_t r = c->cache_layout.cache_frames.at(tdnn2) +
                      c->cache_layout.new_frames.at(tdnn2);
    c->cache_layout.cache_frames[tdnn2] = 1;
    c->cache_layout.new_frames[tdnn2] = r - 1;
    c->cache_layout.cache_offset[tdnn2] = r;
  };
  int32_t chunks = 0;
  const Matrix<float> chunked = RunInChunks(nnet, features, opts, &chunks);
  matrix_test::ExpectSameBits(
      chunked, RunPaddedUtterance(nnet, features, model.left_context,
                                  model.right_context, 1));
  // The cache matters only from the second chunk on, so the run must have several for the counts
  // below to mean anything.
  EXPECT_GT(chunks, 3);
  // tdnn2 saw all its rows in every chunk, as without the cache; tdnn1
  // still computed only its new rows.
  NnetStats uncached;
  // The comparison run drops the layout edit and collects into its own statistics; with the first
  // object the two counts would be added together.
  opts.use_cache = false;
  opts.edit = nullptr;
  opts.stats = &uncached;
  RunInChunks(nnet, features, opts);
  EXPECT_EQ(stats.GetStatsByName("tdnn2.affine").count,
            uncached.GetStatsByName("tdnn2.affine").count);
  // Shows that the edit affects its own component alone: tdnn1 still saves rows through the cache.
  EXPECT_LT(stats.GetStatsByName("tdnn1.affine").count,
            uncached.GetStatsByName("tdnn1.affine").count);
}

TEST(NnetComputeOptionsTest, RegistersDebug) {
  ParseOptions po("usage");
  NnetComputeOptions options;
  // Options registered through this parser appear on po with the prefix, as --computation.debug.
  // The field starts as false, so a true at the end can only come from the command line.
  ParseOptions prefixed("computation", &po);
  options.Register(&prefixed);
  const char* argv[] = {"prog", "--computation.debug=true"};
  po.Read(2, argv);
  EXPECT_TRUE(options.debug);
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
