/*
 * Pins down how the records of a compiled computation are built, compared, stored, copied and
 * printed, without running one. The tests go from the request side, where specifications name
 * frames, to the computation with its matrix, sub-matrix and command tables, and end with the
 * printed form. Entry 0 of the matrix and sub-matrix tables is an empty placeholder, so indexes in
 * use start at 1. The printing tests share a small network and a hand-made command list that refer
 * to nodes, components and sub-matrices by number; changing the order in which these are added
 * changes the expected text.
 */
#include "engine/nnet3/nnet-computation.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-component-itf.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace nnet3 {
namespace {

using matrix_test::ErrorOf;

// The end of the range is exclusive: -2 to 2 gives t = -2, -1, 0, 1, with n and x left at 0. An
// empty range (3, 3) and a reversed one (4, 3) both give no indexes instead of an error.
TEST(IoSpecificationTest, ConstructorListsFramesOfTheRange) {
  const IoSpecification spec("input", -2, 2);
  EXPECT_EQ(spec.name, "input");
  EXPECT_FALSE(spec.has_deriv);
  EXPECT_EQ(spec.indexes,
            (std::vector<Index>{{0, -2, 0}, {0, -1, 0}, {0, 0, 0}, {0, 1, 0}}));
  EXPECT_TRUE(IoSpecification("input", 3, 3).indexes.empty());
  EXPECT_TRUE(IoSpecification("input", 4, 3).indexes.empty());
}

// The two specifications differ in name, flag and number of indexes (2 against 1), so a field left
// out of Swap shows up in the comparison with the copies taken beforehand.
TEST(IoSpecificationTest, SwapExchangesAllFields) {
  IoSpecification a("a", 0, 2);
  IoSpecification b("b", 5, 6);
  b.has_deriv = true;
  const IoSpecification a_copy = a, b_copy = b;
  a.Swap(&b);
  EXPECT_EQ(a, b_copy);
  EXPECT_EQ(b, a_copy);
}

// Each variant departs from the base in one respect, so a field missing from the comparison is
// caught by exactly one of them.
TEST(IoSpecificationTest, EqualityComparesEveryField) {
  const IoSpecification base("output", 0, 3);
  IoSpecification other_name = base;
  other_name.name = "output2";
  IoSpecification other_deriv = base;
  other_deriv.has_deriv = true;
  IoSpecification other_index = base;
  other_index.indexes[2].x = 1;
  IoSpecification shorter = base;
  // What is left, t = 0 and 1, is a prefix of the base's indexes, so the comparison has to look at
  // the length as well as the elements.
  shorter.indexes.pop_back();
  EXPECT_EQ(base, IoSpecification("output", 0, 3));
  for (const IoSpecification* s :
       {&other_name, &other_deriv, &other_index, &shorter}) {
    EXPECT_FALSE(base == *s);
  }
}

TEST(IoSpecificationTest, WriteReadRoundTripsInBothModes) {
  IoSpecification spec("ivector", -3, 4);
  // Breaks the run t = -3 to 3 and has non-zero n and x, so the round trip also covers an index
  // that doesn't follow from the one before it.
  spec.indexes.emplace_back(2, 100, 7);
  spec.has_deriv = true;
  for (bool binary : {false, true}) {
    std::ostringstream os;
    spec.Write(os, binary);
    std::istringstream is(os.str());
    IoSpecification read;
    read.Read(is, binary);
    EXPECT_EQ(read, spec);
  }
}

// The number of indexes appears twice, after <NumIndexes> and again after <I1V> as part of the
// vector itself. Each <I1> is followed by n, t and x. Spaces and newlines are part of the expected
// text.
TEST(IoSpecificationTest, TextFormListsTokensInOrder) {
  IoSpecification spec("x", 0, 2);
  spec.has_deriv = true;
  std::ostringstream os;
  spec.Write(os, false);
  EXPECT_EQ(os.str(),
            "<IoSpecification> \nx <NumIndexes> 2 <Indexes> <I1V> 2 "
            "<I1> 0 0 0 <I1> 0 1 0 <HasDeriv> T \n</IoSpecification> \n");
}

// The vector's own count after <I1V>, here 1, decides how many indexes are read; the 99 has no
// effect. The input also lacks the newlines that Write puts in, so the reader can't depend on
// them.
TEST(IoSpecificationTest, ReadIgnoresTheStoredCount) {
  std::istringstream is(
      "<IoSpecification> x <NumIndexes> 99 <Indexes> <I1V> 1 <I1> 0 4 0 "
      "<HasDeriv> F </IoSpecification> ");
  IoSpecification spec;
  spec.Read(is, false);
  EXPECT_EQ(spec.name, "x");
  EXPECT_EQ(spec.indexes, std::vector<Index>{Index(0, 4, 0)});
}

// Consecutive t values are printed as a range whose end is inclusive: the frames made with the
// exclusive end 3 come out as 0:2.
TEST(IoSpecificationTest, PrintsNameDerivAndIndexes) {
  std::ostringstream os;
  IoSpecification("output", 0, 3).Print(os);
  EXPECT_EQ(os.str(), "name=output, has-deriv=false, indexes=[(0,0:2)]\n");
}

// The base request for the tests below: 15 input frames (t = -5 to 9), one ivector and 5 output
// frames. Tests address the entries by position, so the order matters.
ComputationRequest TwoInputRequest() {
  ComputationRequest request;
  request.inputs.emplace_back("input", -5, 10);
  request.inputs.emplace_back("ivector", 0, 1);
  request.outputs.emplace_back("output", 0, 5);
  return request;
}

// With a duplicate name the later entry wins: once a second "input" is appended, the lookup moves
// from 0 to 2. Inputs and outputs are searched separately, so an output's name gives -1 among the
// inputs.
TEST(ComputationRequestTest, IndexForNameReturnsLastMatchOrMinusOne) {
  ComputationRequest request = TwoInputRequest();
  EXPECT_EQ(request.IndexForInput("input"), 0);
  EXPECT_EQ(request.IndexForInput("ivector"), 1);
  EXPECT_EQ(request.IndexForInput("output"), -1);
  EXPECT_EQ(request.IndexForOutput("output"), 0);
  request.inputs.emplace_back("input", 0, 1);
  EXPECT_EQ(request.IndexForInput("input"), 2);
  EXPECT_EQ(ComputationRequest().IndexForOutput("output"), -1);
}

// Requests are equal only if their inputs and outputs match in the same order, along with both
// flags. Each pair is compared in both directions to show that the result is symmetric.
TEST(ComputationRequestTest, EqualityCases) {
  const ComputationRequest base = TwoInputRequest();
  ComputationRequest swapped_inputs = base;
  std::swap(swapped_inputs.inputs[0], swapped_inputs.inputs[1]);
  ComputationRequest stats = base;
  stats.store_component_stats = true;
  ComputationRequest model_deriv = base;
  model_deriv.need_model_derivative = true;
  ComputationRequest extra_output = base;
  extra_output.outputs.emplace_back("output2", 0, 5);
  ComputationRequest other_frames = base;
  other_frames.outputs[0] = IoSpecification("output", 0, 6);
  struct Case {
    const char* name;
    // A reference can be held here because the named requests outlive the table, and the temporary
    // in the "copy" row has its lifetime extended by the brace initialisation of the array.
    const ComputationRequest& request;
    bool equal;
  };
  const Case cases[] = {
      {"copy", TwoInputRequest(), true},
      {"inputs in another order", swapped_inputs, false},
      {"store_component_stats", stats, false},
      {"need_model_derivative", model_deriv, false},
      {"extra output", extra_output, false},
      {"other output frames", other_frames, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base == c.request, c.equal) << c.name;
    EXPECT_EQ(c.request == base, c.equal) << c.name;
  }
}

// The answer is true once an input derivative or the model derivative is asked for, provided that
// an output supplies a derivative to start from. The request is changed step by step, so each
// check depends on the lines before it.
TEST(ComputationRequestTest, NeedDerivatives) {
  ComputationRequest request = TwoInputRequest();
  EXPECT_FALSE(request.NeedDerivatives());
  // An output derivative alone asks for nothing.
  request.outputs[0].has_deriv = true;
  EXPECT_FALSE(request.NeedDerivatives());
  request.inputs[1].has_deriv = true;
  EXPECT_TRUE(request.NeedDerivatives());
  request.inputs[1].has_deriv = false;
  request.need_model_derivative = true;
  EXPECT_TRUE(request.NeedDerivatives());

  // Asking for a derivative with none at the output is an error, not a plain false. It is checked
  // once with the model derivative alone and once with an input derivative alone.
  const std::string message =
      "You requested model derivatives or input derivatives, but provide no "
      "derivatives at the output.";
  request.outputs[0].has_deriv = false;
  EXPECT_NE(ErrorOf([&request] { request.NeedDerivatives(); }).find(message),
            std::string::npos);
  request.need_model_derivative = false;
  request.inputs[0].has_deriv = true;
  EXPECT_NE(ErrorOf([&request] { request.NeedDerivatives(); }).find(message),
            std::string::npos);
}

// A run of frames is printed as first:last, here -1:1, while a single frame is printed as (0,0)
// without a colon.
TEST(ComputationRequestTest, PrintListsInputsOutputsAndFlags) {
  ComputationRequest request;
  request.inputs.emplace_back("input", -1, 2);
  request.outputs.emplace_back("output", 0, 1);
  request.store_component_stats = true;
  std::ostringstream os;
  request.Print(os);
  EXPECT_EQ(os.str(),
            " # Computation request:\n"
            "input-0: name=input, has-deriv=false, indexes=[(0,-1:1)]\n"
            "output-0: name=output, has-deriv=false, indexes=[(0,0)]\n"
            "need-model-derivative: false\n"
            "store-component-stats: true\n");
}

// ---- NnetComputation ----

using Command = NnetComputation::Command;
using SubMatrixInfo = NnetComputation::SubMatrixInfo;

// Arguments that are left out become -1, a value that can't be mistaken for an index into one of
// the tables.
TEST(NnetComputationTest, DefaultCommandIsTheMarkerWithoutArguments) {
  const Command c;
  EXPECT_EQ(c.command_type, kNoOperationMarker);
  for (int32_t arg : {c.arg1, c.arg2, c.arg3, c.arg4, c.arg5, c.arg6}) {
    EXPECT_EQ(arg, -1);
  }
  // The binary form stores a command type as its number, so renumbering the enum would change the
  // meaning of computations already written.
  EXPECT_EQ(kAllocMatrixUndefined, 0);
  EXPECT_EQ(kPropagate, 5);
  EXPECT_EQ(kAddRowRanges, 17);
  EXPECT_EQ(kNoOperationMarker, 19);
}

// NewMatrix returns the index of a sub-matrix that covers the new matrix. The first call also puts
// the empty entry 0 into both tables, which is why it returns 1 and leaves two entries in each.
// The matrix and sub-matrix indexes agree here only because no other sub-matrix has been made.
TEST(NnetComputationTest, NewMatrixAddsThePlaceholdersOnFirstUse) {
  NnetComputation c;
  EXPECT_EQ(c.NewMatrix(10, 40, kDefaultStride), 1);
  ASSERT_EQ(c.matrices.size(), 2u);
  ASSERT_EQ(c.submatrices.size(), 2u);
  EXPECT_EQ(c.matrices[0].num_rows, 0);
  EXPECT_EQ(c.matrices[0].num_cols, 0);
  EXPECT_EQ(c.matrices[1].num_rows, 10);
  EXPECT_EQ(c.matrices[1].num_cols, 40);
  EXPECT_TRUE(c.submatrices[0] == SubMatrixInfo(0, 0, 0, 0, 0));
  EXPECT_TRUE(c.submatrices[1] == SubMatrixInfo(1, 0, 10, 0, 40));
  // Debug information is optional: while the table is empty, NewMatrix leaves it empty.
  EXPECT_TRUE(c.matrix_debug_info.empty());
  EXPECT_EQ(c.NewMatrix(3, 5, kStrideEqualNumCols), 2);
  EXPECT_EQ(c.matrices[2].stride_type, kStrideEqualNumCols);
  // With debug information kept, each new matrix gets an empty entry.
  c.matrix_debug_info.resize(3);
  // Marks the previous entry, so that the checks below show the new one starting from defaults and
  // not as a copy of its neighbour.
  c.matrix_debug_info[2].is_deriv = true;
  EXPECT_EQ(c.NewMatrix(1, 1, kDefaultStride), 3);
  ASSERT_EQ(c.matrix_debug_info.size(), 4u);
  EXPECT_FALSE(c.matrix_debug_info[3].is_deriv);
  EXPECT_TRUE(c.matrix_debug_info[3].cindexes.empty());
}

// A count of -1 means "up to the end of the base": from row 2 of 10 that leaves 8 rows. The new
// sub-matrix refers directly to the matrix, not to the sub-matrix it was cut from, which is why
// nested offsets have to be added up.
TEST(NnetComputationTest, NewSubMatrixAndWholeness) {
  NnetComputation c;
  const int32_t s = c.NewMatrix(10, 40, kDefaultStride);
  const int32_t rest = c.NewSubMatrix(s, 2, -1, 0, -1);
  EXPECT_TRUE(c.submatrices[rest] == SubMatrixInfo(1, 2, 8, 0, 40));
  const int32_t all = c.NewSubMatrix(s, 0, -1, 0, -1);
  const int32_t cols = c.NewSubMatrix(s, 0, -1, 10, 5);
  // Offsets are relative to the base sub-matrix.
  const int32_t inner = c.NewSubMatrix(rest, 1, 3, 20, -1);
  EXPECT_TRUE(c.submatrices[inner] == SubMatrixInfo(1, 3, 3, 20, 20));
  // Wholeness goes by the extent covered: `all` is a later, second view of the same matrix and
  // still counts as whole, while missing rows or missing columns are each enough to fail.
  EXPECT_TRUE(c.IsWholeMatrix(s));
  EXPECT_TRUE(c.IsWholeMatrix(all));
  EXPECT_FALSE(c.IsWholeMatrix(rest));
  EXPECT_FALSE(c.IsWholeMatrix(cols));
  // Equality needs all five fields.
  const SubMatrixInfo base(1, 2, 3, 4, 5);
  EXPECT_TRUE(base == SubMatrixInfo(1, 2, 3, 4, 5));
  for (const SubMatrixInfo& other :
       {SubMatrixInfo(0, 2, 3, 4, 5), SubMatrixInfo(1, 0, 3, 4, 5),
        SubMatrixInfo(1, 2, 0, 4, 5), SubMatrixInfo(1, 2, 3, 0, 5),
        SubMatrixInfo(1, 2, 3, 4, 0)}) {
    EXPECT_FALSE(base == other);
  }
}

// The device arrays mirror the host lists at the time of the call and don't follow later changes,
// so the call has to be repeated after the lists are edited. An empty list still gets its own
// empty array, which keeps the positions in step.
TEST(NnetComputationTest, ComputeCudaIndexesCopiesAndFreesTheSurplus) {
  NnetComputation c;
  c.indexes = {{0, 1, -1}, {4}, {}};
  c.indexes_ranges = {{{0, 3}, {3, 5}}};
  c.ComputeCudaIndexes();
  ASSERT_EQ(c.indexes_cuda.size(), 3u);
  std::vector<int32_t> v;
  c.indexes_cuda[0].CopyToVec(&v);
  EXPECT_EQ(v, std::vector<int32_t>({0, 1, -1}));
  EXPECT_EQ(c.indexes_cuda[2].Dim(), 0);
  ASSERT_EQ(c.indexes_ranges_cuda.size(), 1u);
  ASSERT_EQ(c.indexes_ranges_cuda[0].Dim(), 2);
  EXPECT_EQ(c.indexes_ranges_cuda[0].Data()[1].first, 3);
  EXPECT_EQ(c.indexes_ranges_cuda[0].Data()[1].second, 5);
  // Going from three lists to one, and from one range list to none, shows that the second call
  // drops entries left from the first.
  c.indexes = {{7, 7}};
  c.indexes_ranges.clear();
  c.ComputeCudaIndexes();
  ASSERT_EQ(c.indexes_cuda.size(), 1u);
  c.indexes_cuda[0].CopyToVec(&v);
  EXPECT_EQ(v, std::vector<int32_t>({7, 7}));
  EXPECT_TRUE(c.indexes_ranges_cuda.empty());
}

// Counts its live instances so that a test sees copies made and freed.
class CountedIndexes : public ComponentPrecomputedIndexes {
 public:
  explicit CountedIndexes(int32_t value) : value(value) { ++live; }
  ~CountedIndexes() override { --live; }
  // Goes through the counting constructor. The implicit copy constructor would not raise `live`,
  // though the destructor would still lower it.
  ComponentPrecomputedIndexes* Copy() const override {
    return new CountedIndexes(value);
  }
  void Read(std::istream& is, bool binary) override {}

  int32_t value;
  static int live;
};
int CountedIndexes::live = 0;

// The computation owns its precomputed indexes through raw pointers, so a copy needs objects of
// its own and null entries must stay null. The live count follows this: 2 after copying `a` to
// `b`, 4 once `c` has two of its own, 3 after the assignment frees two and makes one, 2 when `a`
// is gone and 0 at the end of the scope.
TEST(NnetComputationTest, CopiesOwnSeparatePrecomputedIndexes) {
  {
    // Held on the heap so that the source can be destroyed while its copies are still in use.
    std::unique_ptr<NnetComputation> a(new NnetComputation);
    a->component_precomputed_indexes = {nullptr, new CountedIndexes(7)};
    a->cache_layout.cache_frames[3] = 5;
    a->NewMatrix(2, 3, kDefaultStride);
    NnetComputation b(*a);
    EXPECT_EQ(CountedIndexes::live, 2);
    ASSERT_EQ(b.component_precomputed_indexes.size(), 2u);
    EXPECT_EQ(b.component_precomputed_indexes[0], nullptr);
    EXPECT_NE(b.component_precomputed_indexes[1],
              a->component_precomputed_indexes[1]);
    EXPECT_EQ(b.cache_layout.cache_frames, a->cache_layout.cache_frames);
    EXPECT_EQ(b.matrices.size(), 2u);
    // Assignment deletes the target's own indexes first.
    NnetComputation c;
    c.component_precomputed_indexes = {nullptr, new CountedIndexes(1),
                                       new CountedIndexes(2)};
    EXPECT_EQ(CountedIndexes::live, 4);
    c = *a;
    EXPECT_EQ(CountedIndexes::live, 3);
    ASSERT_EQ(c.component_precomputed_indexes.size(), 2u);
    // With the source gone, the values read below can only come from objects that `b` and `c` own
    // themselves.
    a.reset();
    EXPECT_EQ(CountedIndexes::live, 2);
    EXPECT_EQ(
        static_cast<CountedIndexes*>(b.component_precomputed_indexes[1])->value,
        7);
    EXPECT_EQ(
        static_cast<CountedIndexes*>(c.component_precomputed_indexes[1])->value,
        7);
    // Since assignment deletes the target's indexes first, self-assignment has to be recognised;
    // otherwise it would copy from objects just deleted.
    c = c;
    EXPECT_EQ(CountedIndexes::live, 2);
  }
  EXPECT_EQ(CountedIndexes::live, 0);
}

// Works for a type with Write(std::ostream&, bool). Each call uses a fresh stream, so the text
// holds one record and nothing else.
template <class R>
std::string WrittenRecord(const R& r, bool binary) {
  std::ostringstream os;
  r.Write(os, binary);
  return os.str();
}

// Needs a type that is default-constructible and has Read(std::istream&, bool). Besides returning
// the record, it checks that Read consumed the whole text; in binary mode a single byte left over
// fails, since it would be taken as the start of whatever record came next.
template <class R>
R ReadBack(const std::string& text, bool binary) {
  R r;
  std::istringstream is(text);
  r.Read(is, binary);
  // Only the text form's final newline may be left.
  if (!binary) is >> std::ws;
  EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
  return r;
}

// The values within a record are largely distinct, for example 40 columns of offset against 39
// columns, so that fields read back in the wrong order don't pass unnoticed.
TEST(NnetComputationTest, RecordsRoundTripInBothModes) {
  NnetComputation::MatrixInfo m(10, 40, kStrideEqualNumCols);
  NnetComputation::MatrixDebugInfo d;
  d.is_deriv = true;
  d.cindexes = {{2, Index(0, -1, 0)}, {2, Index(1, 7, 3)}};
  const SubMatrixInfo s(3, 1, 2, 40, 39);
  for (bool binary : {false, true}) {
    const NnetComputation::MatrixInfo m2 =
        ReadBack<NnetComputation::MatrixInfo>(WrittenRecord(m, binary), binary);
    EXPECT_EQ(m2.num_rows, 10);
    EXPECT_EQ(m2.num_cols, 40);
    // The stride type is not stored.
    EXPECT_EQ(m2.stride_type, kDefaultStride);
    const NnetComputation::MatrixDebugInfo d2 =
        ReadBack<NnetComputation::MatrixDebugInfo>(WrittenRecord(d, binary),
                                                   binary);
    EXPECT_TRUE(d2.is_deriv);
    EXPECT_EQ(d2.cindexes, d.cindexes);
    EXPECT_TRUE(ReadBack<SubMatrixInfo>(WrittenRecord(s, binary), binary) ==
                s);
    // Covers the types 0 to 19, up to kNoOperationMarker. The last argument varies with the type,
    // and the -1 in second place shows that an unset argument survives between set ones.
    for (int32_t type = 0; type < 20; ++type) {
      const Command c(static_cast<CommandType>(type), 1, -1, 3, 4, 5, 6 + type);
      const Command c2 = ReadBack<Command>(WrittenRecord(c, binary), binary);
      EXPECT_EQ(c2.command_type, c.command_type);
      EXPECT_EQ(std::vector<int32_t>({c2.arg1, c2.arg2, c2.arg3, c2.arg4,
                                      c2.arg5, c2.arg6}),
                std::vector<int32_t>({1, -1, 3, 4, 5, 6 + type}));
    }
  }
  EXPECT_EQ(WrittenRecord(m, false),
            "<MatrixInfo> \n<NumRows> 10 <NumCols> 40 \n</MatrixInfo> \n");
  EXPECT_EQ(WrittenRecord(s, false),
            "<SubMatrixInfo> \n<MatrixIndex> 3 <RowOffset> 1 <NumRows> 2 "
            "<ColOffset> 40 <NumCols> 39 \n</SubMatrixInfo> \n");
  // In text form the type is written by name, and the two arguments not given are written out as
  // -1.
  EXPECT_EQ(WrittenRecord(Command(kPropagate, 0, 0, 1, 2), false),
            "<Command> <CommandType> kPropagate\n<Arg1> 0 <Arg2> 0 <Arg3> 1 "
            "<Arg4> 2 <Arg5> -1 <Arg6> -1 </Command> ");
  // Swapping with a default-constructed record moves the contents over and leaves `d` with the
  // defaults.
  NnetComputation::MatrixDebugInfo swapped;
  swapped.Swap(&d);
  EXPECT_TRUE(swapped.is_deriv);
  EXPECT_EQ(swapped.cindexes.size(), 2u);
  EXPECT_FALSE(d.is_deriv);
  EXPECT_TRUE(d.cindexes.empty());
}

// The number 20 is one past the last type. Writing refuses it in both modes, and reading refuses
// an unknown name or number, so such a command can neither be stored nor loaded.
TEST(NnetComputationTest, UnknownCommandTypesAreRefused) {
  const Command bad(static_cast<CommandType>(20));
  for (bool binary : {false, true}) {
    std::ostringstream os;
    EXPECT_NE(ErrorOf([&] { bad.Write(os, binary); })
                  .find("Un-handled command type."),
              std::string::npos);
  }
  // The name has kPropagate as its prefix, so a reader that compared only the beginning would
  // wrongly accept it.
  std::istringstream text(
      "<Command> <CommandType> kPropagated\n<Arg1> 0 <Arg2> 0 <Arg3> 1 "
      "<Arg4> 2 <Arg5> -1 <Arg6> -1 </Command> ");
  Command c;
  EXPECT_NE(ErrorOf([&] { c.Read(text, false); })
                .find("Un-handled command type."),
            std::string::npos);
  // Assembled by hand because Write refuses this type. The stream stops after the number, so the
  // error has to be raised before the arguments are read.
  std::ostringstream binary;
  WriteToken(binary, true, "<Command>");
  WriteToken(binary, true, "<CommandType>");
  WriteBasicType(binary, true, int32_t{20});
  std::istringstream is(binary.str());
  EXPECT_NE(ErrorOf([&] { c.Read(is, true); }).find("Un-handled command type."),
            std::string::npos);
}

// ---- Printing ----

// Nodes input (0), affine1_input (1), affine1 (2), output (3); components
// affine1 (0) and relu1 (1).
class ComputationPrintTest : public testing::Test {
 protected:
  // AddComponentNode creates two nodes, affine1_input and affine1, which makes the output node 3;
  // that number is used in the tables below. The component relu1 gets no node, as commands refer
  // to components by their own index.
  ComputationPrintTest() {
    NnetBuilderForTest b(&nnet_);
    const int32_t in = b.AddInput("input", 40);
    const int32_t affine = b.AddComponent("affine1", test_desc::Affine(40, 20));
    b.AddComponent("relu1", test_desc::Affine(20, 20));
    b.AddComponentNode("affine1", affine, test_desc::One(in));
    b.AddOutput("output", test_desc::One(b.Node("affine1")));
  }

  // A computation that uses every command type.
  NnetComputation EveryCommand() const {
    NnetComputation c;
    c.NewMatrix(10, 40, kDefaultStride);                 // s1 = m1
    c.NewMatrix(10, 20, kDefaultStride);                 // s2 = m2
    // From here on the two numberings drift apart: s4 is a view into m3, so matrix m4 is reached
    // as s5.
    const int32_t s3 = c.NewMatrix(10, 80, kDefaultStride);
    c.NewSubMatrix(s3, 0, -1, 40, -1);                   // s4 = m3(0:9, 40:79)
    const int32_t s5 = c.NewMatrix(4, 20, kDefaultStride);
    c.NewSubMatrix(s5, 1, 2, 0, 10);                     // s6 = m4(1:2, 0:9)
    c.indexes = {{0, 1, 2, -1}};
    // Pairs of sub-matrix and row. {1, 0} is row 0 of m1, {-1, -1} stands for no row and prints as
    // NULL, and {6, 1} is row 1 of s6, which starts at row 1 of m4 and so prints as m4(2,0:9).
    c.indexes_multi = {{{1, 0}, {-1, -1}, {6, 1}}};
    // The ranges have an exclusive end, but are printed with an inclusive one: {0, 3} and {3, 5}
    // become 0:2 and 3:4.
    c.indexes_ranges = {{{0, 3}, {3, 5}}};
    // Maps node 3, the output, to its value matrix 2 and derivative matrix 4. These are matrix
    // indexes, not sub-matrix indexes.
    c.input_output_info[3] = {2, 4};
    c.need_model_derivative = true;
    // Allocation and deallocation commands take matrix indexes, the other commands that touch data
    // take sub-matrix indexes. So the 4 in kAllocMatrixFromOtherZeroed is m4, while the 4 in
    // kMatrixAdd is the view m3(0:9, 40:79).
    c.commands = {
        Command(kAllocMatrixUndefined, 1),
        Command(kAllocMatrixZeroed, 2),
        Command(kAllocMatrixFromOther, 3, 1),
        Command(kAllocMatrixFromOtherZeroed, 4, 2),
        Command(kPropagate, 0, 0, 1, 2),
        Command(kPropagate, 1, 1, 4, 6),
        Command(kStoreStats, 1, 2),
        Command(kBackprop, 0, 0, 1, 2, 3, 4),
        Command(kBackpropNoModelUpdate, 1, 1, 0, 2, 3, 0),
        Command(kMatrixCopy, 1, 3),
        Command(kMatrixAdd, 4, 1),
        Command(kCopyRows, 5, 1, 0),
        Command(kAddRows, 5, 1, 0),
        Command(kCopyRowsMulti, 5, 0),
        Command(kCopyToRowsMulti, 5, 0),
        Command(kAddRowsMulti, 5, 0),
        Command(kAddToRowsMulti, 5, 0),
        Command(kAddRowRanges, 5, 1, 0),
        Command(kNoOperation),
        Command(kNoOperationMarker),
        Command(kDeallocMatrix, 1),
    };
    return c;
  }

  std::string Printed(const NnetComputation& c) const {
    std::ostringstream os;
    c.Print(os, nnet_);
    return os.str();
  }

  Nnet nnet_;
};

// The placeholder matrix 0 is left out of the list, and views such as s4 and s6 don't appear
// because they have no storage of their own.
const char kEveryCommandHeader[] =
    "matrix m1(10, 40), m2(10, 20), m3(10, 80), m4(4, 20)\n"
    "output.value -> m2\n"
    "output.deriv -> m4\n";

// The number after "c" is the position in the command list. Index 0 is printed by its role: NULL
// for precomputed indexes or an input derivative, [] for a value that isn't needed (c8). The model
// pointer shows in c7 but not in c8, whose command type excludes the model update.
const char kEveryCommandLines[] =
    "c0: m1 = undefined(10,40)\n"
    "c1: m2 = zeros(10,20)\n"
    "c2: m3.swap(m1) [dim = 10 x 80]\n"
    "c3: m4.swap(m2) [dim = 4 x 20]; m4.zero();\n"
    "c4: affine1.Propagate(NULL, m1, &m2)\n"
    "c5: relu1.Propagate(precomputed_indexes[1], m3(0:9, 40:79), "
    "&m4(1:2, 0:9))\n"
    "c6: relu1.StoreStats(m2)\n"
    "c7: affine1.Backprop(NULL, m1, m2, m3, [component-pointer], "
    "&m3(0:9, 40:79))\n"
    "c8: relu1.Backprop(precomputed_indexes[1], [], m2, m3, NULL, NULL)\n"
    "c9: m1 = m3\n"
    "c10: m3(0:9, 40:79) += m1\n"
    "c11: m4.CopyRows(m1[0:2, -1])\n"
    "c12: m4.AddRows(m1[0:2, -1])\n"
    "c13: m4.CopyRowsMulti([m1(0,:),NULL,m4(2,0:9)])\n"
    "c14: m4.CopyToRowsMulti([m1(0,:),NULL,m4(2,0:9)])\n"
    "c15: m4.AddRowsMulti([m1(0,:),NULL,m4(2,0:9)])\n"
    "c16: m4.AddToRowsMulti([m1(0,:),NULL,m4(2,0:9)])\n"
    "c17: m4.AddRowRanges(m1, [0:2,3:4])\n"
    "c18: [no-op]\n"
    "c19: # begin backward commands\n"
    "c20: m1 = []\n";

// Without debug information the line that starts the forward commands follows the header directly.
TEST_F(ComputationPrintTest, EveryCommandWithoutDebugInformation) {
  EXPECT_EQ(Printed(EveryCommand()), std::string(kEveryCommandHeader) +
                                         "# begin forward commands\n" +
                                         kEveryCommandLines);
}

TEST_F(ComputationPrintTest, EveryCommandWithDebugInformation) {
  NnetComputation c = EveryCommand();
  // Five entries: one for each of m1 to m4 plus the placeholder at 0.
  c.matrix_debug_info.resize(5);
  for (int32_t t = 0; t < 10; ++t) {
    c.matrix_debug_info[1].cindexes.push_back({0, Index(0, t, 0)});
  }
  // One matrix can hold rows of several nodes. They are printed as one group per node, each with
  // its own compressed t values.
  c.matrix_debug_info[2].cindexes = {{2, Index(0, 0, 0)}, {2, Index(0, 1, 0)},
                                     {3, Index(0, 5, 0)}};
  // The flag turns the label from "value" into "deriv". The index has a non-zero x, so it is
  // printed with all three numbers.
  c.matrix_debug_info[4].is_deriv = true;
  c.matrix_debug_info[4].cindexes = {{3, Index(1, 2, 3)}};
  EXPECT_EQ(
      Printed(c),
      std::string(kEveryCommandHeader) +
          "# The following show how matrices correspond to network-nodes and\n"
          "# cindex-ids.  Format is: matrix = <node-id>.[value|deriv][ "
          "<list-of-cindex-ids> ]\n"
          "# where a cindex-id is written as (n,t[,x]) but ranges of t values "
          "are compressed\n"
          "# so we write (n, tfirst:tlast).\n"
          "m1 == value: input[(0,0:9)]\n"
          "m2 == value: affine1[(0,0:1)]output[(0,5)]\n"
          "m3 == value: [ ]\n"
          "m4 == deriv: output[(1,2,3)]\n"
          "# begin forward commands\n" +
          kEveryCommandLines);
}

// A computation without matrices still prints its header line, including the space after "matrix".
TEST_F(ComputationPrintTest, HeaderEdgesAndInputLines) {
  NnetComputation c;
  EXPECT_EQ(Printed(c), "matrix \n# begin forward commands\n");
  c.NewMatrix(2, 2, kDefaultStride);
  // A derivative index of 0 means that there is none, so only the value line is printed.
  c.input_output_info[0] = {1, 0};
  // Even a plain kBackprop then prints NULL for the model pointer, while the input derivative &m1
  // is still shown.
  c.need_model_derivative = false;
  c.commands = {Command(kBackprop, 0, 0, 1, 1, 1, 1)};
  EXPECT_EQ(Printed(c),
            "matrix m1(2, 2)\ninput.value -> m1\n# begin forward commands\n"
            "c0: affine1.Backprop(NULL, m1, m1, m1, NULL, &m1)\n");
}

// The header ends with its own newline but the command lines carry none, so joining them with
// newlines gives the same text as Print.
TEST_F(ComputationPrintTest, GetCommandStringsAndSubmatrixStrings) {
  const NnetComputation c = EveryCommand();
  std::string header;
  std::vector<std::string> lines;
  c.GetCommandStrings(nnet_, &header, &lines);
  EXPECT_EQ(header, kEveryCommandHeader);
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[4], "c4: affine1.Propagate(NULL, m1, &m2)");
  EXPECT_EQ(lines[19], "c19: # begin backward commands");
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  EXPECT_EQ(joined, kEveryCommandLines);
  // Either output may be left out; with neither, only the tables are made.
  std::vector<std::string> only_lines;
  c.GetCommandStrings(nnet_, nullptr, &only_lines);
  EXPECT_EQ(only_lines, lines);
  std::string only_header;
  c.GetCommandStrings(nnet_, &only_header, nullptr);
  EXPECT_EQ(only_header, header);
  c.GetCommandStrings(nnet_, nullptr, nullptr);
  std::vector<std::string> submats;
  c.GetSubmatrixStrings(nnet_, &submats);
  // The list is indexed by sub-matrix: entry 0 is the empty one, a sub-matrix covering its whole
  // matrix prints as the bare name, and others carry their inclusive row and column ranges.
  EXPECT_EQ(submats, std::vector<std::string>({"[]", "m1", "m2", "m3",
                                               "m3(0:9, 40:79)", "m4",
                                               "m4(1:2, 0:9)"}));
}

TEST_F(ComputationPrintTest, CopyRowsJoinsSourceAndIndexes) {
  NnetComputation c;
  for (int i = 0; i < 4; ++i) c.NewMatrix(10, 5, kDefaultStride);
  c.indexes = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  // Five default commands come first, so that the command under test is number 5 and its label
  // shows the position in the full list.
  c.commands.resize(5);
  c.commands.push_back(Command(kCopyRows, 4, 3, 0));
  std::vector<std::string> lines;
  c.GetCommandStrings(nnet_, nullptr, &lines);
  EXPECT_EQ(lines[5], "c5: m4.CopyRows(m3[0:9])");
}

// A row outside its sub-matrix gives a warning while printing goes on, so a faulty computation can
// still be inspected. The printed row is the offset plus the index, 1 + 5 = 6, although m1 has
// only 4 rows.
TEST_F(ComputationPrintTest, InvalidIndexesMultiRowWarnsAndPrints) {
  NnetComputation c;
  const int32_t s = c.NewMatrix(4, 6, kDefaultStride);
  c.NewSubMatrix(s, 1, 2, 0, 3);  // s2 = m1(1:2, 0:2)
  c.indexes_multi = {{{2, 5}}};
  c.commands = {Command(kCopyRowsMulti, 1, 0)};
  // Capturing has to start before printing, because the warning is written to stderr at that
  // moment.
  testing::internal::CaptureStderr();
  const std::string printed = Printed(c);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid indexes in indexes-multi[0: submatrix 2 = "
                     "m1(1:2,0:2) has 2 rows, but you access row 5"),
            std::string::npos)
      << log;
  EXPECT_NE(printed.find("c0: m1.CopyRowsMulti([m1(6,0:2)])\n"),
            std::string::npos)
      << printed;
}

// Print writes to the stream as it goes, so when the error is raised the header and the prefix
// "c0: " are already out.
TEST_F(ComputationPrintTest, UnknownCommandTypeIsRefusedAfterItsPrefix) {
  NnetComputation c;
  c.commands = {Command(static_cast<CommandType>(25))};
  std::ostringstream os;
  EXPECT_NE(ErrorOf([&] { c.Print(os, nnet_); })
                .find("Un-handled command type."),
            std::string::npos);
  EXPECT_EQ(os.str(), "matrix \n# begin forward commands\nc0: ");
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
