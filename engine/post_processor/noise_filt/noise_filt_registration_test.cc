#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "engine/post_processor/noise_filt/lm_embedding.h"
#include "engine/post_processor/noise_filt/noise_filt_for_test.h"
#include "engine/post_processor/noise_filt/noise_filter.h"

namespace zelvar {
namespace noise_filt_test {
namespace {

// Both network processors are registered at start-up under their class
// names, so a configuration that names them builds them.
TEST(NoiseFiltRegistrationTest, BothNamesBuildTheirProcessors) {
  const NoiseFiltFiles files(EmptyOutputModel(), "1\n");
  testing::internal::CaptureStderr();
  const auto chain = files.Chain({"LMEmbedding", "NoiseFilter"});
  testing::internal::GetCapturedStderr();
  ASSERT_NE(chain, nullptr);
  ASSERT_NE(chain->next_, nullptr);
  EXPECT_EQ(typeid(*chain), typeid(LMEmbedding));
  EXPECT_EQ(typeid(*chain->next_), typeid(NoiseFilter));
  // A text passes both unchanged.
  std::string text = "打开空调,放首歌";
  EXPECT_TRUE(chain->Process(&text));
  EXPECT_TRUE(chain->next_->Process(&text));
  EXPECT_EQ(text, "打开空调,放首歌");
}

}  // namespace
}  // namespace noise_filt_test
}  // namespace zelvar
