#include "nimra/api/recurrent_node.h"

#include "nimra/core/interpreter.h"
#include "nimra/core/node.h"
#include "nimra/ops/rnn.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {

ops::RNN* GetRecurrentNode(const Interpreter& interpreter,
                           const std::string& name) {
  ops::RNN* rnn = interpreter.GetRNN(name);
  // GetNode itself ends the process on a name the graph lacks.
  NIMRA_CHECK(rnn != nullptr)
      << "Node " << name << " is a " << interpreter.GetNode(name)->type_name()
      << " node, not a recurrent operator.";
  return rnn;
}

}  // namespace nimra
}  // namespace zelvar
