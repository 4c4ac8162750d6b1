// What the single-interpreter model classes share: a graph loaded from a
// path or a stream (owned by the model that loaded it, borrowed by its
// copies), one interpreter of the model's own, prepared and reset, and the
// lookups of placeholder dims, constant data and float tensors by name.
#ifndef NIMRA_API_SINGLE_INTERPRETER_H_
#define NIMRA_API_SINGLE_INTERPRETER_H_

#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class Graph;
class Interpreter;

namespace single_interpreter {

// Loads and finalises a graph; the caller owns it.
Graph* LoadGraph(const std::string& path);
// Reads from the stream's position and leaves it right after the magic.
Graph* LoadGraph(std::istream& in);

// A new interpreter over the (finalised) graph, prepared and reset, so all
// its state starts at zero. When preparing throws (a graph its operators
// refuse, under a ScopedThrowingChecks), the graph is freed first if the
// model owns it, since the model's destructor will not run.
std::unique_ptr<Interpreter> StartInterpreter(Graph* graph, bool owns_graph);

// Frees the interpreter first (its tensors name the graph's edges), then
// the graph when the model owns it.
void Release(std::unique_ptr<Interpreter>* interpreter, Graph* graph,
             bool owns_graph);

// Throws std::logic_error for a null argument of a C-string constructor
// (building a std::string from null is undefined).
std::string NonNullString(const char* s, const char* what);

// The declared dims of the placeholder node, alive as long as the graph;
// another kind of node ends the process, naming it and its type.
const std::vector<int>& PlaceholderDims(const Graph& graph,
                                        const std::string& name);
// The bytes of the constant node in place in the graph; another kind of
// node ends the process, naming it and its type.
const void* ConstData(const Graph& graph, const std::string& name);
// The constant node's bytes as text (one byte when it has no dims); checked
// as ConstData is.
std::string ConstText(const Graph& graph, const std::string& name);
// The constant node's element type (a DataType code) and element count, as
// the interpreter's tensor of it shows them; checked as ConstData is.
void ConstTypeAndCount(const Graph& graph, Interpreter* interpreter,
                       const std::string& name, int* dtype, int* count);
// The element type and count of the edge's tensor ("node" or "node:index").
void TensorTypeAndCount(Interpreter* interpreter, const std::string& edge,
                        int* dtype, int* count);

// Copies the tensor's byte size from the vector into the edge's tensor;
// a vector shorter than the tensor ends the process, naming the edge and
// both counts.
void FillTensor(Interpreter* interpreter, const std::string& edge,
                const std::vector<float>& values);
// A copy of the edge's tensor as floats (byte size / 4 of them).
std::vector<float> ReadTensor(Interpreter* interpreter,
                              const std::string& edge);
float* TensorData(Interpreter* interpreter, const std::string& edge);
std::vector<int> TensorDims(Interpreter* interpreter, const std::string& edge);

}  // namespace single_interpreter
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_SINGLE_INTERPRETER_H_
