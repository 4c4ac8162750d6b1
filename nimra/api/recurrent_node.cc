#include "nimra/api/recurrent_node.h"

#include "nimra/core/interpreter.h"
#include "nimra/ops/rnn.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {

ops::RNN* GetRecurrentNode(const Interpreter& interpreter,
                           const std::string& name) {
  ops::RNN* rnn = interpreter.GetRNN(name);
  NIMRA_CHECK(rnn != nullptr)
      << "Node " << name << " is no recurrent operator.";
  return rnn;
}

}  // namespace nimra
}  // namespace zelvar
