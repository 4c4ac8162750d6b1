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

}  // namespace
}  // namespace nimra
}  // namespace zelvar
