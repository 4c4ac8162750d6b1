// The image-to-column transform of convolutional layers: for an image
// [N, H, W, C] it writes, for every window position, the window's kh × kw
// pixels (all C channels each) along the last axis: [N, OH, OW, kh·kw·C].
// Windows are placed by strides, may be dilated, and are padded by one of
// the modes "SAME", "VALID", "CEIL", "SAME_H" and "SAME_W". Whole pixels
// move as bytes, so every data type is served.
#ifndef NIMRA_OPS_IM2COL_H_
#define NIMRA_OPS_IM2COL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

// The lines "KernelSize", "Strides", "Padding" and "Dilation" (each after a
// line break) that end the texts of Im2Col and Col2Im.
std::string WindowFieldsText(const std::vector<int32_t>& kernel_size,
                             const std::vector<int32_t>& strides,
                             const std::string& padding, int dilation);

class Im2Col : public Node {
 public:
  // kernel_size [kh, kw], strides [sh, sw], the padding mode, the dilation.
  // Checks nothing: Prepare does.
  Im2Col(const std::string& name, Edge* x, const std::vector<int>& kernel_size,
         const std::vector<int>& strides, const std::string& padding,
         int dilation);
  // Reads the counted kernel_size_ and strides_, the padding string and the
  // int32 dilation_.
  Im2Col(cereal::BinaryInputArchive& archive, const std::string& name,
         const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kIm2Col; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kIm2Col];
  }
  // Checks the image and the parameters and declares the output of the
  // mode's size; an unknown mode ends the process with "Unsupported
  // padding: <mode>".
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "x", "KernelSize", "Strides", "Padding", "Dilation".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
  std::vector<int32_t> kernel_size_;
  std::vector<int32_t> strides_;
  std::string padding_;
  int32_t dilation_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_IM2COL_H_
