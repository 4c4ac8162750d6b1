/*
 * Adds windows of pixels back into an image, summing where they overlap. The constructor reads the
 * parameters from a record, Prepare checks them against the input's dims and allocates the image,
 * and Eval clears that image and accumulates into it. Prepare and Eval both take the sizes from
 * Geometry with the same arguments, so the loops in Eval stay within what Prepare checked and
 * allocated.
 */
#include "nimra/ops/col2im.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <limits>
#include <string>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/im2col.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// The constant exists for its initialiser, which registers the loader during static
// initialisation; its value is not read.
[[maybe_unused]] const bool kCol2imRegistered =
    RegisterOp(OpType::kCol2Im, 1, &LoadOp<Col2Im>);

// The image and window grid of windows [n, h, w, d] with kernel [kh, kw],
// strides [sh, sw] and padding p.
struct Col2ImGeometry {
  int channels;      // C = d / (kh·kw)
  int64_t height;    // H, at least 1
  int64_t width;     // W, at least 1
  int64_t pad_top;   // p, or 0 for a single row of windows
  int64_t last_row;  // G: window rows 0 … G
  int64_t last_col;  // Q: window columns 0 … Q
};

// With h = 4, kh = 3, sh = 1 and p = 1, the height is 3 + 3 - 2 = 4 and the last window row is (4
// + 2 - 3) / 1 = 3, so the grid has the four rows of x. Callers must ensure that the kernel and
// strides are at least 1 and that kh * kw fits an int.
Col2ImGeometry Geometry(int h, int w, int d, int kh, int kw, int sh, int sw,
                        int p) {
  Col2ImGeometry g;
  g.channels = d / (kh * kw);
  // Widening to 64 bits before multiplying keeps large strides from overflowing, which lets
  // Prepare compare the true size with the 32-bit limit.
  g.height = std::max<int64_t>(kh + int64_t{h - 1} * sh - 2 * int64_t{p}, 1);
  g.width = std::max<int64_t>(kw + int64_t{w - 1} * sw - 2 * int64_t{p}, 1);
  // For h = 1, kh = 1, sh = 1 and p = 1 the height is raised to 1; counting the padding would give
  // (1 + 2 - 1) / 1 = 2, three window rows where x has one.
  g.pad_top = h > 1 ? p : 0;
  // Divisions truncate toward zero, as the layer's definition has them.
  g.last_row = (g.height + 2 * g.pad_top - kh) / sh;
  g.last_col = (g.width + 2 * int64_t{p} - kw) / sw;
  return g;
}

// Adds every tap of x inside the image to y (zeroed by the caller).
template <typename T, typename Add>
void SumWindows(const T* x, int n_items, const Col2ImGeometry& g, int kh,
                int kw, int sh, int sw, int p, T* y, Add add) {
  // `x` moves straight through the input, one tap of `c` channels at a time, and is not rewound
  // between windows or images. `y` steps by one whole image per item.
  const int c = g.channels;
  const int64_t image = g.height * g.width * c;
  for (int n = 0; n < n_items; ++n, y += image) {
    for (int64_t i = 0; i <= g.last_row; ++i) {
      for (int64_t j = 0; j <= g.last_col; ++j) {
        for (int r = 0; r < kh; ++r) {
          const int64_t row = i * sh - g.pad_top + r;
          // The advance of `x` sits in the loop header so that a tap cropped by the `continue`
          // below is still consumed; otherwise later taps would land on the wrong pixels.
          for (int s = 0; s < kw; ++s, x += c) {
            const int64_t col = j * sw - p + s;
            if (row < 0 || row >= g.height || col < 0 || col >= g.width) {
              continue;
            }
            T* to = y + (row * g.width + col) * c;
            for (int k = 0; k < c; ++k) to[k] = add(to[k], x[k]);
          }
        }
      }
    }
  }
}

}  // namespace

Col2Im::Col2Im(cereal::BinaryInputArchive& archive, const std::string& name,
               const std::vector<Edge*>& inputs)
    : Node(name), x_(this), y_(this, 0) {
  x_.Reset(inputs[0]);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
  // The reads must keep the order in which Save writes these four fields; the name and inputs
  // arrive as arguments.
  record::ReadVector(archive, &kernel_size_);
  record::ReadVector(archive, &strides_);
  archive(padding_, dilation_);
  NIMRA_CHECK(dilation_ == 1) << "Only dilation = 1 is supported in Col2Im";
}

void Col2Im::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->ndims() == 4);
  NIMRA_CHECK(x->dim(0) >= 1);
  NIMRA_CHECK(kernel_size_.size() == 2);
  NIMRA_CHECK(strides_.size() == 2)
      << "Col2Im " << name_ << ": " << strides_.size()
      << " strides; two are needed.";
  const int kh = kernel_size_[0], kw = kernel_size_[1];
  const int sh = strides_[0], sw = strides_[1];
  // Must come before the remainder by `window` and the divisions in Geometry, which need nonzero
  // divisors.
  NIMRA_CHECK(kh >= 1 && kw >= 1 && sh >= 1 && sw >= 1)
      << "Col2Im " << name_ << ": kernel size " << utils::ToString({kh, kw})
      << " and strides " << utils::ToString({sh, sw})
      << " must all be at least 1.";
  // Computed in 64 bits and limited to 32, because Geometry multiplies kh and kw as plain ints.
  const int64_t window = int64_t{kh} * kw;
  NIMRA_CHECK(window <= std::numeric_limits<int32_t>::max() &&
              x->dim(3) % window == 0)
      << "Col2Im " << name_ << ": the last dim " << x->dim(3)
      << " of the windows is not a multiple of the kernel's " << window
      << " taps.";
  // The grid can outgrow x when the size is raised to 1 or the padding is negative. One 1 by 1
  // window with padding -1 gives a height of 1 + 2 = 3 and a last row of (3 - 1) / 1 = 2, so three
  // rows are refused against one.
  const Col2ImGeometry g =
      Geometry(x->dim(1), x->dim(2), x->dim(3), kh, kw, sh, sw, padding_);
  // Every window position of the grid reads one window of x.
  NIMRA_CHECK(g.last_row < x->dim(1) && g.last_col < x->dim(2))
      << "Col2Im " << name_ << ": a grid of " << g.last_row + 1 << " by "
      << g.last_col + 1 << " window positions over windows of "
      << utils::ToString(x->dims()) << " (padding " << padding_ << ").";
  // Guards the narrowing casts to int just below.
  NIMRA_CHECK(g.height <= std::numeric_limits<int32_t>::max() &&
              g.width <= std::numeric_limits<int32_t>::max())
      << "Col2Im " << name_ << ": an image of " << g.height << " by " << g.width
      << " does not fit 32-bit sizes.";
  const std::vector<int> dims = {x->dim(0), static_cast<int>(g.height),
                                 static_cast<int>(g.width), g.channels};
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), dims,
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

void Col2Im::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* y = context->GetTensor(&y_);
  // SumWindows adds to what is there, so without this a second run would pile onto the first.
  y->SetZero();
  const int kh = kernel_size_[0], kw = kernel_size_[1];
  const int sh = strides_[0], sw = strides_[1];
  const Col2ImGeometry g =
      Geometry(x->dim(1), x->dim(2), x->dim(3), kh, kw, sh, sw, padding_);
  switch (x->dtype()) {
    case DataType::kFloat32:
      SumWindows(x->const_data<float>(), x->dim(0), g, kh, kw, sh, sw, padding_,
                 y->data<float>(), [](float a, float b) { return a + b; });
      break;
    case DataType::kInt8:
      // Two's-complement sums that wrap modulo 256.
      SumWindows(x->const_data<int8_t>(), x->dim(0), g, kh, kw, sh, sw,
                 padding_, y->data<int8_t>(), [](int8_t a, int8_t b) {
                   // The operands are promoted to int, so 100 + 100 = 200 does not overflow; the
                   // cast back to int8_t gives 200 - 256 = -56.
                   return static_cast<int8_t>(static_cast<uint8_t>(a) +
                                              static_cast<uint8_t>(b));
                 });
      break;
    default:
      NIMRA_LOG("FATAL") << "Unsupported dtype in Col2Im";
  }
}

void Col2Im::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(kernel_size_, strides_, padding_, dilation_);
}

std::string Col2Im::ToString() const {
  return Node::ToString() + "\nx: " + x_.ToString() +
         WindowFieldsText(kernel_size_, strides_, std::to_string(padding_),
                          dilation_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
