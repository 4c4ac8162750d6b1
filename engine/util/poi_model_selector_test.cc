#include "engine/util/poi_model_selector.h"

#include <gtest/gtest.h>

#include "engine/util/poi_model_path_config.pb.h"

namespace zelvar {
namespace {

TEST(PoiModelSelectorTest, OneInstanceWithoutRegionsFindsNoProvince) {
  PoiModelSelector* selector = PoiModelSelector::Instance();
  EXPECT_EQ(selector, PoiModelSelector::Instance());
  EXPECT_EQ(selector->GetGpsProvinceName(116.4f, 39.9f), "");
}

TEST(PoiModelSelectorTest, LoadingSaysModelsAreMissingAndPathsStayEmpty) {
  PoiModelSelector* selector = PoiModelSelector::Instance();
  PoiModelPathConfig config;
  config.set_poi_db_path("/models/poi.db");
  config.set_gps_db_path("/models/gps.db");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(selector->LoadPoiModelPathConfig(config));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log[0], 'E') << log;
  EXPECT_NE(log.find("POI models are not available"), std::string::npos);
  EXPECT_NE(log.find("/models/poi.db"), std::string::npos) << log;
  EXPECT_EQ(selector->GetPoiModelPath("Hangzhou"), "");
  EXPECT_EQ(selector->GetPoiModelPath(120.2f, 30.3f), "");
}

}  // namespace
}  // namespace zelvar
