// The copies between callers' float buffers and interpreter tensors that the
// pooled model classes share: a vector feed checked against the tensor it
// fills, and a tensor's bytes handed out as floats.
#ifndef NIMRA_API_TENSOR_IO_H_
#define NIMRA_API_TENSOR_IO_H_

#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class Tensor;

// Copies the tensor's bytes from the vector; a vector shorter than the
// tensor ends the process, naming the node and both counts.
void CopyFloatsIn(const std::string& name, const std::vector<float>& values,
                  Tensor* tensor);
// The tensor's bytes, rounded down to whole floats, in a vector whose size
// and capacity are that count. No conversion for other element types.
std::vector<float> TensorBytesAsFloats(const Tensor& tensor);

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_TENSOR_IO_H_
