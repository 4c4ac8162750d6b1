#include "engine/rnnt/rnnt_acoustic_model.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace zelvar {
namespace {

TEST(RnntOrtAcousticModelTest, ProvidesNoNetwork) {
  RnntOrtAcousticModel model;
  EXPECT_EQ(model.GetAcousticModelType(), kAcousticModelRnnt);
  EXPECT_EQ(model.GetFeatureType(), kFbank);
  model.SetFeatureType(kBatchCMNFbank);
  EXPECT_EQ(model.GetFeatureType(), kBatchCMNFbank);
  std::istringstream empty;
  model.Read(empty, true);
  model.Read("/nonexistent/models");
  model.SetEncoderInputChunkSize(16);
  EXPECT_EQ(model.GetEncoderInputChunkSize(), 0);
  EXPECT_EQ(model.GetEncoderOutputDim(), 0);
  EXPECT_EQ(model.GetDecoderHiddenDim(), 0);
  model.SetDecoderHiddenData(std::vector<float>{1.0f});
  EXPECT_TRUE(model.GetDecoderHiddenData().empty());
  EXPECT_EQ(model.GetEncoderInputDataPointer(), nullptr);
  EXPECT_EQ(model.DoEncoder(), nullptr);
  EXPECT_EQ(model.DoDecoder(), nullptr);
  EXPECT_EQ(model.DoAttDecoder(), nullptr);
  EXPECT_EQ(model.Copy(), nullptr);
}

TEST(RnntNimraAcousticModelTest, ReadSaysItIsNotBuiltYet) {
  RnntNimraAcousticModel model;
  EXPECT_EQ(model.GetAcousticModelType(), kAcousticModelRnnt);
  EXPECT_EQ(model.GetFeatureType(), kFbank);
  try {
    model.Read("/models/rnnt");
    ADD_FAILURE() << "read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "RnntNimraAcousticModel is not built yet"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zelvar
