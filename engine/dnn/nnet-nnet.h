// kaldi::Nnet: a feed-forward (nnet1) network, an ordered chain of owned
// components in which each component's output dimension is the next one's
// input dimension. It is read and written inside the nnet1 acoustic model,
// or built from a configuration stream with one component per line:
//
//   kaldi::Nnet nnet;
//   std::istringstream config("SigmoidComponent dim=512\n"
//                             "SoftmaxComponent dim=512\n");
//   nnet.Init(config);
//
// A network is evaluated by kaldi::NnetComputer (engine/dnn/nnet-compute.h).
// One thread at a time may change a network; any number may propagate
// through it.
#ifndef ENGINE_DNN_NNET_NNET_H_
#define ENGINE_DNN_NNET_NNET_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "engine/dnn/nnet-component.h"

namespace kaldi {

class Nnet {
 public:
  Nnet() = default;
  // Deep copies: every component is duplicated with its Copy().
  Nnet(const Nnet& other);
  Nnet& operator=(const Nnet& other);
  ~Nnet();

  // InputDim() of the first and OutputDim() of the last component; the
  // network must have one.
  int32_t InputDim() const;
  int32_t OutputDim() const;
  // The sums of the components' left and right contexts.
  int32_t LeftContext() const;
  int32_t RightContext() const;

  int32_t NumComponents() const {
    return static_cast<int32_t>(components_.size());
  }
  // Component i (a valid index, not checked).
  const Component& GetComponent(int32_t i) const { return *components_[i]; }
  Component& GetComponent(int32_t i) { return *components_[i]; }
  int32_t NumUpdatableComponents() const;

  // SetZero(as_gradient) on every updatable component; clears the
  // statistics of every non-linear component.
  void SetZero(bool as_gradient);
  // Clears the statistics of every non-linear component.
  void ZeroStats();
  // Scale(alpha) on every updatable and every non-linear component.
  void Scale(float alpha);
  // The k-th updatable component (from 0, in network order) is scaled by
  // scales(k); scales has at least NumUpdatableComponents() elements.
  void ScaleComponents(const VectorBase<float>& scales);

  // Deletes components n and later; growing adds null entries.
  void Resize(int32_t n);
  // Takes ownership of `c`, appends it, then Check().
  void Append(Component* c);
  // Deletes component i and stores `c` (owned) in its place, then Check().
  void SetComponent(int32_t i, Component* c);
  // Replaces the network by the given components; `components` comes back
  // empty. Then Check().
  void Init(std::vector<Component*>* components);
  // Builds the network from configuration lines (one component per line;
  // blank lines and lines starting with '#' are skipped), then Check().
  void Init(std::istream& is);

  // The network's token format. A network that was read is checked before
  // it is used: neighbouring dimensions agree, splice contexts are not
  // negative and their constant part lies within the input, fixed-affine
  // biases match their weights and sum-group sizes are not negative; a
  // violation raises the toolkit error naming the component. Components
  // read before a failure stay in the network.
  void Read(std::istream& is, bool binary);
  void Write(std::ostream& os, bool binary) const;

  // Deletes every component, the last first.
  void Destroy();
  // Ends the process (a failed CHECK) when two neighbouring components'
  // dimensions differ.
  void Check() const;

 private:
  std::vector<std::unique_ptr<Component>> components_;
};

}  // namespace kaldi

#endif  // ENGINE_DNN_NNET_NNET_H_
