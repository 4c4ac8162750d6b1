/*
 * Tests the neural-network components from the outside: option parsing, creation by type name,
 * reading and writing in text and binary form, and forward propagation. The groups build on each
 * other, since a configuration line goes through the factory to a component's InitFromString,
 * which takes its options with ParseFromString. Numeric results are compared with references
 * worked out here in wider types, or bit for bit where two paths must agree. Each test builds its
 * own components, and expected errors are matched by the end of their text, so rewording a message
 * in the library breaks tests here.
 */
#include "engine/dnn/nnet-component.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dnn/nnet_for_test.h"
#include "matrix/fast_matrix.h"
#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"
#include "util/kaldi-io.h"

namespace kaldi {
namespace {

using matrix_test::ErrorOf;
using matrix_test::FromRows;
using matrix_test::Make;
using matrix_test::Values;
using nnet_test::ExpectErrorEndsWith;
using nnet_test::RandomMatrix;
using nnet_test::WriteToString;

// ---- ParseFromString ----

TEST(ParseFromStringTest, TakesFirstOccurrenceAndKeepsOtherPiecesInOrder) {
  struct Case {
    std::string args;
    bool found;
    int32_t value;
    std::string rest;
  };
  // The name must match everything before the equals sign, so "dimension=4" is not taken for
  // "dim", and a bare "dim" without an equals sign is no option at all. The smallest int32 value
  // must parse without overflowing.
  const Case cases[] = {
      {"dim=5", true, 5, ""},
      {"  dim=7\t", true, 7, ""},
      {"x=1 dim=2 y=3\tz", true, 2, "x=1 y=3 z"},
      {"dim=1 dim=2", true, 1, "dim=2"},  // the repeat stays behind
      {"dimension=4", false, -1, "dimension=4"},
      {"dim", false, -1, "dim"},
      {"", false, -1, ""},
      {"dim=-2147483648", true, std::numeric_limits<int32_t>::min(), ""},
      {"dim=+12", true, 12, ""},
  };
  for (const Case& c : cases) {
    std::string args = c.args;
    // A start value that the not-found cases expect to see again: a missing option leaves the
    // caller's default alone.
    int32_t value = -1;
    EXPECT_EQ(ParseFromString("dim", &args, &value), c.found) << c.args;
    EXPECT_EQ(value, c.value) << c.args;
    // A missing option must leave the whole string as it was. When one is taken, the pieces left
    // over are joined by single blanks, so the tab in "y=3\tz" comes back as a blank and the
    // result is "x=1 y=3 z".
    EXPECT_EQ(args, c.found ? c.rest : c.args) << c.args;
  }
}

TEST(ParseFromStringTest, BadValuesRaiseBadOptionWithThePiece) {
  // The two ten-digit values lie one step outside the int32 range on either side, and the
  // twenty-digit one does not fit 64 bits either. Trailing characters after a valid number also
  // count as an error, not as the end of the number.
  const std::string cases[] = {"dim=", "dim=4x", "dim=2147483648",
                               "dim=-2147483649", "dim=99999999999999999999",
                               "dim=1.5"};
  for (const std::string& piece : cases) {
    // The leading "a=1" shows that the message names the failing piece alone: a message quoting
    // the whole string would not end in "Bad option dim=4x".
    std::string args = "a=1 " + piece;
    int32_t value = -1;
    ExpectErrorEndsWith([&] { ParseFromString("dim", &args, &value); },
                        "Bad option " + piece);
  }
}

TEST(ParseFromStringTest, BoolLooksAtTheFirstLetterOnly) {
  struct Case {
    std::string text;
    bool ok;
    bool value;
  };
  // Either case of t or f decides and the rest of the word is ignored, which is why "tomato" is
  // true. Digits and the empty text are refused.
  const Case cases[] = {{"true", true, true},   {"TRUE", true, true},
                        {"t", true, true},      {"tomato", true, true},
                        {"false", true, false}, {"F", true, false},
                        {"yes", false, false},  {"", false, false},
                        {"1", false, false}};
  for (const Case& c : cases) {
    std::string args = "flag=" + c.text;
    // Starts as the opposite of the expected result, so the check below fails if the parser
    // returns true without storing anything.
    bool value = !c.value;
    if (c.ok) {
      EXPECT_TRUE(ParseFromString("flag", &args, &value)) << c.text;
      EXPECT_EQ(value, c.value) << c.text;
      EXPECT_EQ(args, "");
    } else {
      ExpectErrorEndsWith([&] { ParseFromString("flag", &args, &value); },
                          "Bad option flag=" + c.text);
    }
  }
}

TEST(ParseFromStringTest, FloatAndStringValues) {
  // The value runs from the first equals sign to the next blank, so "matrix=a=b.mat" yields
  // "a=b.mat" and file names may contain an equals sign.
  std::string args = "scale=0.25 matrix=a=b.mat";
  float scale = 0.0f;
  EXPECT_TRUE(ParseFromString("scale", &args, &scale));
  EXPECT_EQ(scale, 0.25f);
  std::string matrix;
  EXPECT_TRUE(ParseFromString("matrix", &args, &matrix));
  EXPECT_EQ(matrix, "a=b.mat");
  EXPECT_EQ(args, "");

  // An empty text is a valid string value and overwrites the old one, whereas the same input is an
  // error for an integer or a bool.
  args = "name=";
  std::string name = "x";
  EXPECT_TRUE(ParseFromString("name", &args, &name));
  EXPECT_EQ(name, "");

  args = "scale=0.5x";
  ExpectErrorEndsWith([&] { ParseFromString("scale", &args, &scale); },
                      "Bad option scale=0.5x");
}

TEST(ParseFromStringTest, IntegerVectors) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<int32_t> value;
  };
  // An empty text means an empty list, but an empty element between, before or after colons is an
  // error. The last case is 2 to the power 32, which would turn into 0 if it were cut to 32 bits
  // without a range check.
  const Case cases[] = {{"", true, {}},
                        {"7", true, {7}},
                        {"2:0:3", true, {2, 0, 3}},
                        {"-1:5", true, {-1, 5}},
                        {"1::2", false, {}},
                        {"1:", false, {}},
                        {":1", false, {}},
                        {"1:x", false, {}},
                        {"1:4294967296", false, {}}};
  for (const Case& c : cases) {
    std::string args = "sizes=" + c.text;
    // The old contents show that the parser replaces the vector and does not append to it.
    std::vector<int32_t> value = {9, 9};
    if (c.ok) {
      EXPECT_TRUE(ParseFromString("sizes", &args, &value)) << c.text;
    } else {
      ExpectErrorEndsWith([&] { ParseFromString("sizes", &args, &value); },
                          "Bad option sizes=" + c.text);
    }
    EXPECT_EQ(value, c.value) << c.text;  // left empty on failure
  }
}

// ---- Factory ----

TEST(ComponentFactoryTest, KnowsEveryNameExactly) {
  for (const char* name :
       {"SigmoidComponent", "SoftmaxComponent", "RectifiedLinearComponent",
        "AffineComponent", "FixedAffineComponent", "SpliceComponent",
        "AddShiftComponent", "RescaleComponent", "SumGroupComponent"}) {
    std::unique_ptr<Component> c(Component::NewComponentOfType(name));
    // Stops the test on a null result, because the lines below dereference the pointer.
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->Type(), name);
    // A component fresh from the factory has no size until it is initialised or read, so its
    // dimensions and contexts are all zero.
    EXPECT_EQ(c->InputDim(), 0);
    EXPECT_EQ(c->OutputDim(), 0);
    EXPECT_EQ(c->LeftContext(), 0);
    EXPECT_EQ(c->RightContext(), 0);
  }
  // The lookup is exact in case and spelling and takes the name without angle brackets. An unknown
  // name gives a null pointer here; it is the callers NewFromString and ReadNew that turn this
  // into an error.
  for (const char* name : {"sigmoidcomponent", "Sigmoid", "", "Component",
                           "<SigmoidComponent>"}) {
    EXPECT_EQ(Component::NewComponentOfType(name), nullptr) << name;
  }
}

TEST(ComponentFactoryTest, DefaultAffineState) {
  AffineComponent a;
  EXPECT_FLOAT_EQ(a.learning_rate_, 0.001f);
  EXPECT_FALSE(a.is_fixed_point_);
  EXPECT_FALSE(a.is_gradient_);
  EXPECT_EQ(a.GetParameterDim(), 0);
}

TEST(ComponentFactoryTest, NewFromStringInitialisesFromTheRestOfTheLine) {
  // The first word picks the type and the text after it goes to InitFromString. What follows the
  // newline must not get that far, since a leftover piece such as "ignored=1" would be refused as
  // an invalid initializer.
  std::unique_ptr<Component> c(
      Component::NewFromString("SoftmaxComponent   dim=3\nignored=1"));
  EXPECT_EQ(c->Type(), "SoftmaxComponent");
  EXPECT_EQ(c->OutputDim(), 3);

  const std::string line = "NoSuchComponent dim=3";
  ExpectErrorEndsWith([&] { Component::NewFromString(line); },
                      "Bad initializer line (no such type of Component): " +
                          line);
  // The type is known here, so the lookup succeeds and the error comes from the component's own
  // InitFromString.
  ExpectErrorEndsWith(
      [&] { Component::NewFromString("AffineComponent dim=3"); },
      "Unimplemented!");
}

TEST(ComponentFactoryTest, NonlinearDimOption) {
  struct Case {
    std::string args;
    std::string error;  // empty: accepted
  };
  // Two kinds of failure are told apart. A value that does not parse is reported by the option
  // parser as "Bad option", while a missing or non-positive dimension or leftover text is reported
  // by the component with the full original arguments. In "dim= 4" the blank ends the piece, so
  // the value is empty. In "dim=4 dim=4" the second piece is left over.
  const Case cases[] = {
      {"dim=4", ""},
      {"dim=0", "Invalid initializer for layer of type SigmoidComponent: "
                "\"dim=0\""},
      {"dim=-3", "Invalid initializer for layer of type SigmoidComponent: "
                 "\"dim=-3\""},
      {"dim=", "Bad option dim="},
      {"dim=4x", "Bad option dim=4x"},
      {"dim= 4", "Bad option dim="},
      {"dim=4 extra", "Invalid initializer for layer of type "
                      "SigmoidComponent: \"dim=4 extra\""},
      {"dim=4 dim=4", "Invalid initializer for layer of type "
                      "SigmoidComponent: \"dim=4 dim=4\""},
      {"dims=4", "Invalid initializer for layer of type SigmoidComponent: "
                 "\"dims=4\""},
      {"", "Invalid initializer for layer of type SigmoidComponent: \"\""},
  };
  for (const Case& c : cases) {
    SigmoidComponent s;
    if (c.error.empty()) {
      // A nonzero count shows that initialising resets the statistics and does not just set the
      // dimension.
      s.count_ = 3.0;
      s.InitFromString(c.args);
      EXPECT_EQ(s.InputDim(), 4);
      EXPECT_EQ(s.count_, 0.0);
    } else {
      ExpectErrorEndsWith([&] { s.InitFromString(c.args); }, c.error);
    }
  }
}

TEST(ComponentFactoryTest, ReadNewRejectsUnknownInnerNames) {
  for (bool binary : {false, true}) {
    std::ostringstream os;
    WriteToken(os, binary, "<FooComponent>");
    WriteToken(os, binary, "<Dim>");
    std::istringstream is(os.str());
    // The name in the message has lost its angle brackets, because they are stripped before the
    // factory is asked.
    ExpectErrorEndsWith([&] { Component::ReadNew(is, binary); },
                        "Unknown component type FooComponent");
  }
  // Tokens too short to hold the brackets are refused with the toolkit
  // error, not an exception of the string they are stripped from.
  for (const std::string token : {"<", "S"}) {
    for (bool binary : {false, true}) {
      std::ostringstream os;
      WriteToken(os, binary, token.c_str());
      std::istringstream is(os.str());
      ExpectErrorEndsWith([&] { Component::ReadNew(is, binary); },
                          "Expected a component type token such as "
                          "<AffineComponent>, got \"" + token + "\"");
    }
  }
}

// ---- Non-linear components ----

TEST(NonlinearComponentTest, ReadsClosingTokenAfterDimWithoutStatistics) {
  // The layout without statistics goes straight from the dimension to the closing token, so Read
  // has to decide by the token it meets after the number.
  std::istringstream is("<SigmoidComponent> <Dim> 3 </SigmoidComponent> ");
  std::unique_ptr<Component> c(Component::ReadNew(is, false));
  auto* s = dynamic_cast<SigmoidComponent*>(c.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->dim_, 3);
  EXPECT_EQ(s->value_sum_.Dim(), 0);
  EXPECT_EQ(s->deriv_sum_.Dim(), 0);
  EXPECT_EQ(s->count_, 0.0);

  // The closing token is not checked and the statistics keep their values.
  s->value_sum_ = Make<double>({1.0, 2.0});
  s->count_ = 5.0;
  // This stream starts at the first field with no opening token, which is how a component is read
  // once its type token has been consumed. The dimension becomes 4 while the kept sum still has 2
  // elements, so Read does not bring the two into line.
  std::istringstream again("<Dim> 4 <Anything> ");
  s->Read(again, false);
  EXPECT_EQ(s->dim_, 4);
  EXPECT_EQ(Values(s->value_sum_), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(s->count_, 5.0);
}

TEST(NonlinearComponentTest, OlderCountsLayoutSumsTheCounts) {
  SoftmaxComponent s;
  // This layout has no derivative statistics, so the value set here has to survive the read.
  s.deriv_sum_ = Make<double>({7.0});
  std::istringstream is(
      "<SoftmaxComponent> <Dim> 3 <Counts> [ 1.5 2 3 ] </SoftmaxComponent> ");
  s.Read(is, false);
  EXPECT_EQ(s.dim_, 3);
  EXPECT_EQ(Values(s.value_sum_), (std::vector<double>{1.5, 2.0, 3.0}));
  // The count is not stored in this layout but derived from the vector: 1.5 + 2 + 3 = 6.5.
  EXPECT_EQ(s.count_, 6.5);
  EXPECT_EQ(Values(s.deriv_sum_), (std::vector<double>{7.0}));
}

TEST(NonlinearComponentTest, ReadAcceptsOnlyItsOpeningTokenOrItsFirstField) {
  RectifiedLinearComponent r;
  // The opening token is optional but must be the component's own type when present; the stream of
  // another type is refused before any field is taken from it.
  std::istringstream wrong("<SigmoidComponent> <Dim> 3 ");
  ExpectErrorEndsWith([&] { r.Read(wrong, false); },
                      "Expecting token <RectifiedLinearComponent> or <Dim> "
                      "but got <SigmoidComponent>");
}

TEST(NonlinearComponentTest, WrongTokenAfterTheOpeningRaisesTheToolkitError) {
  SigmoidComponent s;
  // Once the opening token has been accepted there is no choice left, so the next token is checked
  // by the general token reader and its message applies.
  std::istringstream is("<SigmoidComponent> <Dims> 3 ");
  ExpectErrorEndsWith([&] { s.Read(is, false); },
                      "Expected token \"<Dim>\", got instead \"<Dims>\".");
}

TEST(NonlinearComponentTest, ScaleAndCopyCoverTheStatistics) {
  SigmoidComponent s;
  s.dim_ = 2;
  s.value_sum_ = Make<double>({1.0, 2.0});
  s.deriv_sum_ = Make<double>({3.0, 4.0});
  s.count_ = 8.0;
  // Copied before the scaling, so the unchanged values checked at the end prove that the copy has
  // storage of its own.
  std::unique_ptr<Component> copy(s.Copy());
  // Sums and count shrink by the same factor, which keeps the averages: 1/8 before equals 0.5/4
  // after. A factor of one half is exact in binary, so the results can be compared for equality.
  s.Scale(0.5f);
  EXPECT_EQ(Values(s.value_sum_), (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(Values(s.deriv_sum_), (std::vector<double>{1.5, 2.0}));
  EXPECT_EQ(s.count_, 4.0);
  const auto& c = dynamic_cast<const SigmoidComponent&>(*copy);
  EXPECT_EQ(c.dim_, 2);
  EXPECT_EQ(Values(c.value_sum_), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(Values(c.deriv_sum_), (std::vector<double>{3.0, 4.0}));
  EXPECT_EQ(c.count_, 8.0);
}

TEST(NonlinearComponentTest, FunctionValues) {
  // The first row mixes signs, a zero and a large negative value; the second has equal entries,
  // for which softmax must give 1/4 in each of the four columns.
  const Matrix<float> in = FromRows<float>({{-0.5f, 2.0f, 0.0f, -30.0f},
                                            {1.0f, 1.0f, 1.0f, 1.0f}});
  Matrix<float> out;
  RectifiedLinearComponent relu;
  relu.Propagate(in, 1, &out);
  EXPECT_EQ(matrix_test::ToRows(out),
            (matrix_test::Rows<float>{{0.0f, 2.0f, 0.0f, 0.0f},
                                      {1.0f, 1.0f, 1.0f, 1.0f}}));

  SoftmaxComponent softmax;
  softmax.Propagate(in, 1, &out);
  for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(out(1, c), 0.25f);
  // The reference subtracts the row's largest value, 2, before taking exponentials. The shift
  // cancels in the quotient and keeps each exponential at or below 1.
  double denom = 0.0;
  for (int c = 0; c < 4; ++c) denom += std::exp(double(in(0, c)) - 2.0);
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(out(0, c), std::exp(double(in(0, c)) - 2.0) / denom, 1e-7);
  }

  SigmoidComponent sigmoid;
  sigmoid.Propagate(in, 1, &out);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(out(r, c), 1.0 / (1.0 + std::exp(-double(in(r, c)))), 1e-7);
    }
  }
}

TEST(NonlinearComponentTest, PropagateKeepsAnOutputOfTheRightShape) {
  const Matrix<float> in = RandomMatrix(5, 7, 1);
  Matrix<float> out(5, 7);
  // Comparing the data pointer before and after the call shows whether the output was allocated
  // again, which equal values alone would not reveal.
  const float* storage = out.Data();
  SigmoidComponent s;
  s.Propagate(in, 1, &out);
  EXPECT_EQ(out.Data(), storage);
  // An output of another shape is resized to that of the input, so callers need not size it first.
  Matrix<float> wrong(2, 7);
  s.Propagate(in, 1, &wrong);
  EXPECT_EQ(wrong.NumRows(), 5);
  EXPECT_EQ(wrong.NumCols(), 7);
}

// ---- Affine component ----

// A float affine component with random weights.
AffineComponent FloatAffine(int32_t in_dim, int32_t out_dim, unsigned seed) {
  AffineComponent a;
  // Weights have one row per output and one column per input, hence the swapped order of the
  // dimensions.
  Matrix<float> w = RandomMatrix(out_dim, in_dim, seed);
  // Drawn as a matrix of one row, because its Row(0) can be handed over as the bias vector.
  Matrix<float> b = RandomMatrix(1, out_dim, seed + 1);
  a.SetParams(b.Row(0), w);
  return a;
}

TEST(AffineComponentTest, FloatPathIsTheFastKernel) {
  const AffineComponent a = FloatAffine(37, 11, 3);
  const Matrix<float> in = RandomMatrix(9, 37, 5);
  Matrix<float> out, fast, slow;
  a.Propagate(in, 1, &out);
  // The component must give the same bits as both the fast and the slow kernel. This ties the two
  // kernels to the same result to the last bit, so a change in the order of additions in one of
  // them shows up here.
  zelvar::FastMatrix::ApplyAffineTransform(in, a.linear_params_,
                                           a.bias_params_, &fast);
  zelvar::FastMatrix::ApplySlowAffineTransform(in, a.linear_params_,
                                               a.bias_params_, &slow);
  matrix_test::ExpectSameBits(out, fast);
  matrix_test::ExpectSameBits(out, slow);
  for (int r = 0; r < 9; ++r) {
    for (int j = 0; j < 11; ++j) {
      double sum = a.bias_params_(j);
      for (int k = 0; k < 37; ++k) {
        sum += double(in(r, k)) * a.linear_params_(j, k);
      }
      // The double sum is a check on the formula itself, not on the rounding, so it gets a
      // tolerance that grows with the size of the sum.
      EXPECT_NEAR(out(r, j), sum, 1e-5 * (1.0 + std::fabs(sum)));
    }
  }
  // A second call into an output of that shape keeps its storage.
  const float* storage = out.Data();
  a.Propagate(in, 1, &out);
  EXPECT_EQ(out.Data(), storage);
}

// The saturating quantiser, computed independently: the product in double,
// halves away from zero, clamped to Q.
template <typename Q>
int64_t QuantiseRef(float x, float scale) {
  // A product of two floats needs at most 48 significant bits, so double holds it without rounding
  // and a half is seen as a half: 0.5 * 127 = 63.5 rounds to 64. std::round takes halves away from
  // zero, unlike the default rounding to even.
  const double v = std::round(double(scale) * double(x));
  // NaN has to be caught first: it compares false with both limits and would reach the integer
  // cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  if (v > std::numeric_limits<Q>::max()) return std::numeric_limits<Q>::max();
  if (v < std::numeric_limits<Q>::min()) return std::numeric_limits<Q>::min();
  return static_cast<int64_t>(v);
}

// The low 32 bits of v, as a signed value.
int32_t Low32(int64_t v) {
  // Going through unsigned types drops the high bits modulo 2 to the power 32, where overflow in
  // signed arithmetic would be undefined. For example, 2496845400 becomes 2496845400 - 4294967296
  // = -1798121896.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// One combination of integer types, sizes and scales. A real value times its scale gives the
// integer used in the kernel, so a sum of products, and the bias added to it, carry the product of
// both scales.
struct FixedCase {
  const char* name;
  AffineComponent::FixedPointType input_type;
  AffineComponent::FixedPointType weights_type;
  int32_t in_dim;
  float input_scale;
  float weights_scale;
  bool extreme;  // weights and inputs at the ends of their ranges
};

// Integer weights and biases for a case: random, or all at the type's
// maximum (so that sums leave the int32 range).
AffineComponent FixedAffine(const FixedCase& c, int32_t out_dim,
                            unsigned seed) {
  std::mt19937 gen(seed);
  // The range is symmetric, so the lowest value of each type, -128 or -32768, does not occur among
  // the weights.
  const int32_t wmax = c.weights_type == AffineComponent::kInt8 ? 127 : 32767;
  std::uniform_int_distribution<int32_t> w(-wmax, wmax);
  std::uniform_int_distribution<int32_t> b(-100000, 100000);
  // The bias is drawn before the weights from the same generator, so changing the order of the
  // draws changes the component that a seed gives.
  Vector<int32_t> bias(out_dim);
  for (int32_t j = 0; j < out_dim; ++j) bias(j) = b(gen);
  AffineComponent a;
  if (c.weights_type == AffineComponent::kInt8) {
    Matrix<int8_t> m(out_dim, c.in_dim);
    // In the extreme cases odd rows take the negative maximum. Together with input rows of
    // alternating sign this drives sums past both ends of the int32 range.
    for (int32_t j = 0; j < out_dim; ++j)
      for (int32_t k = 0; k < c.in_dim; ++k)
        m(j, k) = c.extreme ? (j % 2 ? -wmax : wmax) : w(gen);
    // The element type of the matrix picks the overload and so the member that is filled, while
    // the type argument picks the member that is used later; the two have to agree.
    a.SetParams(bias, m, c.weights_scale, c.weights_type, c.input_scale,
                c.input_type);
  } else {
    Matrix<int16_t> m(out_dim, c.in_dim);
    for (int32_t j = 0; j < out_dim; ++j)
      for (int32_t k = 0; k < c.in_dim; ++k)
        m(j, k) = c.extreme ? (j % 2 ? -wmax : wmax) : w(gen);
    a.SetParams(bias, m, c.weights_scale, c.weights_type, c.input_scale,
                c.input_type);
  }
  return a;
}

int64_t WeightAt(const AffineComponent& a, int32_t j, int32_t k) {
  // Both integer matrices can be filled at once, so the current weights type has to decide which
  // one counts.
  return a.weights_type_ == AffineComponent::kInt8 ? a.linear_params_int8_(j, k)
                                                   : a.linear_params_int16_(j, k);
}

TEST(AffineComponentTest, FixedPointEqualsAnInt64Reference) {
  const FixedCase cases[] = {
      {"int8 x int8", AffineComponent::kInt8, AffineComponent::kInt8, 45,
       127.0f, 64.0f, false},
      {"int16 x int16", AffineComponent::kInt16, AffineComponent::kInt16, 45,
       32767.0f, 512.0f, false},
      {"int16 x int8", AffineComponent::kInt16, AffineComponent::kInt8, 45,
       30000.0f, 100.0f, false},
      // Sums beyond the int32 range: 32767 * 32767 * 7 and 32767 * 127 * 600.
      {"int16 x int16 saturating", AffineComponent::kInt16,
       AffineComponent::kInt16, 7, 32767.0f, 1.0f, true},
      {"int16 x int8 wrapping", AffineComponent::kInt16, AffineComponent::kInt8,
       600, 32767.0f, 1.0f, true},
  };
  for (const FixedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t out_dim = 6;
    const AffineComponent a = FixedAffine(c, out_dim, 11);
    // Inputs in [-1.5, 1.5]: some beyond the input range, clamped. The
    // extreme cases use +-1 so that every product is at its maximum.
    Matrix<float> in = RandomMatrix(4, c.in_dim, 13);
    // With a scale of 30000 an input of 1.5 would become 45000, which is clamped to 32767; at 127
    // it would become 190.5 and is clamped to 127.
    in.Scale(1.5f);
    if (c.extreme) {
      for (int32_t r = 0; r < in.NumRows(); ++r)
        for (int32_t k = 0; k < c.in_dim; ++k)
          in(r, k) = (r % 2 == 0) ? 1.0f : -1.0f;
    }
    // Set after the extreme fill so that it is not overwritten. NaN counts as 0, so row 0 loses
    // just this one product and the other inputs still contribute.
    in(0, 0) = std::numeric_limits<float>::quiet_NaN();
    Matrix<float> out;
    a.Propagate(in, 1, &out);
    ASSERT_EQ(out.NumRows(), 4);
    ASSERT_EQ(out.NumCols(), out_dim);
    // Multiplied in float and used for a float division below, because the outputs are compared
    // for equality and a reference worked out in double could differ in the last bit.
    const float scale = c.weights_scale * c.input_scale;
    for (int32_t r = 0; r < 4; ++r) {
      for (int32_t j = 0; j < out_dim; ++j) {
        int64_t sum = 0;
        for (int32_t k = 0; k < c.in_dim; ++k) {
          const int64_t q = c.input_type == AffineComponent::kInt8
                                ? QuantiseRef<int8_t>(in(r, k), c.input_scale)
                                : QuantiseRef<int16_t>(in(r, k), c.input_scale);
          sum += q * WeightAt(a, j, k);
        }
        // The 16 x 16 kernel limits a sum above the int32 range to its
        // maximum; the other kernels keep the low 32 bits.
        if (c.input_type == AffineComponent::kInt16 &&
            c.weights_type == AffineComponent::kInt16 &&
            sum > std::numeric_limits<int32_t>::max()) {
          // Just the upper side is limited. A full row gives 7 * 32767 * 32767 = 7515734023, which
          // becomes 2147483647, while the negative sum of the same size keeps its low 32 bits and
          // becomes 1074200569.
          sum = std::numeric_limits<int32_t>::max();
        }
        // The sum is brought to 32 bits first and the bias is added afterwards, wrapping again if
        // needed. A limited sum of 2147483647 plus a bias of 5 therefore ends at -2147483644.
        const int32_t total =
            Low32(static_cast<int64_t>(Low32(sum)) + a.bias_params_int32_(j));
        EXPECT_EQ(out(r, j), static_cast<float>(total) / scale)
            << "row " << r << " output " << j;
      }
    }
  }
}

TEST(AffineComponentTest, InputsAreRoundedHalfAwayAndClamped) {
  // One weight of 1 at weights scale 1: the output is q / 127.
  struct Case {
    float x;
    int32_t q;
  };
  // The products are 63.5, -63.5, 31.75, 190.5, -381 and 0. Halves go away from zero, and the
  // clamp uses the full int8 range, so the low end is -128 and not -127.
  const Case cases[] = {{0.5f, 64},  {-0.5f, -64}, {0.25f, 32},
                        {1.5f, 127}, {-3.0f, -127 - 1}, {0.0f, 0}};
  AffineComponent a;
  a.SetParams(Make<int32_t>({0}), FromRows<int8_t>({{1}}), 1.0f,
              AffineComponent::kInt8, 127.0f, AffineComponent::kInt8);
  for (const Case& c : cases) {
    Matrix<float> in = FromRows<float>({{c.x}});
    Matrix<float> out;
    a.Propagate(in, 1, &out);
    EXPECT_EQ(out(0, 0), static_cast<float>(c.q) / 127.0f) << c.x;
  }

  // 127 * 64 / (64 * 127) = 1.
  AffineComponent unit;
  unit.SetParams(Make<int32_t>({0}), FromRows<int8_t>({{64}}), 64.0f,
                 AffineComponent::kInt8, 127.0f, AffineComponent::kInt8);
  Matrix<float> out;
  unit.Propagate(FromRows<float>({{1.0f}}), 1, &out);
  EXPECT_EQ(out(0, 0), 1.0f);
}

TEST(AffineComponentTest, FixedPointDimensionsFollowTheIntegerWeights) {
  AffineComponent a = FloatAffine(3, 2, 1);
  EXPECT_EQ(a.InputDim(), 3);
  EXPECT_EQ(a.OutputDim(), 2);
  // Six weights and two biases.
  EXPECT_EQ(a.GetParameterDim(), 8);
  // From here on the dimensions come from the integer matrix that the weights type selects,
  // although the float weights from above are still stored.
  Matrix<int16_t> w(5, 4);
  a.SetParams(Vector<int32_t>(5), w, 1.0f, AffineComponent::kInt16, 1.0f,
              AffineComponent::kInt16);
  EXPECT_EQ(a.InputDim(), 4);
  EXPECT_EQ(a.OutputDim(), 5);
  Matrix<int8_t> w8(7, 6);
  a.SetParams(Vector<int32_t>(7), w8, 1.0f, AffineComponent::kInt8, 1.0f,
              AffineComponent::kInt8);
  EXPECT_EQ(a.InputDim(), 6);
  EXPECT_EQ(a.OutputDim(), 7);
  // The int16 weights are still there for the other weights type.
  EXPECT_EQ(a.linear_params_int16_.NumRows(), 5);
  EXPECT_EQ(a.linear_params_.NumRows(), 2);
}

TEST(AffineComponentTest, SetZeroAndScaleTouchTheFloatMembersOnly) {
  const FixedCase c = {"", AffineComponent::kInt8, AffineComponent::kInt8, 8,
                       100.0f, 64.0f, false};
  AffineComponent a = FixedAffine(c, 3, 2);
  // Setting float parameters on a fixed-point component does not switch it back. The 2 x 1 float
  // weights could not take the 8 input columns below, so propagation has to run on the integers.
  a.SetParams(Make<float>({1.0f, 2.0f}), FromRows<float>({{3.0f}, {4.0f}}));
  const Matrix<float> in = RandomMatrix(3, 8, 4);
  Matrix<float> before, after;
  a.Propagate(in, 1, &before);

  a.Scale(0.5f);
  EXPECT_EQ(Values(a.bias_params_), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(a.linear_params_(1, 0), 2.0f);
  // True marks the component as a gradient holder, which sets the flag and makes the learning rate
  // 1. With false, as tested further down, the rate and the flag stay as they are and the
  // parameters alone are cleared.
  a.SetZero(true);
  EXPECT_EQ(a.learning_rate_, 1.0f);
  EXPECT_TRUE(a.is_gradient_);
  EXPECT_EQ(Values(a.bias_params_), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(a.linear_params_(1, 0), 0.0f);
  a.Propagate(in, 1, &after);
  // The float parameters are zero by now, so equal outputs show that the integer weights and
  // biases were not touched.
  matrix_test::ExpectSameBits(before, after);

  AffineComponent b = FloatAffine(2, 2, 9);
  const float rate = b.learning_rate_;
  b.SetZero(false);
  EXPECT_EQ(b.learning_rate_, rate);
  EXPECT_FALSE(b.is_gradient_);
  EXPECT_TRUE(b.linear_params_.IsZero(0.0f));
}

TEST(AffineComponentTest, CopyIsDeep) {
  const FixedCase c = {"", AffineComponent::kInt16, AffineComponent::kInt16,
                       4, 100.0f, 64.0f, false};
  AffineComponent a = FixedAffine(c, 3, 2);
  a.SetParams(Make<float>({1.0f}), FromRows<float>({{3.0f, 4.0f}}));
  std::unique_ptr<Component> copy(a.Copy());
  // Taken before the original is changed, so it records the state that the copy must still have
  // afterwards.
  const std::string original = WriteToString(a, true);
  a.linear_params_int16_(0, 0) += 1;
  a.bias_params_(0) = 9.0f;
  EXPECT_EQ(WriteToString(*copy, true), original);
  // The written form of a fixed-point component does not show the float members, so they are
  // checked directly.
  const auto& b = dynamic_cast<const AffineComponent&>(*copy);
  EXPECT_EQ(b.bias_params_(0), 1.0f);  // float members copied too
  EXPECT_EQ(b.linear_params_(0, 1), 4.0f);
}

TEST(AffineComponentTest, InitDrawsGaussianParameters) {
  // Fixes the sequence of the C library's rand(), so that draws made from it repeat from run to
  // run.
  srand(7);
  AffineComponent a;
  // The arguments are learning rate, input dimension, output dimension, and the standard
  // deviations of the weights and of the bias.
  a.Init(0.5f, 2, 5000, 0.1f, 2.0f);
  EXPECT_EQ(a.learning_rate_, 0.5f);
  ASSERT_EQ(a.InputDim(), 2);
  ASSERT_EQ(a.OutputDim(), 5000);
  double wsum = 0, wsq = 0, bsum = 0, bsq = 0;
  for (int32_t j = 0; j < 5000; ++j) {
    for (int32_t k = 0; k < 2; ++k) {
      wsum += a.linear_params_(j, k);
      wsq += a.linear_params_(j, k) * a.linear_params_(j, k);
    }
    bsum += a.bias_params_(j);
    bsq += a.bias_params_(j) * a.bias_params_(j);
  }
  // The limits leave room for sampling noise. The mean of 10000 weights with deviation 0.1 has a
  // standard error of 0.001 against a limit of 0.005; the mean of 5000 biases with deviation 2 has
  // about 0.028 against 0.1.
  EXPECT_NEAR(wsum / 10000, 0.0, 0.005);
  EXPECT_NEAR(std::sqrt(wsq / 10000), 0.1, 0.005);
  EXPECT_NEAR(bsum / 5000, 0.0, 0.1);
  EXPECT_NEAR(std::sqrt(bsq / 5000), 2.0, 0.1);
}

TEST(AffineComponentTest, ReadsTheOlderFixedPointLayout) {
  const std::string old_layout =
      "<AffineComponent> <LearningRate> 0.001 <IsFixedPoint> "
      "<QuantizationScale> 64 <PreviousLayerRange> 127 "
      "<PreviousLayerScale> 100 <LinearParams> [\n  1 -2 \n  3 4 ]\n"
      "<BiasParams>  [ 5 -6 ]\n</AffineComponent> ";
  // This layout names no types: weights are taken as int8, and a previous-layer range of 127 means
  // int8 inputs. The quantization scale becomes the weights scale and the previous layer's scale
  // becomes the input scale.
  std::istringstream is(old_layout);
  std::unique_ptr<Component> c(Component::ReadNew(is, false));
  const auto& a = dynamic_cast<const AffineComponent&>(*c);
  EXPECT_TRUE(a.is_fixed_point_);
  EXPECT_EQ(a.weights_type_, AffineComponent::kInt8);
  EXPECT_EQ(a.input_type_, AffineComponent::kInt8);
  EXPECT_EQ(a.weights_scale_, 64.0f);
  EXPECT_EQ(a.input_scale_, 100.0f);
  EXPECT_EQ(matrix_test::ToRows(a.linear_params_int8_),
            (matrix_test::Rows<int8_t>{{1, -2}, {3, 4}}));
  EXPECT_EQ(Values(a.bias_params_int32_), (std::vector<int32_t>{5, -6}));
  EXPECT_FALSE(a.is_gradient_);  // no "<IsGradient>" part

  // Writing uses the current layout whichever one was read, so an older model changes its text
  // once it is saved, with the types spelled out and the gradient flag added.
  const std::string text = WriteToString(a, false);
  EXPECT_NE(text.find("<AffineComponent> <LearningRate> 0.001 <IsFixedPoint> "
                      "<WeightsType> <Int8> <WeightsScale> 64 <InputType> "
                      "<Int8> <InputScale> 100 <LinearParams> "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<IsGradient> F </AffineComponent> "), std::string::npos)
      << text;

  // A range of 32767 selects int16 inputs.
  std::istringstream wide(
      "<LearningRate> 1 <IsFixedPoint> <QuantizationScale> 2 "
      "<PreviousLayerRange> 32767 <PreviousLayerScale> 3 <LinearParams> "
      "[\n  1 ]\n<BiasParams> [ 0 ]\n<IsGradient> T </AffineComponent> ");
  AffineComponent b;
  b.Read(wide, false);
  EXPECT_EQ(b.input_type_, AffineComponent::kInt16);
  EXPECT_EQ(b.weights_type_, AffineComponent::kInt8);
  EXPECT_TRUE(b.is_gradient_);
}

TEST(AffineComponentTest, SkipsTheOlderAverageInputPart) {
  // The average-input vector and its count are read past and dropped. The flag after them is true,
  // unlike the default, so it shows that reading resumed at the right token.
  std::istringstream is(
      "<AffineComponent> <LearningRate> 0.5 <LinearParams> [\n  1 2 ]\n"
      "<BiasParams> [ 3 ]\n<AvgInput> [ 7 8 ]\n<AvgInputCount> 4 "
      "<IsGradient> T </AffineComponent> ");
  AffineComponent a;
  a.Read(is, false);
  EXPECT_FALSE(a.is_fixed_point_);
  EXPECT_EQ(a.learning_rate_, 0.5f);
  EXPECT_EQ(a.InputDim(), 2);
  EXPECT_EQ(Values(a.bias_params_), (std::vector<float>{3.0f}));
  EXPECT_TRUE(a.is_gradient_);
}

TEST(AffineComponentTest, BiasThatDoesNotMatchTheWeightsIsAnError) {
  struct Case {
    std::string text;
    std::string error;
  };
  // One case for each kind of weights, since each has its own name in the message. The last one
  // has an empty bias, which counts as a mismatch and not as a missing part.
  const Case cases[] = {
      {"<AffineComponent> <LearningRate> 1 <LinearParams> [\n  1 2 \n  3 4 ]\n"
       "<BiasParams> [ 3 ]\n</AffineComponent> ",
       "AffineComponent: the bias has 1 elements but the float weights have 2 "
       "rows"},
      {"<AffineComponent> <LearningRate> 1 <IsFixedPoint> <WeightsType> "
       "<Int16> <WeightsScale> 1 <InputType> <Int16> <InputScale> 1 "
       "<LinearParams> [\n  1 2 ]\n<BiasParams> [ 3 4 5 ]\n</AffineComponent> ",
       "AffineComponent: the bias has 3 elements but the int16 weights have 1 "
       "rows"},
      {"<AffineComponent> <LearningRate> 1 <IsFixedPoint> <WeightsType> "
       "<Int8> <WeightsScale> 1 <InputType> <Int8> <InputScale> 1 "
       "<LinearParams> [\n  1 2 \n  3 4 ]\n<BiasParams> [ ]\n"
       "</AffineComponent> ",
       "AffineComponent: the bias has 0 elements but the int8 weights have 2 "
       "rows"},
  };
  for (const Case& c : cases) {
    std::istringstream is(c.text);
    // The delete frees the component if no error is raised, so a failing test does not leak as
    // well.
    ExpectErrorEndsWith([&] { delete Component::ReadNew(is, false); },
                        c.error);
  }
}

TEST(ComponentTest, EveryComponentRoundTripsByteExactly) {
  // Owns the components. The raw pointers give access to the members of the concrete types while
  // each one is being set up.
  std::vector<std::unique_ptr<Component>> components;
  auto* sigmoid = new SigmoidComponent;
  sigmoid->dim_ = 3;
  sigmoid->value_sum_ = Make<double>({0.1, 0.2, 0.3});
  // One third has no finite decimal or binary form, so it puts the number formatting to the test.
  sigmoid->deriv_sum_ = Make<double>({1.0 / 3.0, 2.0, -3.5});
  sigmoid->count_ = 12.25;
  components.emplace_back(sigmoid);
  auto* softmax = new SoftmaxComponent;
  softmax->dim_ = 4;
  components.emplace_back(softmax);
  auto* relu = new RectifiedLinearComponent;
  relu->dim_ = 1;
  components.emplace_back(relu);
  components.emplace_back(new AffineComponent(FloatAffine(5, 3, 8)));
  const FixedCase c8 = {"", AffineComponent::kInt8, AffineComponent::kInt8, 5,
                        127.0f, 61.5f, false};
  components.emplace_back(new AffineComponent(FixedAffine(c8, 3, 1)));
  const FixedCase c16 = {"", AffineComponent::kInt16, AffineComponent::kInt16,
                         4, 3000.25f, 0.125f, false};
  auto* fixed16 = new AffineComponent(FixedAffine(c16, 2, 1));
  fixed16->is_gradient_ = true;
  fixed16->learning_rate_ = 0.3f;
  components.emplace_back(fixed16);
  auto* splice = new SpliceComponent;
  splice->Init(6, 2, 1, 2);
  components.emplace_back(splice);
  auto* shift = new AddShiftComponent;
  shift->shift_ = Make<float>({0.5f, -1.25f, 3.0f});
  components.emplace_back(shift);
  auto* rescale = new RescaleComponent;
  rescale->scale_ = Make<float>({2.0f, 0.1f});
  components.emplace_back(rescale);
  auto* sum_group = new SumGroupComponent;
  // The empty middle group has to survive writing and reading although no input column belongs to
  // it.
  sum_group->Init({2, 0, 3});
  components.emplace_back(sum_group);
  auto* fixed_affine = new FixedAffineComponent;
  fixed_affine->Init(RandomMatrix(3, 5, 17));
  components.emplace_back(fixed_affine);

  for (const auto& component : components) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(component->Type() + (binary ? " binary" : " text"));
      const std::string first = WriteToString(*component, binary);
      std::istringstream is(first);
      std::unique_ptr<Component> read(Component::ReadNew(is, binary));
      ASSERT_EQ(read->Type(), component->Type());
      // The second write is compared with the first and not with the members. In text form a value
      // may be rounded when first written, but reading it back must not change it any further.
      EXPECT_EQ(WriteToString(*read, binary), first);
      // Reading through the component itself (opening token included).
      std::unique_ptr<Component> direct(
          Component::NewComponentOfType(component->Type()));
      std::istringstream again(first);
      direct->Read(again, binary);
      EXPECT_EQ(WriteToString(*direct, binary), first);
      // The binary form keeps every value, so both give the same outputs.
      if (binary && component->InputDim() > 0) {
        // Five rows are enough for the splice component, whose contexts of 2 and 1 leave 5 - 3 = 2
        // output rows.
        const Matrix<float> in = RandomMatrix(5, component->InputDim(), 21);
        Matrix<float> a, b;
        component->Propagate(in, 1, &a);
        read->Propagate(in, 1, &b);
        matrix_test::ExpectSameBits(a, b);
      }
    }
  }
}

TEST(AffineComponentTest, InitFromStringIsUnimplemented) {
  AffineComponent a;
  ExpectErrorEndsWith([&] { a.InitFromString("dim=3"); }, "Unimplemented!");
}

TEST(AffineComponentDeathTest, UnsupportedTypesEndTheProcess) {
  // EXPECT_EXIT runs the statement in a child process and checks its exit code and error output.
  // Each text ends right after the unsupported token, so the process must stop there and not while
  // looking for more input.
  const auto read = [](const std::string& text) {
    std::istringstream is(text);
    AffineComponent a;
    a.Read(is, false);
  };
  EXPECT_EXIT(read("<LearningRate> 1 <IsFixedPoint> <WeightsType> <Int32> "),
              testing::ExitedWithCode(1), "Unsupported marker: <Int32>");
  EXPECT_EXIT(read("<LearningRate> 1 <IsFixedPoint> <WeightsType> <Int8> "
                   "<WeightsScale> 1 <InputType> <Int4> "),
              testing::ExitedWithCode(1), "Unsupported marker: <Int4>");
  EXPECT_EXIT(read("<LearningRate> 1 <IsFixedPoint> <QuantizationScale> 64 "
                   "<PreviousLayerRange> 255 "),
              testing::ExitedWithCode(1), "Unsupported range: 255");
  EXPECT_EXIT(read("<LearningRate> 1 <IsFixedPoint> <Scale> "),
              testing::ExitedWithCode(1), "Unexpected token: <Scale>");

  // The casts let plain numbers stand in for the enumerators, so that types the component does not
  // support reach the code that has to refuse them.
  const auto fixed = [](int32_t weights_type, int32_t input_type) {
    AffineComponent a;
    a.SetParams(Make<int32_t>({0}), FromRows<int8_t>({{1}}), 1.0f,
                static_cast<AffineComponent::FixedPointType>(weights_type),
                1.0f, static_cast<AffineComponent::FixedPointType>(input_type));
    return a;
  };
  const Matrix<float> in = FromRows<float>({{0.5f}});
  Matrix<float> out;
  // Weights type 1 is refused here together with input type 0, so it is the pair that is checked
  // and not each type by itself.
  EXPECT_EXIT(fixed(1, 0).Propagate(in, 1, &out), testing::ExitedWithCode(1),
              "Unsupported weights type: 1");
  EXPECT_EXIT(fixed(5, 1).Propagate(in, 1, &out), testing::ExitedWithCode(1),
              "Unsupported weights type: 5");
  EXPECT_EXIT(fixed(0, 9).Propagate(in, 1, &out), testing::ExitedWithCode(1),
              "Unsupported input type: 9");
  // The dimensions are taken from the matrix that the weights type selects, so even asking for
  // them ends the process when the type is unsupported.
  EXPECT_EXIT(fixed(5, 0).InputDim(), testing::ExitedWithCode(1),
              "Unsupported weights type: 5");
  EXPECT_EXIT(fixed(5, 0).OutputDim(), testing::ExitedWithCode(1),
              "Unsupported weights type: 5");
  EXPECT_EXIT(WriteToString(fixed(5, 0), false), testing::ExitedWithCode(1),
              "Unsupported weights type: 5");
  // The weights type is acceptable here, so writing gets as far as the input type, which has a
  // message of its own.
  EXPECT_EXIT(WriteToString(fixed(0, 7), true), testing::ExitedWithCode(1),
              "Unsupported type: 7");
}

// ---- Splice, shift, rescale, sum-group and fixed-affine components ----

// rows x cols with in(r, c) = 1000 r + c, so every value names its place.
Matrix<float> PlaceMatrix(int32_t rows, int32_t cols) {
  // Places stay distinct while there are fewer than 1000 columns, and float holds these whole
  // numbers exactly up to 16777216. The largest value used here is 99042, for row 99 and column
  // 42.
  Matrix<float> m(rows, cols);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) m(r, c) = 1000.0f * r + c;
  return m;
}

// Checks that output row o of a one-chunk splice of PlaceMatrix rows is the
// full splice's row `t`: blocks of input rows t ... t + left + right, then
// the constant columns of input row t.
void ExpectSplicedRow(const SpliceComponent& s, const Matrix<float>& out,
                      int32_t o, int32_t t) {
  // The constant columns come last in an input row and are not spliced. With 43 input columns, 3
  // of them constant, d is 40.
  const int32_t d = s.input_dim_ - s.const_component_dim_;
  for (int32_t k = 0; k <= s.left_context_ + s.right_context_; ++k) {
    for (int32_t c = 0; c < d; ++c) {
      // ASSERT_EQ returns from this helper only, which therefore has to be void; the calling test
      // carries on with its next row.
      ASSERT_EQ(out(o, k * d + c), 1000.0f * (t + k) + c)
          << "row " << o << " block " << k << " column " << c;
    }
  }
  // With contexts of 5 and 5 the blocks fill 11 * 40 = 440 columns, so the constants sit in
  // columns 440 to 442 and the row has 443.
  const int32_t base = (s.left_context_ + s.right_context_ + 1) * d;
  for (int32_t c = 0; c < s.const_component_dim_; ++c) {
    ASSERT_EQ(out(o, base + c), 1000.0f * t + d + c) << "row " << o;
  }
}

TEST(SpliceComponentTest, SplicesAndSubsamples) {
  struct Case {
    int32_t input_dim, const_dim, factor, rows, out_rows, out_dim;
  };
  // Contexts of 5 and 5 leave 100 - 10 = 90 full rows, of which every factor-th is kept starting
  // with the first. Factor 4 gives 22.5 rounded up to 23, the last being row 88, and a factor
  // beyond the row count still gives one row.
  const Case cases[] = {
      {40, 0, 1, 100, 90, 440}, {40, 0, 3, 100, 30, 440},
      {40, 0, 4, 100, 23, 440}, {43, 3, 1, 100, 90, 443},
      {43, 3, 4, 100, 23, 443}, {40, 0, 200, 100, 1, 440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << c.input_dim << " const "
                                    << c.const_dim << " factor " << c.factor);
    SpliceComponent s;
    s.Init(c.input_dim, 5, 5, c.const_dim);
    EXPECT_EQ(s.OutputDim(), c.out_dim);
    EXPECT_EQ(s.LeftContext(), 5);
    EXPECT_EQ(s.RightContext(), 5);
    const Matrix<float> in = PlaceMatrix(c.rows, c.input_dim);
    Matrix<float> direct, passed;
    s.frame_subsampling_factor_ = c.factor;
    s.Propagate(in, 1, &direct);
    // Reset to 1 so that the factor passed as an argument below is the only one at work; both ways
    // of asking for it must give the same bits.
    s.frame_subsampling_factor_ = 1;
    s.PropagateSubsampled(in, 1, c.factor, &passed);
    ASSERT_EQ(direct.NumRows(), c.out_rows);
    ASSERT_EQ(direct.NumCols(), c.out_dim);
    matrix_test::ExpectSameBits(direct, passed);
    for (int32_t o = 0; o < c.out_rows; ++o) {
      ExpectSplicedRow(s, direct, o, o * c.factor);
    }
  }
}

TEST(SpliceComponentTest, ChunksAreSplicedSeparately) {
  SpliceComponent s;
  s.Init(2, 1, 2, 0);
  const Matrix<float> in = PlaceMatrix(12, 2);  // three chunks of 4 rows
  Matrix<float> out;
  // Each chunk of 4 rows loses 1 + 2 rows of context and gives one output row. Windows do not
  // reach across a chunk border, so chunk 1 starts again at input row 4.
  s.Propagate(in, 3, &out);
  ASSERT_EQ(out.NumRows(), 3);  // one output row per chunk
  for (int32_t chunk = 0; chunk < 3; ++chunk) {
    ExpectSplicedRow(s, out, chunk, 4 * chunk);
  }
}

TEST(SpliceComponentTest, ChunkAndContextErrors) {
  SpliceComponent s;
  s.Init(2, 5, 5, 0);
  const Matrix<float> ten = PlaceMatrix(10, 2);
  Matrix<float> out;
  ExpectErrorEndsWith([&] { s.Propagate(ten, 3, &out); },
                      "Number of chunks 3does not divide number of frames 10");
  // Zero chunks must be caught before any division by the number of chunks, and the error is the
  // same as for a count that does not fit.
  ExpectErrorEndsWith([&] { s.Propagate(ten, 0, &out); },
                      "Number of chunks 0does not divide number of frames 10");
  // Ten rows are used up completely by the 5 + 5 rows of context, which is an error and not an
  // empty output.
  ExpectErrorEndsWith([&] { s.Propagate(ten, 1, &out); },
                      "Splicing features: output will have zero dimension. "
                      "Probably a code error.");
}

TEST(SpliceComponentTest, CopyHasFactorOneAndReadKeepsTheFactor) {
  SpliceComponent s;
  s.Init(4, 1, 2, 1);
  s.frame_subsampling_factor_ = 3;
  std::unique_ptr<Component> copy(s.Copy());
  // The subsampling factor is a setting of the object at run time. Neither a copy nor the written
  // form carries it, so code that copies or reloads a splice component has to set it again.
  EXPECT_EQ(dynamic_cast<SpliceComponent&>(*copy).frame_subsampling_factor_, 1);
  EXPECT_EQ(SpliceComponent(s).frame_subsampling_factor_, 1);
  std::istringstream is(WriteToString(s, false));
  SpliceComponent t;
  // A value other than the default shows that Read leaves the factor alone instead of resetting
  // it.
  t.frame_subsampling_factor_ = 4;
  t.Read(is, false);
  EXPECT_EQ(t.frame_subsampling_factor_, 4);
  EXPECT_EQ(WriteToString(t, false),
            "<SpliceComponent> <InputDim> 4 <LeftContext> 1 <RightContext> 2 "
            "<ConstComponentDim> 1 </SpliceComponent> ");
}

TEST(ShiftAndRescaleComponentTest, ApplyTheirVectorsToEveryRow) {
  const Matrix<float> in = FromRows<float>({{1.0f, 2.0f}, {-3.0f, 0.5f}});
  AddShiftComponent shift;
  shift.shift_ = Make<float>({10.0f, -1.0f});
  Matrix<float> out;
  shift.Propagate(in, 1, &out);
  EXPECT_EQ(matrix_test::ToRows(out),
            (matrix_test::Rows<float>{{11.0f, 1.0f}, {7.0f, -0.5f}}));
  RescaleComponent rescale;
  rescale.scale_ = Make<float>({2.0f, -4.0f});
  rescale.Propagate(in, 1, &out);
  EXPECT_EQ(matrix_test::ToRows(out),
            (matrix_test::Rows<float>{{2.0f, -8.0f}, {-6.0f, -2.0f}}));
  // Neither component has a separate dimension member set here: filling the vector is enough to
  // define both dimensions.
  EXPECT_EQ(rescale.InputDim(), 2);
  EXPECT_EQ(shift.OutputDim(), 2);
}

TEST(ComponentTest, LayersWithoutConfigurationLinesAreUnimplemented) {
  for (const char* type : {"AffineComponent", "SpliceComponent",
                           "AddShiftComponent", "RescaleComponent"}) {
    ExpectErrorEndsWith(
        [&] { Component::NewFromString(std::string(type) + " dim=3"); },
        "Unimplemented!");
  }
}

TEST(SumGroupComponentTest, SumsGroupsOfColumns) {
  std::unique_ptr<Component> c(
      Component::NewFromString("SumGroupComponent sizes=2:0:3"));
  auto& g = dynamic_cast<SumGroupComponent&>(*c);
  EXPECT_EQ(g.InputDim(), 5);
  EXPECT_EQ(g.OutputDim(), 3);
  // One entry per input column, holding the index of its output column. The empty group 1 has no
  // entry, and its output stays at 0.
  EXPECT_EQ(g.column_groups_, (std::vector<int32_t>{0, 0, 2, 2, 2}));
  const Matrix<float> in =
      FromRows<float>({{1.0f, 2.0f, 3.0f, 4.0f, 5.0f},
                       {0.5f, -0.5f, 1e8f, 1.0f, -1e8f}});
  Matrix<float> out;
  g.Propagate(in, 1, &out);
  // Added from left to right from 0: (1e8 + 1) - 1e8 is 0 in float.
  EXPECT_EQ(matrix_test::ToRows(out),
            (matrix_test::Rows<float>{{3.0f, 0.0f, 12.0f}, {0.0f, 0.0f, 0.0f}}));

  std::istringstream is(WriteToString(g, false));
  SumGroupComponent back;
  back.Read(is, false);
  std::vector<int32_t> sizes;
  // The sizes are worked back from the groups, and the empty one has to come back as 0 in its
  // place.
  back.GetSizes(&sizes);
  EXPECT_EQ(sizes, (std::vector<int32_t>{2, 0, 3}));
  // The closing token repeats the opening one without a slash. Read insists on exactly this form,
  // so the writer and the reader can only be changed together.
  EXPECT_EQ(WriteToString(g, false),
            "<SumGroupComponent> <Sizes> [ 2 0 3 ]\n<SumGroupComponent> ");
}

TEST(SumGroupComponentTest, InitializerErrors) {
  // These cover a missing option, leftover text and a negative size. The list parser accepts
  // "2:-1:3", so it is the component that has to refuse it.
  for (const char* args : {"", "sizes=1:2 more", "sizes=2:-1:3"}) {
    SumGroupComponent g;
    ExpectErrorEndsWith([&] { g.InitFromString(args); },
                        std::string("Invalid initializer for layer of type "
                                    "SumGroupComponent: \"") +
                            args + "\"");
  }
  SumGroupComponent g;
  // The total is one more than int32 can hold, so it has to be added up in a wider type to be
  // noticed and printed.
  ExpectErrorEndsWith([&] { g.Init({2147483647, 1}); },
                      "SumGroupComponent: the group sizes add up to "
                      "2147483648 columns, more than a dimension can hold");
}

TEST(SumGroupComponentTest, SlashedClosingTokenDoesNotRead) {
  SumGroupComponent g;
  std::istringstream is("<SumGroupComponent> <Sizes> [ 1 2 ]\n"
                        "</SumGroupComponent> ");
  ExpectErrorEndsWith([&] { g.Read(is, false); },
                      "Expected token \"<SumGroupComponent>\", got instead "
                      "\"</SumGroupComponent>\".");
}

// Gives each test a temporary directory of its own, so tests running at the same time do not
// overwrite each other's matrix file.
class FixedAffineFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "/fixed-affine-XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why it gets a pointer into a
    // writable string and why the name is stored only after the call.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The file has to go first, since rmdir removes nothing but an empty directory.
    std::remove((dir_ + "/m.mat").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(FixedAffineFileTest, MatrixOptionReadsWeightsAndBias) {
  const Matrix<float> mat = PlaceMatrix(3, 5);
  for (bool binary : {false, true}) {
    {
      // The inner block ends the life of this stream, so the file is written out and closed before
      // the component opens it. The option carries nothing but a path, so text or binary has to be
      // recognised from the file.
      Output out(dir_ + "/m.mat", binary);
      mat.Write(out.Stream(), binary);
    }
    std::unique_ptr<Component> c(Component::NewFromString(
        "FixedAffineComponent matrix=" + dir_ + "/m.mat"));
    auto& f = dynamic_cast<FixedAffineComponent&>(*c);
    // The last column of the file is the bias, so a 3 x 5 matrix gives 4 inputs and 3 outputs. The
    // bias is column 4 of each row, 4, 1004 and 2004, and the weights keep columns 0 to 3.
    EXPECT_EQ(f.InputDim(), 4);
    EXPECT_EQ(f.OutputDim(), 3);
    EXPECT_EQ(Values(f.bias_params_),
              (std::vector<float>{4.0f, 1004.0f, 2004.0f}));
    EXPECT_EQ(f.linear_params_(2, 3), 2003.0f);
    EXPECT_EQ(f.Info(), "");

    const Matrix<float> in = RandomMatrix(6, 4, 2);
    Matrix<float> got, want;
    f.Propagate(in, 1, &got);
    zelvar::FastMatrix::ApplyAffineTransform(in, f.linear_params_,
                                             f.bias_params_, &want);
    matrix_test::ExpectSameBits(got, want);
  }
  // The matrix file from the loop still exists here, so the second case fails because of the extra
  // word and not because of the file.
  for (const std::string& args :
       std::vector<std::string>{"", "matrix=" + dir_ + "/m.mat extra", "file=x"}) {
    FixedAffineComponent f;
    ExpectErrorEndsWith([&] { f.InitFromString(args); },
                        "Invalid initializer for layer of type "
                        "FixedAffineComponent: \"" + args + "\"");
  }
  FixedAffineComponent f;
  // Any error will do for a path that does not exist, because its text comes from the file layer
  // and not from the component.
  EXPECT_NE(ErrorOf([&] { f.InitFromString("matrix=" + dir_ + "/none"); }),
            "");
  // The bias needs one column, so a matrix without columns must be refused before the weights are
  // split off.
  ExpectErrorEndsWith([&] { f.Init(Matrix<float>()); },
                      "FixedAffineComponent: a matrix of 0 x 0 has no column "
                      "for the bias");
}

}  // namespace
}  // namespace kaldi
