// The recurrent operator of a node name, for the streaming model classes
// that reset or carry a layer's state by name: a name that is missing, or
// names a node of another kind, ends the process naming the node.
#ifndef NIMRA_API_RECURRENT_NODE_H_
#define NIMRA_API_RECURRENT_NODE_H_

#include <string>

namespace zelvar {
namespace nimra {

class Interpreter;

namespace ops {
class RNN;
}  // namespace ops

// Never null.
ops::RNN* GetRecurrentNode(const Interpreter& interpreter,
                           const std::string& name);

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_RECURRENT_NODE_H_
