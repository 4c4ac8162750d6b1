/*
 * Checks how an acoustic model keeps its network, feature type and priors consistent while they
 * are read, written and replaced. Each test builds its own model around the same small
 * three-output network, so no state passes between tests. Two orders matter throughout: the
 * network goes in before the priors, because their count is judged against its outputs, and a
 * feature type must be set before a write, since a new model has none. Bad input to a read is
 * expected as a catchable error, while a write with an unsupported type ends the process.
 */
#include "engine/dnn/am-nnet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dnn/nnet_for_test.h"
#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace {

using matrix_test::Make;
using matrix_test::Values;
using nnet_test::RandomMatrix;
using nnet_test::WriteToString;

// splice +-1 over 2 -> affine 6x3 -> softmax.
Nnet SmallNetwork() {
  auto* splice = new SpliceComponent;
  splice->Init(2, 1, 1, 0);
  // Splicing three frames of two values gives six inputs, hence the 3 by 6 matrix; the one-row
  // matrix supplies the three offsets.
  auto* affine = new AffineComponent;
  affine->SetParams(RandomMatrix(1, 3, 1).Row(0), RandomMatrix(3, 6, 2));
  std::vector<Component*> components = {
      splice, affine, Component::NewFromString("SoftmaxComponent dim=3")};
  Nnet nnet;
  nnet.Init(&components);
  return nnet;
}

TEST(AmNnetTest, ModelWithoutFeatureTypeReadsAsBatchCmnFbank) {
  const Nnet nnet = SmallNetwork();
  for (bool binary : {false, true}) {
    std::ostringstream os;
    nnet.Write(os, binary);
    // The priors follow the network directly, with no token between them, so this stream is a
    // complete model lacking only the feature type block.
    Make<float>({0.2f, 0.3f, 0.5f}).Write(os, binary);
    std::istringstream is(os.str());
    AmNnet am;
    am.Read(is, binary);
    EXPECT_EQ(am.GetFeatureType(), zelvar::kBatchCMNFbank);
    // The literal pins the number behind kAcousticModelNnet, which comparing with the constant
    // would not.
    EXPECT_EQ(am.GetAcousticModelType(), 2);
    EXPECT_EQ(am.GetNnet().NumComponents(), 3);
    EXPECT_EQ(Values(am.Priors()), (std::vector<float>{0.2f, 0.3f, 0.5f}));
    ASSERT_EQ(am.LogPriors().Dim(), 3);
    EXPECT_NEAR(am.LogPriors()(0), std::log(0.2), 1e-6);
    EXPECT_NEAR(am.LogPriors()(2), std::log(0.5), 1e-6);

    // A write always adds the block, so the rewritten model is the original bytes with this block
    // in front.
    std::ostringstream block;
    WriteToken(block, binary, "<FeatureType>");
    WriteToken(block, binary, "kBatchCMNFbank");
    WriteToken(block, binary, "</FeatureType>");
    EXPECT_EQ(WriteToString(am, binary), block.str() + os.str());
  }
}

TEST(AmNnetTest, RoundTripsByteExactlyWithEitherFeatureType) {
  for (zelvar::FeatureType type :
       {zelvar::kBatchCMNFbank, zelvar::kBatchCMNFbankAndOnlinePitch}) {
    AmNnet am;
    am.Init(SmallNetwork());
    am.set_priors(Make<float>({0.1f, 0.6f, 0.3f}));
    am.SetFeatureType(type);
    for (bool binary : {false, true}) {
      const std::string first = WriteToString(am, binary);
      std::istringstream is(first);
      AmNnet read;
      read.Read(is, binary);
      EXPECT_EQ(read.GetFeatureType(), type);
      EXPECT_EQ(WriteToString(read, binary), first);
    }
  }
  AmNnet am;
  // The type is set before the network here, which shows that Init leaves it alone.
  am.SetFeatureType(zelvar::kBatchCMNFbankAndOnlinePitch);
  am.Init(SmallNetwork());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text has this prefix.
  EXPECT_EQ(WriteToString(am, false).rfind(
                "<FeatureType> kBatchCMNFbankAndOnlinePitch </FeatureType> "
                "<Nnet> ",
                0),
            0u);
}

// A model without priors still reads, but DNNDecodable refuses it, as it needs one log-prior per
// output.
TEST(AmNnetTest, EmptyPriorsGiveEmptyLogPriors) {
  AmNnet am;
  am.Init(SmallNetwork());
  am.SetFeatureType(zelvar::kBatchCMNFbank);
  std::istringstream is(WriteToString(am, true));
  AmNnet read;
  read.Read(is, true);
  EXPECT_EQ(read.Priors().Dim(), 0);
  EXPECT_EQ(read.LogPriors().Dim(), 0);
}

TEST(AmNnetTest, ShortPriorsAreExtendedWithZeros) {
  AmNnet am;
  am.Init(SmallNetwork());
  testing::internal::CaptureStderr();
  am.set_priors(Make<float>({0.25f, 0.75f}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Dimension of priors is 2 < 3: extending with zeros, in "
                     "case you had unseen pdf's, but this possibly indicates "
                     "a serious problem."),
            std::string::npos)
      << log;
  EXPECT_EQ(Values(am.Priors()), (std::vector<float>{0.25f, 0.75f, 0.0f}));
  ASSERT_EQ(am.LogPriors().Dim(), 3);
  EXPECT_NEAR(am.LogPriors()(1), std::log(0.75), 1e-6);
  // The padded third prior is 0, whose logarithm is exactly minus infinity, so no tolerance is
  // needed.
  EXPECT_EQ(am.LogPriors()(2), -std::numeric_limits<float>::infinity());

  // Log-priors are computed once: later priors keep the first ones, and
  // longer priors are logged and kept.
  testing::internal::CaptureStderr();
  am.set_priors(Make<float>({0.1f, 0.2f, 0.3f, 0.4f}));
  const std::string error = testing::internal::GetCapturedStderr();
  EXPECT_NE(error.find("Dimension of priors cannot exceed number of pdfs."),
            std::string::npos)
      << error;
  EXPECT_EQ(am.Priors().Dim(), 4);
  // The second prior is now 0.2, so a recomputation would give about -1.61 instead of the -0.29
  // kept from 0.75.
  EXPECT_NEAR(am.LogPriors()(1), std::log(0.75), 1e-6);
}

TEST(AmNnetTest, InitWithAnotherNetworkDiscardsMismatchedPriors) {
  AmNnet am;
  am.Init(SmallNetwork());
  am.set_priors(Make<float>({0.2f, 0.3f, 0.5f}));
  am.Init(SmallNetwork());  // same output dimension: priors stay
  EXPECT_EQ(am.LogPriors().Dim(), 3);
  std::istringstream config("SigmoidComponent dim=4\n");
  Nnet other;
  other.Init(config);
  testing::internal::CaptureStderr();
  am.Init(other);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Initializing neural net: prior dimension mismatch, "
                     "discarding old priors and log_priors."),
            std::string::npos)
      << log;
  // Both vectors must go together: log-priors left behind would stop the next set_priors from
  // computing new ones.
  EXPECT_EQ(am.Priors().Dim(), 0);
  EXPECT_EQ(am.LogPriors().Dim(), 0);
  EXPECT_EQ(am.GetNnet().OutputDim(), 4);

  std::istringstream lines("SoftmaxComponent dim=7\n");
  am.Init(lines);
  EXPECT_EQ(am.GetNnet().OutputDim(), 7);
}

TEST(AmNnetTest, UnsupportedFeatureTypesAndPriorsFailTheRead) {
  const auto read = [](const std::string& text) {
    return matrix_test::ErrorOf([&] {
      std::istringstream is(text);
      AmNnet am;
      am.Read(is, false);
    });
  };
  // No network follows the block, so the type has to be rejected before the network is read.
  const std::string type_error = read("<FeatureType> kFbank </FeatureType> ");
  EXPECT_NE(type_error.find("Feature type kFbank is not supported in am-nnet"),
            std::string::npos)
      << type_error;
  // Four priors and two priors for three outputs.
  AmNnet model;
  model.Init(SmallNetwork());
  model.SetFeatureType(zelvar::kBatchCMNFbank);
  std::ostringstream os;
  model.Write(os, false);
  const struct {
    const char* priors;
    const char* count;
  } cases[] = {{"[ 0.1 0.2 0.3 0.4 ]", "4"}, {"[ 0.4 0.6 ]", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priors);
    std::string text = os.str();
    // The priors come last in the file, so the last empty vector is theirs. The text is edited
    // because set_priors would pad two values to three.
    text.replace(text.rfind("[ ]"), 3, c.priors);
    const std::string priors_error = read(text);
    EXPECT_NE(priors_error.find(std::string("Priors in neural network doesn't "
                                            "match nnet's output dim. \nNum "
                                            "of priors: ") +
                                c.count + "\nNum of nnet outputs: 3"),
              std::string::npos)
        << priors_error;
  }
}

TEST(AmNnetDeathTest, UnsupportedFeatureTypesEndTheWrite) {
  const auto write = [](zelvar::FeatureType type) {
    AmNnet am;
    am.Init(SmallNetwork());
    am.SetFeatureType(type);
    WriteToString(am, false);
  };
  // The model is built and written inside the child process of the death test, so the exit leaves
  // the test program running.
  EXPECT_EXIT(write(zelvar::kFeatureTypeUnset), testing::ExitedWithCode(1),
              "Check failed at .*: the model's feature type is not set");
  // The write reports the type by number, whereas the read error above quotes its name.
  EXPECT_EXIT(write(zelvar::kFbank), testing::ExitedWithCode(1),
              "Feature type 2 is not supported in am-nnet");
}

}  // namespace
}  // namespace kaldi
