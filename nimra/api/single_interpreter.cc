/*
 * Loads graphs, starts and frees the interpreter that runs on one, and reads or fills graph nodes
 * and tensors by name. A graph comes from LoadGraph, goes to StartInterpreter, and ends, together
 * with its interpreter, in Release. Declared dims and constant bytes are taken straight from the
 * graph's nodes, while current values, dims and counts come from the interpreter's tensors.
 */
#include "nimra/api/single_interpreter.h"

#include <stdexcept>

#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/const.h"
#include "nimra/ops/placeholder.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace single_interpreter {
namespace {

// The named node, which must be of the given operator type.
const Node* NodeOfType(const Graph& graph, const std::string& name, int type,
                       const char* expected) {
  const Node* node = graph.FindNode(name);
  // The callers that cast the node to its operator class do so without a further check, so the
  // type has to match before the node is returned.
  NIMRA_CHECK(node->type() == type)
      << "Node " << name << " is a " << node->type_name() << " node, not "
      << expected << ".";
  return node;
}

}  // namespace

Graph* LoadGraph(const std::string& path) {
  // The unique_ptr frees the graph if Finalize throws; only a finalised graph is released to the
  // caller.
  auto graph = std::make_unique<Graph>(path);
  graph->Finalize(true);
  return graph.release();
}

Graph* LoadGraph(std::istream& in) {
  auto graph = std::make_unique<Graph>(in);
  graph->Finalize(true);
  return graph.release();
}

std::unique_ptr<Interpreter> StartInterpreter(Graph* graph, bool owns_graph) {
  std::unique_ptr<Interpreter> interpreter;
  try {
    graph->Finalize(true);  // nothing on a finalised graph
    interpreter = std::make_unique<Interpreter>(graph);
    interpreter->Prepare();
    interpreter->Reset();
  } catch (...) {
    // The interpreter may still be null here, when Finalize or its constructor threw; resetting a
    // null unique_ptr does nothing.
    Release(&interpreter, graph, owns_graph);
    throw;
  }
  return interpreter;
}

void Release(std::unique_ptr<Interpreter>* interpreter, Graph* graph,
             bool owns_graph) {
  interpreter->reset();
  if (owns_graph) delete graph;
}

std::string NonNullString(const char* s, const char* what) {
  if (s == nullptr) {
    throw std::logic_error(std::string("engine model: null ") + what);
  }
  return s;
}

const std::vector<int>& PlaceholderDims(const Graph& graph,
                                        const std::string& name) {
  return static_cast<const ops::Placeholder*>(
             NodeOfType(graph, name, OpType::kPlaceholder, "a placeholder"))
      ->dims();
}

const void* ConstData(const Graph& graph, const std::string& name) {
  return static_cast<const ops::Const*>(
             NodeOfType(graph, name, OpType::kConst, "a constant"))
      ->data()
      .data();
}

std::string ConstText(const Graph& graph, const std::string& name) {
  return static_cast<const ops::Const*>(
             NodeOfType(graph, name, OpType::kConst, "a constant"))
      ->AsString();
}

void ConstTypeAndCount(const Graph& graph, Interpreter* interpreter,
                       const std::string& name, int* dtype, int* count) {
  // Called for its type check alone; the type and count come from the interpreter's tensor.
  NodeOfType(graph, name, OpType::kConst, "a constant");
  TensorTypeAndCount(interpreter, name, dtype, count);
}

void TensorTypeAndCount(Interpreter* interpreter, const std::string& edge,
                        int* dtype, int* count) {
  const Tensor* tensor = interpreter->GetTensor(edge);
  *dtype = tensor->dtype();
  *count = tensor->NumElements();
}

void FillTensor(Interpreter* interpreter, const std::string& edge,
                const std::vector<float>& values) {
  Tensor* tensor = interpreter->GetTensor(edge);
  // The count comes from the byte size, whatever the tensor's element type: 8 bytes give 2 floats.
  const size_t count = tensor->NumBytes() / sizeof(float);
  // A longer vector passes and its tail is ignored, as CopyFrom gets no length and the tensor's
  // size decides.
  NIMRA_CHECK(values.size() >= count)
      << "Tensor " << edge << " holds " << count << " floats, the vector "
      << values.size() << ".";
  tensor->CopyFrom(values.data(), 0);
}

std::vector<float> ReadTensor(Interpreter* interpreter,
                              const std::string& edge) {
  const Tensor* tensor = interpreter->GetTensor(edge);
  std::vector<float> values(tensor->NumBytes() / sizeof(float));
  tensor->CopyTo(values.data(), 0);
  return values;
}

// Points into the tensor itself, where ReadTensor makes a copy, so the pointer must not be used
// after the interpreter is freed.
float* TensorData(Interpreter* interpreter, const std::string& edge) {
  return interpreter->GetTensor(edge)->data<float>();
}

std::vector<int> TensorDims(Interpreter* interpreter, const std::string& edge) {
  return interpreter->GetTensor(edge)->dims();
}

}  // namespace single_interpreter
}  // namespace nimra
}  // namespace zelvar
