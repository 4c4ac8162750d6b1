/*
 * Moves values between callers' vectors and interpreter tensors byte for byte, with one template
 * per direction behind typed float and int wrappers, so the element type is the caller's to match.
 */
#include "nimra/api/tensor_io.h"

#include <cstring>

#include "nimra/core/interpreter.h"
#include "nimra/core/tensor.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace {

template <typename T>
void CopyValuesIn(const std::string& name, const std::vector<T>& values,
                  Tensor* tensor) {
  // The size check is in bytes, so it holds for either element type. A longer vector passes and
  // its tail stays unread: 10 floats fed to a 6-float tensor use the first 6.
  const size_t bytes = static_cast<size_t>(tensor->NumBytes());
  NIMRA_CHECK(values.size() * sizeof(T) >= bytes)
      << "Input " << name << " holds " << values.size()
      << " values, its tensor needs " << tensor->NumElements() << ".";
  tensor->CopyFrom(values.data(), 0);
}

template <typename T>
std::vector<T> TensorBytesAs(const Tensor& tensor) {
  // Integer division drops an incomplete last element, so 10 bytes read as floats give 2 values.
  // The count test below keeps memcpy from receiving the null pointer an empty vector may return.
  const size_t count = static_cast<size_t>(tensor.NumBytes()) / sizeof(T);
  std::vector<T> values(count);
  if (count > 0) {
    std::memcpy(values.data(), tensor.raw_data(), count * sizeof(T));
  }
  return values;
}

}  // namespace

Tensor* NodeTensor(const Interpreter& interpreter, const std::string& node) {
  return interpreter.GetTensor(DefaultEdgeName(node));
}

void CopyFloatsIn(const std::string& name, const std::vector<float>& values,
                  Tensor* tensor) {
  CopyValuesIn(name, values, tensor);
}

void CopyIntsIn(const std::string& name, const std::vector<int>& values,
                Tensor* tensor) {
  CopyValuesIn(name, values, tensor);
}

std::vector<float> TensorBytesAsFloats(const Tensor& tensor) {
  return TensorBytesAs<float>(tensor);
}

std::vector<int> TensorBytesAsInts(const Tensor& tensor) {
  return TensorBytesAs<int>(tensor);
}

void SetInputDim(const std::string& name, int axis, int size, Tensor* tensor) {
  NIMRA_CHECK(axis < tensor->ndims())
      << "Input " << name << " has " << tensor->ndims() << " dims, no axis "
      << axis << ".";
  tensor->SetDim(axis, size);
}

}  // namespace nimra
}  // namespace zelvar
