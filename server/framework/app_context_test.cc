/*
 * Checks the process-wide cache through setting, lookup and replacement; a missing key gives null.
 */
#include "server/framework/app_context.h"

#include <gtest/gtest.h>

#include "base/at_exit.h"

namespace zelvar {
namespace {

TEST(AppContextCacheTest, AnswersWhatWasSetAndNullOtherwise) {
  // Must exist before the first GetInstance(), and deletes the cache when the test ends.
  base::AtExitManager exit_manager;
  AppContextCache* cache = AppContextCache::GetInstance();
  EXPECT_EQ(AppContextCache::GetInstance(), cache);
  EXPECT_EQ(cache->GetAppContext("unknown"), nullptr);
  EXPECT_EQ(cache->GetAppContext(""), nullptr);

  // 65531 is above 32767, so it would not survive a signed 16-bit type.
  cache->SetAppContext("key", {3, 65531, 7});
  auto context = cache->GetAppContext("key");
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->Get(), (std::vector<uint16_t>{3, 65531, 7}));

  // A replaced context stays whole for whoever still holds it.
  cache->SetAppContext("key", {9});
  EXPECT_EQ(context->Get(), (std::vector<uint16_t>{3, 65531, 7}));
  EXPECT_EQ(cache->GetAppContext("key")->Get(), (std::vector<uint16_t>{9}));
}

}  // namespace
}  // namespace zelvar
