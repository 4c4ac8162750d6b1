// Runs nodes built in code through the whole engine road: the nodes are
// written as a model file, loaded into a finalised graph and run by an
// interpreter. Inputs are written into placeholder tensors after each Reset
// and outputs read from the tensors of output nodes.
//
//   InterpreterForTest t({&in, &dense, &out});
//   t.Resize("in", {2, 3});
//   t.PrepareAndReset();
//   t.Write<float>("in", {...});
//   t.Run();
//   std::vector<float> y = t.Read<float>("out");
#ifndef NIMRA_CORE_INTERPRETER_FOR_TEST_H_
#define NIMRA_CORE_INTERPRETER_FOR_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/tensor.h"

namespace zelvar {
namespace nimra {

class InterpreterForTest {
 public:
  // The nodes in file order (each after the nodes it reads).
  explicit InterpreterForTest(const std::vector<const Node*>& nodes)
      : graph_(LoadModel(WriteModel(nodes))) {
    graph_->Finalize(true);
    interpreter_ = std::make_unique<Interpreter>(graph_.get());
  }

  Graph* graph() { return graph_.get(); }
  Interpreter* interpreter() { return interpreter_.get(); }
  // The loaded copy of a node, as its class (hooks of fake operators are
  // set here).
  template <typename T>
  T* Find(const std::string& name) {
    return static_cast<T*>(graph_->FindNode(name));
  }
  Tensor* tensor(const std::string& edge) {
    return interpreter_->GetTensor(edge);
  }

  // Gives an input its shape for the next Prepare.
  void Resize(const std::string& input, const std::vector<int>& dims) {
    tensor(input)->Resize(dims);
  }
  void PrepareAndReset() {
    interpreter_->Prepare();
    interpreter_->Reset();
  }
  template <typename T>
  void Write(const std::string& input, const std::vector<T>& values) {
    Tensor* t = tensor(input);
    ASSERT_EQ(static_cast<size_t>(t->NumBytes()), values.size() * sizeof(T))
        << input;
    t->CopyFrom(values.data(), 0);
  }
  void Run() { interpreter_->Run(); }
  template <typename T>
  std::vector<T> Read(const std::string& output) {
    const Tensor* t = tensor(output);
    std::vector<T> values(t->NumBytes() / sizeof(T));
    t->CopyTo(values.data(), 0);
    return values;
  }

 private:
  std::unique_ptr<Graph> graph_;
  std::unique_ptr<Interpreter> interpreter_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_CORE_INTERPRETER_FOR_TEST_H_
