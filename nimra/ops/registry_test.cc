// A program that refers to no operator class, linked as the programs are:
// the operators' start-up registrations must still be there.
#include <gtest/gtest.h>

#include "nimra/core/op_registry.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace {

TEST(OpRegistryTest, LinkedOperatorsAreRegistered) {
  for (int id : {OpType::kConst, OpType::kOutput, OpType::kPlaceholder}) {
    EXPECT_NE(FindOp(id), nullptr) << kOpTypeNames[id];
  }
  EXPECT_NE(FindLegacyConst(), nullptr);
  EXPECT_EQ(FindOp(OpType::kUnknown), nullptr);
  EXPECT_EQ(FindOp(73), nullptr);
}

TEST(OpRegistryTest, ScopedRegistrationRestoresTheEntry) {
  const OpEntry* before = FindOp(OpType::kOutput);
  ASSERT_NE(before, nullptr);
  const int inputs = before->num_inputs;
  {
    ScopedOpRegistration fake(OpType::kOutput, 5, [](auto&, auto&, auto&) {
      return static_cast<Node*>(nullptr);
    });
    EXPECT_EQ(FindOp(OpType::kOutput)->num_inputs, 5);
  }
  EXPECT_EQ(FindOp(OpType::kOutput)->num_inputs, inputs);
}

TEST(OpRegistryDeathTest, SecondRegistrationOfAnIdEnds) {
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
  for (const auto& e : entries) {
    const OpEntry* entry = FindOp(e.id);
    ASSERT_NE(entry, nullptr) << kOpTypeNames[e.id];
    EXPECT_EQ(entry->num_inputs, e.num_inputs) << kOpTypeNames[e.id];
  }
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
