// Test helpers of the operators over x and two per-feature vectors
// (LayerNorm, InstanceNorm, Norm, Denorm): a network x, shift, scale -> op ->
// Output "out" whose inputs are placeholders or constants, seeded random
// values, and the check that a record naming a fourth input loads.
#ifndef NIMRA_OPS_SHIFT_SCALE_FOR_TEST_H_
#define NIMRA_OPS_SHIFT_SCALE_FOR_TEST_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/types.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {

// One input of the network: a placeholder written with `values` before the
// run, or (constant) a Const holding them.
struct ShiftScaleInput {
  ShiftScaleInput(std::vector<int> dims, std::vector<float> values = {},
                  bool constant = false, int dtype = DataType::kFloat32)
      : dims(std::move(dims)),
        values(std::move(values)),
        constant(constant),
        dtype(dtype) {}
  std::vector<int> dims;
  std::vector<float> values;
  bool constant;
  int dtype;
};

// Builds the operator under test over x, shift and scale.
using ShiftScaleFactory =
    std::function<std::unique_ptr<Node>(Edge*, Edge*, Edge*)>;

template <typename Op>
ShiftScaleFactory MakeShiftScaleOp() {
  return [](Edge* x, Edge* shift, Edge* scale) {
    return std::make_unique<Op>("op", x, shift, scale);
  };
}

// n values drawn uniformly from [lo, hi) with a fixed seed.
inline std::vector<float> ShiftScaleRandom(size_t n, float lo, float hi,
                                           unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = dist(gen);
  return v;
}

// Inputs "x", "shift", "scale" -> op -> Output "out".
class ShiftScaleNet {
 public:
  ShiftScaleNet(const ShiftScaleFactory& make, const ShiftScaleInput& x,
                const ShiftScaleInput& shift, const ShiftScaleInput& scale)
      : inputs_{x, shift, scale} {
    const char* names[3] = {"x", "shift", "scale"};
    for (int i = 0; i < 3; ++i) {
      const ShiftScaleInput& in = inputs_[i];
      if (in.constant) {
        nodes_.push_back(
            ConstOf<float>(names[i], in.dtype, in.dims, in.values));
      } else {
        nodes_.push_back(
            std::make_unique<Placeholder>(names[i], in.dtype, in.dims));
      }
    }
    op_ = make(nodes_[0]->outputs()[0], nodes_[1]->outputs()[0],
               nodes_[2]->outputs()[0]);
    out_ = std::make_unique<Output>("out", op_->outputs()[0]);
  }

  Node* op() const { return op_.get(); }
  // The nodes in file order.
  std::vector<const Node*> nodes() const {
    return {nodes_[0].get(), nodes_[1].get(), nodes_[2].get(), op_.get(),
            out_.get()};
  }
  // Loads and prepares the network (the checks of Prepare run here).
  InterpreterForTest* Prepare() {
    t_ = std::make_unique<InterpreterForTest>(nodes());
    t_->PrepareAndReset();
    return t_.get();
  }
  // Writes the placeholders and runs; the values of "out".
  std::vector<float> Run() {
    if (!t_) Prepare();
    const char* names[3] = {"x", "shift", "scale"};
    for (int i = 0; i < 3; ++i) {
      if (!inputs_[i].constant) t_->Write<float>(names[i], inputs_[i].values);
    }
    t_->Run();
    return t_->Read<float>("out");
  }

 private:
  ShiftScaleInput inputs_[3];
  std::vector<std::unique_ptr<Node>> nodes_;
  std::unique_ptr<Node> op_;
  std::unique_ptr<Output> out_;
  std::unique_ptr<InterpreterForTest> t_;
};

inline std::vector<float> RunShiftScale(const ShiftScaleFactory& make,
                                        const ShiftScaleInput& x,
                                        const ShiftScaleInput& shift,
                                        const ShiftScaleInput& scale) {
  return ShiftScaleNet(make, x, shift, scale).Run();
}

// Over every choice of constant inputs, the output is constant exactly when
// is_const(x, shift, scale) says, and its values are those of a run with
// placeholders only.
inline void ExpectConstantFlags(
    const ShiftScaleFactory& make, ShiftScaleInput x, ShiftScaleInput shift,
    ShiftScaleInput scale,
    const std::function<bool(bool, bool, bool)>& is_const) {
  const std::vector<float> want = RunShiftScale(make, x, shift, scale);
  for (int mask = 0; mask < 8; ++mask) {
    x.constant = (mask & 1) != 0;
    shift.constant = (mask & 2) != 0;
    scale.constant = (mask & 4) != 0;
    ShiftScaleNet net(make, x, shift, scale);
    EXPECT_EQ(net.Prepare()->tensor("op")->is_const(),
              is_const(x.constant, shift.constant, scale.constant))
        << mask;
    EXPECT_EQ(net.Run(), want) << mask;
  }
}

// The common record of the operator (no parameters follow it), its text
// with the operator's labels, its cost over x [2, 3, 4], and a record naming
// a fourth input, which loads with the first three.
inline void ExpectShiftScaleRecord(const ShiftScaleFactory& make,
                                   const std::string& shift_label,
                                   const std::string& scale_label,
                                   int cost_per_element) {
  ShiftScaleNet net(make, {{2, 3, 4}}, {{4}}, {{4}});
  const Node& op = *net.op();
  Bytes want;
  want.I32(op.type()).Str("op").U64(3).Str("x:0").Str("shift:0").Str("scale:0");
  EXPECT_EQ(Saved(op), want.data);
  EXPECT_EQ(op.ToString(), std::string("op\nOp: ") + op.type_name() +
                               "\nOrder Index: -1\nx: x:0(ref)\n" +
                               shift_label + ": shift:0(ref)\n" + scale_label +
                               ": scale:0(ref)");
  InterpreterForTest* t = net.Prepare();
  EXPECT_EQ(t->graph()->FindNode("op")->Cost(t->interpreter()->context()),
            cost_per_element * 24);

  std::string file = WriteModel(net.nodes());
  Bytes four;
  four.I32(op.type()).Str("op").U64(4);
  for (const char* input : {"x:0", "shift:0", "scale:0", "x:0"}) {
    four.Str(input);
  }
  file.replace(file.find(want.data), want.data.size(), four.data);
  std::unique_ptr<Graph> graph = LoadModel(file);
  const Node* loaded = graph->FindNode("op");
  ASSERT_EQ(loaded->inputs().size(), 3u);
  EXPECT_EQ(loaded->inputs()[2]->edge()->name(), "scale:0");
}

// The death-test pattern of a failed check in `unit` ("nimra/ops/norm")
// with the given text ("" for a check without one).
inline std::string NormCheckPattern(const std::string& unit,
                                    const std::string& text) {
  return "Check failed at " + unit + ":[0-9]+ " + text + "\n$";
}

// Inputs that Prepare refuses, with the text of the check.
struct ShiftScaleRefusal {
  ShiftScaleInput x, shift, scale;
  const char* text;
};

inline void ExpectShiftScaleRefusals(
    const ShiftScaleFactory& make, const std::string& unit,
    const std::vector<ShiftScaleRefusal>& cases) {
  for (const ShiftScaleRefusal& c : cases) {
    EXPECT_EXIT(ShiftScaleNet(make, c.x, c.shift, c.scale).Prepare(),
                ::testing::ExitedWithCode(1), NormCheckPattern(unit, c.text))
        << unit << ": " << c.text;
  }
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SHIFT_SCALE_FOR_TEST_H_
