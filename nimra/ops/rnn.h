// The base of the recurrent operators: what model classes reach through
// Interpreter::GetRNN to start a new sequence or hand the state on, and the
// flag that selects the approximate logistic and tanh kernels. Header-only,
// so that the interpreter can convert to it without linking any operator.
#ifndef NIMRA_OPS_RNN_H_
#define NIMRA_OPS_RNN_H_

#include <string>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class RNN : public Node {
 public:
  explicit RNN(const std::string& name) : Node(name) {}

  // Zeroes the state inputs of the operator in the context.
  virtual void ResetState(Context* context) = 0;
  // Copies the final state into the state inputs.
  virtual void CarryState(Context* context) = 0;

  // Handed to the logistic and tanh kernels; false when constructed, never
  // saved. Model classes set it after loading.
  bool approximate_ = false;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_RNN_H_
