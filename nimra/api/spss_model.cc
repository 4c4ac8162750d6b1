/*
 * Serves two networks of one graph from one pool of interpreters. Construction resolves the names,
 * node lists and declared dims once; a call then takes an interpreter, sizes its input, plans,
 * resets, copies in and evaluates the chosen network's nodes. Calls share the fixed network
 * descriptions, and each works on the interpreter it has popped.
 */
#include "nimra/api/spss_model.h"

#include "nimra/api/single_interpreter.h"
#include "nimra/api/tensor_io.h"
#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/model_session.h"
#include "nimra/core/tensor.h"

namespace zelvar {
namespace nimra {

struct SPSSModel::Impl {
  // One of the two networks: its input and output node names, the declared
  // input dims and the nodes between them in execution order.
  struct Network {
    Network(Graph* graph, const std::string& input_node,
            const std::string& output_node)
        : input_node(input_node),
          input(DefaultEdgeName(input_node)),
          output(DefaultEdgeName(output_node)),
          declared_dims(
              &single_interpreter::PlaceholderDims(*graph, input_node)),
          nodes(graph->GetNodesBetween({input_node}, {output_node})) {}

    const std::string input_node;
    const std::string input;  // edge names
    const std::string output;
    const std::vector<int>* declared_dims;  // owned by the graph
    const std::vector<Node*> nodes;         // owned by the graph
  };

  Impl(const std::string& path, int pool_size)
      : session(path, pool_size),
        duration(session.graph(), "duration/inputs", "duration/denorm"),
        acoustic(session.graph(), "acoustic/inputs", "acoustic/denorm"),
        phone_list(
            single_interpreter::ConstText(*session.graph(), "phone_list")) {}

  std::vector<float> Inference(const std::vector<int>& dims,
                               const std::vector<float>& input,
                               const Network& network) {
    // The interpreter goes back as it is: the next call re-plans it anyway.
    std::shared_ptr<Interpreter> interpreter = session.pool()->Pop();
    Tensor* in = interpreter->GetTensor(network.input);
    // The dims go in before Prepare, since the plan depends on them, and the floats after it. Dims
    // {2, 3} make a tensor of six values, so an input of five is refused.
    in->Resize(dims);
    interpreter->Prepare();
    interpreter->Reset();
    CopyFloatsIn(network.input_node, input, in);
    interpreter->Run(network.nodes);
    // The result is copied while the interpreter is still held; once it is back in the pool,
    // another call may overwrite the tensor.
    return TensorBytesAsFloats(*interpreter->GetTensor(network.output));
  }

  // Declared first because the members below are read from its graph, and the networks keep
  // pointers into it.
  ModelSession session;
  const Network duration;
  const Network acoustic;
  const std::string phone_list;
};

SPSSModel::SPSSModel(const std::string& path, int pool_size)
    : impl_(std::make_unique<Impl>(path, pool_size)) {}

SPSSModel::~SPSSModel() = default;

const std::vector<int>& SPSSModel::GetInputDims(bool duration) const {
  // Both arms name existing members, so no Network is copied and the reference leads to the
  // graph's own dims.
  return *(duration ? impl_->duration : impl_->acoustic).declared_dims;
}

const std::string& SPSSModel::phone_list() const { return impl_->phone_list; }

std::vector<float> SPSSModel::Inference(const std::vector<int>& dims,
                                        const std::vector<float>& input,
                                        bool duration) {
  return impl_->Inference(dims, input,
                          duration ? impl_->duration : impl_->acoustic);
}

}  // namespace nimra
}  // namespace zelvar
