// A program linked without the rescorer registrations, as the single-file
// recognizer is: no rescorer class can be created.
#include "engine/rescorer/lm_rescorer.h"

#include <gtest/gtest.h>

namespace zelvar {
namespace {

TEST(LMRescorerUnregisteredTest, CreateFindsNothing) {
  EXPECT_EQ(LMRescorer::Create("DummyLMRescorer"), nullptr);
  EXPECT_EQ(LMRescorer::Create(""), nullptr);
}

}  // namespace
}  // namespace zelvar
