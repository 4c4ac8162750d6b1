// For the nnet3 tests only: builds networks and descriptor objects directly,
// without configuration text, so that a test can make exactly the network
// (even a malformed one) that shows a fault.
//
//   Nnet nnet;
//   NnetBuilderForTest b(&nnet);
//   int32_t in = b.AddInput("input", 10);
//   int32_t c = b.AddComponent("affine", test_desc::Affine(20, 4));
//   b.AddComponentNode("affine", c,
//                      test_desc::Append(test_desc::Offset(in, -1),
//                                        test_desc::Offset(in, 1)));
//   b.AddOutput("output", test_desc::One(b.Node("affine")));
#ifndef ENGINE_NNET3_NNET_BUILDER_FOR_TEST_H_
#define ENGINE_NNET3_NNET_BUILDER_FOR_TEST_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/nnet3/nnet-descriptor.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-simple-component.h"
#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace nnet3 {

class NnetBuilderForTest {
 public:
  explicit NnetBuilderForTest(Nnet* nnet) : nnet_(nnet) {}

  // Appends a node as given; returns its index.
  int32_t AddNode(const std::string& name, const NetworkNode& node) {
    nnet_->node_names_.push_back(name);
    nnet_->nodes_.push_back(node);
    return nnet_->NumNodes() - 1;
  }
  int32_t AddInput(const std::string& name, int32_t dim) {
    NetworkNode node(kInput);
    node.dim = dim;
    return AddNode(name, node);
  }
  // Takes ownership; `component` may be null (an empty entry).
  int32_t AddComponent(const std::string& name, Component* component) {
    nnet_->component_names_.push_back(name);
    nnet_->components_.emplace_back(component);
    return nnet_->NumComponents() - 1;
  }
  // Appends "<name>_input" with `input` and the component node `name`;
  // returns the component node's index.
  int32_t AddComponentNode(const std::string& name, int32_t component_index,
                           const Descriptor& input) {
    NetworkNode in_node(kDescriptor);
    in_node.descriptor = input;
    AddNode(name + "_input", in_node);
    NetworkNode node(kComponent);
    node.u.component_index = component_index;
    return AddNode(name, node);
  }
  int32_t AddOutput(const std::string& name, const Descriptor& input,
                    ObjectiveType objective = kLinear) {
    NetworkNode node(kDescriptor);
    node.descriptor = input;
    node.u.objective_type = objective;
    return AddNode(name, node);
  }
  int32_t AddDimRange(const std::string& name, int32_t src_node,
                      int32_t dim_offset, int32_t dim) {
    NetworkNode node(kDimRange);
    node.u.node_index = src_node;
    node.dim_offset = dim_offset;
    node.dim = dim;
    return AddNode(name, node);
  }

  // The index of a node added earlier, by name.
  int32_t Node(const std::string& name) const {
    return nnet_->GetNodeIndex(name);
  }

 private:
  Nnet* nnet_;
};

// A component that only reports its dimensions and property flags, for
// hand-built computations whose commands are analysed but never run.
class PropsComponent : public Component {
 public:
  PropsComponent(int32_t input_dim, int32_t output_dim, int32_t properties)
      : input_dim_(input_dim),
        output_dim_(output_dim),
        properties_(properties) {}
  void Propagate(const ComponentPrecomputedIndexes*, const MatrixBase<float>&,
                 MatrixBase<float>*) const override {}
  std::string Type() const override { return "PropsComponent"; }
  int32_t InputDim() const override { return input_dim_; }
  int32_t OutputDim() const override { return output_dim_; }
  int32_t Properties() const override { return properties_; }
  Component* Copy() const override { return new PropsComponent(*this); }
  void Read(std::istream&, bool) override {}
  void Write(std::ostream&, bool) const override {}

 private:
  int32_t input_dim_, output_dim_, properties_;
};

// The text of the toolkit error that `body` raises, without the
// "ERROR (...) " header; "" when it raises none.
inline std::string ErrorTextOf(const std::function<void()>& body) {
  const std::string what = matrix_test::ErrorOf(body);
  const size_t header_end = what.find(") ");
  if (what.rfind("ERROR (", 0) != 0 || header_end == std::string::npos) {
    return what;
  }
  return what.substr(header_end + 2);
}

// Descriptor objects built by hand, for tests that need no parser.
namespace test_desc {

using Fwd = std::unique_ptr<ForwardingDescriptor>;
using Sum = std::unique_ptr<SumDescriptor>;

inline Fwd Node(int32_t node) {
  return Fwd(new SimpleForwardingDescriptor(node));
}
inline Fwd Offset(Fwd src, int32_t t, int32_t x = 0) {
  return Fwd(new OffsetForwardingDescriptor(std::move(src), Index(0, t, x)));
}
inline Fwd Offset(int32_t node, int32_t t, int32_t x = 0) {
  return Offset(Node(node), t, x);
}
template <typename... Fwds>
Fwd Switch(Fwds... srcs) {
  std::vector<Fwd> v;
  (v.push_back(std::move(srcs)), ...);
  return Fwd(new SwitchingForwardingDescriptor(std::move(v)));
}
inline Fwd Round(Fwd src, int32_t modulus) {
  return Fwd(new RoundingForwardingDescriptor(std::move(src), modulus));
}
inline Fwd Replace(Fwd src, ReplaceIndexForwardingDescriptor::VariableName v,
                   int32_t value) {
  return Fwd(
      new ReplaceIndexForwardingDescriptor(std::move(src), v, value));
}

inline Sum Simple(Fwd src) { return Sum(new SimpleSumDescriptor(std::move(src))); }
inline Sum Simple(int32_t node) { return Simple(Node(node)); }
inline Sum IfDefined(Sum src) {
  return Sum(new OptionalSumDescriptor(std::move(src)));
}
inline Sum SumOf(Sum a, Sum b) {
  return Sum(new BinarySumDescriptor(BinarySumDescriptor::kSumOperation,
                                     std::move(a), std::move(b)));
}
inline Sum Failover(Sum a, Sum b) {
  return Sum(new BinarySumDescriptor(BinarySumDescriptor::kFailoverOperation,
                                     std::move(a), std::move(b)));
}

// A descriptor of the given parts, in order.
template <typename... Sums>
Descriptor Append(Sums... parts) {
  std::vector<Sum> v;
  (v.push_back(std::move(parts)), ...);
  return Descriptor(std::move(v));
}
// A descriptor of one part reading `node` at the same index.
inline Descriptor One(int32_t node) { return Append(Simple(node)); }

// A component of the given input and output dimensions with zero
// parameters.
inline Component* Affine(int32_t input_dim, int32_t output_dim) {
  AffineComponent* c = new AffineComponent();
  c->Resize(input_dim, output_dim);
  return c;
}

inline Component* Relu(int32_t dim) {
  std::istringstream is("<RectifiedLinearComponent> <Dim> " +
                        std::to_string(dim) +
                        " </RectifiedLinearComponent> ");
  return Component::ReadNew(is, false);
}

}  // namespace test_desc

// The small chain network of the compiler's worked case: input (dim 2) ->
// affine1 (input at t-1, t, t+1; zero parameters) -> relu1 -> output.
inline void MakeChainNnet(Nnet* nnet) {
  NnetBuilderForTest b(nnet);
  const int32_t in = b.AddInput("input", 2);
  const int32_t affine = b.AddComponent("affine1", test_desc::Affine(6, 3));
  const int32_t relu = b.AddComponent("relu1", test_desc::Relu(3));
  b.AddComponentNode(
      "affine1", affine,
      test_desc::Append(test_desc::Simple(test_desc::Offset(in, -1)),
                        test_desc::Simple(in),
                        test_desc::Simple(test_desc::Offset(in, 1))));
  b.AddComponentNode("relu1", relu, test_desc::One(b.Node("affine1")));
  b.AddOutput("output", test_desc::One(b.Node("relu1")));
}

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_BUILDER_FOR_TEST_H_
