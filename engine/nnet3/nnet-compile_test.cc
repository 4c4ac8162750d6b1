/*
 * Compiles small hand-built networks and generated models and compares the resulting computation
 * with what the compiler promises: the printed command list, row index tables, debug rows,
 * strides, frame-cache sizes and backward commands. A test builds a local network, makes a request
 * for ranges or lists of times, runs a fresh compiler on it, and then reads either the command
 * text or the raw command arguments. Expected matrix numbers rely on matrix 0 standing for none
 * and on the order in which steps create their matrices. The last test leaves the compiler aside
 * and drives the per-decodable row cache against hand-written layouts.
 */
#include "engine/nnet3/nnet-compile.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-analyze.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-simple-component.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "engine/nnet3/nnet_run_for_test.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {
namespace {

using Command = NnetComputation::Command;

// Both ranges are half-open: Request(-1, 11, 0, 10) asks for 10 output rows, t = 0 to 9, from 12
// input rows, t = -1 to 10. No derivative is asked for here; the backward tests set those flags on
// the returned request.
ComputationRequest Request(int32_t in_begin, int32_t in_end,
                           int32_t out_begin, int32_t out_end) {
  ComputationRequest request;
  request.inputs.emplace_back("input", in_begin, in_end);
  request.outputs.emplace_back("output", out_begin, out_end);
  return request;
}

// Builds a new compiler per call because a compiler serves one request only. The request and
// network are held by reference inside it, which works here because the compiler ends with this
// function while both arguments live on in the caller.
NnetComputation Compile(const Nnet& nnet, const ComputationRequest& request,
                        CompilerOptions opts = CompilerOptions(),
                        NnetCacheOpt cache_opt = NnetCacheOpt()) {
  NnetComputation computation;
  Compiler compiler(request, nnet);
  compiler.CreateComputation(opts, cache_opt, &computation);
  return computation;
}

// Passing null for the header skips the matrix list, so two computations can be compared by their
// commands alone. Each line keeps a trailing newline, which the expected texts must have too.
std::string CommandText(const Nnet& nnet, const NnetComputation& c) {
  std::vector<std::string> lines;
  c.GetCommandStrings(nnet, nullptr, &lines);
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::vector<CommandType> Types(const NnetComputation& c) {
  std::vector<CommandType> types;
  for (const Command& command : c.commands) types.push_back(command.command_type);
  return types;
}

// Input row r holds t = r - 1, so for output t = 0 the three spliced offsets -1, 0 and 1 read rows
// 0, 1 and 2. Over ten outputs this gives the ranges 0:9, 1:10 and 2:11, each filling two of the
// six columns of m2. m1 is not allocated because it is the input, and m6 is not freed because it
// is the output.
TEST(CompilerTest, ChainGivesTheExpectedCommandList) {
  Nnet nnet;
  MakeChainNnet(&nnet);
  const NnetComputation c = Compile(nnet, Request(-1, 11, 0, 10));
  std::string header;
  c.GetCommandStrings(nnet, &header, nullptr);
  // Only the first header line is compared, so later header lines can change without breaking this
  // test.
  EXPECT_EQ(header.substr(0, header.find('\n')),
            "matrix m1(12, 2), m2(10, 6), m3(10, 3), m4(10, 3), m5(10, 3), "
            "m6(10, 3)");
  EXPECT_EQ(CommandText(nnet, c),
            "c0: m2 = zeros(10,6)\n"
            "c1: m3 = zeros(10,3)\n"
            "c2: m4 = zeros(10,3)\n"
            "c3: m5 = zeros(10,3)\n"
            "c4: m6 = zeros(10,3)\n"
            "c5: m2(0:9, 0:1).CopyRows(m1[0:9])\n"
            "c6: m2(0:9, 2:3).CopyRows(m1[1:10])\n"
            "c7: m2(0:9, 4:5).CopyRows(m1[2:11])\n"
            "c8: affine1.Propagate(NULL, m2, &m3)\n"
            "c9: m4 = m3\n"
            "c10: relu1.Propagate(NULL, m4, &m5)\n"
            "c11: m6 = m5\n"
            "c12: # begin backward commands\n"
            "c13: m1 = []\n"
            "c14: m2 = []\n"
            "c15: m3 = []\n"
            "c16: m4 = []\n"
            "c17: m5 = []\n");
  // The input and output nodes name their value matrices, without
  // derivatives.
  EXPECT_EQ(c.input_output_info.size(), 2u);
  // Each pair is (value matrix, derivative matrix), and 0 in second place means that there is no
  // derivative.
  EXPECT_EQ(c.input_output_info.at(nnet.GetNodeIndex("input")),
            std::make_pair(1, 0));
  EXPECT_EQ(c.input_output_info.at(nnet.GetNodeIndex("output")),
            std::make_pair(6, 0));
  EXPECT_FALSE(c.need_model_derivative);
  // Index 0 means "no precomputed indexes", so the table holds one null entry even when no
  // component of the network needs any.
  EXPECT_EQ(c.component_precomputed_indexes,
            std::vector<ComponentPrecomputedIndexes*>{nullptr});
}

TEST(CompilerTest, DebugInformationFollowsTheOption) {
  Nnet nnet;
  MakeChainNnet(&nnet);
  const NnetComputation with = Compile(nnet, Request(-1, 11, 0, 10));
  ASSERT_EQ(with.matrix_debug_info.size(), with.matrices.size());
  // Matrix numbers equal the positions in this table, with entry 0 unused, so the input is entry 1
  // and the output entry 6, as in the command list of the chain test.
  const auto& input_info = with.matrix_debug_info[1];
  EXPECT_FALSE(input_info.is_deriv);
  ASSERT_EQ(input_info.cindexes.size(), 12u);
  for (int32_t r = 0; r < 12; ++r) {
    // The row-to-time map starts at the first requested input frame: row 0 is t = -1 and row 11 is
    // t = 10.
    EXPECT_EQ(input_info.cindexes[r],
              Cindex(nnet.GetNodeIndex("input"), Index(0, r - 1, 0)));
  }
  const auto& output_info = with.matrix_debug_info[6];
  ASSERT_EQ(output_info.cindexes.size(), 10u);
  EXPECT_EQ(output_info.cindexes[9],
            Cindex(nnet.GetNodeIndex("output"), Index(0, 9, 0)));

  CompilerOptions opts;
  opts.write_debug_info = false;
  const NnetComputation without = Compile(nnet, Request(-1, 11, 0, 10), opts);
  EXPECT_TRUE(without.matrix_debug_info.empty());
  // The option may only add or drop the description of the rows; a difference here would mean that
  // it influences what gets executed.
  EXPECT_EQ(CommandText(nnet, without), CommandText(nnet, with));
}

// The layout only describes which rows may be carried between chunks. Turning it on must leave the
// commands alone, so a computation with a layout still computes every requested row from its
// input.
TEST(CompilerTest, CacheSwitchLeavesLayoutEmptyAndCommandsAlike) {
  Nnet nnet;
  MakeChainNnet(&nnet);
  NnetCacheOpt on;
  on.enable = true;
  on.chunk_size = 10;
  const NnetComputation with_cache =
      Compile(nnet, Request(-1, 11, 0, 10), CompilerOptions(), on);
  const NnetComputation without = Compile(nnet, Request(-1, 11, 0, 10));
  EXPECT_TRUE(without.cache_layout.cache_frames.empty());
  EXPECT_TRUE(without.cache_layout.cache_offset.empty());
  EXPECT_TRUE(without.cache_layout.new_frames.empty());
  EXPECT_EQ(CommandText(nnet, with_cache), CommandText(nnet, without));
}

// Small networks reading the input directly from the output node, each
// with the command types it must compile to, between the allocations and
// the marker.
TEST(CompilerTest, DescriptorCommandSelection) {
  // One network and request per case. The build function receives the builder and the input node;
  // "assembly" lists the commands between the allocations and the marker, and "indexes" the row
  // tables in the order in which those commands refer to them.
  struct Case {
    const char* name;
    std::function<void(NnetBuilderForTest*, int32_t)> build;
    ComputationRequest request;
    std::vector<CommandType> assembly;
    std::vector<std::vector<int32_t>> indexes;
  };
  using namespace test_desc;  // NOLINT
  const std::vector<Case> cases = {
      {"one component reading the input in order",
       [](NnetBuilderForTest* b, int32_t in) {
         // Input and output rows correspond one to one over whole matrices, so no row table is
         // needed and whole-matrix copies are chosen on both sides of the propagate.
         const int32_t c = b->AddComponent("a", Affine(2, 3));
         b->AddComponentNode("a", c, One(in));
         b->AddOutput("output", One(b->Node("a")));
       },
       Request(0, 5, 0, 5),
       {kMatrixCopy, kPropagate, kMatrixCopy},
       {}},
      {"sum of two offsets of the input",
       [](NnetBuilderForTest* b, int32_t in) {
         // Output row k sums input rows k and k + 1, hence the lists 0 to 4 and 1 to 5. The first
         // term of a sum copies, which sets the destination, and the following term adds; two
         // copies would lose the first term.
         b->AddOutput("output",
                      Append(SumOf(Simple(in), Simple(Offset(in, 1)))));
       },
       Request(0, 6, 0, 5),
       {kCopyRows, kAddRows},
       {{0, 1, 2, 3, 4}, {1, 2, 3, 4, 5}}},
      {"sum of two components with rows lined up",
       [](NnetBuilderForTest* b, int32_t in) {
         // Both terms cover the same four rows in the same order, so the sum becomes a
         // whole-matrix copy followed by a whole-matrix add, again without a row table.
         const int32_t ca = b->AddComponent("a", Affine(2, 3));
         const int32_t cb = b->AddComponent("b", Affine(2, 3));
         b->AddComponentNode("a", ca, One(in));
         b->AddComponentNode("b", cb, One(in));
         b->AddOutput("output", Append(SumOf(Simple(b->Node("a")),
                                             Simple(b->Node("b")))));
       },
       Request(0, 4, 0, 4),
       {kMatrixCopy, kPropagate, kMatrixCopy, kPropagate, kMatrixCopy,
        kMatrixAdd},
       {}},
      {"an absent optional row",
       [](NnetBuilderForTest* b, int32_t in) {
         // Output t = 0 would read input t = -1, which the request does not supply. Its entry
         // becomes -1, meaning no source row, and t = 1, 2, 3 read rows 0, 1, 2.
         b->AddOutput("output", Append(IfDefined(Simple(Offset(in, -1)))));
       },
       Request(0, 4, 0, 4),
       {kCopyRows},
       {{-1, 0, 1, 2}}},
      {"rows from two sources in one list",
       [](NnetBuilderForTest* b, int32_t in) {
         // Only output t = 0 lacks its first choice, so "a" is computed for that single time. Its
         // input is one row out of three, which needs a row copy with the list {0} instead of a
         // matrix copy. The output then mixes two sources, so it takes the multi-source command,
         // whose list is not in this table.
         const int32_t c = b->AddComponent("a", Affine(2, 2));
         b->AddComponentNode("a", c, One(in));
         b->AddOutput("output", Append(Failover(Simple(Offset(in, -1)),
                                                Simple(b->Node("a")))));
       },
       Request(0, 3, 0, 3),
       {kCopyRows, kPropagate, kCopyRowsMulti},
       {{0}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Nnet nnet;
    NnetBuilderForTest b(&nnet);
    tc.build(&b, b.AddInput("input", 2));
    const NnetComputation c = Compile(nnet, tc.request);
    // The count includes the unused matrix 0. Allocation also leaves out the input and
    // deallocation leaves out the output, so both counts are the size less two: the chain network
    // has 7 entries, 5 allocations and 5 deallocations.
    const int32_t num_matrices = static_cast<int32_t>(c.matrices.size());
    std::vector<CommandType> expected(num_matrices - 2, kAllocMatrixZeroed);
    expected.insert(expected.end(), tc.assembly.begin(), tc.assembly.end());
    expected.push_back(kNoOperationMarker);
    expected.insert(expected.end(), num_matrices - 2, kDeallocMatrix);
    EXPECT_EQ(Types(c), expected);
    EXPECT_EQ(c.indexes, tc.indexes);
  }
}

TEST(CompilerTest, FailoverListNamesEachRowsSource) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 2);
  const int32_t c = b.AddComponent("a", test_desc::Affine(2, 2));
  b.AddComponentNode("a", c, test_desc::One(in));
  b.AddOutput("output", test_desc::Append(test_desc::Failover(
                            test_desc::Simple(test_desc::Offset(in, -1)),
                            test_desc::Simple(b.Node("a")))));
  // Each pair is (sub-matrix, row). Output t = 1 and t = 2 read the input at t = 0 and t = 1,
  // which are its rows 0 and 1, so only the first row comes from the component.
  const NnetComputation computation = Compile(nnet, Request(0, 3, 0, 3));
  // Sub-matrix 1 is the input, 3 the output of "a": row 0 has no input at
  // t = -1 and falls back to "a".
  const std::vector<std::pair<int32_t, int32_t>> expected = {
      {3, 0}, {1, 0}, {1, 1}};
  ASSERT_EQ(computation.indexes_multi.size(), 1u);
  EXPECT_EQ(computation.indexes_multi[0], expected);
}

// Fills *nnet and returns the model's description; its left and right context tell the callers how
// many extra input frames a request needs on each side.
TestModel GeneratedModel(bool subsampling, bool integer_layers, Nnet* nnet) {
  TestModelConfig config;
  config.subsampling = subsampling;
  config.integer_layers = integer_layers;
  return ReadTestModel(config, nnet);
}

TEST(CompilerTest, StoreStatsFollowsExactlyTheStatisticsComponents) {
  Nnet nnet;
  const TestModel model = GeneratedModel(false, false, &nnet);
  for (bool store : {false, true}) {
    SCOPED_TRACE(store);
    // The input range is widened by the model's context on both sides so that all ten outputs can
    // be computed.
    ComputationRequest request =
        Request(-model.left_context, 10 + model.right_context, 0, 10);
    request.store_component_stats = store;
    const NnetComputation c = Compile(nnet, request);
    int32_t stats = 0;
    for (size_t i = 0; i < c.commands.size(); ++i) {
      const Command& command = c.commands[i];
      if (command.command_type == kStoreStats) {
        ++stats;
        // The statistics command has to come directly after the propagate it belongs to and name
        // the same component and the same output sub-matrix, so index 0 cannot hold one and
        // looking back one command is enough.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(c.commands[i - 1].command_type, kPropagate);
        EXPECT_EQ(command.arg1, c.commands[i - 1].arg1);
        EXPECT_EQ(command.arg2, c.commands[i - 1].arg4);
      }
      if (command.command_type != kPropagate) continue;
      const std::string type = nnet.GetComponent(command.arg1)->Type();
      const bool stores = type == "RectifiedLinearComponent" ||
                          type == "LogSoftmaxComponent";
      // Checked in both directions: a rectifier or log-softmax must be followed by a statistics
      // command when storing is on, and any other component, or any component when storing is off,
      // must not be.
      const bool followed = i + 1 < c.commands.size() &&
                            c.commands[i + 1].command_type == kStoreStats;
      EXPECT_EQ(followed, store && stores) << type;
    }
    // The total catches a run in which the loop above met no matching components at all; this
    // model configuration is expected to have four of them.
    EXPECT_EQ(stats, store ? 4 : 0);
  }
}

// The first matrix whose debug cindexes are of `node_name`.
int32_t MatrixOfNode(const Nnet& nnet, const NnetComputation& c,
                     const std::string& node_name) {
  // Works only on a computation compiled with debug information; with an empty table the loop does
  // not run and -1 comes back. Only the first row is looked at, which suffices when all rows of a
  // matrix belong to one node, and empty entries are skipped before that row is read.
  const int32_t node = nnet.GetNodeIndex(node_name);
  for (size_t m = 1; m < c.matrix_debug_info.size(); ++m) {
    const auto& info = c.matrix_debug_info[m];
    if (!info.cindexes.empty() && info.cindexes[0].first == node) {
      return static_cast<int32_t>(m);
    }
  }
  return -1;
}

TEST(CompilerTest, StrideTypesAndDimRangeViews) {
  Nnet nnet;
  const TestModel model = GeneratedModel(false, false, &nnet);
  const NnetComputation c = Compile(
      nnet, Request(-model.left_context, 10 + model.right_context, 0, 10));
  // Block-wise batch norm: its input and output are contiguous.
  for (const char* name : {"tdnn2.batchnorm_input", "tdnn2.batchnorm"}) {
    // The assertion stops the test before -1 could be used as an index into the matrix table.
    const int32_t m = MatrixOfNode(nnet, c, name);
    ASSERT_GT(m, 0) << name;
    EXPECT_EQ(c.matrices[m].stride_type, kStrideEqualNumCols) << name;
  }
  for (const char* name : {"tdnn1.batchnorm_input", "tdnn1.batchnorm",
                           "tdnn2.affine", "output"}) {
    const int32_t m = MatrixOfNode(nnet, c, name);
    ASSERT_GT(m, 0) << name;
    EXPECT_EQ(c.matrices[m].stride_type, kDefaultStride) << name;
  }
  // The dim-range node has no matrix; a sub-matrix of the batch norm's
  // output stands for it.
  EXPECT_EQ(MatrixOfNode(nnet, c, "tdnn1.low"), -1);
  // The dim-range node is expected to be a view covering all rows and the first 15 columns of its
  // source matrix, so its values need neither storage nor a copy of their own.
  const int32_t source = MatrixOfNode(nnet, c, "tdnn1.batchnorm");
  const NnetComputation::SubMatrixInfo view(
      source, 0, c.matrices[source].num_rows, 0, 15);
  bool found = false;
  for (const auto& s : c.submatrices) found = found || s == view;
  EXPECT_TRUE(found);
}

// Checks every command's arguments against the tables they name.
void CheckCommandsAreConsistent(const Nnet& nnet, const NnetComputation& c) {
  // Asserts inside a helper return from the helper only, so a caller goes on with its own checks
  // after a fatal failure here.
  const int32_t num_submatrices = static_cast<int32_t>(c.submatrices.size());
  auto rows = [&](int32_t s) { return c.submatrices[s].num_rows; };
  auto cols = [&](int32_t s) { return c.submatrices[s].num_cols; };
  int32_t propagates = 0;
  bool marker = false;
  for (const Command& command : c.commands) {
    switch (command.command_type) {
      case kPropagate: {
        ++propagates;
        // For a propagate, arg1 is the component, arg3 the input and arg4 the output sub-matrix.
        // The bounds are asserted first because the column lookups below index the table
        // unchecked.
        const Component* comp = nnet.GetComponent(command.arg1);
        ASSERT_LT(command.arg3, num_submatrices);
        ASSERT_LT(command.arg4, num_submatrices);
        EXPECT_EQ(cols(command.arg3), comp->InputDim());
        EXPECT_EQ(cols(command.arg4), comp->OutputDim());
        break;
      }
      case kMatrixCopy:
      case kMatrixAdd:
        EXPECT_EQ(rows(command.arg1), rows(command.arg2));
        EXPECT_EQ(cols(command.arg1), cols(command.arg2));
        break;
      case kCopyRows:
      case kAddRows: {
        // The list has one entry per destination row and its values are rows of the source, with
        // -1 for no source. For a source of 12 rows the accepted values run from -1 to 11. The
        // lookup throws when arg3 names no list.
        const std::vector<int32_t>& indexes = c.indexes.at(command.arg3);
        EXPECT_EQ(static_cast<int32_t>(indexes.size()), rows(command.arg1));
        EXPECT_EQ(cols(command.arg1), cols(command.arg2));
        for (int32_t i : indexes) {
          EXPECT_GE(i, -1);
          EXPECT_LT(i, rows(command.arg2));
        }
        break;
      }
      case kCopyRowsMulti:
      case kAddRowsMulti: {
        // Here arg2 names the list, as there is no single source matrix. Each pair brings its own
        // sub-matrix; one whose first member is -1 has no source, and must be skipped before it is
        // used as an index.
        const auto& list = c.indexes_multi.at(command.arg2);
        EXPECT_EQ(static_cast<int32_t>(list.size()), rows(command.arg1));
        for (const auto& p : list) {
          if (p.first == -1) continue;
          EXPECT_LT(p.second, rows(p.first));
          EXPECT_EQ(cols(p.first), cols(command.arg1));
        }
        break;
      }
      case kNoOperationMarker:
        marker = true;
        break;
      // Allocations belong before the marker and deallocations after it, so the flag being set or
      // not tells which side of the marker a command is on.
      case kAllocMatrixZeroed:
        EXPECT_FALSE(marker);
        break;
      case kDeallocMatrix:
        EXPECT_TRUE(marker);
        break;
      case kStoreStats:
        break;
      // Backward commands end up here as failures too, so this helper suits only computations
      // compiled without derivatives.
      default:
        ADD_FAILURE() << "unexpected command " << command.command_type;
    }
  }
  EXPECT_TRUE(marker);
  // Holds for networks in which each component is run by exactly one step; a network that shares a
  // component between nodes would need another count.
  EXPECT_EQ(propagates, nnet.NumComponents());
}

// Covers 32 compilations: four model configurations, four chunk lengths including a single frame,
// and two start times. Starting at 5 as well as 0 shows that nothing depends on the chunk
// beginning at time zero.
TEST(CompilerTest, EveryGeneratedNetworkCompilesForChunkRequests) {
  for (bool subsampling : {false, true}) {
    for (bool integer_layers : {false, true}) {
      Nnet nnet;
      const TestModel model =
          GeneratedModel(subsampling, integer_layers, &nnet);
      for (int32_t chunk : {1, 3, 7, 20}) {
        for (int32_t first : {0, 5}) {
          SCOPED_TRACE(testing::Message()
                       << "subsampling " << subsampling << " integer "
                       << integer_layers << " chunk " << chunk << " first "
                       << first);
          const NnetComputation c = Compile(
              nnet, Request(first - model.left_context,
                            first + chunk + model.right_context, first,
                            first + chunk));
          CheckCommandsAreConsistent(nnet, c);
          const auto& out = c.input_output_info.at(nnet.GetNodeIndex("output"));
          EXPECT_EQ(c.matrices[out.first].num_rows, chunk);
        }
      }
    }
  }
}

TEST(CompilerTest, Errors) {
  Nnet nnet;
  MakeChainNnet(&nnet);
  CompilerOptions opts;
  NnetComputation c;
  // Output t = 10 needs input t = 11: the builder's explanation is logged,
  // then the error is raised.
  testing::internal::CaptureStderr();
  // Stays empty when nothing is thrown, and the search for the message below then fails, so a
  // compile that wrongly succeeds is noticed.
  std::string what;
  try {
    // The temporary request lives until the end of the whole statement, which covers the call that
    // reads it through the compiler's reference.
    Compiler(Request(-1, 11, 0, 11), nnet)
        .CreateComputation(opts, NnetCacheOpt(), &c);
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(what.find(") Not all outputs were computable, cannot create "
                      "computation."),
            std::string::npos)
      << what;
  const size_t explained = log.find("output(0, 10");
  EXPECT_NE(explained, std::string::npos) << log;
  // The order matters to someone reading the log: the explanation of the output that could not be
  // computed has to come before the general error.
  EXPECT_LT(explained, log.find("Not all outputs were computable")) << log;

}

// ---- Backward commands ----

// The printed backward commands: those after the marker, without the
// deallocations.
std::vector<std::string> BackwardLines(const Nnet& nnet,
                                       const NnetComputation& c) {
  std::vector<std::string> lines;
  c.GetCommandStrings(nnet, nullptr, &lines);
  std::vector<std::string> backward;
  bool after_marker = false;
  for (const std::string& line : lines) {
    // Drops the "c12: " style prefix so that the expected texts do not depend on how many forward
    // commands come first. The marker is tested after the push, which keeps the marker line itself
    // out of the result.
    const std::string text = line.substr(line.find(": ") + 2);
    if (after_marker && text.find(" = []") == std::string::npos) {
      backward.push_back(text);
    }
    if (text == "# begin backward commands") after_marker = true;
  }
  return backward;
}

// Takes explicit lists of times instead of ranges, so a request can have gaps such as 0, 2, 4. The
// second input is added only when it has times, and the output derivative is always requested,
// since without it there would be nothing to propagate back.
ComputationRequest TimesRequest(const std::vector<int32_t>& input_times,
                                const std::vector<int32_t>& ivector_times,
                                const std::vector<int32_t>& output_times,
                                bool input_deriv, bool ivector_deriv = false) {
  ComputationRequest request;
  request.inputs.emplace_back();
  request.inputs[0].name = "input";
  for (int32_t t : input_times) request.inputs[0].indexes.emplace_back(0, t, 0);
  request.inputs[0].has_deriv = input_deriv;
  if (!ivector_times.empty()) {
    request.inputs.emplace_back();
    request.inputs[1].name = "ivector";
    request.inputs[1].has_deriv = ivector_deriv;
    for (int32_t t : ivector_times) {
      request.inputs[1].indexes.emplace_back(0, t, 0);
    }
  }
  request.outputs.emplace_back();
  request.outputs[0].name = "output";
  for (int32_t t : output_times) {
    request.outputs[0].indexes.emplace_back(0, t, 0);
  }
  request.outputs[0].has_deriv = true;
  return request;
}

// Networks whose output reads the inputs directly through one descriptor:
// the backward commands of each row map.
TEST(CompilerBackwardTest, DescriptorRowMapsGiveTheirAddCommands) {
  using test_desc::Fwd;
  // A plain function pointer is enough for the descriptor because the lambdas below capture
  // nothing.
  struct Case {
    const char* name;
    Descriptor (*descriptor)(int32_t input, int32_t ivector);
    ComputationRequest request;
    std::vector<std::string> expected;
  };
  // A requested derivative matrix directly follows its value matrix in the numbering. In the first
  // case the list has one entry per row of m2, the destination: input times 0, 2, 4 receive output
  // rows 0, 1, 2 and the odd times get -1, so nothing is added to them.
  const Case cases[] = {
      {"every other row of a source twice the size",
       [](int32_t in, int32_t) { return test_desc::One(in); },
       TimesRequest({0, 1, 2, 3, 4, 5}, {}, {0, 2, 4}, true),
       // m2 is the input's derivative, m4 the output's.
       {"m2.AddRows(m4[0, -1, 1, -1, 2, -1])"}},
      {"two rows from each source row",
       [](int32_t in, int32_t) {
         // Rounding down to a multiple of 2 makes output times 0 and 1 read t = 0 and times 2 and
         // 3 read t = 2. Going back, input row 0 collects output rows 0:1 and row 1 collects rows
         // 2:3, so each destination row sums a contiguous range.
         return test_desc::Append(
             test_desc::Simple(test_desc::Round(test_desc::Node(in), 2)));
       },
       TimesRequest({0, 2}, {}, {0, 1, 2, 3}, true),
       {"m2.AddRowRanges(m4, [0:1,2:3])"}},
      {"rows alternately from two sources",
       [](int32_t in, int32_t iv) {
         // Even output times read the first input and odd ones the second. Output derivative rows
         // 0 to 3 therefore go to m2 row 0, m4 row 0, m2 row 1 and m4 row 1, one destination per
         // row.
         return test_desc::Append(test_desc::Simple(
             test_desc::Switch(test_desc::Node(in), test_desc::Node(iv))));
       },
       TimesRequest({0, 2}, {1, 3}, {0, 1, 2, 3}, true, true),
       {"m6.AddToRowsMulti([m2(0,:),m4(0,:),m2(1,:),m4(1,:)])"}},
      {"some rows from no source",
       [](int32_t in, int32_t) {
         // The row without a source on the forward pass gets NULL as its destination: the
         // derivative of output t = 0 goes nowhere, and t = 1, 2, 3 go to input rows 0, 1, 2.
         return test_desc::Append(test_desc::IfDefined(
             test_desc::Simple(test_desc::Offset(in, -1))));
       },
       TimesRequest({0, 1, 2}, {}, {0, 1, 2, 3}, true),
       {"m4.AddToRowsMulti([NULL,m2(0,:),m2(1,:),m2(2,:)])"}},
      {"a part whose source has no derivative",
       [](int32_t in, int32_t iv) {
         // The two parts occupy columns 0:1 and 2:3 of the output. Only the first input wants a
         // derivative, so just the first column range is added back; with no derivative matrix for
         // the second input, the output's derivative is m5.
         return test_desc::Append(test_desc::Simple(in),
                                  test_desc::Simple(iv));
       },
       TimesRequest({0, 1, 2}, {0, 1, 2}, {0, 1, 2}, true),
       {"m2 += m5(0:2, 0:1)"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Nnet nnet;
    NnetBuilderForTest b(&nnet);
    const int32_t in = b.AddInput("input", 2);
    // The network has both inputs in every case; a case that does not use the second one simply
    // leaves it out of its request.
    const int32_t iv = b.AddInput("ivector", 2);
    b.AddOutput("output", k.descriptor(in, iv));
    NnetComputation c;
    Compiler(k.request, nnet).CreateComputation(CompilerOptions(),
                                                NnetCacheOpt(), &c);
    EXPECT_EQ(BackwardLines(nnet, c), k.expected);
    EXPECT_EQ(ErrorTextOf([&] { CheckComputation(nnet, k.request, c, true); }),
              "");
  }
}

TEST(CompilerBackwardTest, ChainGetsBackpropsAndAMatrixAdd) {
  Nnet nnet;
  MakeChainNnet(&nnet);
  ComputationRequest request = Request(-1, 11, 0, 10);
  request.outputs[0].has_deriv = true;
  // With this flag the affine layer gets its backprop although its own input has no derivative,
  // which is why the last argument of that command is NULL. The commands run from the output back,
  // each derivative being complete before the backprop that reads it.
  request.need_model_derivative = true;
  const NnetComputation c = Compile(nnet, request);
  // m10 the output's derivative, m8 relu1's, m6 relu1_input's, m4
  // affine1's; no input derivative is wanted.
  EXPECT_EQ(BackwardLines(nnet, c),
            (std::vector<std::string>{
                "m8 += m10",
                "relu1.Backprop(NULL, [], m7, m8, [component-pointer], &m6)",
                "m4 += m6",
                "affine1.Backprop(NULL, m2, [], m4, [component-pointer], "
                "NULL)"}));
  EXPECT_EQ(ErrorTextOf([&] { CheckComputation(nnet, request, c, true); }),
            "");
}

TEST(CompilerBackwardTest, BackpropArgumentsFollowTheComponentsNeeds) {
  // The casts give all list elements one type, without which the loop's braced list would not
  // compile.
  for (int32_t needs : {0, int32_t{kBackpropNeedsInput},
                        int32_t{kBackpropNeedsOutput},
                        int32_t{kBackpropNeedsInput | kBackpropNeedsOutput}}) {
    Nnet nnet;
    NnetBuilderForTest b(&nnet);
    const int32_t in = b.AddInput("input", 3);
    b.AddComponent("c", new PropsComponent(3, 3, kSimpleComponent | needs));
    b.AddComponentNode("c", 0, test_desc::One(in));
    b.AddOutput("output", test_desc::One(b.Node("c")));
    ComputationRequest request = Request(0, 4, 0, 4);
    request.outputs[0].has_deriv = true;
    // Asking for the input's derivative gives the backprop a place to write its result, so arg6
    // can be expected to be set whichever values the component needs.
    request.inputs[0].has_deriv = true;
    const NnetComputation c = Compile(nnet, request);
    int32_t num_backprops = 0;
    for (const Command& command : c.commands) {
      if (command.command_type != kBackprop) continue;
      ++num_backprops;
      // arg3 and arg4 are the input and output values, passed only when the component declares
      // that its backprop reads them; 0 stands for no matrix. arg5 and arg6 are the derivatives at
      // the output and input, which this request needs in all four runs.
      EXPECT_EQ(command.arg3 != 0, (needs & kBackpropNeedsInput) != 0);
      EXPECT_EQ(command.arg4 != 0, (needs & kBackpropNeedsOutput) != 0);
      EXPECT_GT(command.arg5, 0);
      EXPECT_GT(command.arg6, 0);
    }
    EXPECT_EQ(num_backprops, 1);
    EXPECT_EQ(ErrorTextOf([&] { CheckComputation(nnet, request, c, true); }),
              "");
  }
}

TEST(CompilerTest, VerboseLevelFiveLogsTheDerivativeFlags) {
  Nnet nnet;
  MakeChainNnet(&nnet);
  // The verbose level is global to the process, so it is saved here and put back before the check,
  // to keep later tests from logging at level 5.
  const int32_t saved = g_kaldi_verbose_level;
  g_kaldi_verbose_level = 5;
  testing::internal::CaptureStderr();
  Compile(nnet, Request(-1, 11, 0, 10));
  const std::string log = testing::internal::GetCapturedStderr();
  g_kaldi_verbose_level = saved;
  // One letter per step, in step order. The chain has six steps and this request asks for no
  // derivative, hence six times f.
  EXPECT_NE(log.find("deriv_needed = ffffff\n"), std::string::npos) << log;
}

TEST(CompilerTest, AppendCindexesKeepsWhatIsThere) {
  std::vector<Cindex> out = {Cindex(7, Index(0, 1, 0))};
  // The new entries take the given node, 2, and keep the order of their indexes; the entry of node
  // 7 already in the vector must stay in front.
  AppendCindexes(2, {Index(0, 4, 0), Index(1, 5, 2)}, &out);
  EXPECT_EQ(out, (std::vector<Cindex>{Cindex(7, Index(0, 1, 0)),
                                      Cindex(2, Index(0, 4, 0)),
                                      Cindex(2, Index(1, 5, 2))}));
}


// input (dim 2) -> c1 (affine) -> c2 (affine over c1 at the given offsets)
// -> output.
void MakeTwoLayerNnet(const std::vector<int32_t>& offsets, Nnet* nnet) {
  // c1 is added before c2, so their component numbers are 0 and 1; the layout test looks them up
  // by these numbers.
  NnetBuilderForTest b(nnet);
  const int32_t in = b.AddInput("input", 2);
  b.AddComponentNode("c1", b.AddComponent("c1", test_desc::Affine(2, 2)),
                     test_desc::One(in));
  std::vector<std::unique_ptr<SumDescriptor>> parts;
  for (int32_t o : offsets) {
    parts.push_back(test_desc::Simple(test_desc::Offset(b.Node("c1"), o)));
  }
  // The offsets are appended, not summed, so the input of c2 is as wide as all parts together:
  // three offsets of two columns each give 6.
  const int32_t c2 = b.AddComponent(
      "c2", test_desc::Affine(2 * static_cast<int32_t>(offsets.size()), 2));
  b.AddComponentNode("c2", c2, Descriptor(std::move(parts)));
  b.AddOutput("output", test_desc::One(b.Node("c2")));
}

TEST(CompilerTest, FrameCacheLayoutFollowsTheTimesOfThePreviousChunk) {
  struct Case {
    const char* name;
    std::vector<int32_t> offsets;
    ComputationRequest request;
    int32_t chunk_size, factor;
    // (new, cache, offset) of c1 and c2.
    std::vector<int32_t> c1, c2;
  };
  // New and cached frames add up to the rows c1 has in the request. In the first case c2 runs at t
  // = 0 to 2, and three frames earlier it ran at -3 to -1, reading c1 at -4 to 0. Of the current
  // rows, -1 to 3, the leading two overlap, which leaves 3 new. c2 is the last component and takes
  // over nothing in any case.
  const std::vector<Case> cases = {
      // c1 at t = -1 ... 3: times -1 and 0 were produced before.
      {"worked", {-1, 0, 1}, ChunkRequest(1, 5, 3, 1), 3, 1, {3, 2, 0},
       {3, 0, 0}},
      // The previous chunk had c2's input at -3, -6, ... -21, so c1 at -3
      // and 0 (and none after 0).
      {"factor 3", {-3, 0, 3}, ChunkRequest(3, 25, 7, 3), 21, 3, {7, 2, 0},
       {7, 0, 0}},
      {"factor above chunk", {-1, 0, 1}, ChunkRequest(1, 5, 3, 1), 2, 3,
       {5, 0, 0}, {3, 0, 0}},
      {"one output row", {-1, 0, 1}, ChunkRequest(1, 3, 1, 1), 3, 1,
       {3, 0, 0}, {1, 0, 0}},
      {"first time not produced", {5}, ChunkRequest(-5, 3, 3, 1), 3, 1,
       {3, 0, 0}, {3, 0, 0}},
      {"every time produced", {-3}, ChunkRequest(3, 3, 3, 1), 3, 1,
       {0, 3, 0}, {3, 0, 0}},
  };
  for (const Case& k : cases) {
    Nnet nnet;
    MakeTwoLayerNnet(k.offsets, &nnet);
    NnetCacheOpt opt;
    opt.enable = true;
    opt.chunk_size = k.chunk_size;
    opt.frame_subsampling_factor = k.factor;
    const NnetComputation c = Compile(nnet, k.request, CompilerOptions(), opt);
    const NnetCacheLayout& l = c.cache_layout;
    for (int32_t comp : {0, 1}) {
      const std::vector<int32_t>& want = comp == 0 ? k.c1 : k.c2;
      // The lookups throw when a component is not listed, so this also checks that both components
      // have entries, including those with no cached frames.
      EXPECT_EQ((std::vector<int32_t>{l.new_frames.at(comp),
                                      l.cache_frames.at(comp),
                                      l.cache_offset.at(comp)}),
                want)
          << k.name << " c" << comp + 1;
    }
    // The same request with only the switch changed: the three maps must then be empty, not filled
    // with zeros.
    opt.enable = false;
    const NnetCacheLayout off =
        Compile(nnet, k.request, CompilerOptions(), opt).cache_layout;
    EXPECT_TRUE(off.new_frames.empty() && off.cache_frames.empty() &&
                off.cache_offset.empty())
        << k.name;
  }
}

TEST(NnetCacheTest, EntriesFollowTheLayout) {
  // The cache stores only a pointer to its layout, so both layouts have to stay alive and in place
  // while the cache uses them.
  NnetCacheLayout layout, other;
  layout.cache_frames = {{0, 2}, {1, 0}};
  layout.cache_offset = {{0, 1}, {1, 0}};
  layout.new_frames = {{0, 3}, {1, 5}};
  NnetCache cache;
  cache.SetLayout(&layout);
  // Setting a layout creates no entries; they appear only when rows are stored.
  EXPECT_FALSE(cache.HasCache(0));
  EXPECT_THROW(cache.GetComponentCache(0), std::out_of_range);
  EXPECT_EQ(cache.GetComponentCacheFrames(0), 2);
  EXPECT_EQ(cache.GetComponentCacheOffset(0), 1);
  EXPECT_EQ(cache.GetComponentNewFrames(1), 5);
  EXPECT_THROW(cache.GetComponentNewFrames(2), std::out_of_range);
  // A component the layout does not list is refused, and the check that follows makes sure the
  // failed call leaves no empty entry behind, as such an entry would count as present.
  EXPECT_THROW(cache.SetComponentCache(2, Matrix<float>(1, 1)),
               std::out_of_range);
  EXPECT_FALSE(cache.HasCache(2));
  Matrix<float> rows(2, 3);
  rows(1, 2) = 5;
  cache.SetComponentCache(0, rows);
  // The address of the stored data is remembered to show that a second store of the same size
  // writes into the existing matrix, while the changed element shows that the values are really
  // copied again.
  const float* data = cache.GetComponentCache(0).Data();
  rows(1, 2) = 6;
  cache.SetComponentCache(0, rows);
  EXPECT_EQ(cache.GetComponentCache(0).Data(), data);  // reused
  EXPECT_EQ(cache.GetComponentCache(0)(1, 2), 6);
  // No cache frames: an empty entry, which counts.
  cache.SetComponentCache(1, rows);
  EXPECT_TRUE(cache.HasCache(1));
  EXPECT_EQ(cache.GetComponentCache(1).NumRows(), 0);
  // Setting the layout already held, as happens before every chunk, must keep the rows of the
  // previous chunk; a different layout drops them all, because their frame counts need not fit it.
  cache.SetLayout(&layout);
  EXPECT_TRUE(cache.HasCache(0));
  cache.SetLayout(&other);
  EXPECT_FALSE(cache.HasCache(0));
  EXPECT_FALSE(cache.HasCache(1));
  // Returning to the first layout does not bring old entries back, so one is stored again to give
  // the reset something to remove.
  cache.SetLayout(&layout);
  cache.SetComponentCache(1, rows);
  cache.Reset();
  EXPECT_FALSE(cache.HasCache(1));
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
