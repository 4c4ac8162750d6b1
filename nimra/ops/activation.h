// Activation operators over one float tensor: log-softmax and softmax row by
// row along the last axis, ReLU, sigmoid and tanh element by element. One
// class template over the kernel function; the graph may run any of them in
// place, over its input's buffer. The helpers at the end serve the other
// one-input activations (GELU, leaky ReLU, soft-sign) as well.
#ifndef NIMRA_OPS_ACTIVATION_H_
#define NIMRA_OPS_ACTIVATION_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {

class Tensor;

namespace ops {

// A kernel over rows x cols floats (rows of the last axis, in memory order);
// y may be x.
using ActivationKernel = void (*)(int rows, int cols, const float* x, float* y,
                                  bool approximate);

// Each row on its own.
void LogSoftmaxImpl(int rows, int cols, const float* x, float* y,
                    bool approximate);
void SoftmaxImpl(int rows, int cols, const float* x, float* y,
                 bool approximate);
// Element by element; ReLU maps a negative value to -0 and keeps NaN.
void ReluImpl(int rows, int cols, const float* x, float* y, bool approximate);
void SigmoidImpl(int rows, int cols, const float* x, float* y,
                 bool approximate);
void TanhImpl(int rows, int cols, const float* x, float* y, bool approximate);

template <ActivationKernel kKernel>
class Activation : public Node {
 public:
  Activation(const std::string& name, Edge* x);
  // Reads nothing: the flag is never stored.
  Activation(cereal::BinaryInputArchive& archive, const std::string& name,
             const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // The input needs an axis and kFloat32; the output takes its dims.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // Node text, then "x: <input>".
  std::string ToString() const override;

  // Chooses the approximate kernels (model classes set it after loading).
  void set_approximate(bool approximate) { approximate_ = approximate; }
  bool approximate() const { return approximate_; }

 private:
  EdgeRef x_;
  Edge y_;
  bool approximate_;
};

using LogSoftmax = Activation<&LogSoftmaxImpl>;
using Relu = Activation<&ReluImpl>;
using Sigmoid = Activation<&SigmoidImpl>;
using Softmax = Activation<&SoftmaxImpl>;
using Tanh = Activation<&TanhImpl>;

// Declares the output of a one-input activation: x's constant flag, type
// and dims, in the shared arena.
void DeclareActivationOutput(Context* context, const Tensor& x, Edge* y);
// The input and output tensors of a run; an output that the interpreter made
// external (the node runs in place) is first pointed at the input's bytes.
void GetActivationTensors(Context* context, const EdgeRef& x_ref,
                          const Edge* y_edge, const Tensor** x, Tensor** y);

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_ACTIVATION_H_
