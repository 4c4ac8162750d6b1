/*
 * Checks each component by writing a small record as a string, reading it, and comparing what the
 * component writes back, computes or raises with values worked out in the test. Output is compared
 * bit for bit where the arithmetic must be the same, and within a rounding bound where a
 * double-precision sum is the reference. Most tests run over both the text and the binary form,
 * because the two are parsed differently. The helpers at the top build records and random data,
 * and later ones are templates over the component or element type. Random data comes from
 * generators with fixed seeds passed by pointer, so the order of the draws is part of each test's
 * input.
 */
#include "engine/nnet3/nnet-simple-component.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/nnet3/integer_affine_reference_for_test.h"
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

// The elements are drawn row by row from the caller's generator, which moves on by one draw
// sequence per element. Adding, removing or reordering calls in a test therefore changes every
// matrix and vector drawn after that point, though a given order gives the same data on each run.
Matrix<float> RandomMatrix(int32_t rows, int32_t cols, std::mt19937* rng) {
  std::uniform_real_distribution<float> dist(-1, 1);
  Matrix<float> m(rows, cols);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) m(r, c) = dist(*rng);
  return m;
}

// Shares the generator with RandomMatrix, so a vector drawn between two matrices shifts the values
// of the second one. The range is -1 up to but not including 1.
Vector<float> RandomVector(int32_t dim, std::mt19937* rng) {
  std::uniform_real_distribution<float> dist(-1, 1);
  Vector<float> v(dim);
  for (int32_t i = 0; i < dim; ++i) v(i) = dist(*rng);
  return v;
}

// Two weight rows and three columns, so a component built from them has input dimension 3 and
// output dimension 2. The differing sizes make a swapped dimension visible in the tests that check
// them.
const Matrix<float> kW = FromRows<float>({{1, 2, 3}, {4, 5, 6}});
const Vector<float> kB = Make<float>({3, 4});

// The record of an affine kind without any training setting.
std::string BareAffine(const std::string& type, bool binary) {
  // The tokens stand in the order in which the component writes them, because callers compare this
  // string with the component's own output character by character. The bias literal repeats the
  // values of kB and has to be changed together with it.
  return RecordBuilder(binary)
      .Token("<" + type + ">").Token("<LinearParams>").Mat(kW)
      .Token("<BiasParams>").Vec<float>({3, 4})
      .Token("</" + type + ">").str();
}

std::string BareLinear(bool binary) {
  // The linear kind stores its weights under "<Params>" and has no bias, so it cannot share the
  // builder of the affine kinds.
  return RecordBuilder(binary)
      .Token("<LinearComponent>").Token("<Params>").Mat(kW)
      .Token("</LinearComponent>").str();
}

TEST(AffineComponentsTest, TypesAndProperties) {
  const AffineComponent affine;
  const NaturalGradientAffineComponent natural;
  const LinearComponent linear;
  const FixedAffineComponent fixed;
  // The hexadecimal values are the sums of the flags that each Properties() returns. The fixed
  // affine component returns two flags, kSimpleComponent and kBackpropAdds, giving 0x81. The
  // trained affine kinds and the linear one differ in a single flag each way: 0x18b has
  // kLinearInParameters where 0x1a3 has kPropagateAdds. Numbers rather than flag names are used so
  // that a changed flag value also fails the test.
  const std::pair<const Component*, std::pair<std::string, int32_t>> cases[] =
      {{&affine, {"AffineComponent", 0x18b}},
       {&natural, {"NaturalGradientAffineComponent", 0x18b}},
       {&linear, {"LinearComponent", 0x1a3}},
       {&fixed, {"FixedAffineComponent", 0x81}}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.first->Type(), c.second.first);
    EXPECT_EQ(c.first->Properties(), c.second.second) << c.second.first;
    // None of these kinds may claim in-place propagation: each output element depends on a whole
    // input row, so writing over the input would destroy values still needed for the next output
    // column.
    EXPECT_EQ(c.first->Properties() & kPropagateInPlace, 0);
    // A default-constructed component holds an empty weight matrix, and both dimensions are taken
    // from that matrix, so they are 0 until parameters are read or set.
    EXPECT_EQ(c.first->InputDim(), 0);
    EXPECT_EQ(c.first->OutputDim(), 0);
  }
}

TEST(AffineComponentsTest, TrainingRecordsReadAsBareOnesAndLoseTheSettings) {
  // The type field is just a label for failure messages. The component class to read into is
  // chosen by bare_type, which is why the record without an opening tag can carry a descriptive
  // label and still be read as an AffineComponent.
  struct Case {
    const char* type;
    std::function<void(RecordBuilder*)> record;
    std::string bare_type;  // "" for the linear component
  };
  const Case cases[] = {
      {"NaturalGradientAffineComponent",
       [](RecordBuilder* r) {
         // The settings stand on both sides of the parameters, so the reader has to skip tokens
         // before "<LinearParams>" as well as after "<BiasParams>". None of them may turn up in
         // the written record.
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
         // The opening tag is left out here because a caller that has already consumed it, in
         // order to pick the class, hands over the stream from this point on. The written form
         // must nevertheless contain the tag.
         r->Token("<LinearParams>").Mat(kW).Token("<BiasParams>");
         r->Vec<float>({3, 4}).Token("</AffineComponent>");
       },
       "AffineComponent"},
      {"LinearComponent",
       [](RecordBuilder* r) {
         // "<RankInOut>" is followed by two integers, unlike the other settings, which carry one
         // value each. A reader that took one value would find a number where it expects the next
         // token.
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
      // The lambda fills a builder created for the current mode, so one description of the record
      // serves both the text and the binary run.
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
      // An empty bare_type selects the linear record. The comparison below then proves two things
      // at once: the parameters survived the reading, and every training setting in the record was
      // dropped.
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
      // Copy() is used to get an object of the same class without a switch over the types. The
      // object already holds parameters when Read() is called on it, so the reading has to replace
      // them and not add to them; the written text would otherwise differ from the first one.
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
  // The record breaks off after the unknown token, without a closing tag, because the reader must
  // raise its error as soon as it meets "<Foo>".
  const std::string params =
      "<LinearParams> [ 1 2 ] <BiasParams> [ 3 ] <Foo> ";
  // The spelling differs on purpose: the plain affine component reports "Unsupported Token" with a
  // capital letter, and the other two write "token" in lower case. The texts are compared exactly,
  // so the two forms must not be unified on one side alone.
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
    // The error text has to name the raising method and its source file besides the message.
    // Moving Read() into another source file would make the second check fail.
    EXPECT_NE(error.find("Read():"), std::string::npos) << error;
    EXPECT_NE(error.find("nnet-simple-component.cc"), std::string::npos);
    // Compares the tail of the error text with the message, so nothing may follow the message,
    // whereas a plain find() would accept trailing text.
    EXPECT_EQ(error.substr(error.size() - c.message.size()), c.message)
        << error;
  }
}

TEST(AffineComponentsTest, BiasOfAnotherLengthThanTheWeightRowsIsRefused) {
  const std::string message =
      "the bias has 3 elements but the weight matrix has 2 rows";
  // The record has two weight rows and three bias elements. The error is prefixed with the type
  // name, so the natural-gradient component must report under its own name even though it shares
  // the parameter reading with its base class.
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
  // The same length rule holds on the paths that do not read a record. The constructor is given
  // three bias elements for the two rows of kW, and SetParams() one element, which shows that a
  // bias that is too short is refused just like one that is too long.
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

TEST(FixedAffineComponentTest, ExtraTokenBeforeTheClosingTagIsAnError) {
  // "<IsGradient>" is accepted after the bias by the trained affine kinds, but the fixed affine
  // component goes straight from the bias to its closing tag. A setting in between is an error
  // there and is not skipped.
  const std::string record =
      "<FixedAffineComponent> <LinearParams> [ 1 2 ] <BiasParams> [ 3 ] "
      "<IsGradient> F </FixedAffineComponent> ";
  const std::string error =
      ErrorOf([&] { ReadRecord<FixedAffineComponent>(record, false); });
  EXPECT_NE(error.find("Expected token \"</FixedAffineComponent>\", got "
                       "instead \"<IsGradient>\""),
            std::string::npos)
      << error;
}

// bias + in * W^T in double precision.
std::vector<std::vector<double>> Reference(const MatrixBase<float>& in,
                                           const MatrixBase<float>& w,
                                           const VectorBase<float>* bias,
                                           std::vector<std::vector<double>>*
                                               magnitude) {
  // Besides each sum, the sum of the absolute values of its terms is returned, because the
  // rounding error of a float sum grows with the terms and not with the result. For a bias of 1
  // and a single product of 2 * -3 the sum is -5 and the magnitude 7. A null bias stands for a
  // layer that has none and contributes 0 to both.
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

// The allowed error is relative to the magnitude, so sums in which large terms cancel are not held
// to an impossible precision. With 72 terms the factor is 72 * 1.2e-7 = 8.64e-6; the constant 1e-7
// leaves some room where the magnitude is near zero. The ASSERT macros return from the function
// they stand in, so it has to be void, and a failure ends this helper while the calling test goes
// on.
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
  // Each entry is rows, input dimension, output dimension. The three numbers differ within every
  // shape but the first, so mixing up two of them leads to a shape error or a wrong sum and cannot
  // pass unnoticed.
  const int32_t shapes[][3] = {{1, 1, 1}, {7, 5, 3}, {33, 71, 129}, {16, 40, 8}};
  for (const auto& shape : shapes) {
    const int32_t rows = shape[0], in_dim = shape[1], out_dim = shape[2];
    const Matrix<float> w = RandomMatrix(out_dim, in_dim, &rng);
    const Vector<float> b = RandomVector(out_dim, &rng);
    const Matrix<float> in = RandomMatrix(rows, in_dim, &rng);
    // FixedAffineComponent::Init() takes weights and bias as one matrix with the bias in the last
    // column, hence in_dim + 1 columns. The other two kinds get the same parameters separately, so
    // that one reference serves all three.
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
    // The output starts from random values and not from zeros, since a component that overwrote
    // its output would give the right answer on a zeroed matrix.
    const Matrix<float> start = RandomMatrix(rows, out_dim, &rng);
    Matrix<float> out(start);
    linear.Propagate(nullptr, in, &out);
    auto linear_expected = Reference(in, w, nullptr, &magnitude);
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t j = 0; j < out_dim; ++j) {
        // The starting value counts as one more term of the sum, so it enters both the expected
        // value and the magnitude. It takes the place that the bias has in the affine kinds, which
        // is why the bound again uses in_dim + 1 terms.
        linear_expected[r][j] += start(r, j);
        magnitude[r][j] += std::fabs(start(r, j));
      }
    }
    ExpectNear(out, linear_expected, magnitude, in_dim + 1, "LinearComponent");
  }
}

// The weights are packed at the first propagation and kept: the output is
// bit for bit the plain product's, also after the weights change in place
// (same shape, same storage) and in a copy, and for threads that propagate
// through one component at once.
TEST(AffineComponentsTest, PackedWeightsGiveThePlainProductAndFollowChanges) {
  std::mt19937 rng(11);
  const int32_t rows = 13, in_dim = 45, out_dim = 50;
  const Matrix<float> in = RandomMatrix(rows, in_dim, &rng);
  // Builds the reference from the unpacked weights: every output row is first set to the bias,
  // then AddMatMat() adds in * W^T with both factors 1. The components must give exactly these
  // bits, so the comparison has no tolerance; setting the bias after the product, or summing in
  // another order, could round differently.
  auto plain = [&](const Matrix<float>& w, const Vector<float>& b) {
    Matrix<float> out(rows, out_dim);
    out.CopyRowsFromVec(b);
    out.AddMatMat(1.0f, in, kNoTrans, w, kTrans, 1.0f);
    return ToRows(out);
  };
  auto propagated = [&](const Component& c) {
    Matrix<float> out(rows, out_dim);
    c.Propagate(nullptr, in, &out);
    return ToRows(out);
  };
  const Matrix<float> w1 = RandomMatrix(out_dim, in_dim, &rng);
  const Matrix<float> w2 = RandomMatrix(out_dim, in_dim, &rng);
  const Vector<float> b = RandomVector(out_dim, &rng);
  // The sequence matters: each change of the weights follows a propagation, so a packed form of
  // the previous weights exists at that moment. Were it not reset, the next output would be that
  // of the old weights, and w1 and w2 are different random matrices, so the comparison would fail.
  AffineComponent affine(w1, b);
  EXPECT_EQ(propagated(affine), plain(w1, b));
  affine.SetParams(b, w2);  // in place: the packed form must not be reused
  EXPECT_EQ(propagated(affine), plain(w2, b));
  // The copy is taken after the original has propagated with w2, so copying must not bring back
  // the packed form of w1.
  std::unique_ptr<Component> copy(affine.Copy());
  EXPECT_EQ(propagated(*copy), plain(w2, b));
  // Read into a component that has propagated already.
  std::istringstream is(RecordBuilder(true)
                            .Token("<AffineComponent>")
                            .Token("<LinearParams>")
                            .Mat(w1)
                            .Token("<BiasParams>")
                            .Vec(Values(b))
                            .Token("</AffineComponent>")
                            .str());
  // The record holds w1 while the component still holds w2, in the same shape. Reading is thus a
  // third way of changing the weights, besides construction and SetParams(), that has to drop the
  // packed form.
  affine.Read(is, true);
  EXPECT_EQ(propagated(affine), plain(w1, b));

  FixedAffineComponent fixed;
  Matrix<float> whole(out_dim, in_dim + 1);
  whole.ColRange(0, in_dim).CopyFromMat(w1);
  whole.CopyColFromVec(b, in_dim);
  // Init() is called twice on one object with a propagation in between, because it replaces the
  // weights of a component that may already have packed them. Column in_dim of the matrix, the
  // bias, stays as it was for the second call.
  fixed.Init(whole);
  EXPECT_EQ(propagated(fixed), plain(w1, b));
  whole.ColRange(0, in_dim).CopyFromMat(w2);
  fixed.Init(whole);
  EXPECT_EQ(propagated(fixed), plain(w2, b));

  // LinearComponent adds onto its output, and a new matrix starts at zero, so its result equals
  // the plain product with a zero bias.
  const Vector<float> zero(out_dim);
  const LinearComponent linear = ReadRecord<LinearComponent>(
      RecordBuilder(true).Token("<LinearComponent>").Token("<Params>")
          .Mat(w2).Token("</LinearComponent>").str(),
      true);
  // The vector gets its full size before the first thread starts, and each thread writes its own
  // element, so no lock is needed. The component has not propagated in this test before, so the
  // six threads may all arrive at the first packing together; each must still see complete packed
  // weights.
  std::vector<matrix_test::Rows<float>> by_thread(6);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < by_thread.size(); ++t) {
    // The index is captured by value because the loop variable moves on while the thread runs;
    // everything else is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      Matrix<float> out(rows, out_dim);
      linear.Propagate(nullptr, in, &out);
      by_thread[t] = ToRows(out);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& rows_of_thread : by_thread) {
    EXPECT_EQ(rows_of_thread, plain(w2, zero));
  }
}

TEST(AffineComponentsTest, ZeroWeightsGiveTheBiasInEveryRow) {
  // A matrix built from its two dimensions starts out as zeros, so in * W^T vanishes and each of
  // the three output rows must be exactly the bias (3, 4).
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
  // The numbers follow from kW and kB. The weights 1 to 6 have squares that sum to 91, and sqrt(91
  // / 6) = 3.894; the bias (3, 4) has mean 3.5 and standard deviation 0.5. The trained kinds print
  // the statistics right after the type name, while the fixed one puts its dimensions in between.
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
  // The address of the weights is kept so that the check after SetParams() can tell an in-place
  // copy from a reallocation. It is valid just for as long as the shape stays the same, so it is
  // not used after the later call with a 1 x 5 matrix.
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

  // Resize() takes the input dimension first, while the matrix has one row per output. Resize(4,
  // 3) therefore gives 3 rows of 4 columns and a bias of 3 elements, and the old parameters are
  // replaced by zeros.
  affine.Resize(4, 3);
  EXPECT_EQ(ToRows(affine.LinearParams()),
            matrix_test::Rows<float>(3, std::vector<float>(4, 0)));
  EXPECT_EQ(Values(affine.BiasParams()), std::vector<float>(3, 0));

  // With both deviations 0 the random draws are multiplied away, so the result is known exactly.
  // In the natural-gradient form the mean is added after the scaling, which leaves 2.5 in every
  // bias element.
  affine.Init(6, 2, 0, 0);
  EXPECT_EQ(ToRows(affine.LinearParams()),
            matrix_test::Rows<float>(2, std::vector<float>(6, 0)));
  NaturalGradientAffineComponent natural;
  natural.Init(3, 4, 0, 0, 2.5f);
  EXPECT_EQ(Values(natural.BiasParams()), std::vector<float>(4, 2.5f));
  // Here the values are truly random, so the check is on the norm alone. 30 * 40 = 1200 standard
  // normal values have a norm near sqrt(1200) = 34.6, and the limits 10 and 100 are wide enough
  // that they do not depend on the particular draws.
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
      // The inner block closes the file before Init() opens it by name, so that buffered data has
      // reached it. InitOutputStream() has to come before the matrix, since it puts the marker at
      // the start of a binary file from which the reader recognises the mode.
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
    // The weights and the bias came from one matrix but are written as two parameters, and the
    // whole text is compared, including the spaces and line breaks of the text form.
    EXPECT_EQ(Written(natural, false),
              "<NaturalGradientAffineComponent> <LinearParams>  [\n  1 2 \n  "
              "4 5 ]\n<BiasParams>  [ 3 6 ]\n</NaturalGradientAffineComponent> ");
    std::remove(path.c_str());
  }
  // The last column is the bias, so a matrix without columns has nothing to split off, and Init()
  // has to refuse it before computing a weight width of -1.
  EXPECT_NE(ErrorOf([] { FixedAffineComponent().Init(Matrix<float>(2, 0)); })
                .find("has no columns"),
            std::string::npos);
}

// ---- Components without weights ----

template <class C>
C ReadText(const std::string& record) {
  return ReadRecord<C>(record, false);
}

// Matrices normally pad their rows, which makes the stride larger than the column count.
// kStrideEqualNumCols switches the padding off, and copying the values in afterwards keeps that
// layout. The first row gives the column count, so at least one row is required.
Matrix<float> Contiguous(const matrix_test::Rows<float>& rows) {
  Matrix<float> m(static_cast<int32_t>(rows.size()),
                  static_cast<int32_t>(rows[0].size()), kSetZero,
                  kStrideEqualNumCols);
  m.CopyFromMat(FromRows<float>(rows));
  return m;
}

TEST(SimpleComponentsTest, TypesAndProperties) {
  const NormalizeComponent normalize = ReadText<NormalizeComponent>(
      "<NormalizeComponent> <InputDim> 4 </NormalizeComponent> ");
  const NormalizeComponent normalize_log = ReadText<NormalizeComponent>(
      "<InputDim> 4 <AddLogStddev> T </NormalizeComponent> ");
  const NormalizeComponent normalize_block = ReadText<NormalizeComponent>(
      "<InputDim> 6 <BlockDim> 2 <AddLogStddev> T </NormalizeComponent> ");
  const std::string offset_scale = "<Offset> [ 0 0 ] <Scale> [ 1 1 ] ";
  const BatchNormComponent batch_norm = ReadText<BatchNormComponent>(
      "<Dim> 2 <BlockDim> 2 " + offset_scale + "</BatchNormComponent> ");
  const BatchNormComponent batch_norm_block = ReadText<BatchNormComponent>(
      "<Dim> 6 <BlockDim> 2 " + offset_scale + "</BatchNormComponent> ");
  const SigmoidComponent sigmoid;
  const RectifiedLinearComponent rectifier;
  const LogSoftmaxComponent log_softmax;
  const FixedScaleComponent fixed_scale;
  const NoOpComponent no_op;
  struct Case {
    const Component* component;
    const char* type;
    int32_t properties;
  };
  // Appending the log column makes the output wider than the input, so 0x181 lacks the in-place
  // flag 0x10 that 0x591 has. A block dimension smaller than the full dimension adds 0x3000 for
  // normalisation and batch normalisation alike, which tells the compiler that the matrices have
  // to be contiguous.
  const Case cases[] = {
      {&normalize, "NormalizeComponent", 0x591},
      {&normalize_log, "NormalizeComponent", 0x181},
      {&normalize_block, "NormalizeComponent", 0x3181},
      {&batch_norm, "BatchNormComponent", 0x11},
      {&batch_norm_block, "BatchNormComponent", 0x3011},
      {&sigmoid, "SigmoidComponent", 0x11},
      {&rectifier, "RectifiedLinearComponent", 0xa15},
      {&log_softmax, "LogSoftmaxComponent", 0xa01},
      {&fixed_scale, "FixedScaleComponent", 0x415},
      {&no_op, "NoOpComponent", 0x11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.component->Type(), c.type);
    EXPECT_EQ(c.component->Properties(), c.properties) << c.type;
  }
}

TEST(NormalizeComponentTest, SquaredNormFloorIsTwoToTheMinus66) {
  // Compared exactly, since a power of two has an exact float form and ldexp() yields it without
  // rounding. The decimal value is checked with a tolerance, as its digits are rounded.
  EXPECT_EQ(NormalizeComponent::kSquaredNormFloor, std::ldexp(1.0f, -66));
  EXPECT_FLOAT_EQ(NormalizeComponent::kSquaredNormFloor, 1.3552527e-20f);
}

TEST(NormalizeComponentTest, PropagateScalesRowsToTheTargetRms) {
  struct Case {
    const char* name;
    std::string record;
    matrix_test::Rows<float> in;
    matrix_test::Rows<double> expected;
  };
  const double log_2 = std::log(2.0);
  // The row (3, 4) has the mean square (9 + 16) / 2 = 12.5 and is divided by its root. A row of
  // zeros is caught by the floor of 2^-66: its root is 2^-33, so the log column is -33 * log 2 and
  // not minus infinity. With a target of 2 the values double, but the log column remains that of
  // the input's own root mean square.
  const Case cases[] = {
      {"(3, 4)", "<InputDim> 2 </NormalizeComponent> ", {{3, 4}},
       {{3 / std::sqrt(12.5), 4 / std::sqrt(12.5)}}},
      {"zero row with log column",
       "<InputDim> 2 <AddLogStddev> T </NormalizeComponent> ",
       {{0, 0}},
       {{0, 0, -33 * log_2}}},
      {"target rms 2 with log column",
       "<InputDim> 2 <TargetRms> 2 <AddLogStddev> T </NormalizeComponent> ",
       {{3, 4}, {-1, 0}},
       {{6 / std::sqrt(12.5), 8 / std::sqrt(12.5), std::log(std::sqrt(12.5))},
        {-2 * std::sqrt(2.0), 0, std::log(std::sqrt(0.5))}}},
  };
  for (const Case& c : cases) {
    const NormalizeComponent normalize = ReadText<NormalizeComponent>(c.record);
    const Matrix<float> in = FromRows<float>(c.in);
    Matrix<float> out(in.NumRows(), normalize.OutputDim());
    normalize.Propagate(nullptr, in, &out);
    for (int32_t r = 0; r < out.NumRows(); ++r) {
      for (int32_t j = 0; j < out.NumCols(); ++j) {
        // The tolerance is relative to the expected value. Where a 0 is expected it is 0 too, so
        // zeros in the input have to come out as exact zeros.
        EXPECT_NEAR(out(r, j), c.expected[r][j],
                    2e-6 * std::fabs(c.expected[r][j]))
            << c.name << " (" << r << ", " << j << ")";
      }
    }
  }
}

TEST(NormalizeComponentTest, InPlaceEqualsOutOfPlace) {
  std::mt19937 rng(5);
  const NormalizeComponent normalize = ReadText<NormalizeComponent>(
      "<InputDim> 7 <TargetRms> 1.5 </NormalizeComponent> ");
  const Matrix<float> in = RandomMatrix(5, 7, &rng);
  Matrix<float> out(5, 7);
  normalize.Propagate(nullptr, in, &out);
  Matrix<float> in_place(in);
  // The same matrix is input and output, so the norm of a row must be taken before any of its
  // elements is overwritten. A row read again after it was partly scaled would give other bits.
  normalize.Propagate(nullptr, in_place, &in_place);
  matrix_test::ExpectSameBits(in_place, out);
  for (int32_t r = 0; r < 5; ++r) {
    // The root mean square over the 7 columns of each output row must be the target 1.5, which
    // checks the result without repeating the computation.
    EXPECT_NEAR(std::sqrt(VecVec(out.Row(r), out.Row(r)) / 7), 1.5, 1e-5);
  }
}

TEST(NormalizeComponentTest, RecordsWithDefaultsAndTrainingStatistics) {
  struct Case {
    std::string record;
    std::string written;
    std::string info;
  };
  // The first record shows the defaults: target 1 and no log column. "<BlockDim>" is written back
  // just when it differs from the input dimension, so the 4 in the second record disappears along
  // with the training statistics, while the 2 in the third stays. There the output dimension is 6
  // inputs plus 6 / 2 = 3 log columns, which makes 9.
  const Case cases[] = {
      {"<NormalizeComponent> <InputDim> 4 </NormalizeComponent> ",
       "<NormalizeComponent> <InputDim> 4 <TargetRms> 1 <AddLogStddev> F "
       "</NormalizeComponent> ",
       "NormalizeComponent, input-dim=4, output-dim=4, target-rms=1, "
       "add-log-stddev=false"},
      {"<InputDim> 4 <BlockDim> 4 <TargetRms> 0.5 <AddLogStddev> T "
       "<ValueAvg> [ 1 2 ] <DerivAvg> [ 3 4 ] <Count> 7 "
       "</NormalizeComponent> ",
       "<NormalizeComponent> <InputDim> 4 <TargetRms> 0.5 <AddLogStddev> T "
       "</NormalizeComponent> ",
       "NormalizeComponent, input-dim=4, output-dim=5, target-rms=0.5, "
       "add-log-stddev=true"},
      {"<NormalizeComponent> <InputDim> 6 <BlockDim> 2 <TargetRms> 1 "
       "<AddLogStddev> T </NormalizeComponent> ",
       "<NormalizeComponent> <InputDim> 6 <BlockDim> 2 <TargetRms> 1 "
       "<AddLogStddev> T </NormalizeComponent> ",
       "NormalizeComponent, input-dim=6, output-dim=9, target-rms=1, "
       "add-log-stddev=true, block-dim=2"},
  };
  for (const Case& c : cases) {
    const NormalizeComponent normalize = ReadText<NormalizeComponent>(c.record);
    EXPECT_EQ(Written(normalize, false), c.written);
    EXPECT_EQ(normalize.Info(), c.info);
  }
}

TEST(NormalizeComponentTest, BlockFormIsReadButNotPropagated) {
  const NormalizeComponent normalize = ReadText<NormalizeComponent>(
      "<InputDim> 6 <BlockDim> 2 <AddLogStddev> T </NormalizeComponent> ");
  EXPECT_EQ(normalize.OutputDim(), 9);
  // Both matrices have the right shape and no padding, so neither the shape nor the layout can be
  // what is refused; the error must come from the block dimension.
  Matrix<float> in(1, 6, kSetZero, kStrideEqualNumCols);
  Matrix<float> out(1, 9, kSetZero, kStrideEqualNumCols);
  EXPECT_NE(ErrorOf([&] { normalize.Propagate(nullptr, in, &out); })
                .find("NormalizeComponent with block-dim 2 different from "
                      "input-dim 6 cannot be propagated"),
            std::string::npos);
}

TEST(NormalizeComponentTest, BlockDimNotAboveZeroIsRefused) {
  // The number of blocks is the input dimension divided by the block dimension, so a value of 0
  // must be stopped while reading, before OutputDim() can divide by it.
  for (const std::string block : {"0", "-3"}) {
    EXPECT_NE(ErrorOf([&] {
                ReadText<NormalizeComponent>("<InputDim> 6 <BlockDim> " +
                                             block + " </NormalizeComponent> ");
              }).find("NormalizeComponent: <BlockDim> must be above 0, got " +
                      block),
              std::string::npos);
  }
}

TEST(BatchNormComponentTest, StatisticsFormGivesOffsetAndScale) {
  const std::string record =
      "<BatchNormComponent> <Dim> 2 <BlockDim> 2 <Epsilon> 0 <TargetRms> 1 "
      "<TestMode> F <Count> 10 <StatsMean> [ 1 1 ] <StatsVar> [ 4 4 ] "
      "</BatchNormComponent> ";
  // With epsilon 0 and target 1 the scale is 1 / sqrt(4) = 0.5, and the offset is minus the mean
  // times the scale, -0.5. Writing gives this derived form, so the count, the mean, the variance
  // and the other settings are gone. The input (3, -1) then becomes 3 * 0.5 - 0.5 = 1 and -1 * 0.5
  // - 0.5 = -1.
  const BatchNormComponent batch_norm = ReadText<BatchNormComponent>(record);
  EXPECT_EQ(Written(batch_norm, false),
            "<BatchNormComponent> <Dim> 2 <BlockDim> 2 <Offset>  [ -0.5 -0.5 ]"
            "\n<Scale>  [ 0.5 0.5 ]\n</BatchNormComponent> ");
  Matrix<float> m = FromRows<float>({{3, -1}});
  batch_norm.Propagate(nullptr, m, &m);
  EXPECT_EQ(ToRows(m), (matrix_test::Rows<float>{{1, -1}}));
  EXPECT_EQ(batch_norm.Info(), "BatchNormComponent, dim=2, block-dim=2");

  // epsilon and target rms enter as (var + epsilon)^-0.5 * target rms.
  const BatchNormComponent scaled = ReadText<BatchNormComponent>(
      "<Dim> 1 <BlockDim> 1 <Epsilon> 5 <TargetRms> 3 <TestMode> T "
      "<Count> 2 <StatsMean> [ 2 ] <StatsVar> [ 4 ] </BatchNormComponent> ");
  Matrix<float> x = FromRows<float>({{5}});
  scaled.Propagate(nullptr, x, &x);
  EXPECT_FLOAT_EQ(x(0, 0), 3.0f);  // (5 - 2) * 3 / sqrt(4 + 5)
}

TEST(BatchNormComponentTest, ZeroCountWarnsAndStillReads) {
  // The capture has to start before the record is read, because the warning is printed during the
  // reading. A count of 0 is no error, so the component is usable afterwards; the derived values
  // are not checked.
  testing::internal::CaptureStderr();
  const BatchNormComponent batch_norm = ReadText<BatchNormComponent>(
      "<Dim> 3 <BlockDim> 3 <Epsilon> 0.001 <TargetRms> 1 <TestMode> F "
      "<Count> 0 <StatsMean> [ 0 0 0 ] <StatsVar> [ 1 1 1 ] "
      "</BatchNormComponent> ");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("WARNING"), std::string::npos);
  EXPECT_NE(err.find("There is no data count. Creating random counts. This "
                     "only makes sense in unit-tests. If you see this in "
                     "real life, something is very wrong."),
            std::string::npos);
  EXPECT_EQ(batch_norm.InputDim(), 3);
}

TEST(BatchNormComponentTest, BlocksOfPackedRowsShareOffsetAndScale) {
  const BatchNormComponent batch_norm = ReadText<BatchNormComponent>(
      "<Dim> 6 <BlockDim> 2 <Offset> [ 1 2 ] <Scale> [ 10 100 ] "
      "</BatchNormComponent> ");
  // Each row of six columns is treated as three rows of two, so the even columns use scale 10 and
  // offset 1 and the odd ones scale 100 and offset 2. In the first row the third value gives 3 *
  // 10 + 1 = 31 and the fourth 4 * 100 + 2 = 402.
  const Matrix<float> in = Contiguous({{1, 2, 3, 4, 5, 6}, {0, 0, -1, -1, 1, 1}});
  const matrix_test::Rows<float> expected = {{11, 202, 31, 402, 51, 602},
                                             {1, 2, -9, -98, 11, 102}};
  Matrix<float> out(2, 6, kSetZero, kStrideEqualNumCols);
  batch_norm.Propagate(nullptr, in, &out);
  EXPECT_EQ(ToRows(out), expected);
  Matrix<float> packed(2, 6, kSetZero, kStrideEqualNumCols);
  packed.CopyFromMat(in);
  batch_norm.Propagate(nullptr, packed, &packed);
  EXPECT_EQ(ToRows(packed), expected);

  // Rows with padding cannot be viewed as blocks.
  Matrix<float> padded_in(2, 6), padded_out(2, 6);
  // Makes sure that the default layout really pads a row of 6 floats. Without padding the matrices
  // would be accepted and the error expected next would not occur. It stops the test here because
  // the message also contains the stride 8.
  ASSERT_NE(padded_in.Stride(), 6);
  EXPECT_NE(ErrorOf([&] { batch_norm.Propagate(nullptr, padded_in, &padded_out); })
                .find("needs contiguous matrices, got strides 8 and 8 for 6 "
                      "columns"),
            std::string::npos);
}

TEST(SimpleComponentsTest, PropagateRefusesMatricesOfOtherShapes) {
  const std::vector<std::string> records = {
      "<NormalizeComponent> <InputDim> 4 <AddLogStddev> T "
      "</NormalizeComponent> ",
      "<BatchNormComponent> <Dim> 4 <BlockDim> 2 <Offset> [ 0 0 ] "
      "<Scale> [ 1 1 ] </BatchNormComponent> ",
      "<SigmoidComponent> <Dim> 4 </SigmoidComponent> ",
      "<RectifiedLinearComponent> <Dim> 4 </RectifiedLinearComponent> ",
      "<LogSoftmaxComponent> <Dim> 4 </LogSoftmaxComponent> ",
      "<FixedScaleComponent> <Scales> [ 1 2 3 4 ] </FixedScaleComponent> ",
      "<NoOpComponent> <Dim> 4 </NoOpComponent> ",
  };
  for (const std::string& record : records) {
    std::istringstream is(record);
    std::unique_ptr<Component> c(Component::ReadNew(is, false));
    const int32_t out_dim = c->OutputDim();
    // Every matrix is contiguous because the batch normalisation record has blocks and would
    // otherwise complain about the strides. The wide output has 6 columns, which matches neither
    // the output dimension 4 nor the 5 of the normalisation with its log column.
    Matrix<float> in(3, 4, kSetZero, kStrideEqualNumCols);
    Matrix<float> narrow(3, 2, kSetZero, kStrideEqualNumCols);
    Matrix<float> wide(3, 6, kSetZero, kStrideEqualNumCols);
    Matrix<float> short_out(2, out_dim, kSetZero, kStrideEqualNumCols);
    Matrix<float> out(3, out_dim, kSetZero, kStrideEqualNumCols);
    const std::string prefix = c->Type() + " with input-dim 4 and output-dim " +
                               std::to_string(out_dim) + " cannot propagate ";
    EXPECT_NE(ErrorOf([&] { c->Propagate(nullptr, narrow, &out); })
                  .find(prefix + "an input of 3 x 2"),
              std::string::npos)
        << record;
    EXPECT_NE(ErrorOf([&] { c->Propagate(nullptr, in, &wide); })
                  .find("into an output of 3 x 6"),
              std::string::npos)
        << record;
    EXPECT_NE(ErrorOf([&] { c->Propagate(nullptr, in, &short_out); })
                  .find("into an output of 2 x"),
              std::string::npos)
        << record;
    // The counterpart to the three refusals: with fitting shapes the same component raises
    // nothing, so the errors above are due to the shapes and not to the record.
    EXPECT_EQ(ErrorOf([&] { c->Propagate(nullptr, in, &out); }), "") << record;
  }
}

TEST(BatchNormComponentTest, MalformedRecordsAreRefused) {
  // The dimension must be above 0 and a multiple of a block dimension above 0: 6 / 4 leaves a
  // remainder, and -2 with -2 divides evenly but is still refused. The two vectors of either form
  // must have as many elements as a block, not as the whole dimension.
  const std::pair<std::string, std::string> cases[] = {
      {"<Dim> 6 <BlockDim> 0 <Offset> [ ] <Scale> [ ] ",
       "dim 6 and block-dim 0 do not fit"},
      {"<Dim> 6 <BlockDim> 4 <Offset> [ 1 2 3 4 ] <Scale> [ 1 2 3 4 ] ",
       "dim 6 and block-dim 4 do not fit"},
      {"<Dim> 0 <BlockDim> 0 <Offset> [ ] <Scale> [ ] ",
       "dim 0 and block-dim 0 do not fit"},
      {"<Dim> -2 <BlockDim> -2 <Offset> [ ] <Scale> [ ] ",
       "dim -2 and block-dim -2 do not fit"},
      {"<Dim> 6 <BlockDim> 2 <Offset> [ 1 2 3 ] <Scale> [ 1 2 ] ",
       "<Offset> has 3 elements, expected block-dim 2"},
      {"<Dim> 6 <BlockDim> 2 <Offset> [ 1 2 ] <Scale> [ 1 ] ",
       "<Scale> has 1 elements, expected block-dim 2"},
      {"<Dim> 2 <BlockDim> 2 <Epsilon> 0 <TargetRms> 1 <TestMode> F "
       "<Count> 1 <StatsMean> [ 1 ] <StatsVar> [ 1 1 ] ",
       "<StatsMean> has 1 elements, expected block-dim 2"},
      {"<Dim> 2 <BlockDim> 2 <Epsilon> 0 <TargetRms> 1 <TestMode> F "
       "<Count> 1 <StatsMean> [ 1 1 ] <StatsVar> [ 1 1 1 ] ",
       "<StatsVar> has 3 elements, expected block-dim 2"},
  };
  for (const auto& c : cases) {
    const std::string error = ErrorOf([&] {
      ReadText<BatchNormComponent>(c.first + "</BatchNormComponent> ");
    });
    EXPECT_NE(error.find("BatchNormComponent: " + c.second), std::string::npos)
        << c.first << ": " << error;
  }
}

// f applied element by element in double precision.
void ExpectElementwise(const Component& c, const Matrix<float>& in,
                       const std::function<double(double)>& f, double tol) {
  // The function is evaluated in double on the exact float input, so the tolerance covers the
  // component's own error alone. A tolerance of 0 demands exact equality.
  Matrix<float> out(in.NumRows(), in.NumCols());
  c.Propagate(nullptr, in, &out);
  for (int32_t r = 0; r < in.NumRows(); ++r) {
    for (int32_t j = 0; j < in.NumCols(); ++j) {
      EXPECT_NEAR(out(r, j), f(in(r, j)), tol) << c.Type() << " " << in(r, j);
    }
  }
}

TEST(NonlinearitiesTest, EqualADoublePrecisionReference) {
  std::mt19937 rng(11);
  Matrix<float> in = RandomMatrix(9, 13, &rng);
  // Scaling to the range from -20 to 20 takes the sigmoid close to both of its limits. The first
  // four elements are then set by hand to both zeros and to tiny values on either side of zero,
  // where the rectifier changes its behaviour.
  in.Scale(20);
  in(0, 0) = 0;
  in(0, 1) = -0.0f;
  in(0, 2) = 1e-30f;
  in(0, 3) = -1e-30f;
  const std::string dim = "<Dim> 13 ";
  ExpectElementwise(
      ReadText<SigmoidComponent>(dim + "</SigmoidComponent> "), in,
      [](double x) { return 1 / (1 + std::exp(-x)); }, 1e-6);
  const RectifiedLinearComponent rectifier =
      ReadText<RectifiedLinearComponent>(dim + "</RectifiedLinearComponent> ");
  // The rectifier either copies a value or gives 0, so no rounding is allowed. A tiny positive
  // input such as 1e-30 has to pass unchanged and must not be flushed to zero.
  ExpectElementwise(rectifier, in, [](double x) { return x > 0 ? x : 0; }, 0);
  Matrix<float> rectified(in);
  rectifier.Propagate(nullptr, rectified, &rectified);
  EXPECT_EQ(rectified(0, 0), 0.0f);
  EXPECT_EQ(rectified(0, 2), 1e-30f);
  EXPECT_EQ(rectified(0, 3), 0.0f);

  const LogSoftmaxComponent log_softmax =
      ReadText<LogSoftmaxComponent>(dim + "</LogSoftmaxComponent> ");
  Matrix<float> out(in.NumRows(), in.NumCols());
  log_softmax.Propagate(nullptr, in, &out);
  for (int32_t r = 0; r < in.NumRows(); ++r) {
    double sum = 0;
    // The sum is taken in double, where 13 terms of at most e^20 are far from overflowing, so the
    // plain formula can serve as the reference without first subtracting the row's maximum.
    for (int32_t j = 0; j < in.NumCols(); ++j) sum += std::exp(double{in(r, j)});
    for (int32_t j = 0; j < in.NumCols(); ++j) {
      EXPECT_NEAR(out(r, j), in(r, j) - std::log(sum), 2e-5);
    }
  }
}

TEST(FixedScaleComponentTest, PerElementScaleRecordsReadIntoFixedScale) {
  // The first two type names have no class of their own here: ReadNew() returns a
  // FixedScaleComponent for them, with the values of "<Params>" as its scales. Their learning
  // settings are dropped, so all three records end up with the same written form and the same
  // Info() text.
  const std::string records[] = {
      "<PerElementScaleComponent> <LearningRate> 0.001 <Params> [ 1 2 ] "
      "<IsGradient> F </PerElementScaleComponent> ",
      "<NaturalGradientPerElementScaleComponent> <LearningRateFactor> 1 "
      "<MaxChange> 0.5 <LearningRate> 0.01 <Params> [ 1 2 ] <IsGradient> F "
      "<Rank> 8 <UpdatePeriod> 4 <NumSamplesHistory> 2000 <Alpha> 4 "
      "</NaturalGradientPerElementScaleComponent> ",
      "<FixedScaleComponent> <Scales> [ 1 2 ] </FixedScaleComponent> ",
  };
  for (const std::string& record : records) {
    std::istringstream is(record);
    std::unique_ptr<Component> c(Component::ReadNew(is, false));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Type(), "FixedScaleComponent");
    EXPECT_EQ(c->Info(),
              "FixedScaleComponent, input-dim=2, output-dim=2, "
              "scales-{mean,stddev}=1.5,0.5");
    EXPECT_EQ(Written(*c, false),
              "<FixedScaleComponent> <Scales>  [ 1 2 ]\n</FixedScaleComponent> ");
    // Propagated in place. The first column has scale 1 and stays, the second has scale 2, so 4
    // becomes 8 and 0.5 becomes 1.
    Matrix<float> m = FromRows<float>({{3, 4}, {-1, 0.5}});
    c->Propagate(nullptr, m, &m);
    EXPECT_EQ(ToRows(m), (matrix_test::Rows<float>{{3, 8}, {-1, 1}}));
  }
  EXPECT_EQ(Values(ReadText<FixedScaleComponent>(
                       "<Scales> [ 1 2 ] </FixedScaleComponent> ")
                       .Scales()),
            (std::vector<float>{1, 2}));
  // The learning rate is skipped as a setting, after which the reader meets the closing tag
  // without having seen any scales. A record without scales is thus an error and does not give an
  // empty component.
  EXPECT_NE(ErrorOf([] {
              ReadText<FixedScaleComponent>(
                  "<FixedScaleComponent> <LearningRate> 0.1 "
                  "</FixedScaleComponent> ");
            }).find("Expected <Scales> or <Params>, got "
                    "</FixedScaleComponent> instead."),
            std::string::npos);
  FixedScaleComponent initialised;
  initialised.Init(Make<float>({2, 3, 4}));
  EXPECT_EQ(Values(initialised.Scales()), (std::vector<float>{2, 3, 4}));
}

TEST(NoOpComponentTest, DropsBackpropScaleAndCopies) {
  const NoOpComponent no_op = ReadText<NoOpComponent>(
      "<NoOpComponent> <Dim> 3 <BackpropScale> 0.5 </NoOpComponent> ");
  EXPECT_EQ(Written(no_op, false), "<NoOpComponent> <Dim> 3 </NoOpComponent> ");
  EXPECT_EQ(no_op.Info(), "NoOpComponent, dim=3");
  const Matrix<float> in = FromRows<float>({{1, -2, 3}});
  Matrix<float> out(1, 3);
  no_op.Propagate(nullptr, in, &out);
  EXPECT_EQ(ToRows(out), ToRows(in));
}

TEST(SimpleComponentsTest, EveryComponentRoundTripsInBothModes) {
  // The numbers are exactly representable in binary and short in decimal, so going through the
  // text form loses no digits and the records can be compared as strings. The records with a block
  // dimension check that it is not lost on the way.
  const std::string records[] = {
      "<NormalizeComponent> <InputDim> 4 <TargetRms> 0.5 <AddLogStddev> T "
      "</NormalizeComponent> ",
      "<NormalizeComponent> <InputDim> 6 <BlockDim> 3 <TargetRms> 1 "
      "<AddLogStddev> F </NormalizeComponent> ",
      "<BatchNormComponent> <Dim> 4 <BlockDim> 2 <Offset> [ 0.25 -1 ] "
      "<Scale> [ 2 0.125 ] </BatchNormComponent> ",
      "<SigmoidComponent> <Dim> 3 </SigmoidComponent> ",
      "<RectifiedLinearComponent> <Dim> 4 <BlockDim> 2 "
      "</RectifiedLinearComponent> ",
      "<LogSoftmaxComponent> <Dim> 5 </LogSoftmaxComponent> ",
      "<FixedScaleComponent> <Scales> [ 1.5 -2 0.25 ] </FixedScaleComponent> ",
      "<NoOpComponent> <Dim> 7 </NoOpComponent> ",
  };
  for (const std::string& record : records) {
    std::istringstream text(record);
    std::unique_ptr<Component> from_text(Component::ReadNew(text, false));
    for (bool binary : {false, true}) {
      // In each mode the component read from text is written, read and written again. The two
      // written forms must agree, which does not depend on how the record above was laid out.
      const std::string once = Written(*from_text, binary);
      std::istringstream is(once);
      std::unique_ptr<Component> again(Component::ReadNew(is, binary));
      EXPECT_EQ(Written(*again, binary), once) << record << binary;
      std::unique_ptr<Component> copy(again->Copy());
      EXPECT_EQ(Written(*copy, binary), once) << record << binary;
      EXPECT_EQ(copy->Info(), from_text->Info());
    }
  }
}

// ---- Fixed-point affine components ----

using FixedPoint8 = FixedPointAffineComponent<int8_t, int8_t, int32_t>;
using FixedPoint16 = FixedPointAffineComponent<int16_t, int16_t, int32_t>;

template <typename T>
Matrix<T> IntegerMatrix(const std::vector<std::vector<int32_t>>& rows) {
  // An empty list gives a 0 x 0 matrix, so rows[0] is not touched in that case. The values are
  // narrowed to T without a check, so the caller has to stay inside T's range.
  Matrix<T> m(static_cast<int32_t>(rows.size()),
              rows.empty() ? 0 : static_cast<int32_t>(rows[0].size()));
  for (int32_t r = 0; r < m.NumRows(); ++r)
    for (int32_t c = 0; c < m.NumCols(); ++c) m(r, c) = rows[r][c];
  return m;
}

// A fixed-point record of the whole-matrix form (bias_scales empty) or the
// row-wise form, with or without its opening tag.
template <typename T>
std::string FixedPointRecord(const std::string& type, bool binary,
                             float input_scale, float weights_scale,
                             const std::vector<float>& bias_scales,
                             const Matrix<T>& weights,
                             const std::vector<int32_t>& bias,
                             bool opening_tag = true) {
  // An empty bias_scales selects the whole-matrix form. With scales given, weights_scale is not
  // written at all, which is why callers of the row-wise form may pass 0 for it. The token order
  // is the one Write() uses, since the round-trip test compares the strings.
  RecordBuilder b(binary);
  if (opening_tag) b.Token("<" + type + ">");
  b.Token("<InputScale>").Float(input_scale);
  if (bias_scales.empty()) {
    b.Token("<WeightsScale>").Float(weights_scale);
  } else {
    b.Token("<BiasScales>").Vec<float>(bias_scales);
  }
  b.Token("<LinearParams>").Mat(weights);
  b.Token("<BiasParams>").Vec<int32_t>(bias);
  b.Token("</" + type + ">");
  return b.str();
}

const char kType8[] = "FixedPointAffineComponentInt8Int8Int32";
const char kType16[] = "FixedPointAffineComponentInt16Int16Int32";

template <class C, typename T>
void CheckFixedPointRoundTrip(const std::string& type) {
  // The weights include negative values and 127, the largest 8-bit one, so sign or width errors in
  // either mode would show. The scales 12.5, 2.5, 0.5 and 3.25 have exact float forms, so the text
  // form reproduces them.
  const Matrix<T> w = IntegerMatrix<T>({{1, -2, 3}, {-4, 5, 127}});
  for (bool binary : {false, true}) {
    for (bool row_wise : {false, true}) {
      const std::vector<float> scales =
          row_wise ? std::vector<float>{0.5f, 3.25f} : std::vector<float>{};
      const std::string record =
          FixedPointRecord(type, binary, 12.5f, 2.5f, scales, w, {7, -9});
      const C c = ReadRecord<C>(record, binary);
      EXPECT_EQ(c.UseBiasScales(), row_wise);
      EXPECT_EQ(Written(c, binary), record) << type << binary << row_wise;
      const std::string untagged = FixedPointRecord(
          type, binary, 12.5f, 2.5f, scales, w, {7, -9}, false);
      // A record without the opening tag must be read the same, and writing it always yields the
      // tagged form, hence the comparison with record and not with untagged.
      EXPECT_EQ(Written(ReadRecord<C>(untagged, binary), binary), record);
      std::unique_ptr<Component> copy(c.Copy());
      EXPECT_EQ(Written(*copy, binary), record);
    }
  }
}

TEST(FixedPointAffineComponentTest, WriteAfterReadReproducesTheRecord) {
  CheckFixedPointRoundTrip<FixedPoint8, int8_t>(kType8);
  CheckFixedPointRoundTrip<FixedPoint16, int16_t>(kType16);
}

TEST(FixedPointAffineComponentTest, TypesDimensionsAndProperties) {
  const Matrix<int8_t> w8(3, 5);
  const Matrix<int16_t> w16(3, 5);
  const std::string r8 =
      FixedPointRecord(kType8, false, 1, 1, {}, w8, {0, 0, 0});
  const std::string r16 =
      FixedPointRecord(kType16, false, 1, 1, {}, w16, {0, 0, 0});
  const FixedPoint8 c8 = ReadRecord<FixedPoint8>(r8, false);
  const FixedPoint16 c16 = ReadRecord<FixedPoint16>(r16, false);
  EXPECT_EQ(c8.Type(), kType8);
  EXPECT_EQ(c16.Type(), kType16);
  for (const Component* c : {static_cast<const Component*>(&c8),
                             static_cast<const Component*>(&c16)}) {
    EXPECT_EQ(c->InputDim(), 5);
    EXPECT_EQ(c->OutputDim(), 3);
    EXPECT_EQ(c->Properties(), kSimpleComponent);
    EXPECT_EQ(c->Info(), c->Type() + ", input-dim=5, output-dim=3");
  }
  // These components come from records or from quantising a network and have no configuration-line
  // form, so InitFromConfig() raises an error.
  EXPECT_NE(ErrorOf([] {
              ConfigLine cfl;
              FixedPoint8().InitFromConfig(&cfl);
            }).find("Unsupported."),
            std::string::npos);
}

TEST(FixedPointAffineComponentTest, MalformedRecordsAreRefused) {
  struct Case {
    std::string record;
    std::string message;
  };
  const std::string tail = " </" + std::string(kType8) + "> ";
  // The first record misspells "<BiasScales>" and must be refused rather than fall back to one of
  // the two forms. Rows and columns in the messages count from 0, so the 128 in the second row and
  // second column is reported at row 1, column 1. The last two records have two weight rows but
  // one bias, or one bias scale.
  const Case cases[] = {
      {"<InputScale> 1 <BiasScale> [ 1 ] <LinearParams> [ 1 ] "
       "<BiasParams> [ 0 ]" + tail,
       "Expected token <WeightsScale> or <BiasScales>, got <BiasScale>"},
      // Text weights are read as int32 and must fit the weight type.
      {"<InputScale> 1 <WeightsScale> 1 <LinearParams> [ 1 2 \n 3 128 ] "
       "<BiasParams> [ 0 0 ]" + tail,
       "Weight 128 at row 1, column 1 is outside the range of Int8 weights"},
      {"<InputScale> 1 <WeightsScale> 1 <LinearParams> [ -129 2 ] "
       "<BiasParams> [ 0 ]" + tail,
       "Weight -129 at row 0, column 0 is outside the range of Int8 weights"},
      // One bias (and one bias scale) per weight row.
      {"<InputScale> 1 <WeightsScale> 1 <LinearParams> [ 1 \n 2 ] "
       "<BiasParams> [ 0 ]" + tail,
       "the bias has 1 elements but the weight matrix has 2 rows"},
      {"<InputScale> 1 <BiasScales> [ 1 ] <LinearParams> [ 1 \n 2 ] "
       "<BiasParams> [ 0 0 ]" + tail,
       "<BiasScales> has 1 elements but the weight matrix has 2 rows"},
  };
  for (const Case& c : cases) {
    const std::string error =
        ErrorOf([&] { ReadRecord<FixedPoint8>(c.record, false); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // 32768 is one above the largest 16-bit value. The same number fits the 32-bit matrix it is read
  // through, so the range check and not the parser has to refuse it.
  const std::string error16 = ErrorOf([&] {
    ReadRecord<FixedPoint16>(
        "<InputScale> 1 <WeightsScale> 1 <LinearParams> [ 32768 ] "
        "<BiasParams> [ 0 ] </" + std::string(kType16) + "> ",
        false);
  });
  EXPECT_NE(error16.find("Weight 32768 at row 0, column 0 is outside the "
                         "range of Int16 weights"),
            std::string::npos)
      << error16;
}

TEST(FixedPointAffineComponentTest, WholeMatrixFormWorkedExample) {
  // Q = (4, 8); (4 * 3 + 8 * 5 + 8) / (4 * 2) = 7.5.
  const FixedPoint8 c = ReadRecord<FixedPoint8>(
      FixedPointRecord(kType8, false, 4, 2, {}, IntegerMatrix<int8_t>({{3, 5}}),
                       {8}),
      false);
  Matrix<float> out(1, 1);
  c.Propagate(nullptr, FromRows<float>({{1, 2}}), &out);
  EXPECT_EQ(out(0, 0), 7.5f);
}

TEST(FixedPointAffineComponentTest, InputsBeyondTheRangeSaturate) {
  // 1.5 * 127 = 190.5 rounds to 191, which an 8-bit input holds as 127.
  Matrix<float> out(1, 1);
  ReadRecord<FixedPoint8>(FixedPointRecord(kType8, false, 127, 1, {},
                                           IntegerMatrix<int8_t>({{1}}), {0}),
                          false)
      .Propagate(nullptr, FromRows<float>({{1.5f}}), &out);
  EXPECT_EQ(out(0, 0), 127.0f / 127.0f);
  ReadRecord<FixedPoint16>(FixedPointRecord(kType16, false, 127, 1, {},
                                            IntegerMatrix<int16_t>({{1}}), {0}),
                           false)
      .Propagate(nullptr, FromRows<float>({{1.5f}}), &out);
  EXPECT_EQ(out(0, 0), 191.0f / 127.0f);
  // On the negative side -3 * 127 = -381 is held as -128, the true lower end of the 8-bit range,
  // and not as -127. The range of the input is thus not symmetric.
  ReadRecord<FixedPoint8>(FixedPointRecord(kType8, false, 127, 1, {},
                                           IntegerMatrix<int8_t>({{1}}), {0}),
                          false)
      .Propagate(nullptr, FromRows<float>({{-3.0f}}), &out);
  EXPECT_EQ(out(0, 0), -128.0f / 127.0f);
}

// Random weights over the whole element range, inputs partly beyond the
// calibrated range, and, for 16 bits, rows whose sums pass 2^31 - 1 in both
// directions.
template <class C, typename T>
void CheckFixedPointAgainstReference(const std::string& type, bool row_wise) {
  std::mt19937 rng(row_wise ? 11 : 12);
  const int32_t rows = 9, cols = 37, units = 11;
  std::uniform_int_distribution<int32_t> wdist(std::numeric_limits<T>::min(),
                                               std::numeric_limits<T>::max());
  Matrix<T> w(units, cols);
  for (int32_t u = 0; u < units; ++u)
    for (int32_t k = 0; k < cols; ++k) w(u, k) = wdist(rng);
  // Unit 0 gets the largest weight throughout and unit 1 the smallest. Together with the input row
  // set to 10 further down, which saturates every input, they give the most extreme sums. For 16
  // bits that is about 37 * 32767 * 32767, or 4e10, far beyond 32 bits; for 8 bits it is 37 * 127
  // * 127 = 596773.
  for (int32_t k = 0; k < cols; ++k) {
    w(0, k) = std::numeric_limits<T>::max();
    w(1, k) = std::numeric_limits<T>::min();
  }
  std::uniform_int_distribution<int32_t> bdist(-2000000000, 2000000000);
  std::vector<int32_t> bias(units);
  for (int32_t& b : bias) b = bdist(rng);
  std::vector<float> scales;
  if (row_wise) {
    std::uniform_real_distribution<float> sdist(0.5f, 4000.0f);
    for (int32_t u = 0; u < units; ++u) scales.push_back(sdist(rng));
  }
  // Inputs up to 2 in absolute value fill the element range: for 8 bits the scale is 63.5 and 2
  // gives 127. The random inputs go up to 3, so some of them are clamped.
  const float input_scale = std::numeric_limits<T>::max() / 2.0f;
  const float weights_scale = 3.75f;
  Matrix<float> in = RandomMatrix(rows, cols, &rng);
  in.Scale(3.0f);
  for (int32_t k = 0; k < cols; ++k) in(0, k) = 10.0f;
  for (bool binary : {false, true}) {
    const C c = ReadRecord<C>(FixedPointRecord(type, binary, input_scale,
                                               weights_scale, scales, w, bias),
                              binary);
    Matrix<float> out(rows, units);
    // NaN compares unequal to everything, so an output element that the kernel skipped, or added
    // onto, cannot match the expected value.
    out.Set(std::numeric_limits<float>::quiet_NaN());
    c.Propagate(nullptr, in, &out);
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t u = 0; u < units; ++u) {
        // The expected value repeats the component's steps in the same order: an integer sum per
        // unit, the integer bias, a conversion to float and a single division. The comparison is
        // exact, so multiplying by the reciprocal of the scale, or adding the bias as a float,
        // could fail it.
        const int32_t sum = integer_reference::WrapAdd(
            integer_reference::RowSum<T>(in, r, c.InputScale(), w, u),
            bias[u]);
        // Text mode keeps fewer digits: the scales the record gave.
        const float scale = row_wise ? c.BiasScales()(u)
                                     : c.InputScale() * c.WeightsScale();
        EXPECT_EQ(out(r, u), static_cast<float>(sum) / scale)
            << type << " row " << r << " unit " << u;
      }
    }
  }
}

TEST(FixedPointAffineComponentTest, PropagateEqualsAnIntegerReference) {
  for (bool row_wise : {false, true}) {
    CheckFixedPointAgainstReference<FixedPoint8, int8_t>(kType8, row_wise);
    CheckFixedPointAgainstReference<FixedPoint16, int16_t>(kType16, row_wise);
  }
}

TEST(FixedPointAffineComponentTest, PropagateRefusesMatricesOfOtherShapes) {
  const FixedPoint8 c = ReadRecord<FixedPoint8>(
      FixedPointRecord(kType8, false, 1, 1, {},
                       IntegerMatrix<int8_t>({{1, 2}, {3, 4}, {5, 6}}),
                       {0, 0, 0}),
      false);
  // The weights have 3 rows and 2 columns, so the input of 4 x 2 is right and a 4 x 3 output would
  // fit. One output has a column too many and the other a row too few.
  Matrix<float> in(4, 2), wide(4, 4), short_rows(3, 3);
  EXPECT_NE(ErrorOf([&] { c.Propagate(nullptr, in, &wide); })
                .find("cannot propagate an input of 4 x 2 into an output "
                      "of 4 x 4"),
            std::string::npos);
  EXPECT_NE(ErrorOf([&] { c.Propagate(nullptr, in, &short_rows); })
                .find("into an output of 3 x 3"),
            std::string::npos);
}

template <class C, typename T>
void CheckQuantizeWeights(const std::string& type, float q) {
  const Matrix<float> weights =
      FromRows<float>({{0.5f, -2.0f, 1.0f}, {0, 0, 0}, {0.25f, 0.125f, 0}});
  // Whole matrix: the largest absolute weight becomes -q.
  C whole = ReadRecord<C>(
      FixedPointRecord(type, false, 3, 1, {}, Matrix<T>(1, 1), {5}), false);
  // The component starts with a 1 x 1 matrix, which is replaced by the 3 x 3 result. For 8 bits
  // the largest absolute value, 2, gives the scale 127 / 2 = 63.5, so 0.5 becomes 31.75 and rounds
  // to 32. The bias keeps its single element: fitting it to the new rows is left to the caller.
  whole.QuantizeWeights(weights);
  EXPECT_EQ(whole.WeightsScale(), q / 2.0f);
  EXPECT_EQ(whole.LinearParams()(0, 1), -q);
  EXPECT_EQ(whole.LinearParams()(0, 0), std::round(q / 4.0f));
  EXPECT_EQ(whole.LinearParams()(1, 2), 0);
  EXPECT_EQ(Values(whole.BiasParams()), std::vector<int32_t>({5}));
  EXPECT_EQ(whole.InputScale(), 3.0f);
  // Row-wise: each row's largest absolute weight becomes +-q; a row of
  // zeros keeps its zeros and the scale q.
  C rows = ReadRecord<C>(
      FixedPointRecord(type, false, 3, 0, {1}, Matrix<T>(1, 1), {5}), false);
  // The form was fixed by the record's "<BiasScales>". Each bias scale is the row's weight scale
  // times the input scale, for 8 bits 63.5 * 3 = 190.5, 127 * 3 = 381 and 508 * 3 = 1524, so the
  // input scale has to be in place before the weights are quantised. In the last row 0.125 * 508 =
  // 63.5 rounds away from zero to 64.
  rows.QuantizeWeights(weights);
  EXPECT_EQ(rows.LinearParams()(0, 1), -q);
  EXPECT_EQ(rows.LinearParams()(2, 0), q);
  EXPECT_EQ(rows.LinearParams()(2, 1), std::round(q / 2.0f));
  EXPECT_EQ(rows.LinearParams()(1, 0), 0);
  EXPECT_EQ(Values(rows.BiasScales()),
            std::vector<float>({q / 2.0f * 3.0f, q * 3.0f, q / 0.25f * 3.0f}));
}

TEST(FixedPointAffineComponentTest, QuantizeWeightsMapsTheLargestToTheRange) {
  CheckQuantizeWeights<FixedPoint8, int8_t>(kType8, 127);
  CheckQuantizeWeights<FixedPoint16, int16_t>(kType16, 4096);
}

TEST(FixedPointAffineComponentTest, DeQuantizeToMatrices) {
  const FixedPoint8 whole = ReadRecord<FixedPoint8>(
      FixedPointRecord(kType8, false, 4, 2, {},
                       IntegerMatrix<int8_t>({{3, -5}, {1, 0}}), {8, -4}),
      false);
  Matrix<float> w;
  Vector<float> b;
  // The weights are divided by their scale 2, so 3 becomes 1.5. The bias lives on the scale of the
  // products and is divided by 4 * 2, so 8 becomes 1 and -4 becomes -0.5. The empty outputs take
  // on the needed shapes.
  whole.DeQuantizeToMatrices(&w, &b);
  EXPECT_EQ(ToRows(w), (matrix_test::Rows<float>{{1.5f, -2.5f}, {0.5f, 0}}));
  EXPECT_EQ(Values(b), std::vector<float>({1.0f, -0.5f}));
  const FixedPoint8 row_wise = ReadRecord<FixedPoint8>(
      FixedPointRecord(kType8, false, 4, 0, {2}, IntegerMatrix<int8_t>({{3}}),
                       {8}),
      false);
  EXPECT_NE(ErrorOf([&] { row_wise.DeQuantizeToMatrices(&w, &b); })
                .find("Not support dequantizing model quantized row-wise."),
            std::string::npos);
}

// Every session stores the model's one set before each propagation, on its
// own thread; with ThreadSanitizer this shows the stores and the kernel's
// reads of the pointer are free of races.
TEST(FixedPointAffineComponentTest, ConcurrentPropagationsStoringOneSet) {
  std::mt19937 rng(5);
  Matrix<int8_t> w(16, 24);
  for (int32_t u = 0; u < 16; ++u)
    for (int32_t k = 0; k < 24; ++k) w(u, k) = static_cast<int8_t>(rng());
  const FixedPoint8 c = ReadRecord<FixedPoint8>(
      FixedPointRecord(kType8, true, 50, 0, std::vector<float>(16, 100.0f), w,
                       std::vector<int32_t>(16, 3)),
      true);
  const Matrix<float> in = RandomMatrix(8, 24, &rng);
  Matrix<float> expected(8, 16);
  // The expected output is computed before any set has been stored, so the comparison also shows
  // that the set does not change the result.
  c.Propagate(nullptr, in, &expected);
  std::set<void*> cache;
  auto run = [&](Matrix<float>* out) {
    // Storing and propagating are repeated many times so that one thread's store has a chance to
    // fall into the other's propagation. Each thread writes to its own output matrix; the
    // component, the input and the set are shared.
    for (int i = 0; i < 200; ++i) {
      c.SetMatrixCacheData(&cache);
      c.Propagate(nullptr, in, out);
    }
  };
  Matrix<float> out1(8, 16), out2(8, 16);
  // The output matrices are passed as pointers because std::thread copies its arguments. Both
  // threads are joined before the results are read and before the set goes out of scope.
  std::thread t1(run, &out1), t2(run, &out2);
  t1.join();
  t2.join();
  EXPECT_EQ(ToRows(out1), ToRows(expected));
  EXPECT_EQ(ToRows(out2), ToRows(expected));
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
