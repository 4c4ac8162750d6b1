#include "nimra/api/vc_model.h"

#include <gtest/gtest.h>

namespace zelvar {
namespace nimra {
namespace {

TEST(VCStreamSeedTest, EmptyVectorGivesZero) {
  EXPECT_EQ(VCStreamSeed({}), 0u);
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
