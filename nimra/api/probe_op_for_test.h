// A pass-through operator for the model-class tests that watch what an
// interpreter does: records of a chosen op id load, while a ProbeOps lives,
// as TestOps that copy their first (float) input to their output and call
// the test's hooks with the node name (and, when prepared, the input dims).
#ifndef NIMRA_API_PROBE_OP_FOR_TEST_H_
#define NIMRA_API_PROBE_OP_FOR_TEST_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/node.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {

class ProbeOps {
 public:
  using PrepareHook =
      std::function<void(const std::string& node, const std::vector<int>&)>;
  using EvalHook = std::function<void(const std::string& node)>;

  // Saved and loaded under this id (no real operator of the test graphs).
  static constexpr int kOpId = OpType::kGetShape;

  // A probe over x, for writing into a model file.
  static std::unique_ptr<TestOp> Make(const std::string& name, Edge* x) {
    return std::make_unique<TestOp>(name, std::vector<Edge*>{x},
                                    TestOp::Params(), kOpId);
  }

  ProbeOps(PrepareHook on_prepare, EvalHook on_eval)
      : registration_(kOpId, 1,
                      [on_prepare, on_eval](cereal::BinaryInputArchive& archive,
                                            const std::string& name,
                                            const std::vector<Edge*>& inputs) {
                        return Load(archive, name, inputs, on_prepare, on_eval);
                      }) {}

 private:
  static Node* Load(cereal::BinaryInputArchive& archive,
                    const std::string& name, const std::vector<Edge*>& inputs,
                    const PrepareHook& on_prepare, const EvalHook& on_eval) {
    auto* op = new TestOp(archive, name, inputs, kOpId);
    op->prepare_hook = [on_prepare](TestOp* self, Context* context) {
      const Tensor& x = Input(self, context);
      if (on_prepare) on_prepare(self->name(), x.dims());
      context->AllocateTensor(Out(self), false, DataType::kFloat32, x.dims(),
                              MemoryType::kShared, false);
    };
    op->eval_hook = [on_eval](const TestOp* self, Context* context) {
      if (on_eval) on_eval(self->name());
      context->GetTensor(self->outputs()[0])->CopyFrom(Input(self, context), 0);
    };
    return op;
  }

  static const Tensor& Input(const Node* op, Context* context) {
    return *context->GetTensor(op->inputs()[0]->edge());
  }

  ScopedOpRegistration registration_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_PROBE_OP_FOR_TEST_H_
