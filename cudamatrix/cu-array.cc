#include "cudamatrix/cu-array.h"

namespace kaldi {

// The element types of the compiled computation's index tables.
template class CuArray<int32_t>;
template class CuArray<Int32Pair>;

}  // namespace kaldi
