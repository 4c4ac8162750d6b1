#include "engine/nimra/nimra_acoustic_model.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace zelvar {
namespace {

TEST(NimraAcousticModelTest, TypeAndFeatureTypeWithoutANetworkReader) {
  NimraAcousticModel model;
  EXPECT_EQ(model.GetAcousticModelType(), kAcousticModelNimra);
  model.SetFeatureType(kFbankAndOnlinePitch);
  EXPECT_EQ(model.GetFeatureType(), kFbankAndOnlinePitch);
  std::istringstream stream("engine model bytes");
  try {
    model.Read(stream, true);
    ADD_FAILURE() << "read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("NimraAcousticModel is not built yet"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zelvar
