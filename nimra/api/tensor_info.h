// A tensor's element type and count, as the model classes report them for
// the tensors a caller writes or reads.
#ifndef NIMRA_API_TENSOR_INFO_H_
#define NIMRA_API_TENSOR_INFO_H_

namespace zelvar {
namespace nimra {

// The element type (a DataType code) and the element count.
struct TensorInfo {
  int dtype;
  int num_elements;
};

// A constant's.
using ConstInfo = TensorInfo;

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_TENSOR_INFO_H_
