/*
 * Copies table rows chosen by int32 ids into one output tensor. The constructors wire the input
 * references and the output edge into the lists the node keeps, Prepare checks the inputs and
 * sizes the output, and Eval fills it. Prepare must therefore run first, and again once the dims
 * of an input change.
 */
#include "nimra/ops/embedding.h"

#include <cstddef>
#include <cstdint>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kEmbeddingRegistered =
    RegisterOp(OpType::kEmbedding, 2, &LoadOp<Embedding>);

}  // namespace

Embedding::Embedding(const std::string& name, Edge* x, Edge* table)
    : Node(name), x_(this), table_(this), y_(this, 0) {
  x_.Reset(x);
  table_.Reset(table);
  inputs_.push_back(&x_);
  inputs_.push_back(&table_);
  outputs_.push_back(&y_);
}

// Delegates by position, so the vector must hold the ids' edge first and the table's edge second.
Embedding::Embedding(cereal::BinaryInputArchive&, const std::string& name,
                     const std::vector<Edge*>& inputs)
    : Embedding(name, inputs[0], inputs[1]) {}

int Embedding::type() const { return OpType::kEmbedding; }
const char* Embedding::type_name() const {
  return kOpTypeNames[OpType::kEmbedding];
}

void Embedding::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* t = context->GetTensor(table_.edge());
  NIMRA_CHECK(x->dtype() == DataType::kInt32);
  NIMRA_CHECK(t->ndims() == 2);
  // Ids of dims [2, 2] and a table [5, 3] give [2, 2, 3]; ids without dims give just [3].
  std::vector<int> dims = x->dims();
  dims.push_back(t->last_dim());
  Tensor* y =
      context->AllocateTensor(&y_, x->is_const() && t->is_const(), t->dtype(),
                              dims, MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

void Embedding::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* t = context->GetTensor(table_.edge());
  Tensor* y = context->GetTensor(&y_);
  // A table of width 0: the output has no elements.
  if (t->last_dim() == 0) return;
  const int n = x->NumElements();
  const int rows = t->dim(0);
  // Bytes per row: a float32 table of width 3 gives 12, so id 4 at k = 0 copies table bytes 48 to
  // 59 into output bytes 0 to 11.
  const size_t w = static_cast<size_t>(t->last_dim()) * t->element_size();
  const int32_t* ids = x->data<int32_t>();
  const char* table = t->data<char>();
  char* out = y->data<char>();
  for (int k = 0; k < n; ++k) {
    const int32_t id = ids[k];
    NIMRA_CHECK(id < rows);
    // Below the table as much as beyond it.
    NIMRA_CHECK(id >= 0);
    utils::MemCopy(out + k * w, table + id * w, w);
  }
}

std::string Embedding::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_) + "\n" +
         utils::FormatField("table", &table_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
