// Small pieces shared by the recurrent operators' sources: float views over
// a direction's state, and the labelled-inputs text of ToString.
#ifndef NIMRA_OPS_RECURRENT_UTIL_H_
#define NIMRA_OPS_RECURRENT_UTIL_H_

#include <cstddef>
#include <string>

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
