#include "engine/interface/acoustic_model_interface.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

namespace zelvar {
namespace {

// Overrides only what the interface leaves pure.
class MinimalModel : public AcousticModelInterface {
 public:
  void Read(std::istream& is, bool binary) override {}
  FeatureType GetFeatureType() const override { return feature_type_; }
  void SetFeatureType(FeatureType feature_type) override {
    feature_type_ = feature_type;
  }
  int GetAcousticModelType() const override { return kAcousticModelRnnt; }

 private:
  FeatureType feature_type_ = kFbank;
};

// Model files and configurations carry these numbers.
TEST(AcousticModelInterfaceTest, FeatureTypesAndModelCodesKeepTheirValues) {
  static_assert(sizeof(FeatureType) == 4, "feature type is 32 bits");
  const struct {
    int actual;
    int expected;
  } cases[] = {
      {kFeatureTypeUnset, 0},
      {kFbank, 2},
      {kBatchCMNFbank, 3},
      {kBatchCMNFbankAndOnlinePitch, 8},
      {kFbankAndOnlinePitch, 10},
      {kAcousticModelNnet, 2},
      {kAcousticModelNnet3, 3},
      {kAcousticModelNimra, 4},
      {kAcousticModelRnnt, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// The default Write prints on standard output; the death test's child sends
// that to standard error, where the expected message is matched.
TEST(AcousticModelInterfaceDeathTest, DefaultWritePrintsAndExitsWithOne) {
  const MinimalModel model;
  std::ostringstream os;
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        model.Write(os, true);
      },
      testing::ExitedWithCode(1), "Write model function is not implemented\\.\n");
}

}  // namespace
}  // namespace zelvar
