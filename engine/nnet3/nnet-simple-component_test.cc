#include "engine/nnet3/nnet-simple-component.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/nnet3/record_builder_for_test.h"
#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace nnet3 {
namespace {

using matrix_test::ErrorOf;
using matrix_test::FromRows;
using matrix_test::Make;
using matrix_test::ToRows;
using matrix_test::Values;

Matrix<float> RandomMatrix(int32_t rows, int32_t cols, std::mt19937* rng) {
  std::uniform_real_distribution<float> dist(-1, 1);
  Matrix<float> m(rows, cols);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) m(r, c) = dist(*rng);
  return m;
}

Vector<float> RandomVector(int32_t dim, std::mt19937* rng) {
  std::uniform_real_distribution<float> dist(-1, 1);
  Vector<float> v(dim);
  for (int32_t i = 0; i < dim; ++i) v(i) = dist(*rng);
  return v;
}

template <class C>
C ReadRecord(const std::string& record, bool binary) {
  C c;
  std::istringstream is(record);
  c.Read(is, binary);
  return c;
}

std::string Written(const Component& c, bool binary) {
  std::ostringstream os;
  c.Write(os, binary);
  return os.str();
}

const Matrix<float> kW = FromRows<float>({{1, 2, 3}, {4, 5, 6}});
const Vector<float> kB = Make<float>({3, 4});

// The record of an affine kind without any training setting.
std::string BareAffine(const std::string& type, bool binary) {
  return RecordBuilder(binary)
      .Token("<" + type + ">").Token("<LinearParams>").Mat(kW)
      .Token("<BiasParams>").Vec<float>({3, 4})
      .Token("</" + type + ">").str();
}

std::string BareLinear(bool binary) {
  return RecordBuilder(binary)
      .Token("<LinearComponent>").Token("<Params>").Mat(kW)
      .Token("</LinearComponent>").str();
}

TEST(AffineComponentsTest, TypesAndProperties) {
  const AffineComponent affine;
  const NaturalGradientAffineComponent natural;
  const LinearComponent linear;
  const FixedAffineComponent fixed;
  const std::pair<const Component*, std::pair<std::string, int32_t>> cases[] =
      {{&affine, {"AffineComponent", 0x18b}},
       {&natural, {"NaturalGradientAffineComponent", 0x18b}},
       {&linear, {"LinearComponent", 0x1a3}},
       {&fixed, {"FixedAffineComponent", 0x81}}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.first->Type(), c.second.first);
    EXPECT_EQ(c.first->Properties(), c.second.second) << c.second.first;
    EXPECT_EQ(c.first->Properties() & kPropagateInPlace, 0);
    EXPECT_EQ(c.first->InputDim(), 0);
    EXPECT_EQ(c.first->OutputDim(), 0);
  }
}

TEST(AffineComponentsTest, TrainingRecordsReadAsBareOnesAndLoseTheSettings) {
  struct Case {
    const char* type;
    std::function<void(RecordBuilder*)> record;
    std::string bare_type;  // "" for the linear component
  };
  const Case cases[] = {
      {"NaturalGradientAffineComponent",
       [](RecordBuilder* r) {
         r->Token("<NaturalGradientAffineComponent>").Token("<MaxChange>");
         r->Float(0.75).Token("<LearningRate>").Float(0.001f);
         r->Token("<LinearParams>").Mat(kW).Token("<BiasParams>");
         r->Vec<float>({3, 4}).Token("<RankIn>").Int(20).Token("<RankOut>");
         r->Int(80).Token("<UpdatePeriod>").Int(4);
         r->Token("<NumSamplesHistory>").Float(2000).Token("<Alpha>");
         r->Float(4).Token("<MaxChangePerSample>").Float(0.1f);
         r->Token("<IsGradient>").Bool(false).Token("<UpdateCount>");
         r->Double(10).Token("<ActiveScalingCount>").Double(0);
         r->Token("<MaxChangeScaleStats>").Double(0);
         r->Token("<OrthonormalConstraint>").Float(0);
         r->Token("</NaturalGradientAffineComponent>");
       },
       "NaturalGradientAffineComponent"},
      {"AffineComponent",
       [](RecordBuilder* r) {
         r->Token("<AffineComponent>").Token("<LearningRateFactor>").Float(1);
         r->Token("<MaxChange>").Float(0.75).Token("<LearningRate>");
         r->Float(0.001f).Token("<LinearParams>").Mat(kW);
         r->Token("<BiasParams>").Vec<float>({3, 4}).Token("<IsGradient>");
         r->Bool(false).Token("<OrthonormalConstraint>").Float(0);
         r->Token("</AffineComponent>");
       },
       "AffineComponent"},
      {"AffineComponent without its opening tag",
       [](RecordBuilder* r) {
         r->Token("<LinearParams>").Mat(kW).Token("<BiasParams>");
         r->Vec<float>({3, 4}).Token("</AffineComponent>");
       },
       "AffineComponent"},
      {"LinearComponent",
       [](RecordBuilder* r) {
         r->Token("<LinearComponent>").Token("<LearningRate>").Float(0.001f);
         r->Token("<Params>").Mat(kW).Token("<OrthonormalConstraint>");
         r->Float(0).Token("<UseNaturalGradient>").Bool(true);
         r->Token("<RankInOut>").Int(20).Int(80).Token("<Alpha>").Float(4);
         r->Token("<NumSamplesHistory>").Float(2000);
         r->Token("<UpdatePeriod>").Int(4).Token("</LinearComponent>");
       },
       ""},
  };
  for (bool binary : {false, true}) {
    for (const Case& c : cases) {
      RecordBuilder record(binary);
      c.record(&record);
      std::unique_ptr<Component> component;
      if (c.bare_type == "NaturalGradientAffineComponent") {
        component.reset(new NaturalGradientAffineComponent(
            ReadRecord<NaturalGradientAffineComponent>(record.str(), binary)));
      } else if (c.bare_type == "AffineComponent") {
        component.reset(new AffineComponent(
            ReadRecord<AffineComponent>(record.str(), binary)));
      } else {
        component.reset(new LinearComponent(
            ReadRecord<LinearComponent>(record.str(), binary)));
      }
      const std::string bare =
          c.bare_type.empty() ? BareLinear(binary) : BareAffine(c.bare_type,
                                                                binary);
      EXPECT_EQ(Written(*component, binary), bare) << c.type << binary;
      EXPECT_EQ(component->InputDim(), 3);
      EXPECT_EQ(component->OutputDim(), 2);
    }
  }
}

TEST(AffineComponentsTest, RoundTripsAndCopies) {
  for (bool binary : {false, true}) {
    std::vector<std::unique_ptr<Component>> components;
    components.emplace_back(new AffineComponent(ReadRecord<AffineComponent>(
        BareAffine("AffineComponent", binary), binary)));
    components.emplace_back(new NaturalGradientAffineComponent(
        ReadRecord<NaturalGradientAffineComponent>(
            BareAffine("NaturalGradientAffineComponent", binary), binary)));
    components.emplace_back(new LinearComponent(
        ReadRecord<LinearComponent>(BareLinear(binary), binary)));
    components.emplace_back(new FixedAffineComponent(
        ReadRecord<FixedAffineComponent>(
            BareAffine("FixedAffineComponent", binary), binary)));
    for (const auto& c : components) {
      const std::string once = Written(*c, binary);
      std::unique_ptr<Component> again(c->Copy());
      std::istringstream is(once);
      again->Read(is, binary);
      EXPECT_EQ(again->Type(), c->Type());
      EXPECT_EQ(Written(*again, binary), once) << c->Type();
      std::unique_ptr<Component> copy(c->Copy());
      EXPECT_EQ(copy->Type(), c->Type());
      EXPECT_EQ(Written(*copy, binary), once) << c->Type();
    }
  }
  // The parameters themselves, for one of them.
  const AffineComponent affine =
      ReadRecord<AffineComponent>(BareAffine("AffineComponent", false), false);
  EXPECT_EQ(ToRows(affine.LinearParams()), ToRows(kW));
  EXPECT_EQ(Values(affine.BiasParams()), Values(kB));
}

TEST(AffineComponentsTest, UnknownTokensRaiseTheirErrors) {
  struct Case {
    std::string type;
    std::string record;
    std::string message;
  };
  const std::string params =
      "<LinearParams> [ 1 2 ] <BiasParams> [ 3 ] <Foo> ";
  const Case cases[] = {
      {"AffineComponent", "<AffineComponent> " + params,
       "Unsupported Token: <Foo>."},
      {"NaturalGradientAffineComponent",
       "<NaturalGradientAffineComponent> " + params,
       "Unsupported token: <Foo>."},
      {"LinearComponent", "<LinearComponent> <Params> [ 1 2 ] <Foo> ",
       "Unsupported token: <Foo>."},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Component> component;
    if (c.type == "AffineComponent") component.reset(new AffineComponent);
    if (c.type == "NaturalGradientAffineComponent")
      component.reset(new NaturalGradientAffineComponent);
    if (c.type == "LinearComponent") component.reset(new LinearComponent);
    std::istringstream is(c.record);
    const std::string error = ErrorOf([&] { component->Read(is, false); });
    EXPECT_NE(error.find("Read():"), std::string::npos) << error;
    EXPECT_NE(error.find("nnet-simple-component.cc"), std::string::npos);
    EXPECT_EQ(error.substr(error.size() - c.message.size()), c.message)
        << error;
  }
}

TEST(AffineComponentsTest, BiasOfAnotherLengthThanTheWeightRowsIsRefused) {
  const std::string message =
      "the bias has 3 elements but the weight matrix has 2 rows";
  for (const std::string type :
       {"AffineComponent", "NaturalGradientAffineComponent",
        "FixedAffineComponent"}) {
    std::istringstream is("<" + type +
                          "> <LinearParams> [ 1 2 \n 3 4 ] "
                          "<BiasParams> [ 1 2 3 ] </" +
                          type + "> ");
    const std::string error = ErrorOf([&] {
      if (type == "FixedAffineComponent") {
        FixedAffineComponent().Read(is, false);
      } else if (type == "AffineComponent") {
        AffineComponent().Read(is, false);
      } else {
        NaturalGradientAffineComponent().Read(is, false);
      }
    });
    EXPECT_NE(error.find(type + ": " + message), std::string::npos) << error;
  }
  EXPECT_NE(ErrorOf([] {
              AffineComponent(kW, Make<float>({1, 2, 3}));
            }).find(message),
            std::string::npos);
  AffineComponent affine(kW, kB);
  EXPECT_NE(ErrorOf([&] {
              affine.SetParams(Make<float>({1}), kW);
            }).find("the bias has 1 elements"),
            std::string::npos);
}

TEST(FixedAffineComponentDeathTest, ExtraTokenBeforeTheClosingTagEndsTheProcess) {
  const std::string record =
      "<FixedAffineComponent> <LinearParams> [ 1 2 ] <BiasParams> [ 3 ] "
      "<IsGradient> F </FixedAffineComponent> ";
  EXPECT_DEATH(ReadRecord<FixedAffineComponent>(record, false),
               "Expected token \"</FixedAffineComponent>\", got instead "
               "\"<IsGradient>\"");
}

// bias + in * W^T in double precision.
std::vector<std::vector<double>> Reference(const MatrixBase<float>& in,
                                           const MatrixBase<float>& w,
                                           const VectorBase<float>* bias,
                                           std::vector<std::vector<double>>*
                                               magnitude) {
  std::vector<std::vector<double>> out(in.NumRows(),
                                       std::vector<double>(w.NumRows()));
  magnitude->assign(in.NumRows(), std::vector<double>(w.NumRows()));
  for (int32_t r = 0; r < in.NumRows(); ++r) {
    for (int32_t j = 0; j < w.NumRows(); ++j) {
      double sum = bias ? (*bias)(j) : 0.0, mag = bias ? std::fabs(sum) : 0.0;
      for (int32_t k = 0; k < in.NumCols(); ++k) {
        sum += static_cast<double>(in(r, k)) * w(j, k);
        mag += std::fabs(static_cast<double>(in(r, k)) * w(j, k));
      }
      out[r][j] = sum;
      (*magnitude)[r][j] = mag;
    }
  }
  return out;
}

void ExpectNear(const MatrixBase<float>& out,
                const std::vector<std::vector<double>>& expected,
                const std::vector<std::vector<double>>& magnitude,
                int32_t num_terms, const std::string& what) {
  // The rounding bound of a float sum of num_terms terms.
  const double rel = num_terms * 1.2e-7;
  ASSERT_EQ(out.NumRows(), static_cast<int32_t>(expected.size()));
  for (int32_t r = 0; r < out.NumRows(); ++r) {
    ASSERT_EQ(out.NumCols(), static_cast<int32_t>(expected[r].size()));
    for (int32_t j = 0; j < out.NumCols(); ++j) {
      ASSERT_NEAR(out(r, j), expected[r][j], rel * magnitude[r][j] + 1e-7)
          << what << " at (" << r << ", " << j << ")";
    }
  }
}

TEST(AffineComponentsTest, PropagateEqualsBiasPlusInputTimesWeightsTransposed) {
  std::mt19937 rng(3);
  const int32_t shapes[][3] = {{1, 1, 1}, {7, 5, 3}, {33, 71, 129}, {16, 40, 8}};
  for (const auto& shape : shapes) {
    const int32_t rows = shape[0], in_dim = shape[1], out_dim = shape[2];
    const Matrix<float> w = RandomMatrix(out_dim, in_dim, &rng);
    const Vector<float> b = RandomVector(out_dim, &rng);
    const Matrix<float> in = RandomMatrix(rows, in_dim, &rng);
    Matrix<float> weights_and_bias(out_dim, in_dim + 1);
    weights_and_bias.ColRange(0, in_dim).CopyFromMat(w);
    weights_and_bias.CopyColFromVec(b, in_dim);
    FixedAffineComponent fixed;
    fixed.Init(weights_and_bias);
    NaturalGradientAffineComponent natural;
    natural.SetParams(b, w);
    const AffineComponent affine(w, b);
    std::vector<std::vector<double>> magnitude;
    const auto expected = Reference(in, w, &b, &magnitude);
    for (const Component* c :
         std::vector<const Component*>{&affine, &natural, &fixed}) {
      Matrix<float> out(rows, out_dim);
      out.Set(1000);  // overwritten
      c->Propagate(nullptr, in, &out);
      ExpectNear(out, expected, magnitude, in_dim + 1, c->Type());
    }

    // The linear component adds onto what the output holds.
    const LinearComponent linear = ReadRecord<LinearComponent>(
        RecordBuilder(true).Token("<LinearComponent>").Token("<Params>")
            .Mat(w).Token("</LinearComponent>").str(),
        true);
    const Matrix<float> start = RandomMatrix(rows, out_dim, &rng);
    Matrix<float> out(start);
    linear.Propagate(nullptr, in, &out);
    auto linear_expected = Reference(in, w, nullptr, &magnitude);
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t j = 0; j < out_dim; ++j) {
        linear_expected[r][j] += start(r, j);
        magnitude[r][j] += std::fabs(start(r, j));
      }
    }
    ExpectNear(out, linear_expected, magnitude, in_dim + 1, "LinearComponent");
  }
}

TEST(AffineComponentsTest, ZeroWeightsGiveTheBiasInEveryRow) {
  const AffineComponent affine(Matrix<float>(2, 3), kB);
  const Matrix<float> in = FromRows<float>({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  Matrix<float> out(3, 2);
  affine.Propagate(nullptr, in, &out);
  EXPECT_EQ(ToRows(out),
            (matrix_test::Rows<float>{{3, 4}, {3, 4}, {3, 4}}));
}

TEST(AffineComponentsTest, InfoTexts) {
  const AffineComponent affine(kW, kB);
  NaturalGradientAffineComponent natural;
  natural.SetParams(kB, kW);
  FixedAffineComponent fixed;
  Matrix<float> whole(2, 4);
  whole.ColRange(0, 3).CopyFromMat(kW);
  whole.CopyColFromVec(kB, 3);
  fixed.Init(whole);
  const std::string stats =
      ", linear-params-rms=3.894, bias-{mean,stddev}=3.5,0.5";
  EXPECT_EQ(affine.Info(), "AffineComponent" + stats);
  EXPECT_EQ(natural.Info(), "NaturalGradientAffineComponent" + stats);
  EXPECT_EQ(fixed.Info(),
            "FixedAffineComponent, input-dim=3, output-dim=2" + stats);
  EXPECT_EQ(LinearComponent().Info(), "You do not need this info.");
}

TEST(AffineComponentsTest, ParameterOperations) {
  AffineComponent affine(kW, kB);
  const float* data = affine.LinearParams().Data();
  const Matrix<float> w2 = FromRows<float>({{6, 5, 4}, {3, 2, 1}});
  affine.SetParams(Make<float>({7, 8}), w2);
  EXPECT_EQ(affine.LinearParams().Data(), data);  // same shape: no new storage
  EXPECT_EQ(ToRows(affine.LinearParams()), ToRows(w2));
  EXPECT_EQ(Values(affine.BiasParams()), (std::vector<float>{7, 8}));
  affine.SetParams(Make<float>({1}), FromRows<float>({{1, 2, 3, 4, 5}}));
  EXPECT_EQ(affine.InputDim(), 5);
  EXPECT_EQ(affine.OutputDim(), 1);

  const AffineComponent copied(affine);
  EXPECT_EQ(Written(copied, true), Written(affine, true));

  affine.Resize(4, 3);
  EXPECT_EQ(ToRows(affine.LinearParams()),
            matrix_test::Rows<float>(3, std::vector<float>(4, 0)));
  EXPECT_EQ(Values(affine.BiasParams()), std::vector<float>(3, 0));

  affine.Init(6, 2, 0, 0);
  EXPECT_EQ(ToRows(affine.LinearParams()),
            matrix_test::Rows<float>(2, std::vector<float>(6, 0)));
  NaturalGradientAffineComponent natural;
  natural.Init(3, 4, 0, 0, 2.5f);
  EXPECT_EQ(Values(natural.BiasParams()), std::vector<float>(4, 2.5f));
  natural.Init(30, 40, 1, 1, 0);
  EXPECT_GT(natural.LinearParams().FrobeniusNorm(), 10);
  EXPECT_LT(natural.LinearParams().FrobeniusNorm(), 100);

  const LinearComponent linear =
      ReadRecord<LinearComponent>(BareLinear(false), false);
  EXPECT_EQ(linear.NumParameters(), 6);
}

TEST(AffineComponentsTest, InitFromMatrixFileSplitsOffTheLastColumnAsBias) {
  const Matrix<float> whole = FromRows<float>({{1, 2, 3}, {4, 5, 6}});
  for (bool binary : {false, true}) {
    const std::string path = testing::TempDir() + "/affine_init_" +
                             (binary ? "binary" : "text") + ".mat";
    {
      std::ofstream os(path, std::ios::binary);
      InitOutputStream(os, binary);
      whole.Write(os, binary);
    }
    AffineComponent affine;
    affine.Init(path);
    EXPECT_EQ(ToRows(affine.LinearParams()),
              (matrix_test::Rows<float>{{1, 2}, {4, 5}}));
    EXPECT_EQ(Values(affine.BiasParams()), (std::vector<float>{3, 6}));
    NaturalGradientAffineComponent natural;
    natural.Init(path);
    EXPECT_EQ(Written(natural, false),
              "<NaturalGradientAffineComponent> <LinearParams>  [\n  1 2 \n  "
              "4 5 ]\n<BiasParams>  [ 3 6 ]\n</NaturalGradientAffineComponent> ");
    std::remove(path.c_str());
  }
  EXPECT_NE(ErrorOf([] { FixedAffineComponent().Init(Matrix<float>(2, 0)); })
                .find("has no columns"),
            std::string::npos);
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
