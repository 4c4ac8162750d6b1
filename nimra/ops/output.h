// A graph output: a node with one input whose output tensor shows the
// input's bytes after a run, without a copy. Preparing it keeps every shared
// buffer it reads (its own input and the graph's extra references to an
// aliased buffer) out of reuse by moving it to the persistent region.
#ifndef NIMRA_OPS_OUTPUT_H_
#define NIMRA_OPS_OUTPUT_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Output : public Node {
 public:
  Output(const std::string& name, Edge* x);
  // Reads nothing; inputs after the first are ignored.
  Output(cereal::BinaryInputArchive& archive, const std::string& name,
         const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kOutput; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kOutput];
  }
  void Prepare(Context* context) override;
  // Points the output at the input's current data.
  void Eval(Context* context) const override;
  // Node text, then "x: <input reference>".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_OUTPUT_H_
