// The copies between callers' float and int buffers and interpreter tensors
// that the pooled model classes share: a vector feed checked against the
// tensor it fills, a tensor's bytes handed out as floats or ints, and the
// sequence axis of an input set to a call's length.
#ifndef NIMRA_API_TENSOR_IO_H_
#define NIMRA_API_TENSOR_IO_H_

#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class Interpreter;
class Tensor;

// The tensor of the node's output edge in the interpreter.
Tensor* NodeTensor(const Interpreter& interpreter, const std::string& node);

// Copies the tensor's bytes from the vector; a vector shorter than the
// tensor ends the process, naming the node and both counts.
void CopyFloatsIn(const std::string& name, const std::vector<float>& values,
                  Tensor* tensor);
void CopyIntsIn(const std::string& name, const std::vector<int>& values,
                Tensor* tensor);
// The tensor's bytes, rounded down to whole floats, in a vector whose size
// and capacity are that count. No conversion for other element types.
std::vector<float> TensorBytesAsFloats(const Tensor& tensor);
std::vector<int> TensorBytesAsInts(const Tensor& tensor);

// Sets one axis of the named input's tensor to size; a tensor without that
// axis ends the process, naming the input and its rank.
void SetInputDim(const std::string& name, int axis, int size, Tensor* tensor);

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_TENSOR_IO_H_
