#include "engine/util/poi_model_selector.h"

#include <gtest/gtest.h>

namespace zelvar {
namespace {

TEST(PoiModelSelectorTest, OneInstanceWithoutRegionsFindsNoProvince) {
  PoiModelSelector* selector = PoiModelSelector::Instance();
  EXPECT_EQ(selector, PoiModelSelector::Instance());
  EXPECT_EQ(selector->GetGpsProvinceName(116.4f, 39.9f), "");
}

}  // namespace
}  // namespace zelvar
