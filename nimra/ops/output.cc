/*
 * Exposes a tensor as a graph result by pointing at its data. Prepare must run before memory is
 * planned, because it changes the memory type of the tensors read; Eval must follow the producer
 * in each run, as it takes the pointer current at that moment.
 */
#include "nimra/ops/output.h"

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kOutputRegistered =
    RegisterOp(OpType::kOutput, 1, &LoadOp<Output>);

}  // namespace

Output::Output(const std::string& name, Edge* x)
    : Node(name), x_(this), y_(this, 0) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

Output::Output(cereal::BinaryInputArchive&, const std::string& name,
               const std::vector<Edge*>& inputs)
    : Output(name, inputs[0]) {}

void Output::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  // Walks inputs_ rather than x_ alone, since the graph may append references. Persistent and
  // external tensors keep their type.
  for (const EdgeRef* ref : inputs_) {
    if (ref->edge() == nullptr) continue;
    Tensor* t = context->GetTensor(ref->edge());
    if (t->memory_type() == MemoryType::kShared) {
      t->set_memory_type(MemoryType::kPersistent);
    }
  }
  // External, because Eval supplies the data pointer and no buffer of its own is needed.
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), x->dims(),
                                      MemoryType::kExternal, false);
  SetEmptyAxes(y, x->dims());
}

void Output::Eval(Context* context) const {
  context->GetTensor(&y_)->set_data(context->GetTensor(x_.edge())->raw_data());
}

std::string Output::ToString() const {
  return Node::ToString() + "\n" + utils::FormatField("x", &x_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
