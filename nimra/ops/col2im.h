// The column-to-image transform, Im2Col's counterpart: windows
// [N, h, w, kh·kw·C] in Im2Col's layout are placed back at their grid
// positions of an image [N, H, W, C] and summed where they overlap, with
// `padding_` rows and columns cut from the borders. Dense windows only
// (dilation 1); float32 and int8 (wrapping) sums.
#ifndef NIMRA_OPS_COL2IM_H_
#define NIMRA_OPS_COL2IM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Col2Im : public Node {
 public:
  // The only constructor: reads the counted kernel_size_ and strides_, then
  // int32 padding_ and dilation_; a dilation other than 1 ends the process.
  Col2Im(cereal::BinaryInputArchive& archive, const std::string& name,
         const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kCol2Im; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kCol2Im];
  }
  // Checks the windows and the parameters (the grid may not hold more
  // window positions than x) and declares the image.
  void Prepare(Context* context) override;
  // Zeroes the image and adds every tap inside it; a type other than
  // kFloat32 and kInt8 ends the process with "Unsupported dtype in Col2Im".
  void Eval(Context* context) const override;
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "x", "KernelSize", "Strides", "Padding", "Dilation".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
  std::vector<int32_t> kernel_size_;
  std::vector<int32_t> strides_;
  int32_t padding_ = 0;
  int32_t dilation_ = 1;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_COL2IM_H_
