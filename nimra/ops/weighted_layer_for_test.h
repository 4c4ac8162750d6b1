// Test networks around the layers that take x, w and an optional bias
// (Dense, LayerwiseProduct): each operand a float Const or a Placeholder,
// the layer "layer" and an Output "out", run through a model file; and what
// the engine's product entry gives for the tensors of a prepared network.
#ifndef NIMRA_OPS_WEIGHTED_LAYER_FOR_TEST_H_
#define NIMRA_OPS_WEIGHTED_LAYER_FOR_TEST_H_

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {

// A float operand: a Const of these values, or a Placeholder of these dims
// written before every run.
struct FloatOperand {
  std::vector<int> dims;
  std::vector<float> values;
  bool constant = true;
};

inline std::unique_ptr<Node> MakeFloatOperand(const std::string& name,
                                              const FloatOperand& operand) {
  if (!operand.constant) {
    return std::make_unique<Placeholder>(name, DataType::kFloat32,
                                         operand.dims);
  }
  return ConstOf<float>(name, DataType::kFloat32, operand.dims, operand.values);
}

// "x", "w" and (when given) "b" -> Op "layer" -> Output "out".
template <typename Op>
struct WeightedLayerNet {
  WeightedLayerNet(const FloatOperand& x_operand, const FloatOperand& w_operand,
                   const FloatOperand* b_operand)
      : x_values(x_operand.values),
        x(MakeFloatOperand("x", x_operand)),
        w(MakeFloatOperand("w", w_operand)),
        b(b_operand ? MakeFloatOperand("b", *b_operand) : nullptr),
        layer("layer", Out(x.get()), Out(w.get()), b ? Out(b.get()) : nullptr),
        out("out", Out(&layer)),
        t(b ? std::vector<const Node*>{x.get(), w.get(), b.get(), &layer, &out}
            : std::vector<const Node*>{x.get(), w.get(), &layer, &out}) {}

  // Prepares, fills the layer's output with NaN so that stale values would
  // show, writes the placeholder operands, runs and reads the output.
  std::vector<float> Run() {
    t.PrepareAndReset();
    Tensor* y = t.tensor("layer");
    std::fill(y->data<float>(), y->data<float>() + y->NumElements(),
              std::numeric_limits<float>::quiet_NaN());
    if (t.tensor("x")->memory_type() != MemoryType::kExternal) {
      t.Write<float>("x", x_values);
    }
    t.Run();
    return t.Read<float>("out");
  }

  std::vector<float> x_values;
  std::unique_ptr<Node> x, w, b;
  Op layer;
  Output out;
  InterpreterForTest t;
};

// The rows x n floats that MatMul writes for the tensors of edges x and w of
// a prepared interpreter (and the bias, or null), without accumulation.
inline std::vector<float> ProductEntryResult(InterpreterForTest* t,
                                             const std::string& x,
                                             const std::string& w,
                                             const float* bias, int rows,
                                             int n) {
  std::vector<float> values(static_cast<size_t>(rows) * n);
  DenseTensor c(nullptr, false);
  c.set_dtype(DataType::kFloat32);
  c.Resize({rows, n});
  c.set_data(values.data());
  MatMul(t->tensor(x), t->tensor(w), bias, &c, t->graph()->backend(), false);
  return values;
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_WEIGHTED_LAYER_FOR_TEST_H_
