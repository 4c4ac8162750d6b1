// The walk of the element-wise operators over two inputs of equal rank whose
// sizes differ only where one of them is 1: it visits every innermost row of
// the output in memory order and hands the row step the start of the row in
// each input and in the output. The step decides how a row is combined
// (a size-1 last axis on either side included).
#ifndef NIMRA_OPS_BROADCAST_H_
#define NIMRA_OPS_BROADCAST_H_

#include <string>
#include <vector>

namespace zelvar {
namespace nimra {
namespace ops {

// The dims and row-major element strides of one operand.
struct BroadcastShape {
  const std::vector<int>& dims;
  std::vector<int> strides;
};

// The output dims of two equal-rank inputs: per axis the size of the side
// that is not 1 (so a size-1 axis against an empty one stays empty). The
// first axis whose sizes differ with neither of them 1 goes to *bad_axis
// (-1 when there is none).
inline std::vector<int> BroadcastDims(const std::vector<int>& d1,
                                      const std::vector<int>& d2,
                                      int* bad_axis) {
  std::vector<int> dims(d1.size());
  *bad_axis = -1;
  for (size_t i = 0; i < d1.size(); ++i) {
    if (d1[i] != d2[i] && d1[i] != 1 && d2[i] != 1 && *bad_axis < 0) {
      *bad_axis = static_cast<int>(i);
    }
    dims[i] = d1[i] == 1 ? d2[i] : d1[i];
  }
  return dims;
}

// What a failed axis check adds to its message: both sizes and the node.
inline std::string BroadcastAxisText(const std::vector<int>& d1,
                                     const std::vector<int>& d2, int axis,
                                     const std::string& node_text) {
  const std::string i = std::to_string(axis);
  return "x1->dim(" + i + "): " + std::to_string(d1[axis]) + "\nx2->dim(" + i +
         "): " + std::to_string(d2[axis]) + "\n" + node_text + "\n";
}

// row(p1, p2, q) per innermost row. At an axis where x1 has size 1 its
// pointer stays and x2 advances (also when both are 1, for one step); where
// only x2 has size 1 its pointer stays.
template <typename T, typename U, typename Row>
void WalkBroadcast(int axis, const BroadcastShape& x1, const T* p1,
                   const BroadcastShape& x2, const T* p2,
                   const std::vector<int>& y_strides, U* q, const Row& row) {
  if (axis == static_cast<int>(x1.dims.size()) - 1) {
    row(p1, p2, q);
    return;
  }
  const bool step1 = x1.dims[axis] != 1;
  const bool step2 = !step1 || x2.dims[axis] != 1;
  const int count = step1 ? x1.dims[axis] : x2.dims[axis];
  for (int i = 0; i < count; ++i) {
    WalkBroadcast(axis + 1, x1, p1, x2, p2, y_strides, q, row);
    if (step1) p1 += x1.strides[axis];
    if (step2) p2 += x2.strides[axis];
    q += y_strides[axis];
  }
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_BROADCAST_H_
