#include "server/query_corrector/poi_corrector.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zelvar {
namespace {

TEST(PoiCorrectorTest, ConstructionSaysItIsNotBuiltYet) {
  PoiCorrectorConfig config;
  config.set_language("mandarin");
  try {
    PoiCorrector corrector(config, nullptr);
    ADD_FAILURE() << "built";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "PoiCorrector is not built yet (language \"mandarin\")"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zelvar
