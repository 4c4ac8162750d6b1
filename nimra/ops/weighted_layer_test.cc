// The contract that Dense and LayerwiseProduct share: the optional bias in
// the input list, the UseBias record, the text and the constant flag.
#include "nimra/ops/weighted_layer.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/dense.h"
#include "nimra/ops/layerwise_product.h"
#include "nimra/ops/weighted_layer_for_test.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// x [4, 3], w [4, 3], b [4]: shapes both layers accept.
const FloatOperand kLayerX = {{4, 3}, std::vector<float>(12, 0.5f)};
// All entries of w are equal, as are those of x, because these tests compare structure, records
// and flags but no output values.
const FloatOperand kLayerW = {{4, 3}, std::vector<float>(12, 0.25f)};
// The length 4 matches the first dimension of x and w.
const FloatOperand kLayerB = {{4}, {1, 2, 3, 4}};

// UnitName has no generic definition, only the two specializations below. An operator added to
// WeightedLayerTypes therefore needs its own specialization, or the test that calls UnitName fails
// to link.
template <typename Op>
class WeightedLayerContractTest : public ::testing::Test {
 protected:
  // The unit path in check messages and the text's operator name.
  static std::string UnitName();
};

template <>
std::string WeightedLayerContractTest<Dense>::UnitName() {
  return "dense";
}
template <>
std::string WeightedLayerContractTest<LayerwiseProduct>::UnitName() {
  return "layerwise_product";
}

using WeightedLayerTypes = ::testing::Types<Dense, LayerwiseProduct>;
// Instantiates every TYPED_TEST of this suite once per listed type, with the layer class as
// TypeParam.
TYPED_TEST_SUITE(WeightedLayerContractTest, WeightedLayerTypes);

// An absent bias keeps its slot: inputs() has three entries either way and the third holds a null
// edge, so code that indexes inputs()[2] must test the edge or has_bias() first.
TYPED_TEST(WeightedLayerContractTest, BiasIsTheThirdInputEvenUnbound) {
  WeightedLayerNet<TypeParam> without(kLayerX, kLayerW, nullptr);
  ASSERT_EQ(without.layer.inputs().size(), 3u);
  EXPECT_EQ(without.layer.inputs()[2]->edge(), nullptr);
  EXPECT_FALSE(without.layer.has_bias());
  WeightedLayerNet<TypeParam> with(kLayerX, kLayerW, &kLayerB);
  EXPECT_EQ(with.layer.inputs()[2]->edge(), Out(with.b.get()));
  EXPECT_TRUE(with.layer.has_bias());
}

TYPED_TEST(WeightedLayerContractTest, TextShowsTheBiasOnlyWhenBound) {
  WeightedLayerNet<TypeParam> without(kLayerX, kLayerW, nullptr);
  WeightedLayerNet<TypeParam> with(kLayerX, kLayerW, &kLayerB);
  // Neither net has been prepared at this point, and the expected order index is -1. The head ends
  // right after "UseBias: ", so each expectation below supplies the flag and its own input lines.
  const std::string head =
      "layer\nOp: " + std::string(kOpTypeNames[without.layer.type()]) +
      "\nOrder Index: -1\nUseBias: ";
  EXPECT_EQ(without.layer.ToString(), head + "false\nx: x:0(ref)\nw: w:0(ref)");
  EXPECT_EQ(with.layer.ToString(),
            head + "true\nx: x:0(ref)\nw: w:0(ref)\nb: b:0(ref)");
}

// The expected bytes are the type, the name, a 64-bit count, that many edge names and one flag
// byte. The count covers bound inputs only: 2 with flag 0, or 3 with flag 1. The empty bias slot
// leaves no entry of its own.
TYPED_TEST(WeightedLayerContractTest, RecordListsBoundInputsThenUseBias) {
  WeightedLayerNet<TypeParam> without(kLayerX, kLayerW, nullptr);
  WeightedLayerNet<TypeParam> with(kLayerX, kLayerW, &kLayerB);
  const int type = without.layer.type();
  Bytes want_without, want_with;
  want_without.I32(type).Str("layer").U64(2).Str("x:0").Str("w:0").U8(0);
  want_with.I32(type).Str("layer").U64(3).Str("x:0").Str("w:0").Str("b:0").U8(
      1);
  EXPECT_EQ(Saved(without.layer), want_without.data);
  EXPECT_EQ(Saved(with.layer), want_with.data);

  // The model file's copies load back as they were and save the same bytes.
  const auto* loaded_without = without.t.template Find<TypeParam>("layer");
  const auto* loaded_with = with.t.template Find<TypeParam>("layer");
  EXPECT_FALSE(loaded_without->has_bias());
  EXPECT_EQ(loaded_without->inputs()[2]->edge(), nullptr);
  EXPECT_TRUE(loaded_with->has_bias());
  EXPECT_EQ(Saved(*loaded_without), want_without.data);
  EXPECT_EQ(Saved(*loaded_with), want_with.data);
}

// The flag in the record decides, not the length of the input list: three edges are passed, yet a
// flag of 0 must leave the layer without a bias.
TYPED_TEST(WeightedLayerContractTest, ThirdInputIsIgnoredWithoutUseBias) {
  WeightedLayerNet<TypeParam> net(kLayerX, kLayerW, &kLayerB);
  // One byte is the whole stream, since the name and the edges reach this constructor as arguments
  // and only UseBias is read from the archive.
  std::istringstream stream(Bytes().U8(0).data);
  cereal::BinaryInputArchive archive(stream);
  TypeParam loaded(archive, "layer",
                   {Out(net.x.get()), Out(net.w.get()), Out(net.b.get())});
  EXPECT_FALSE(loaded.has_bias());
}

TYPED_TEST(WeightedLayerContractTest, OutputIsConstantOnlyWhenEveryOperandIs) {
  struct Case {
    bool x, w, b;
  };
  // One case with everything constant, then each operand made variable alone, so a layer that
  // overlooks one of them fails exactly one case.
  const Case cases[] = {{true, true, true},
                        {false, true, true},
                        {true, false, true},
                        {true, true, false}};
  for (const Case& c : cases) {
    // The shared operands are const, so each case sets the flags on its own copies.
    FloatOperand x = kLayerX, w = kLayerW, b = kLayerB;
    x.constant = c.x;
    w.constant = c.w;
    b.constant = c.b;
    WeightedLayerNet<TypeParam> net(x, w, &b);
    net.t.PrepareAndReset();
    // A failure prints the case as three digits; 101, for example, means that only w was variable.
    EXPECT_EQ(net.t.tensor("layer")->is_const(), c.x && c.w && c.b)
        << c.x << c.w << c.b;
  }
  // The unbound bias must not count as a variable operand: x and w alone decide here.
  WeightedLayerNet<TypeParam> no_bias(kLayerX, kLayerW, nullptr);
  no_bias.t.PrepareAndReset();
  EXPECT_TRUE(no_bias.t.tensor("layer")->is_const());
}

TYPED_TEST(WeightedLayerContractTest, UseBiasWithTwoInputsStopsTheLoad) {
  WeightedLayerNet<TypeParam> net(kLayerX, kLayerW, nullptr);
  const std::string op_name = kOpTypeNames[net.layer.type()] + 1;  // no "k"
  // The flag byte is 1 but only two edges are given, so the constructor has to stop on its check
  // before a layer exists.
  auto load = [&] {
    std::istringstream stream(Bytes().U8(1).data);
    cereal::BinaryInputArchive archive(stream);
    TypeParam loaded(archive, "layer", {Out(net.x.get()), Out(net.w.get())});
  };
  // EXPECT_EXIT runs load() in a child process, so the exit does not end the test run. The pattern
  // leaves the check's line open but fixes the unit path, the operator name and the end of the
  // message.
  EXPECT_EXIT(load(), ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/" + TestFixture::UnitName() +
                  ":[0-9]+ " + op_name +
                  " layer: the record uses a bias but lists no third "
                  "input\\.\n$");
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
