// A graph input: a node without inputs whose one output carries the data the
// interpreter's caller writes before each run. Its tensor is created with the
// declared type and dims when an interpreter is built and lives in the
// arena's persistent region.
#ifndef NIMRA_OPS_PLACEHOLDER_H_
#define NIMRA_OPS_PLACEHOLDER_H_

#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Placeholder : public Node {
 public:
  Placeholder(const std::string& name, int dtype, const std::vector<int>& dims);
  // Reads the int32 data type, then the dims (uint64 count, int32 values).
  // A data type without an element size throws std::runtime_error.
  Placeholder(cereal::BinaryInputArchive& archive, const std::string& name,
              const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kPlaceholder; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kPlaceholder];
  }
  // Nothing: the tensor is the caller's to size and fill.
  void Prepare(Context*) override {}
  void Eval(Context*) const override {}
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "DType: <type name>" (the code in decimal when it has
  // no name) and "Dims: <dims joined by ','>".
  std::string ToString() const override;

  const std::vector<int>& dims() const { return dims_; }
  int dtype() const { return dtype_; }

  // The input tensor with the declared type, dims and memory kind. Inline:
  // the interpreter calls it and the core links no operator.
  void CreateTensor(Context* context) {
    context->AllocateTensor(&y_, false, dtype_, dims_, memory_type_, false);
  }

 private:
  Edge y_;
  int dtype_;
  std::vector<int> dims_;
  int memory_type_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_PLACEHOLDER_H_
