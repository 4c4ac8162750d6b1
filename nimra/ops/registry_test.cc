// A program that refers to no operator class, linked as the programs are:
// the operators' start-up registrations must still be there.
#include <gtest/gtest.h>

#include <utility>

#include "nimra/core/op_registry.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace {

// Each entry is looked up by id and its input count compared with the table. An operator whose
// source was dropped by the linker would show up as a null entry.
TEST(OpRegistryTest, LinkedOperatorsAreRegistered) {
  // Operator id and the input names its record must list.
  const std::pair<int, int> kOps[] = {
      {OpType::kConst, 0},
      {OpType::kOutput, 1},
      {OpType::kPlaceholder, 0},
      {OpType::kLogSoftmax, 1},
      {OpType::kRelu, 1},
      {OpType::kSigmoid, 1},
      {OpType::kSoftmax, 1},
      {OpType::kTanh, 1},
      {OpType::kGelu, 1},
      {OpType::kLeakyRelu, 1},
      {OpType::kSoftSign, 1},
      {OpType::kReduceSum, 1},
      {OpType::kAdd, 2},
      {OpType::kSub, 2},
      {OpType::kCwiseMul, 2},
      {OpType::kConcat, 2},
      {OpType::kTranspose, 1},
      {OpType::kTile, 2},
      {OpType::kSplit, 1},
      {OpType::kEmbedding, 2},
      {OpType::kNimraHotF32, 1},
      {OpType::kNimraHotI32, 1},
      {OpType::kArgMinMax, 1},
      {OpType::kSelect, 3},
      {OpType::kLayerNorm, 3},
      {OpType::kInstanceNorm, 3},
      {OpType::kNorm, 3},
      {OpType::kDenorm, 3},
      {OpType::kL2Norm, 1},
      {OpType::kMoments, 1},
      {OpType::kGetShape, 1},
      {OpType::kReshape, 1},
      {OpType::kSlice, 3},
      {OpType::kSlice2, 1},
      {OpType::kTdnnfCache, 1},
      {OpType::kSSSeq2Col, 1},
      {OpType::kDense, 2},
      {OpType::kMatmul, 2},
      {OpType::kLayerwiseProduct, 2},
      {OpType::kCast, 1},
      {OpType::kQuant, 1},
      {OpType::kQuantScaled, 1},
      {OpType::kSparsify, 1},
      {OpType::kLSTM, 6},
      {OpType::kBLSTM, 8},
      {OpType::kGRU, 5},
      {OpType::kBGRU, 7},
      {OpType::kSimpleGRUCell, 3},
      {OpType::kGRU2, 6},
      {OpType::kBGRU2, 9},
      {OpType::kZoneoutLSTM, 6},
  };
  for (const auto& [id, inputs] : kOps) {
    const OpEntry* entry = FindOp(id);
    // This has to stop the test, because the next line reads through the pointer. A wrong count,
    // by contrast, is only recorded and the loop goes on to the other operators.
    ASSERT_NE(entry, nullptr) << kOpTypeNames[id];
    EXPECT_EQ(entry->num_inputs, inputs) << kOpTypeNames[id];
  }
  // The twelve comparisons read two inputs.
  for (int id = OpType::kEqualF32; id <= OpType::kLessEqualI32; ++id) {
    // Walking from the first id to the last works only while the comparison ids stay consecutive,
    // with no other operator between them.
    ASSERT_NE(FindOp(id), nullptr) << kOpTypeNames[id];
    EXPECT_EQ(FindOp(id)->num_inputs, 2) << kOpTypeNames[id];
  }
  // The legacy constant has a lookup of its own that takes no id, so the table above does not
  // cover it.
  EXPECT_NE(FindLegacyConst(), nullptr);
  // A lookup for an id without an entry must return null rather than end the program.
  EXPECT_EQ(FindOp(OpType::kUnknown), nullptr);
  EXPECT_EQ(FindOp(73), nullptr);
}

TEST(OpRegistryTest, ScopedRegistrationRestoresTheEntry) {
  const OpEntry* before = FindOp(OpType::kOutput);
  ASSERT_NE(before, nullptr);
  // The count is copied before the replacement, so the last comparison does not depend on what the
  // entry behind the pointer holds by then.
  const int inputs = before->num_inputs;
  {
    // Five differs from the count of 1 expected of kOutput above, so the replacement is visible.
    // The loader returns null, which does no harm while only the entry's count is read.
    ScopedOpRegistration fake(OpType::kOutput, 5, [](auto&, auto&, auto&) {
      return static_cast<Node*>(nullptr);
    });
    EXPECT_EQ(FindOp(OpType::kOutput)->num_inputs, 5);
  }
  // The replacement went out of scope at the brace above, and its destructor must have put the
  // former count back.
  EXPECT_EQ(FindOp(OpType::kOutput)->num_inputs, inputs);
}

TEST(OpRegistryDeathTest, SecondRegistrationOfAnIdEnds) {
  // One call is enough, since the linked constant operator has already taken this id at start-up.
  // The null loader does not matter, because the duplicate id ends the process first.
  EXPECT_EXIT(RegisterOp(OpType::kConst, 0, nullptr),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/core/op_registry:[0-9]+ Operator id 5 "
              "\\(kConst\\) is registered twice\\.\n$");
}

TEST(OpRegistryTest, WindowMaskAndStreamingOperatorsNeedTheirInputs) {
  // Only BooleanMask needs two names; ReverseSequence checks its optional
  // lengths input once its record's flag is read.
  const struct {
    int id;
    int num_inputs;
  } entries[] = {
      {OpType::kSeq2Col, 1},         {OpType::kSubsampling, 1},
      {OpType::kBooleanMask, 2},     {OpType::kReflectionPad, 1},
      {OpType::kReverseSequence, 1}, {OpType::kDropout, 1},
      {OpType::kIm2Col, 1},          {OpType::kCol2Im, 1},
      {OpType::kMaxPooling, 1},
  };
  // The id's name is added to both messages, as a bare count would not tell which row failed.
  for (const auto& e : entries) {
    const OpEntry* entry = FindOp(e.id);
    ASSERT_NE(entry, nullptr) << kOpTypeNames[e.id];
    EXPECT_EQ(entry->num_inputs, e.num_inputs) << kOpTypeNames[e.id];
  }
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
