/*
 * Checks how an AmNnetSimple is loaded, changed and saved, using model bodies built in memory.
 * ModelFile serialises a generated network with a chosen feature type and known priors, ReadModel
 * loads the result, and Written turns a model back into bytes for comparison. Read consults the
 * global --feature_type, so a test that needs a value there keeps a FeatureTypeFlag in scope
 * during the read. Errors raised by Read and the setters are compared as text, whereas those of
 * Write end the process and need death tests.
 */
#include "engine/nnet3/am-nnet-simple.h"

#include <sstream>
#include <string>

#include "base/flags_lite.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "gtest/gtest.h"
#include "util/io-funcs.h"

DECLARE_string(feature_type);

namespace kaldi {
namespace nnet3 {
namespace {

// Sets --feature_type for one test and restores it afterwards.
class FeatureTypeFlag {
 public:
  explicit FeatureTypeFlag(const std::string& value)
      : saved_(FLAGS_feature_type) {
    // The member initialiser has already copied the old value, so this assignment cannot lose it.
    FLAGS_feature_type = value;
  }
  ~FeatureTypeFlag() { FLAGS_feature_type = saved_; }

 private:
  std::string saved_;
};

// An acoustic model file body as a training tool writes it: an optional
// feature-type block, the generated network, arbitrary context numbers and
// the priors.
std::string ModelFile(bool binary, const char* feature_type, int32_t num_priors,
                      const TestModelConfig& config = TestModelConfig()) {
  std::ostringstream os;
  if (feature_type != nullptr) {
    WriteToken(os, binary, "<FeatureType>");
    WriteToken(os, binary, feature_type);
    WriteToken(os, binary, "</FeatureType>");
  }
  os << GenerateTestModel(config, binary);
  WriteToken(os, binary, "<LeftContext>");
  // Read has to consume both numbers to reach the priors, but SetContext then overwrites the
  // fields they were read into.
  WriteBasicType(os, binary, int32_t{17});
  WriteToken(os, binary, "<RightContext>");
  WriteBasicType(os, binary, int32_t{-4});
  WriteToken(os, binary, "<Priors>");
  Vector<float> priors(num_priors);
  // The priors run 0.125, 0.25, 0.375, 0.5 and so on. Multiples of 1/8 are exact in a float, so
  // the tests can compare them with EXPECT_EQ; index 3, for example, gives 0.125 * 4 = 0.5.
  for (int32_t i = 0; i < num_priors; ++i) priors(i) = 0.125f * (i + 1);
  priors.Write(os, binary);
  return os.str();
}

void ReadModel(const std::string& text, bool binary, AmNnetSimple* am) {
  // A string stream can seek, which Read needs when it peeks at the first token and finds no
  // feature block.
  std::istringstream is(text);
  am->Read(is, binary);
}

std::string Written(const AmNnetSimple& am, bool binary) {
  std::ostringstream os;
  am.Write(os, binary);
  return os.str();
}

TEST(AmNnetSimpleTest, FeatureTypeFromTheFileOrTheFlag) {
  struct Case {
    const char* in_file;  // null: no block
    const char* flag;
    zelvar::FeatureType expected;
  };
  // The last three rows show the flag winning: over a block in either direction, and over the
  // default used when there is no block.
  const Case cases[] = {
      {nullptr, "", zelvar::kFbankAndOnlinePitch},
      {"kFbank", "", zelvar::kFbank},
      {"kFbankAndOnlinePitch", "", zelvar::kFbankAndOnlinePitch},
      {"kFbankAndOnlinePitch", "kFbank", zelvar::kFbank},
      {"kFbank", "kFbankAndOnlinePitch", zelvar::kFbankAndOnlinePitch},
      {nullptr, "kFbank", zelvar::kFbank},
  };
  for (const Case& c : cases) {
    for (bool binary : {false, true}) {
      // Must precede ReadModel, because the flag is looked up during Read. The destructor restores
      // the old value at the end of each pass.
      FeatureTypeFlag flag(c.flag);
      AmNnetSimple am;
      ReadModel(ModelFile(binary, c.in_file, 11), binary, &am);
      EXPECT_EQ(am.GetFeatureType(), c.expected)
          << (c.in_file ? c.in_file : "no block") << " flag " << c.flag;
    }
  }
}

TEST(AmNnetSimpleTest, ReadsTheModelAndMeasuresItsContext) {
  for (bool subsampling : {false, true}) {
    TestModelConfig config;
    config.subsampling = subsampling;
    // Built from the same config as the file, so its contexts are the expected result of the
    // measurement.
    const TestModel model = MakeTestModel(config);
    AmNnetSimple am;
    ReadModel(ModelFile(false, nullptr, 11, config), false, &am);
    // 17 and -4 in the file are replaced by what the network needs.
    EXPECT_EQ(am.LeftContext(), model.left_context);
    EXPECT_EQ(am.RightContext(), model.right_context);
    EXPECT_EQ(am.NumPdfs(), 11);
    EXPECT_EQ(am.GetNnet().InputDim("input"), config.input_dim);
    ASSERT_EQ(am.Priors().Dim(), 11);
    EXPECT_EQ(am.Priors()(3), 0.5f);
    EXPECT_EQ(am.GetAcousticModelType(), 3);
  }
  // Read does not compare the size of the priors with the network's outputs, so a model with an
  // empty vector loads.
  AmNnetSimple no_priors;
  ReadModel(ModelFile(true, "kFbank", 0), true, &no_priors);
  EXPECT_EQ(no_priors.Priors().Dim(), 0);
}

TEST(AmNnetSimpleTest, WritesAndReadsBackFromTheMiddleOfAStream) {
  for (const char* type : {"kFbank", "kFbankAndOnlinePitch"}) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(std::string(type) + (binary ? " binary" : " text"));
      AmNnetSimple am;
      ReadModel(ModelFile(binary, type, 11), binary, &am);
      const std::string written = Written(am, binary);
      // kFbankAndOnlinePitch loses its block on writing even though the input file had one;
      // reading it back relies on the default.
      EXPECT_EQ(written.find("<FeatureType>") != std::string::npos,
                std::string(type) == "kFbank");
      // The loader reads the model right behind the transition model.
      std::ostringstream file;
      // The leading token and number put the model at a non-zero offset, so the peek in Read must
      // return to where it began, not to the start of the stream. The trailer then shows that Read
      // stops exactly behind the priors.
      WriteToken(file, binary, "<TransitionModel>");
      WriteBasicType(file, binary, int32_t{5});
      file << written;
      WriteToken(file, binary, "<Trailer>");
      std::istringstream is(file.str());
      ExpectToken(is, binary, "<TransitionModel>");
      int32_t ignored;
      ReadBasicType(is, binary, &ignored);
      AmNnetSimple back;
      back.Read(is, binary);
      ExpectToken(is, binary, "<Trailer>");
      EXPECT_EQ(back.GetFeatureType(), am.GetFeatureType());
      // Equal bytes after a second write cover the network, contexts and priors together.
      EXPECT_EQ(Written(back, binary), written);
      EXPECT_EQ(back.LeftContext(), am.LeftContext());
      EXPECT_EQ(back.Priors().Dim(), 11);
    }
  }
}

TEST(AmNnetSimpleTest, SetNnetRemovesPriorsThatNoLongerFit) {
  AmNnetSimple am;
  ReadModel(ModelFile(false, nullptr, 11), false, &am);
  TestModelConfig small;
  small.num_pdfs = 7;
  small.subsampling = true;
  Nnet other;
  std::istringstream is(GenerateTestModel(small, false));
  other.Read(is, false);
  // Capturing starts just before SetNnet, so the log holds only what that call prints.
  testing::internal::CaptureStderr();
  am.SetNnet(other);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Removing priors since there is a dimension mismatch "
                     "after changing the nnet: 11 vs. 7"),
            std::string::npos) << log;
  EXPECT_EQ(am.Priors().Dim(), 0);
  EXPECT_EQ(am.NumPdfs(), 7);
  EXPECT_EQ(am.LeftContext(), 5);
  EXPECT_EQ(am.RightContext(), 4);
}

TEST(AmNnetSimpleTest, SetPriorsChecksTheDimensionFirst) {
  AmNnetSimple am;
  ReadModel(ModelFile(false, nullptr, 11), false, &am);
  Vector<float> wrong(5);
  wrong.Set(0.75f);
  EXPECT_EQ(ErrorTextOf([&] { am.SetPriors(wrong); }),
            "Dimension mismatch when setting priors: priors have dim 5, model "
            "expects 11");
  ASSERT_EQ(am.Priors().Dim(), 11);
  // Still the file's values, not 0.75: the size check runs before the resize and copy.
  EXPECT_EQ(am.Priors()(0), 0.125f);
  EXPECT_EQ(am.Priors()(1), 0.25f);

  Vector<float> fitting(11);
  fitting.Set(0.25f);
  am.SetPriors(fitting);
  EXPECT_EQ(am.Priors()(10), 0.25f);
  // Dimension 0 passes the check whatever the network's size, which makes an empty vector the way
  // to clear the priors.
  am.SetPriors(Vector<float>());
  EXPECT_EQ(am.Priors().Dim(), 0);
}

TEST(AmNnetSimpleTest, NetworkThatIsNotSimpleIsRefused) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  // The input is named "feats", while a simple network needs one called "input".
  const int32_t in = b.AddInput("feats", 3);
  b.AddOutput("output", test_desc::One(in));
  AmNnetSimple am;
  EXPECT_EQ(ErrorTextOf([&] { am.SetNnet(nnet); }),
            "Class AmNnetSimple is only intended for a restricted type of "
            "nnet, and this one does not meet the conditions.");
}

TEST(AmNnetSimpleTest, UnsupportedFeatureTypesFailTheRead) {
  const std::string file = ModelFile(false, "kMfcc", 11);
  EXPECT_EQ(ErrorTextOf([&] {
              AmNnetSimple am;
              ReadModel(file, false, &am);
            }),
            "Feature type kMfcc is not supported in AmNnetSimple.");
  const std::string plain = ModelFile(false, nullptr, 11);
  EXPECT_EQ(ErrorTextOf([&] {
              // Declared inside the lambda so that unwinding from the failed read restores the
              // flag. The file has no block, so the rejected name can only come from the flag.
              FeatureTypeFlag flag("kPlp");
              AmNnetSimple am;
              ReadModel(plain, false, &am);
            }),
            "Feature type kPlp is not supported in AmNnetSimple.");
}

TEST(AmNnetSimpleDeathTest, UnsupportedFeatureTypesEndTheWrite) {
  const std::string plain = ModelFile(false, nullptr, 11);
  AmNnetSimple am;
  ReadModel(plain, false, &am);
  // SetFeatureType accepts any value, so the unsupported type is noticed only in Write. This one
  // passes the CHECK for an unset type and reaches the fatal log; kFeatureTypeUnset below stops at
  // the CHECK itself.
  am.SetFeatureType(zelvar::kBatchCMNFbank);
  // The death happens in a child process, so the same model can be used again afterwards.
  EXPECT_DEATH(Written(am, false),
               "Feature type 3 is not supported in AmNnetSimple\\.");
  am.SetFeatureType(zelvar::kFeatureTypeUnset);
  EXPECT_DEATH(Written(am, false), "Check failed at .*am-nnet-simple.cc");
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
