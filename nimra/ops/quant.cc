/*
 * Turns float tensors into int8 codes plus scales, both for the Quant node and for other operators
 * through two shared helpers. DeclareQuantizedOutput runs in Prepare and fixes the output's dims,
 * constness and dense or block-sparse form; QuantizeTensor runs in Eval and relies on that form
 * when it picks the dense or the block path.
 */
#include "nimra/ops/quant.h"

#include <cstddef>
#include <cstdint>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kRegistered =
    RegisterOp(OpType::kQuant, 1, &LoadOp<Quant>);

// The rows along the last axis (all other axes multiplied), for dense and
// block-sparse tensors alike; 0 for a last axis of 0.
int DenseRowCount(const Tensor& x) {
  // The axis count is tested first because a tensor without axes has no last dim to ask for. Dims
  // [2, 3, 4] give 2 * 3 = 6 rows.
  if (x.ndims() == 0 || x.last_dim() == 0) return 0;
  int64_t rows = 1;
  for (int i = 0; i + 1 < x.ndims(); ++i) rows *= x.dim(i);
  return static_cast<int>(rows);
}

void QuantizeBlocks(const SparseTensor& x, SparseTensor* y) {
  utils::MemCopy(y->indices(), x.indices(), x.index_bytes());
  const int32_t* cursor = x.indices();
  const float* values = x.const_data<float>();
  int8_t* codes = y->mutable_data<int8_t>();
  float* scales = y->scales();
  // The index array holds one count per row block of the tensor.
  for (int g = 0; g < x.NumRows(); ++g) {
    const int count = *cursor;
    // Steps over the count and its column entries to the next count: with {2, 0, 2, 0} the cursor
    // goes from 0 to 3 and reads 0 for the second row block.
    cursor += 1 + count;
    // Nothing is stored for such a row block, so values and codes stay where they are.
    if (count == 0) {
      scales[g] = 1.0f;
      continue;
    }
    // Each block stores 16 values, one per row, so 2 blocks give 32 values sharing one scale.
    const int n = 16 * count;
    float min, max;
    Quantize(n, values, codes, &min, &max, &scales[g], false);
    values += n;
    codes += n;
  }
}

void QuantizeRows(const Tensor& x, Tensor* y, const float* fixed_scale) {
  const int rows = DenseRowCount(x);
  const int cols = x.last_dim();
  const float* values = x.const_data<float>();
  int8_t* codes = y->mutable_data<int8_t>();
  float* scales = y->scales();
  for (int r = 0; r < rows; ++r) {
    // Widened before multiplying, so the offset of a large tensor does not overflow int.
    const size_t at = static_cast<size_t>(r) * cols;
    // Stored before the call because Quantize, told by its last argument to use a given scale,
    // takes it from this slot and may replace it with 1 for a row of zeros.
    if (fixed_scale != nullptr) scales[r] = *fixed_scale;
    float min, max;
    Quantize(cols, values + at, codes + at, &min, &max, &scales[r],
             fixed_scale != nullptr);
  }
}

}  // namespace

void DeclareQuantizedOutput(Context* context, const Tensor& x, Edge* y) {
  const auto* sparse_x = dynamic_cast<const SparseTensor*>(&x);
  Tensor* out =
      context->AllocateTensor(y, x.is_const(), DataType::kInt8, x.dims(),
                              MemoryType::kShared, sparse_x != nullptr);
  SetEmptyAxes(out, x.dims());
  out->set_quantized(true);
  if (sparse_x != nullptr) {
    // The cast holds because the allocation above asked for a block-sparse tensor exactly when x
    // is one.
    static_cast<SparseTensor*>(out)->SetNumBlocks(sparse_x->num_blocks());
  }
}

void QuantizeTensor(const Tensor& x, Tensor* y, const float* fixed_scale) {
  if (const auto* sparse = dynamic_cast<const SparseTensor*>(&x)) {
    QuantizeBlocks(*sparse, static_cast<SparseTensor*>(y));
  } else {
    QuantizeRows(x, y, fixed_scale);
  }
}

Quant::Quant(const std::string& name, Edge* x)
    : Node(name), x_(this), y_(this, 0) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

Quant::Quant(cereal::BinaryInputArchive&, const std::string& name,
             const std::vector<Edge*>& inputs)
    : Quant(name, inputs[0]) {}

int Quant::type() const { return OpType::kQuant; }

const char* Quant::type_name() const { return kOpTypeNames[OpType::kQuant]; }

void Quant::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  NIMRA_CHECK(x->ndims() > 1);
  DeclareQuantizedOutput(context, *x, &y_);
}

void Quant::Eval(Context* context) const {
  QuantizeTensor(*context->GetTensor(x_.edge()), context->GetTensor(&y_),
                 nullptr);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
