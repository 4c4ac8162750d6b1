#include "nimra/api/tensor_io.h"

#include <cstring>

#include "nimra/core/tensor.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {

void CopyFloatsIn(const std::string& name, const std::vector<float>& values,
                  Tensor* tensor) {
  const size_t bytes = static_cast<size_t>(tensor->NumBytes());
  NIMRA_CHECK(values.size() * sizeof(float) >= bytes)
      << "Input " << name << " holds " << values.size()
      << " values, its tensor needs " << tensor->NumElements() << ".";
  tensor->CopyFrom(values.data(), 0);
}

std::vector<float> TensorBytesAsFloats(const Tensor& tensor) {
  const size_t count = static_cast<size_t>(tensor.NumBytes()) / sizeof(float);
  std::vector<float> values(count);
  if (count > 0) {
    std::memcpy(values.data(), tensor.raw_data(), count * sizeof(float));
  }
  return values;
}

}  // namespace nimra
}  // namespace zelvar
