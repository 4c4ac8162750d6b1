/*
 * Exercises the optimizer at three levels. The option tests cover registration, serialization and
 * equality. The pass tests run single passes on small command lists written by hand, where the
 * expected result can be worked out command by command. The remaining tests compile generated
 * networks and compare outputs bit for bit before and after optimizing, or in chunks against the
 * whole utterance. Cache hits are recognized by counting memory allocations, so those tests depend
 * on a hit allocating nothing. Tests that raise the global verbose level must put it back.
 */
#include "engine/nnet3/nnet-optimize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/allocation_counter_for_test.h"
#include "engine/nnet3/computation_dump_for_test.h"
#include "engine/nnet3/nnet-analyze.h"
#include "engine/nnet3/nnet-compile.h"
#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet-optimize-utils.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "engine/nnet3/nnet_run_for_test.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "engine/util/options_recorder_for_test.h"
#include "util/kaldi-error.h"
#include "matrix/matrix-test-util.h"
#include "util/parse-options.h"

namespace kaldi {
namespace nnet3 {
namespace {

using Command = NnetComputation::Command;

// ---- Options ----

// The group as its callers register it: under the "optimization" prefix.
void RegisterOptimizationOptions(NnetOptimizeOptions* opts,
                                 OptionsItf* options) {
  // The prefixed parser lives only for this call. It passes the registrations on to the outer
  // options under their full names, and those remain after it is gone.
  ParseOptions prefixed("optimization", options);
  opts->Register(&prefixed);
}

TEST(NnetOptimizeOptionsTest, RegistersThirteenPrefixedOptionsInOrder) {
  zelvar::test_support::OptionsRecorder recorder;
  NnetOptimizeOptions opts;
  RegisterOptimizationOptions(&opts, &recorder);
  // Each row gives the full name, the type, the default as text and the address of the field. The
  // address catches an option wired to the wrong flag, which name and default could not show,
  // since eleven of the options are bools with default true.
  const zelvar::test_support::ExpectedOption expected[] = {
      {"optimization.optimize", "bool", "true", &opts.optimize},
      {"optimization.consolidate-model-update", "bool", "true",
       &opts.consolidate_model_update},
      {"optimization.propagate-in-place", "bool", "true",
       &opts.propagate_in_place},
      {"optimization.backprop-in-place", "bool", "true",
       &opts.backprop_in_place},
      {"optimization.convert-addition", "bool", "true",
       &opts.convert_addition},
      {"optimization.remove-assignments", "bool", "true",
       &opts.remove_assignments},
      {"optimization.allow-left-merge", "bool", "true",
       &opts.allow_left_merge},
      {"optimization.allow-right-merge", "bool", "true",
       &opts.allow_right_merge},
      {"optimization.initialize-undefined", "bool", "true",
       &opts.initialize_undefined},
      {"optimization.move-sizing-commands", "bool", "true",
       &opts.move_sizing_commands},
      {"optimization.allocate-from-other", "bool", "true",
       &opts.allocate_from_other},
      {"optimization.min-deriv-time", "int", "-2147483648",
       &opts.min_deriv_time},
      {"optimization.max-deriv-time", "int", "2147483647",
       &opts.max_deriv_time},
  };
  // The first helper compares the list in order; the second goes through the same registration
  // function to check that parsing sets the options.
  zelvar::test_support::ExpectRecorded(recorder.options(), expected);
  zelvar::test_support::ExpectParsingSetsEveryOption<NnetOptimizeOptions>(
      RegisterOptimizationOptions);
}

TEST(NnetOptimizeOptionsTest, OptionValuesReachTheFields) {
  ParseOptions po("usage");
  ParseOptions prefixed("optimization", &po);
  NnetOptimizeOptions opts;
  opts.Register(&prefixed);
  const char* argv[] = {"prog", "--optimization.min-deriv-time=-7",
                        "--optimization.allow-left-merge=false"};
  // The count of 3 includes the program name. The last expectation makes sure that switching off
  // left merging leaves its neighbour alone.
  po.Read(3, argv);
  EXPECT_EQ(opts.min_deriv_time, -7);
  EXPECT_FALSE(opts.allow_left_merge);
  EXPECT_TRUE(opts.allow_right_merge);
}

// Changes two flags and both time bounds, so that a field lost on the way would come back with its
// default and make the comparison fail. The exact text is pinned only for text mode; binary mode
// is covered by the round trip.
TEST(NnetOptimizeOptionsTest, WriteReadRoundTripAndEquality) {
  NnetOptimizeOptions changed;
  changed.propagate_in_place = false;
  changed.allocate_from_other = false;
  changed.min_deriv_time = -3;
  changed.max_deriv_time = 12;
  EXPECT_FALSE(changed == NnetOptimizeOptions());
  for (bool binary : {false, true}) {
    std::ostringstream os;
    changed.Write(os, binary);
    if (!binary) {
      EXPECT_EQ(os.str(),
                "<NnetOptimizeOptions> <Optimize> T <ConsolidateModelUpdate> T "
                "<PropagateInPlace> F <BackpropInPlace> T <ConvertAddition> T "
                "<RemoveAssignments> T <AllowLeftMerge> T <AllowRightMerge> T "
                "<InitializeUndefined> T <MoveSizingCommands> T "
                "<AllocateFromOther> F <MinDerivTime> -3 <MaxDerivTime> 12 "
                "</NnetOptimizeOptions> ");
    }
    std::istringstream is(os.str());
    NnetOptimizeOptions read;
    read.Read(is, binary);
    EXPECT_TRUE(read == changed);
  }
  // max_deriv_time is the last field in the comparison, so a difference there alone shows that the
  // comparison reaches the end of the list.
  NnetOptimizeOptions one_field;
  one_field.max_deriv_time = 0;
  EXPECT_FALSE(one_field == NnetOptimizeOptions());
}

// The opening token is right and the second one misspelled, so the error must come from the check
// of an inner token. ErrorTextOf gives the message of the error thrown by the call, or an empty
// string if there is none.
TEST(NnetOptimizeOptionsTest, ReadingAnotherTokenIsAnError) {
  std::istringstream wrong("<NnetOptimizeOptions> <Optimise> T");
  EXPECT_EQ(ErrorTextOf([&] { NnetOptimizeOptions().Read(wrong, false); }),
            "Expected token \"<Optimize>\", got instead \"<Optimise>\".");
}

// ---- Passes on hand-built computations ----

// Components: 0 affine-like (4 -> 3), 1 plain simple (3 -> 3).
// Nodes: input (0), a_input (1), a (2), output (3).
class PassTest : public testing::Test {
 protected:
  // Only the affine component gets a node. "plain" is reachable just by its number 1, which the
  // hand-written Propagate commands use directly.
  PassTest() {
    NnetBuilderForTest b(&nnet_);
    const int32_t in = b.AddInput("input", 4);
    b.AddComponent("affine",
                   new PropsComponent(4, 3,
                                      kSimpleComponent | kUpdatableComponent |
                                          kBackpropNeedsInput));
    b.AddComponent("plain", new PropsComponent(3, 3, kSimpleComponent));
    b.AddComponentNode("a", 0, test_desc::One(in));
    b.AddOutput("output", test_desc::One(b.Node("a")));
  }

  // m1 input (5 x 4), m2 hidden, m3 output; an add into m3 at command 3
  // (its destination only zeroed before) and at command 4 (written
  // before).
  static NnetComputation Adds() {
    // NewMatrix numbers matrices from 1, as 0 is reserved, and also makes a submatrix covering the
    // whole matrix under the same number, so 2 in a command means all of m2. The input m1 has no
    // allocation and the output m3 no deallocation, because both belong to the caller. Tests edit
    // the commands by position: 0 and 1 allocate, 2 propagates, 3 and 4 add, 5 is the marker, 6
    // and 7 free.
    NnetComputation c;
    c.NewMatrix(5, 4, kDefaultStride);
    c.NewMatrix(5, 3, kDefaultStride);
    c.NewMatrix(5, 3, kDefaultStride);
    c.component_precomputed_indexes = {nullptr};
    c.input_output_info[0] = {1, 0};
    c.input_output_info[3] = {3, 0};
    // The index lists let the row-wise commands do the same as the plain add. The first
    // multi-index list names rows 0 to 4 of m2 as sources, the second rows 0 to 4 of m3 as
    // destinations.
    c.indexes = {{0, 1, 2, 3, 4}};
    c.indexes_multi = {{{2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}},
                       {{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}}};
    c.commands = {
        Command(kAllocMatrixZeroed, 2),  Command(kAllocMatrixZeroed, 3),
        Command(kPropagate, 0, 0, 1, 2), Command(kMatrixAdd, 3, 2),
        Command(kMatrixAdd, 3, 2),       Command(kNoOperationMarker),
        Command(kDeallocMatrix, 2),      Command(kDeallocMatrix, 1),
    };
    return c;
  }

  std::vector<CommandType> Types(const NnetComputation& c) const {
    std::vector<CommandType> types;
    for (const Command& command : c.commands) {
      types.push_back(command.command_type);
    }
    return types;
  }

  Nnet nnet_;
};

TEST_F(PassTest, AdditionBecomesCopyOnlyWhereTheDestinationWasOnlyZeroed) {
  // The last case has its source in arg1 and finds its destination through the second multi-index
  // list, so the pass must look at the submatrices a command writes and not at its first argument.
  const std::pair<Command, CommandType> cases[] = {
      {Command(kMatrixAdd, 3, 2), kMatrixCopy},
      {Command(kAddRows, 3, 2, 0), kCopyRows},
      {Command(kAddRowsMulti, 3, 0), kCopyRowsMulti},
      {Command(kAddToRowsMulti, 2, 1), kCopyToRowsMulti},
  };
  for (const auto& k : cases) {
    NnetComputation c = Adds();
    // Command 3 is the first to touch m3 after its zeroing and may be converted. Command 4 adds to
    // what command 3 left there; turning it into a copy would lose that.
    c.commands[3] = k.first;
    ConvertAdditionToAssignment(nnet_, &c);
    EXPECT_EQ(c.commands[3].command_type, k.second) << k.first.command_type;
    EXPECT_EQ(c.commands[3].arg1, k.first.arg1);
    EXPECT_EQ(c.commands[4].command_type, kMatrixAdd);  // written before
    // The check with rewrite checking on shows that the converted list still counts as a proper
    // computation.
    EXPECT_EQ(ErrorTextOf([&] {
                CheckComputation(nnet_, ComputationRequest(), c, true);
              }),
              "");
  }
  for (CommandType t : {kAllocMatrixUndefined, kAllocMatrixFromOther}) {
    NnetComputation c = Adds();
    // Replaces the allocation of m2, which comes first in the list, so the pass stops before it
    // reaches an add.
    c.commands[0] = Command(t, 2, 3);
    EXPECT_EQ(ErrorTextOf([&] { ConvertAdditionToAssignment(nnet_, &c); }),
              "Cannot call ConvertAdditionToAssignment after allowing "
              "undefined initialization.");
  }
}

TEST_F(PassTest, ZeroingIsDroppedOnlyWhereNothingReadsIt) {
  // The edit functions are lambdas without captures, which convert to plain function pointers. The
  // two types are what commands 0 and 1 must have after the pass.
  struct Case {
    const char* name;
    void (*edit)(NnetComputation*);
    CommandType m2_alloc, m3_alloc;
  };
  const Case cases[] = {
      // m3 is first added to: the zeros are read.
      {"adds", [](NnetComputation*) {}, kAllocMatrixUndefined,
       kAllocMatrixZeroed},
      {"first add a copy",
       [](NnetComputation* c) { c->commands[3].command_type = kMatrixCopy; },
       kAllocMatrixUndefined, kAllocMatrixUndefined},
      {"output touched only by its zeroing",
       [](NnetComputation* c) {
         // Without the adds, the zeroing is the only access to m3. As m3 is an output, those zeros
         // are its final content and must stay. m2 is still written by the propagation before
         // anything reads it, so its zeroing goes.
         c->commands[3] = Command(kNoOperation);
         c->commands[4] = Command(kNoOperation);
       },
       kAllocMatrixUndefined, kAllocMatrixZeroed},
      {"half the hidden matrix read before it is written",
       [](NnetComputation* c) {
         // The new submatrix splits m2 into two variables, rows 0-1 and rows 2-4. Command 2 now
         // reads both before the propagation writes the first one, so the zeros are visible and
         // the whole allocation stays zeroed.
         c->NewSubMatrix(2, 0, 2, 0, -1);  // s4: rows 0-1 of m2
         c->commands[2] = Command(kMatrixAdd, 3, 2);
         c->commands[3] = Command(kPropagate, 0, 0, 1, 4);
       },
       kAllocMatrixZeroed, kAllocMatrixZeroed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NnetComputation c = Adds();
    k.edit(&c);
    RemoveUnnecessaryZeroing(nnet_, &c);
    EXPECT_EQ(c.commands[0].command_type, k.m2_alloc);
    EXPECT_EQ(c.commands[1].command_type, k.m3_alloc);
  }
}

TEST_F(PassTest, SizingCommandsMoveNextToFirstAndLastUse) {
  NnetComputation c = Adds();
  c.NewMatrix(2, 2, kDefaultStride);  // m4: allocated, freed, never used
  c.commands = {
      Command(kAllocMatrixZeroed, 2),  // 0
      Command(kAllocMatrixUndefined, 3),  // 1
      Command(kAllocMatrixZeroed, 4),  // 2
      Command(kPropagate, 0, 0, 1, 2),  // 3
      Command(kPropagate, 1, 0, 2, 3),  // 4
      Command(kNoOperationMarker),  // 5
      Command(kDeallocMatrix, 4),  // 6
      Command(kDeallocMatrix, 1),  // 7
      Command(kDeallocMatrix, 2),  // 8
  };
  c.commands[4] = Command(kMatrixAdd, 3, 2);
  // Inserting at position 4 shifts the add and what follows by one. The affine component now fills
  // m3 before the add, so m3 can begin undefined.
  c.commands.insert(c.commands.begin() + 4, Command(kPropagate, 0, 0, 1, 3));
  // Now: 4 affine(m1 -> m3), 5 m3 += m2, 6 marker, 7 free m4, 8 free m1,
  // 9 free m2.
  MoveSizingCommands(nnet_, &c);
  // The keys behind this order are: m4 allocated 6 and freed 7, m2 allocated 8, first propagation
  // 9, m3 allocated 11, second propagation 12, m1 freed 13, add 15, m2 freed 16, marker 18. m4 has
  // no use beyond its own zeroing, so it is freed directly after its allocation.
  EXPECT_EQ(CommandLines(nnet_, c),
            (std::vector<std::string>{
                "m4 = zeros(2,2)", "m4 = []", "m2 = zeros(5,3)",
                "affine.Propagate(NULL, m1, &m2)", "m3 = undefined(5,3)",
                "affine.Propagate(NULL, m1, &m3)", "m1 = []", "m3 += m2",
                "m2 = []", "# begin backward commands"}));

  // Two allocations first used by the same command keep their order.
  for (bool m2_first : {false, true}) {
    // Both allocations are first needed by the copy at command 3 and get the key 3 * 3 - 1 = 8, so
    // the original position decides. The marker at command 1 has key 3 and therefore moves ahead
    // of both.
    NnetComputation t = Adds();
    t.commands = {Command(kAllocMatrixUndefined, m2_first ? 2 : 3),
                  Command(kNoOperationMarker),
                  Command(kAllocMatrixUndefined, m2_first ? 3 : 2),
                  Command(kMatrixCopy, 3, 2), Command(kDeallocMatrix, 2)};
    MoveSizingCommands(nnet_, &t);
    const std::vector<std::string> lines = CommandLines(nnet_, t);
    EXPECT_EQ(lines[0], "# begin backward commands");
    EXPECT_EQ(lines[1], m2_first ? "m2 = undefined(5,3)" : "m3 = undefined(5,3)");
    EXPECT_EQ(lines[2], m2_first ? "m3 = undefined(5,3)" : "m2 = undefined(5,3)");
  }
}

TEST_F(PassTest, SameShapeMatricesShareMemoryWithinOneStrideType) {
  for (bool zeroed : {false, true}) {
    NnetComputation c = Adds();
    c.NewMatrix(5, 3, kDefaultStride);       // m4
    c.NewMatrix(5, 3, kStrideEqualNumCols);  // m5
    // m2 is freed at command 4 and m4, of equal shape, is allocated at command 5, so they pair up.
    // m3 has the same shape but is allocated at command 2, before the free, and cannot take that
    // memory.
    c.commands = {
        Command(kAllocMatrixUndefined, 2),
        Command(kPropagate, 0, 0, 1, 2),
        Command(kAllocMatrixZeroed, 3),
        Command(kPropagate, 1, 0, 2, 3),
        Command(kDeallocMatrix, 2),
        Command(zeroed ? kAllocMatrixZeroed : kAllocMatrixUndefined, 4),
        Command(kPropagate, 1, 0, 3, 4),
        Command(kDeallocMatrix, 4),
        Command(kAllocMatrixUndefined, 5),  // other stride: not paired
        Command(kPropagate, 1, 0, 3, 5),
        Command(kDeallocMatrix, 5),
        Command(kNoOperationMarker),
        Command(kDeallocMatrix, 1),
    };
    RemoveUnnecessaryAllocation(nnet_, &c);
    // The 13 commands lose only the free of m2. What followed it moves up by one: the allocation
    // of m4 from 5 to 4 and that of m5 from 8 to 7. m5 finds no partner, although m4 was freed
    // just before, because its stride type differs.
    ASSERT_EQ(c.commands.size(), 12u);
    EXPECT_EQ(c.commands[4].command_type,
              zeroed ? kAllocMatrixFromOtherZeroed : kAllocMatrixFromOther);
    EXPECT_EQ(c.commands[4].arg1, 4);
    EXPECT_EQ(c.commands[4].arg2, 2);
    EXPECT_EQ(c.commands[7].command_type, kAllocMatrixUndefined);
    EXPECT_EQ(c.commands[7].arg1, 5);
  }
  // Nothing to pair: only the no-ops go.
  NnetComputation c = Adds();
  // In this list both frees come after both allocations, so there is no pair to form. Removing the
  // inserted no-op must give back exactly the list it was put into.
  c.commands.insert(c.commands.begin() + 2, Command(kNoOperation));
  RemoveUnnecessaryAllocation(nnet_, &c);
  EXPECT_EQ(DumpComputation(c), DumpComputation(Adds()));
}

TEST_F(PassTest, ConsolidationRunsOnlyForModelDerivatives) {
  // Two backprops through the updatable component, each on one half of the same matrices: rows 0-4
  // and rows 5-9. The computation's own derivative flag is set in both rounds, so the difference
  // must come from the request.
  NnetComputation base;
  base.NewMatrix(10, 4, kDefaultStride);
  base.NewMatrix(10, 3, kDefaultStride);
  base.component_precomputed_indexes = {nullptr};
  base.need_model_derivative = true;
  const int32_t in0 = base.NewSubMatrix(1, 0, 5, 0, -1);
  const int32_t in1 = base.NewSubMatrix(1, 5, 5, 0, -1);
  const int32_t d0 = base.NewSubMatrix(2, 0, 5, 0, -1);
  const int32_t d1 = base.NewSubMatrix(2, 5, 5, 0, -1);
  base.commands = {Command(kNoOperationMarker),
                   Command(kBackprop, 0, 0, in0, 0, d0, 0),
                   Command(kBackprop, 0, 0, in1, 0, d1, 0)};
  for (bool model_derivative : {false, true}) {
    ComputationRequest request;
    request.need_model_derivative = model_derivative;
    NnetComputation c = base;
    ConsolidateModelUpdate(nnet_, request, &c);
    std::vector<CommandType> types = Types(c);
    const int32_t no_update = static_cast<int32_t>(
        std::count(types.begin(), types.end(), kBackpropNoModelUpdate));
    // With model derivatives both backprops lose their update, which then happens separately.
    // Without them the computation must come back unchanged.
    EXPECT_EQ(no_update, model_derivative ? 2 : 0);
    if (!model_derivative) EXPECT_EQ(DumpComputation(c), DumpComputation(base));
  }
}

// With its last command gone, the list frees m2 but not the input m1. At level 0 the passes run
// without checking and nothing is reported; at level 4 the check at the start of Optimize already
// throws.
TEST_F(PassTest, ChecksRunBetweenPassesFromVerboseLevelFour) {
  NnetComputation broken = Adds();
  broken.commands.pop_back();  // the input is never freed
  const int32_t verbose = g_kaldi_verbose_level;
  for (int32_t level : {0, 4}) {
    g_kaldi_verbose_level = level;
    NnetComputation c = broken;
    const std::string error = ErrorTextOf([&] {
      Optimize(NnetOptimizeOptions(), nnet_, ComputationRequest(), &c);
    });
    EXPECT_EQ(error, level == 4 ? "Matrix m1 is not destroyed." : "");
  }
  // The level is global, so it is put back for the tests that run later. ErrorTextOf catches the
  // error, so this line is reached at level 4 too.
  g_kaldi_verbose_level = verbose;
}

// ---- Optimize on compiled computations ----

struct CompiledCase {
  // Held through a pointer so that the network keeps its address when the case is returned by
  // value.
  std::unique_ptr<Nnet> nnet;
  ComputationRequest request;
  NnetComputation computation;
};

// Asks for the output of `chunk` frames from t = 0 on, with the input widened by the model's
// context on both sides. With subsampling only each third frame is requested, so a chunk of 9
// gives outputs at t = 0, 3 and 6.
CompiledCase CompileGenerated(bool subsampling, bool integer_layers,
                              int32_t chunk, bool debug_info = true) {
  TestModelConfig config;
  config.subsampling = subsampling;
  config.integer_layers = integer_layers;
  CompiledCase k;
  k.nnet = std::make_unique<Nnet>();
  const TestModel model = ReadTestModel(config, k.nnet.get());
  k.request.inputs.emplace_back("input", -model.left_context,
                                chunk + model.right_context);
  const int32_t factor = subsampling ? 3 : 1;
  for (int32_t t = 0; t < chunk; t += factor) {
    // The output specification is created in the first round of the loop, so chunk must be
    // positive for the request to have an output.
    if (k.request.outputs.empty()) k.request.outputs.emplace_back();
    k.request.outputs[0].name = "output";
    k.request.outputs[0].indexes.emplace_back(0, t, 0);
  }
  CompilerOptions opts;
  opts.write_debug_info = debug_info;
  Compiler(k.request, *k.nnet)
      .CreateComputation(opts, NnetCacheOpt(), &k.computation);
  return k;
}

// The seed is fixed by the caller, so two computations can be fed identical input and a failure
// can be repeated.
Matrix<float> RandomInput(int32_t rows, int32_t cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  Matrix<float> m(rows, cols);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) m(r, c) = dist(rng);
  }
  return m;
}

TEST(OptimizeCompiledTest, OptimizeFalseChangesNothing) {
  CompiledCase k = CompileGenerated(false, false, 6);
  const std::string before = DumpComputation(k.computation);
  NnetOptimizeOptions opts;
  // The narrow time bounds show that optimize = false returns before the derivative limiter too,
  // which has no switch of its own.
  opts.optimize = false;
  opts.min_deriv_time = 2;
  opts.max_deriv_time = 3;
  Optimize(opts, *k.nnet, k.request, &k.computation);
  EXPECT_EQ(DumpComputation(k.computation), before);
}

TEST(OptimizeCompiledTest, LimiterCleanUpRunsWithEveryPassOff) {
  CompiledCase k = CompileGenerated(false, false, 6);
  // A no-op in front gives the clean-up something to remove. The reference gets the same removal
  // and renumbering by direct calls, so the limiter must do exactly that and no more when the
  // bounds are open.
  k.computation.commands.insert(k.computation.commands.begin(),
                                Command(kNoOperation));
  NnetComputation reference = k.computation;
  RemoveNoOps(&reference);
  RenumberComputation(&reference);
  NnetOptimizeOptions opts;
  opts.consolidate_model_update = opts.propagate_in_place =
      opts.backprop_in_place = opts.convert_addition =
          opts.remove_assignments = opts.initialize_undefined =
              opts.move_sizing_commands = opts.allocate_from_other = false;
  Optimize(opts, *k.nnet, k.request, &k.computation);
  EXPECT_EQ(DumpComputation(k.computation), DumpComputation(reference));
}

TEST(OptimizeCompiledTest, WorkedChainKeepsNoCopies) {
  Nnet nnet;
  MakeChainNnet(&nnet);
  ComputationRequest request;
  // The end of a range is exclusive: input frames -1 to 10 and output frames 0 to 9.
  request.inputs.emplace_back("input", -1, 11);
  request.outputs.emplace_back("output", 0, 10);
  NnetComputation c;
  Compiler(request, nnet).CreateComputation(CompilerOptions(), NnetCacheOpt(),
                                            &c);
  Optimize(NnetOptimizeOptions(), nnet, request, &c);
  for (const Command& command : c.commands) {
    EXPECT_NE(command.command_type, kMatrixCopy);
  }
  // input, the spliced affine input, and one matrix for affine1, relu1 and
  // the output.
  EXPECT_EQ(c.matrices.size(), 4u);
  EXPECT_EQ(ErrorTextOf([&] { CheckComputation(nnet, request, c, false); }),
            "");
}

// Every generated network, with all passes on and with each switch off in
// turn, gives a computation that passes the checker and computes the
// unoptimised computation's output bit for bit.
TEST(OptimizeCompiledTest, GeneratedNetworksStayConsistent) {
  for (bool subsampling : {false, true}) {
    for (bool integer_layers : {false, true}) {
      CompiledCase k = CompileGenerated(subsampling, integer_layers, 9);
      const Matrix<float> input =
          RandomInput(k.request.inputs[0].indexes.size(), 13, 5);
      // A separate copy gets the derived indexes, so k.computation stays as compiled and serves as
      // the starting point of each round below.
      NnetComputation unoptimized = k.computation;
      unoptimized.ComputeCudaIndexes();
      const Matrix<float> unoptimized_output =
          RunComputation(*k.nnet, unoptimized, input);
      // Runs 12 rounds: -1 leaves everything on, and 0 to 10 each switch off one of the eleven
      // flags in the table. The last entry is `optimize` itself, where Optimize returns at once.
      for (int32_t off = -1; off < 11; ++off) {
        NnetOptimizeOptions opts;
        bool* switches[] = {&opts.consolidate_model_update,
                            &opts.propagate_in_place,
                            &opts.backprop_in_place,
                            &opts.convert_addition,
                            &opts.remove_assignments,
                            &opts.allow_left_merge,
                            &opts.allow_right_merge,
                            &opts.initialize_undefined,
                            &opts.move_sizing_commands,
                            &opts.allocate_from_other,
                            &opts.optimize};
        if (off >= 0) *switches[off] = false;
        SCOPED_TRACE(testing::Message() << subsampling << integer_layers
                                        << " switch off: " << off);
        NnetComputation c = k.computation;
        Optimize(opts, *k.nnet, k.request, &c);
        EXPECT_EQ(ErrorTextOf([&] {
                    CheckComputation(*k.nnet, k.request, c, false);
                  }),
                  "");
        // Fewer matrices are demanded only with everything on. With a switch off, and above all
        // with `optimize` off, the count need not drop.
        if (off == -1) {
          EXPECT_LT(c.matrices.size(), k.computation.matrices.size());
        }
        // Optimize does not build these indexes, so they are computed here, after the rewriting
        // and before the run.
        c.ComputeCudaIndexes();
        matrix_test::ExpectSameBits(RunComputation(*k.nnet, c, input),
                                    unoptimized_output);
      }
    }
  }
}

// Requests with output, input and model derivatives: the compiled
// computation passes the checker with the rewrite check, and after
// optimisation with derivative time bounds that prune rows (in-place
// backprop and consolidation on) without it.
TEST(OptimizeCompiledTest, DerivativeComputationsStayConsistent) {
  for (bool subsampling : {false, true}) {
    SCOPED_TRACE(subsampling);
    TestModelConfig config;
    config.subsampling = subsampling;
    Nnet nnet;
    const TestModel model = ReadTestModel(config, &nnet);
    ComputationRequest request;
    request.inputs.emplace_back("input", -model.left_context,
                                9 + model.right_context);
    request.inputs[0].has_deriv = true;
    request.outputs.emplace_back("output", 0, 9);
    request.outputs[0].has_deriv = true;
    request.need_model_derivative = true;
    NnetComputation compiled;
    Compiler(request, nnet).CreateComputation(CompilerOptions(), NnetCacheOpt(),
                                              &compiled);
    EXPECT_EQ(ErrorTextOf([&] {
                CheckComputation(nnet, request, compiled, true);
              }),
              "");
    // Pruned rows show up as smaller matrices, so the sum of the row counts over the computation
    // measures the effect of the time bounds.
    int64_t rows_unbounded = 0, rows_bounded = 0;
    for (bool bounded : {false, true}) {
      NnetOptimizeOptions opts;
      if (bounded) {
        // The outputs cover t = 0 to 8, so bounds of 2 and 6 cut off frames at both ends.
        opts.min_deriv_time = 2;
        opts.max_deriv_time = 6;
      }
      NnetComputation c = compiled;
      Optimize(opts, nnet, request, &c);
      EXPECT_EQ(ErrorTextOf([&] { CheckComputation(nnet, request, c, false); }),
                "");
      int64_t& rows = bounded ? rows_bounded : rows_unbounded;
      for (const auto& m : c.matrices) rows += m.num_rows;
    }
    EXPECT_LT(rows_bounded, rows_unbounded);
  }
}

// ---- Caching compiler ----

TEST(ComputationRequestHasherTest, HashFollowsTheFormula) {
  ComputationRequestHasher hasher;
  IoSpecification spec;
  // The literal is split because b is a hexadecimal digit: written as one string, it would be read
  // as part of the escape.
  spec.name = "\xff" "b";  // bytes -1 and 98
  spec.indexes = {Index(1, -2, 0)};
  // (-1) * 7853 + 98 = -7755; 1 * 1619 - 2 * 15649 = -29679.
  EXPECT_EQ(hasher.IoSpecificationToInt(spec), uint64_t{0} - 37434u);
  IoSpecification wide;
  wide.indexes = {Index(0, 200000, 0)};
  // 200000 * 15649 wraps in 32 bits to -1165167296.
  EXPECT_EQ(hasher.IoSpecificationToInt(wide), uint64_t{0} - 1165167296u);
  // 30000 * 89809 = 2694270000 wraps to 2694270000 - 2^32 = -1600697296.
  wide.indexes = {Index(0, 0, 30000)};
  EXPECT_EQ(hasher.IoSpecificationToInt(wide), uint64_t{0} - 1600697296u);
  wide.has_deriv = true;  // does not enter
  EXPECT_EQ(hasher.IoSpecificationToInt(wide), uint64_t{0} - 1600697296u);

  ComputationRequest a;
  a.inputs = {spec, wide};
  a.outputs.emplace_back("output", 0, 2);
  ComputationRequest b = a;
  // The hash adds up the specifications, so swapping the inputs leaves it unchanged, while
  // equality sees the difference. The cache must therefore cope with unequal requests of one hash.
  std::swap(b.inputs[0], b.inputs[1]);
  EXPECT_EQ(hasher(&a), hasher(&b));
  // "output" folds to 13610906769494810993 (mod 2^64); its rows t = 0, 1
  // add 15649; the two inputs add -37434 and -1600697296.
  EXPECT_EQ(hasher.IoSpecificationToInt(a.outputs[0]),
            uint64_t{13610906769494826642u});
  EXPECT_EQ(hasher(&a), uint64_t{13610906767894091912u});
  EXPECT_FALSE(ComputationRequestPtrEqual()(&a, &b));
  // The flags do not enter the hash either, so these requests collide with `a` and only the
  // equality test keeps them apart in the cache.
  ComputationRequest c = a;
  c.need_model_derivative = true;
  ComputationRequest d = a;
  d.store_component_stats = true;
  EXPECT_EQ(hasher(&a), hasher(&c));
  EXPECT_EQ(hasher(&a), hasher(&d));
  EXPECT_FALSE(ComputationRequestPtrEqual()(&a, &c));
  EXPECT_FALSE(ComputationRequestPtrEqual()(&a, &d));
  EXPECT_TRUE(ComputationRequestPtrEqual()(&a, &a));
}

class CachingCompilerTest : public testing::Test {
 protected:
  CachingCompilerTest() {
    model_ = ReadTestModel(TestModelConfig(), &nnet_);
  }

  // Input rows for `chunk` output frames starting at `start`.
  ComputationRequest Request(int32_t start, int32_t chunk) const {
    // The start enters as t values of the indexes, so requests with different starts are different
    // cache keys even for the same chunk length.
    ComputationRequest request;
    request.inputs.emplace_back("input", start - model_.left_context,
                                start + chunk + model_.right_context);
    request.outputs.emplace_back("output", start, start + chunk);
    return request;
  }

  // True when Compile is a hit: a hit allocates nothing.
  static bool Hit(CachingOptimizingCompiler* compiler,
                  const ComputationRequest& request,
                  const NnetComputation** result = nullptr) {
    // A miss copies the request and builds a computation, which allocates, while a hit only looks
    // up and relinks a list node. The NnetCacheOpt object is created inside the measured span, so
    // it must not allocate either.
    const long long before = zelvar::test_support::g_allocations.load();
    const NnetComputation* c = compiler->Compile(request, NnetCacheOpt());
    if (result != nullptr) *result = c;
    return zelvar::test_support::g_allocations.load() == before;
  }

  Nnet nnet_;
  TestModel model_;
};

TEST_F(CachingCompilerTest, SecondCompileOfARequestIsAHit) {
  CachingOptimizingCompiler compiler(nnet_, NnetOptimizeOptions());
  const ComputationRequest request = Request(0, 8);
  const NnetComputation* first = nullptr;
  const NnetComputation* second = nullptr;
  EXPECT_FALSE(Hit(&compiler, request, &first));
  EXPECT_TRUE(Hit(&compiler, request, &second));
  EXPECT_EQ(first, second);
  // Another frame-cache switch still gets the cached computation.
  NnetCacheOpt cache_opt;
  cache_opt.enable = true;
  cache_opt.chunk_size = 8;
  const long long before = zelvar::test_support::g_allocations.load();
  EXPECT_EQ(compiler.Compile(request, cache_opt), first);
  EXPECT_EQ(zelvar::test_support::g_allocations.load(), before);
  // The kept computation is optimised and ready to run.
  NnetComputation unoptimized;
  Compiler(request, nnet_).CreateComputation(CompilerOptions(), NnetCacheOpt(),
                                             &unoptimized);
  // Having fewer matrices than the plain compilation shows that the stored computation went
  // through the optimizer, and the matching index count shows that ComputeCudaIndexes ran before
  // it was stored.
  EXPECT_LT(first->matrices.size(), unoptimized.matrices.size());
  EXPECT_EQ(first->indexes_cuda.size(), first->indexes.size());
}

TEST_F(CachingCompilerTest, FlagsTellRequestsApart) {
  CachingOptimizingCompiler compiler(nnet_, NnetOptimizeOptions());
  ComputationRequest plain = Request(0, 4);
  ComputationRequest stats = plain;
  // Only a flag differs, so both requests have the same hash and the equality test must separate
  // them.
  stats.store_component_stats = true;
  const NnetComputation* a = compiler.Compile(plain, NnetCacheOpt());
  const NnetComputation* b = compiler.Compile(stats, NnetCacheOpt());
  EXPECT_NE(a, b);
  int32_t num_stats = 0;
  for (const Command& command : b->commands) {
    // The comparison yields a bool that counts as 0 or 1. Finding such commands shows that the
    // second request got its own computation and not the first one's.
    num_stats += command.command_type == kStoreStats;
  }
  EXPECT_GT(num_stats, 0);
  EXPECT_TRUE(Hit(&compiler, plain));
  EXPECT_TRUE(Hit(&compiler, stats));
}

TEST_F(CachingCompilerTest, LeastRecentlyUsedEntryIsEvicted) {
  for (bool refresh_oldest : {false, true}) {
    SCOPED_TRACE(refresh_oldest);
    CachingOptimizingCompiler compiler(nnet_, NnetOptimizeOptions());
    // Twenty requests fill the cache exactly. The second loop hits them in the same order, which
    // proves that none was evicted and leaves request 0 as the oldest.
    for (int32_t i = 0; i < 20; ++i) {
      EXPECT_FALSE(Hit(&compiler, Request(i, 2)));
    }
    for (int32_t i = 0; i < 20; ++i) EXPECT_TRUE(Hit(&compiler, Request(i, 2)));
    // Recency is now 0 (oldest) ... 19; optionally hit 0 again.
    if (refresh_oldest) EXPECT_TRUE(Hit(&compiler, Request(0, 2)));
    EXPECT_FALSE(Hit(&compiler, Request(100, 2)));  // evicts one entry
    // Hitting request 0 again puts it behind 19, so the next in line for eviction is request 1.
    const int32_t evicted = refresh_oldest ? 1 : 0;
    const int32_t kept = refresh_oldest ? 0 : 1;
    EXPECT_TRUE(Hit(&compiler, Request(kept, 2)));
    EXPECT_TRUE(Hit(&compiler, Request(19, 2)));
    // Must come last: this miss compiles the request again and evicts another entry, which would
    // spoil the checks for hits above.
    EXPECT_FALSE(Hit(&compiler, Request(evicted, 2)));
  }
}

TEST_F(CachingCompilerTest, FailedCompilationLeavesTheCacheAsItWas) {
  CachingOptimizingCompiler compiler(nnet_, NnetOptimizeOptions());
  const NnetComputation* kept = compiler.Compile(Request(0, 3), NnetCacheOpt());
  ComputationRequest bad = Request(5, 3);
  bad.outputs[0].name = "no-such-output";
  // The second attempt matters: had the failed request been stored, it would be a hit and return
  // without an error.
  for (int32_t attempt = 0; attempt < 2; ++attempt) {
    EXPECT_NE(ErrorTextOf([&] { compiler.Compile(bad, NnetCacheOpt()); }), "");
  }
  const NnetComputation* again = nullptr;
  EXPECT_TRUE(Hit(&compiler, Request(0, 3), &again));
  EXPECT_EQ(again, kept);
  // Reset frees the computation that `kept` and `again` point to, so they are not used after this
  // line.
  compiler.Reset();
  EXPECT_FALSE(Hit(&compiler, Request(0, 3)));
}

TEST_F(CachingCompilerTest, VerboseLevelFourLogsRequestAndComputations) {
  CachingOptimizingCompiler compiler(nnet_, NnetOptimizeOptions());
  const int32_t verbose = g_kaldi_verbose_level;
  g_kaldi_verbose_level = 4;
  testing::internal::CaptureStderr();
  compiler.Compile(Request(0, 2), NnetCacheOpt());
  const std::string log = testing::internal::GetCapturedStderr();
  // The level is restored before the expectations, so a failing one cannot leave verbose logging
  // on.
  g_kaldi_verbose_level = verbose;
  for (const char* text :
       {"Compile", "Computation request is ", "Generated computation is: ",
        "Optimized computation is: "}) {
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }
  EXPECT_LT(log.find("Generated computation is: "),
            log.find("Optimized computation is: "));
}

// Chunks compiled through the caching compiler give the whole-utterance
// output bit for bit, for the float and integer networks with and without
// frame subsampling.
TEST(CachingCompilerChunkTest, ChunksEqualTheWholeUtterance) {
  for (bool subsampling : {false, true}) {
    for (bool integer_layers : {false, true}) {
      SCOPED_TRACE(testing::Message() << subsampling << integer_layers);
      TestModelConfig config;
      config.subsampling = subsampling;
      config.integer_layers = integer_layers;
      Nnet nnet;
      const TestModel model = ReadTestModel(config, &nnet);
      const int32_t left = model.left_context, right = model.right_context;
      const int32_t frames = 30, factor = subsampling ? 3 : 1;
      // Row 0 of the input is frame -left, which matters for the row ranges taken below.
      const Matrix<float> input =
          RandomInput(frames + left + right, config.input_dim, 9);
      const Matrix<float> whole = RunWholeUtterance(nnet, input, left, right);
      CachingOptimizingCompiler compiler(nnet, NnetOptimizeOptions());
      const int32_t chunk = 6;
      // One row per output frame. Both the 30 frames and the chunk of 6 are multiples of the
      // factor 3, so each chunk starts on an output frame; with subsampling there are 10 rows, two
      // from each chunk.
      Matrix<float> chunked(frames / factor, whole.NumCols());
      for (int32_t start = 0; start < frames; start += chunk) {
        ComputationRequest request;
        request.inputs.emplace_back("input", start - left,
                                    start + chunk + right);
        request.outputs.emplace_back();
        request.outputs[0].name = "output";
        for (int32_t t = start; t < start + chunk; t += factor) {
          request.outputs[0].indexes.emplace_back(0, t, 0);
        }
        const NnetComputation* c = compiler.Compile(request, NnetCacheOpt());
        // Starting at row `start` means starting at frame start - left, the first frame the
        // request names, so no offset is added.
        const Matrix<float> out = RunComputation(
            nnet, *c, input.RowRange(start, chunk + left + right));
        for (int32_t r = 0; r < out.NumRows(); ++r) {
          // With factor 3 the chunk that starts at frame 12 fills rows 4 and 5.
          chunked.Row(start / factor + r).CopyFromVec(out.Row(r));
        }
      }
      Matrix<float> expected(frames / factor, whole.NumCols());
      for (int32_t r = 0; r < expected.NumRows(); ++r) {
        // The whole run has a row for each frame, so each factor-th one is picked: row 4 of the
        // subsampled result is compared with row 12.
        expected.Row(r).CopyFromVec(whole.Row(r * factor));
      }
      matrix_test::ExpectSameBits(chunked, expected);
    }
  }
}

// Utterances run chunk by chunk as the decodable runs them, every chunk's
// computation from the caching compiler, with and without the frame cache:
// the output equals the whole utterance's bit for bit.
TEST(CachingCompilerChunkTest, DecodableChunksWithAndWithoutFrameCache) {
  for (bool subsampling : {false, true}) {
    for (bool integer_layers : {false, true}) {
      TestModelConfig config;
      config.subsampling = subsampling;
      config.integer_layers = integer_layers;
      Nnet nnet;
      const TestModel model = ReadTestModel(config, &nnet);
      const int32_t factor = subsampling ? 3 : 1;
      // The lengths cover an utterance shorter than the chunk (5 against 7 and 21) and one of
      // several chunks. 40 is not a multiple of 3, 7 or 21, so its last chunk is not full.
      for (int32_t chunk : {3, 7, 21}) {
        for (int32_t length : {5, 40}) {
          const Matrix<float> features = RandomInput(
              length, config.input_dim, static_cast<uint32_t>(chunk + length));
          // Computed once, outside the cache loop, so the runs with and without the frame cache
          // are held against the same reference.
          const Matrix<float> whole =
              RunPaddedUtterance(nnet, features, model.left_context,
                                 model.right_context, factor);
          for (bool use_cache : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "integer " << integer_layers << " factor "
                         << factor << " chunk " << chunk << " length "
                         << length << " cache " << use_cache);
            // A new compiler for each run is needed because a hit does not consult the frame-cache
            // settings: a shared one could return a computation compiled for the other setting.
            CachingOptimizingCompiler compiler(nnet, NnetOptimizeOptions());
            ChunkRunOptions opts;
            opts.left = model.left_context;
            opts.right = model.right_context;
            opts.chunk_size = chunk;
            opts.factor = factor;
            opts.use_cache = use_cache;
            opts.compiler = &compiler;
            matrix_test::ExpectSameBits(RunInChunks(nnet, features, opts),
                                        whole);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
