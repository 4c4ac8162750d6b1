// Small pieces shared by the recurrent operators' sources: float views over
// a direction's state, the declaration of the GRU layers' common tensors,
// and the labelled-inputs text of ToString.
#ifndef NIMRA_OPS_RECURRENT_UTIL_H_
#define NIMRA_OPS_RECURRENT_UTIL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {

// A float view of rows x cols over data it does not own.
inline void ShapeFloatView(DenseTensor* view, int rows, int cols, void* data) {
  view->set_dtype(DataType::kFloat32);
  view->Resize({rows, cols});
  view->set_data(data);
}

// The tensors every GRU layer declares first, in this order: the output
// sequence [T, B, L], the persistent final state like h, the quantised state
// [B, H] only for int8 recurrent weights hw (else only created and never
// placed), and the input projections [T, B, 3H].
inline void DeclareGRUSequenceTensors(Context* context, int T, int B, int L,
                                      int H, const Tensor& h, const Tensor& hw,
                                      Edge* y, Edge* h_out, Edge* hq,
                                      Edge* projections) {
  const std::vector<int> y_dims = {T, B, L};
  const std::vector<int> projection_dims = {T, B, 3 * H};
  SetEmptyAxes(context->AllocateTensor(y, false, DataType::kFloat32, y_dims,
                                       MemoryType::kShared, false),
               y_dims);
  context->AllocateTensor(h_out, false, h.dtype(), h.dims(),
                          MemoryType::kPersistent, false);
  if (hw.dtype() == DataType::kInt8) {
    context
        ->AllocateTensor(hq, false, DataType::kInt8, {B, H},
                         MemoryType::kShared, false)
        ->set_quantized(true);
  } else {
    context->CreateTensor(hq, false, false);
  }
  SetEmptyAxes(
      context->AllocateTensor(projections, false, DataType::kFloat32,
                              projection_dims, MemoryType::kShared, false),
      projection_dims);
}

// Node text, then the operator's own inputs under their labels (the graph
// may append references of its own after them).
template <size_t N>
std::string InputsText(const Node& node, const char* const (&labels)[N]) {
  std::string text = node.Node::ToString();
  for (size_t i = 0; i < N; ++i) {
    text += "\n" + utils::FormatField(labels[i], node.inputs()[i]);
  }
  return text;
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_RECURRENT_UTIL_H_
