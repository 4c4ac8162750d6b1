// Runs a finalised graph with tensors of its own: one Context holding every
// tensor and the arena behind them. Any number of interpreters share one
// graph, each used by one thread at a time. Calling order: construct; give
// the inputs their shapes (GetTensor, Resize); Prepare and Reset; then for
// each evaluation write the inputs, Run, read the outputs. Prepare and Reset
// again when a shape changes, Reset alone to clear state for a new stream.
#ifndef NIMRA_CORE_INTERPRETER_H_
#define NIMRA_CORE_INTERPRETER_H_

#include <string>
#include <vector>

#include "nimra/core/context.h"

namespace zelvar {
namespace nimra {

class Graph;
class Node;
class Tensor;

namespace ops {
class Dropout;
class RNN;
}  // namespace ops

class Interpreter {
 public:
  // Ends the process for a null or unfinalised graph; creates the tensor of
  // every placeholder.
  explicit Interpreter(Graph* graph);
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  Context* context() { return &context_; }
  // The graph's node of that name; an unknown name ends the process.
  Node* GetNode(const std::string& name) const;
  // The node as a recurrent operator, or null when it is none.
  ops::RNN* GetRNN(const std::string& name) const;
  // The graph's node of that name as a dropout operator, or null when no
  // node has that name or it is of another class.
  ops::Dropout* GetDropout(const std::string& name) const;
  // The tensor of an edge ("node" or "node:index").
  Tensor* GetTensor(const std::string& edge_name) const;

  // Prepares every node in execution order, then lets each in-place node
  // write over its input when that input's memory is a shared arena buffer
  // of this run (a constant, an input or a state is never overwritten).
  void Prepare();
  // Plans the arena and zeroes the persistent state.
  void Reset();
  // Evaluates every node in execution order, or the given plan. Ends the
  // process unless Prepare and Reset ran since construction or the last
  // Prepare.
  void Run();
  void Run(const std::vector<Node*>& plan);

 private:
  Graph* graph_;
  Context context_;
  bool ready_ = false;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_CORE_INTERPRETER_H_
