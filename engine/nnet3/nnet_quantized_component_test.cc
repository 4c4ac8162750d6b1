/*
 * Tests the quantised affine components through their serialised form. Record builds the text or
 * binary of one component, ReadRecord turns it into an object, and the tests then compare its
 * output, its rewritten bytes or the error raised. Forward results are checked against hand-worked
 * numbers and against a separate integer reference. The last test moves up to whole networks that
 * mix integer and float layers.
 */
#include "engine/nnet3/nnet_quantized_component.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/nnet3/integer_affine_reference_for_test.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-parse.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "engine/nnet3/record_builder_for_test.h"
#include "matrix/matrix-test-util.h"

namespace zelvar {
namespace {

using kaldi::Matrix;
using kaldi::Vector;
using kaldi::matrix_test::ErrorOf;
using kaldi::matrix_test::FromRows;
using kaldi::nnet3::Component;
using kaldi::nnet3::ReadRecord;
using kaldi::nnet3::RecordBuilder;
using kaldi::nnet3::Written;

using Quantized8 = QuantizedAffineComponent<int8_t>;
using Quantized16 = QuantizedAffineComponent<int16_t>;

// The first row sets the column count, so the other rows must be at least as long. Each value is
// narrowed to T and has to fit it.
template <typename T>
Matrix<T> IntegerMatrix(const std::vector<std::vector<int32_t>>& rows) {
  Matrix<T> m(static_cast<int32_t>(rows.size()),
              rows.empty() ? 0 : static_cast<int32_t>(rows[0].size()));
  for (int32_t r = 0; r < m.NumRows(); ++r)
    for (int32_t c = 0; c < m.NumCols(); ++c) m(r, c) = rows[r][c];
  return m;
}

// Writes the fields in the order that Read demands. Lengths are not compared here, so the caller
// must give one scale and one bias per weight row for a valid record. With opening_tag false the
// record starts at <InputScale>, as Read sees it after the factory has taken the tag.
template <typename T>
std::string Record(const std::string& type, bool binary, float input_scale,
                   const std::vector<float>& node_scales,
                   const Matrix<T>& weights, const std::vector<float>& bias,
                   bool opening_tag = true) {
  RecordBuilder b(binary);
  if (opening_tag) b.Token("<" + type + ">");
  b.Token("<InputScale>").Float(input_scale);
  b.Token("<NodeScales>").Vec<float>(node_scales);
  b.Token("<LinearParams>").Mat(weights);
  b.Token("<BiasParams>").Vec<float>(bias);
  b.Token("</" + type + ">");
  return b.str();
}

const char kType8[] = "QuantizedAffineComponentInt8";
const char kType16[] = "QuantizedAffineComponentInt16";

template <class C, typename T>
void CheckRoundTrip(const std::string& type) {
  // Two rows of three weights, matching the two scales and two biases below. The float values are
  // short binary fractions, such as 3.25, so they survive text mode exactly and whole strings can
  // be compared.
  const Matrix<T> w = IntegerMatrix<T>({{1, -2, 3}, {-4, 5, 127}});
  for (bool binary : {false, true}) {
    const std::string record =
        Record(type, binary, 12.5f, {0.5f, 3.25f}, w, {-1.5f, 0.25f});
    const C c = ReadRecord<C>(record, binary);
    EXPECT_EQ(Written(c, binary), record) << type << binary;
    const std::string untagged =
        Record(type, binary, 12.5f, {0.5f, 3.25f}, w, {-1.5f, 0.25f}, false);
    // Write puts the opening tag back, so the expected result is the tagged record even though the
    // input had none.
    EXPECT_EQ(Written(ReadRecord<C>(untagged, binary), binary), record);
    std::unique_ptr<Component> copy(c.Copy());
    EXPECT_EQ(Written(*copy, binary), record);
    // Here the factory has to find the class from the tag alone, which also covers its
    // registration under this type name.
    std::istringstream is(record);
    std::unique_ptr<Component> created(Component::ReadNew(is, binary));
    EXPECT_EQ(Written(*created, binary), record);
  }
}

TEST(QuantizedAffineComponentTest, WriteAfterReadReproducesTheRecord) {
  CheckRoundTrip<Quantized8, int8_t>(kType8);
  CheckRoundTrip<Quantized16, int16_t>(kType16);
}

TEST(QuantizedAffineComponentTest, TypesDimensionsAndInitFromConfig) {
  // Weights of 3 rows by 5 columns give output dimension 3 and input dimension 5.
  const Quantized8 c8 = ReadRecord<Quantized8>(
      Record(kType8, false, 1, {1, 1, 1}, Matrix<int8_t>(3, 5), {0, 0, 0}),
      false);
  EXPECT_EQ(c8.Type(), kType8);
  EXPECT_EQ(Quantized16().Type(), kType16);
  EXPECT_EQ(c8.InputDim(), 5);
  EXPECT_EQ(c8.OutputDim(), 3);
  EXPECT_EQ(c8.Properties(), kaldi::nnet3::kSimpleComponent);
  EXPECT_EQ(c8.Info(), std::string(kType8) + ", input-dim=5, output-dim=3");
  // A configuration line changes nothing and reports nothing.
  Quantized8 c = ReadRecord<Quantized8>(Written(c8, false), false);
  // The line asks for dimensions 7 and 2, unlike the 5 and 3 in the component, so a line that took
  // effect would show in the written record.
  kaldi::nnet3::ConfigLine cfl;
  ASSERT_TRUE(cfl.ParseLine(
      "name=q type=QuantizedAffineComponentInt8 input-dim=7 output-dim=2"));
  testing::internal::CaptureStderr();
  c.InitFromConfig(&cfl);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Written(c, false), Written(c8, false));
}

TEST(QuantizedAffineComponentTest, OnlyInt8AndInt16WeightsAreSupported) {
  // These two calls pass by not throwing; the error path needs the free function, since it takes
  // the name as a string.
  Quantized8().CheckTypeConstraints();
  Quantized16().CheckTypeConstraints();
  const std::string error =
      ErrorOf([] { CheckQuantizedWeightType("Int32"); });
  EXPECT_NE(error.find("Unsupported weight type: Int32."), std::string::npos)
      << error;
}

TEST(QuantizedAffineComponentTest, MalformedRecordsAreRefused) {
  struct Case {
    std::string record;
    std::string message;
  };
  // The records omit the opening tag. The first fails while the weights are parsed, the others in
  // the length checks after the whole record is read. In text a newline inside the brackets starts
  // a new row, so [ 1 \n 2 ] has two rows.
  const std::string tail = " </" + std::string(kType8) + "> ";
  const Case cases[] = {
      {"<InputScale> 1 <NodeScales> [ 1 ] <LinearParams> [ 200 ] "
       "<BiasParams> [ 0 ]" + tail,
       "Weight 200 at row 0, column 0 is outside the range of Int8 weights"},
      {"<InputScale> 1 <NodeScales> [ 1 ] <LinearParams> [ 1 \n 2 ] "
       "<BiasParams> [ 0 0 ]" + tail,
       "<NodeScales> has 1 elements but the weight matrix has 2 rows"},
      {"<InputScale> 1 <NodeScales> [ 1 1 ] <LinearParams> [ 1 \n 2 ] "
       "<BiasParams> [ 0 0 0 ]" + tail,
       "the bias has 3 elements but the weight matrix has 2 rows"},
  };
  for (const Case& c : cases) {
    const std::string error =
        ErrorOf([&] { ReadRecord<Quantized8>(c.record, false); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(QuantizedAffineComponentTest, MissingNodeScalesIsAnError) {
  // Read stops at the first token out of place, so the message names the tag it wanted and the one
  // it met.
  const std::string record =
      "<QuantizedAffineComponentInt8> <InputScale> 1 <LinearParams> [ 1 ] "
      "<BiasParams> [ 0 ] </QuantizedAffineComponentInt8> ";
  const std::string error =
      ErrorOf([&] { ReadRecord<Quantized8>(record, false); });
  EXPECT_NE(error.find("Expected token \"<NodeScales>\", got instead "
                       "\"<LinearParams>\""),
            std::string::npos)
      << error;
}

TEST(QuantizedAffineComponentTest, WorkedExampleAndSaturation) {
  // Q = (5, -3) (-2.5 rounds away from zero); -2 / 20 + 1.5 = 1.4.
  Matrix<float> out(1, 1);
  // The integer sum is 5 * 2 + (-3) * 4 = -2. Rounding -2.5 to -2 instead would give a sum of 2
  // and an output of 1.6, so the case tells the two roundings apart.
  ReadRecord<Quantized8>(
      Record(kType8, false, 10, {20}, IntegerMatrix<int8_t>({{2, 4}}), {1.5f}),
      false)
      .Propagate(nullptr, FromRows<float>({{0.5f, -0.25f}}), &out);
  // The exact comparison repeats the component's float steps, division and then addition; the next
  // line ties the result to the decimal value with a tolerance.
  EXPECT_EQ(out(0, 0), -2.0f / 20.0f + 1.5f);
  EXPECT_NEAR(out(0, 0), 1.4f, 1e-6);
  // A scaled value of 200 is held as 127 in 8 bits, as 200 in 16.
  const Quantized8 c8 = ReadRecord<Quantized8>(
      Record(kType8, false, 1, {1}, IntegerMatrix<int8_t>({{1}}), {0}), false);
  c8.Propagate(nullptr, FromRows<float>({{200}}), &out);
  EXPECT_EQ(out(0, 0), 127.0f);
  const Quantized16 c16 = ReadRecord<Quantized16>(
      Record(kType16, false, 1, {1}, IntegerMatrix<int16_t>({{1}}), {0}),
      false);
  c16.Propagate(nullptr, FromRows<float>({{200}}), &out);
  EXPECT_EQ(out(0, 0), 200.0f);
}

// Compares each output with the reference for random data from a fixed seed, plus rows chosen to
// reach the limits of T.
template <class C, typename T>
void CheckAgainstReference(const std::string& type) {
  std::mt19937 rng(21);
  // 41 columns are not a multiple of 8, so a kernel that works in blocks of 8 or more also has a
  // remainder to handle.
  const int32_t rows = 7, cols = 41, units = 10;
  // The distribution draws int32_t because the standard does not allow 8-bit integer types there;
  // the bounds keep each draw within T.
  std::uniform_int_distribution<int32_t> wdist(std::numeric_limits<T>::min(),
                                               std::numeric_limits<T>::max());
  Matrix<T> w(units, cols);
  for (int32_t u = 0; u < units; ++u)
    for (int32_t k = 0; k < cols; ++k) w(u, k) = wdist(rng);
  // Units 0 and 1 hold the extreme weights, which together with the saturated input row below give
  // the largest sums. In 8 bits unit 0 reaches 41 * 127 * 127 = 661289. In 16 bits the true sum
  // exceeds int32_t, so kernel and reference must agree there too.
  for (int32_t k = 0; k < cols; ++k) {
    w(0, k) = std::numeric_limits<T>::max();
    w(1, k) = std::numeric_limits<T>::min();
  }
  std::uniform_real_distribution<float> fdist(-3, 3);
  std::vector<float> scales(units), bias(units);
  for (int32_t u = 0; u < units; ++u) {
    // Adding 1 keeps the divisor away from zero; the scales lie between 1 and about 3001.
    scales[u] = 1 + 1000 * std::fabs(fdist(rng));
    bias[u] = fdist(rng);
  }
  Matrix<float> in(rows, cols);
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t k = 0; k < cols; ++k) in(r, k) = fdist(rng);
  for (int32_t k = 0; k < cols; ++k) in(0, k) = 10;
  // An input of 2 maps to the top of T's range. For int8_t the scale is 63.5, so the 10s in row 0
  // become 635 and are clamped to 127, as are random inputs above 2.
  const float input_scale = std::numeric_limits<T>::max() / 2.0f;
  for (bool binary : {false, true}) {
    const C c = ReadRecord<C>(Record(type, binary, input_scale, scales, w, bias),
                              binary);
    Matrix<float> out(rows, units);
    // NaN compares unequal to everything, so an element that Propagate left unwritten would fail
    // the test.
    out.Set(std::numeric_limits<float>::quiet_NaN());
    c.Propagate(nullptr, in, &out);
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t u = 0; u < units; ++u) {
        // The sum is converted to float, divided and then biased in the component's own order,
        // which is what makes exact equality a fair demand.
        const int32_t sum = kaldi::nnet3::integer_reference::RowSum<T>(
            in, r, c.InputScale(), w, u);
        // Text mode keeps fewer digits: the values the record gave.
        EXPECT_EQ(out(r, u), static_cast<float>(sum) / c.NodeScales()(u) +
                                 c.BiasParams()(u))
            << type << " row " << r << " unit " << u;
      }
    }
  }
}

TEST(QuantizedAffineComponentTest, PropagateEqualsAnIntegerReference) {
  CheckAgainstReference<Quantized8, int8_t>(kType8);
  CheckAgainstReference<Quantized16, int16_t>(kType16);
}

// A generated network with integer layers reads through the factory and is
// written back as it was, in both modes and across them.
TEST(IntegerLayersTest, GeneratedModelReadsAndWritesBack) {
  kaldi::nnet3::TestModelConfig config;
  config.integer_layers = true;
  const kaldi::nnet3::TestModel model = kaldi::nnet3::MakeTestModel(config);
  auto written = [](const kaldi::nnet3::Nnet& nnet, bool binary) {
    std::ostringstream os;
    nnet.Write(os, binary);
    return os.str();
  };
  kaldi::nnet3::Nnet from_text;
  for (bool binary : {false, true}) {
    const std::string file = kaldi::nnet3::WriteTestModel(model, binary);
    kaldi::nnet3::Nnet nnet;
    std::istringstream is(file);
    nnet.Read(is, binary);
    // The layers use four different classes, so the factory must pick each from its tag.
    const std::pair<const char*, const char*> types[] = {
        {"tdnn1.affine", "FixedPointAffineComponentInt16Int16Int32"},
        {"tdnn2.affine", "FixedPointAffineComponentInt8Int8Int32"},
        {"tdnn3.affine", "QuantizedAffineComponentInt8"},
        {"output.affine", "AffineComponent"},
    };
    for (const auto& t : types) {
      EXPECT_EQ(nnet.GetComponent(nnet.GetComponentIndex(t.first))->Type(),
                t.second);
    }
    EXPECT_EQ(written(nnet, binary), file);
    // The network read from text is kept for the conversion after the loop.
    if (!binary) from_text = nnet;
  }
  // Goes from text to binary and back to text. The end is compared with the text file because text
  // may have rounded the floats, so the binary made from it need not equal the original binary
  // file.
  std::istringstream is(written(from_text, true));
  kaldi::nnet3::Nnet from_binary;
  from_binary.Read(is, true);
  EXPECT_EQ(written(from_binary, false),
            kaldi::nnet3::WriteTestModel(model, false));
}

}  // namespace
}  // namespace zelvar
