/*
 * Cuts an image into windows and lays each one out as a run of pixels. Prepare checks the image
 * and parameters, gets the output size from the padding mode and declares the output; Eval relies
 * on those checks and derives the front padding from the same mode table. A mode is a pair of axis
 * rules, so modes that pad one axis need no code of their own. Eval fills the output through one
 * advancing pointer, so each window has to write exactly kh * kw pixels, zeros included.
 */
#include "nimra/ops/im2col.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Initialising this constant makes the registration call at program start; the value itself is not
// needed, hence the attribute.
[[maybe_unused]] const bool kIm2colRegistered =
    RegisterOp(OpType::kIm2Col, 1, &LoadOp<Im2Col>);

// How one axis is covered: padded on both sides (output ⌈n / s⌉), windows
// inside the input only, or windows clamped to the last row or column.
enum class AxisRule { kSame, kValid, kCeil };

struct PaddingMode {
  const char* name;
  AxisRule height;
  AxisRule width;
  // "SAME" pads by the dilated window extent, the one-sided modes by the
  // kernel size.
  bool pad_by_extent;
};

// Names match exactly, including case. kCeil stands on both axes or on neither, and Eval depends
// on that: it looks at the height rule alone to choose clamping. A mode with kCeil on one axis
// would need a change there.
constexpr PaddingMode kPaddingModes[] = {
    {"SAME", AxisRule::kSame, AxisRule::kSame, true},
    {"VALID", AxisRule::kValid, AxisRule::kValid, false},
    {"CEIL", AxisRule::kCeil, AxisRule::kCeil, false},
    {"SAME_H", AxisRule::kSame, AxisRule::kValid, false},
    {"SAME_W", AxisRule::kValid, AxisRule::kSame, false},
};

// Returns a pointer into the static table, or null for an unknown name. Prepare turns null into a
// fatal error, so Eval can use the result unchecked.
const PaddingMode* FindPaddingMode(const std::string& name) {
  for (const PaddingMode& mode : kPaddingModes) {
    if (name == mode.name) return &mode;
  }
  return nullptr;
}

// The output size along an axis of n values, in single precision as the
// model's training framework computed it; NaN-free, but may be below 1 or
// beyond int32 (the caller refuses both).
float OutputSize(AxisRule rule, int n, int k, int s, int d) {
  // The distance from a window's first tap to its last, in 64 bits because (k - 1) * d can exceed
  // int32.
  const int64_t reach = int64_t{k - 1} * d;
  switch (rule) {
    case AxisRule::kSame:
      // For example, n = 5 and s = 2 give ceil(2.5) = 3 windows; the kernel size plays no part.
      return std::ceil(static_cast<float>(n) / static_cast<float>(s));
    case AxisRule::kValid:
      // n = 5, k = 3, s = 2, d = 1 give ceil(3 / 2) = 2. An image shorter than the window gives 0
      // or less, which Prepare refuses.
      return std::ceil(static_cast<float>(n - reach) / static_cast<float>(s));
    case AxisRule::kCeil:
      // n = 10, k = 3, s = 2, d = 1 give ceil(7 / 2 + 1) = ceil(4.5) = 5; the fifth window starts
      // at 8 and needs clamping.
      return std::ceil(
          static_cast<float>(n - reach - 1) / static_cast<float>(s) + 1.0f);
  }
  return 0.0f;
}

// The padding before the first row (column) of an axis of n values, for
// stride s and window extent e: half the total, rounded down.
int PadBefore(int n, int s, int64_t e) {
  // r is how far the last window's start lies from the end of the axis, a full stride when s
  // divides n. For n = 5, s = 2, e = 3, r is 1, the total padding 2 and one goes in front. For n =
  // 4, r is 2, the total is 1 and none goes in front, so the odd one falls at the end.
  int r = n % s;
  if (r == 0) r = s;
  return static_cast<int>(std::max<int64_t>(e - r, 0) / 2);
}

int Pad(AxisRule rule, int n, int k, int s, int d, bool by_extent) {
  if (rule != AxisRule::kSame) return 0;
  // With k = 3, d = 2, n = 5 and s = 1, "SAME" uses extent 5 and pads 2 in front, while "SAME_H"
  // uses 3 and pads 1.
  const int64_t extent = by_extent ? int64_t{k - 1} * d + 1 : k;
  return PadBefore(n, s, extent);
}

// The taps t in [0, k) whose position base + t·d lies in [0, n), as
// [*begin, *end); they are consecutive because positions grow with t.
void TapsInside(int64_t base, int d, int k, int n, int* begin, int* end) {
  // The smallest t with base + t * d >= limit, capped at k. For base = -2, d = 2, k = 3, n = 5 the
  // range is [1, 3): taps at 0 and 2. A window wholly before the axis gives [k, k) and one wholly
  // after it [0, 0), so the zeros around the range still add up to k.
  auto first_at_or_above = [&](int64_t limit) -> int {
    if (base >= limit) return 0;
    const int64_t t = (limit - base + d - 1) / d;
    return static_cast<int>(std::min<int64_t>(t, k));
  };
  *begin = first_at_or_above(0);
  *end = std::max(*begin, first_at_or_above(n));
}

// Fills `pixels` zero pixels at *out and advances it.
void ZeroPixels(int64_t pixels, size_t pixel_bytes, char** out) {
  const size_t bytes = static_cast<size_t>(pixels) * pixel_bytes;
  if (bytes != 0) std::memset(*out, 0, bytes);
  *out += bytes;
}

}  // namespace

Im2Col::Im2Col(const std::string& name, Edge* x,
               const std::vector<int>& kernel_size,
               const std::vector<int>& strides, const std::string& padding,
               int dilation)
    : Node(name),
      x_(this),
      y_(this, 0),
      kernel_size_(kernel_size.begin(), kernel_size.end()),
      strides_(strides.begin(), strides.end()),
      padding_(padding),
      dilation_(dilation) {
  x_.Reset(x);
  // The base class lists point at members of this very object, so these entries are valid only as
  // long as it stays where it is.
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
}

// Starts from empty parameters and overwrites them in the order Save writes them. The type, name
// and inputs come before them in the record and have been read already.
Im2Col::Im2Col(cereal::BinaryInputArchive& archive, const std::string& name,
               const std::vector<Edge*>& inputs)
    : Im2Col(name, inputs[0], {}, {}, "", 0) {
  record::ReadVector(archive, &kernel_size_);
  record::ReadVector(archive, &strides_);
  record::ReadString(archive, &padding_);
  archive(dilation_);
}

void Im2Col::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->ndims() == 4);
  NIMRA_CHECK(x->dim(0) >= 1);
  // Both lengths are checked before the code below indexes [0] and [1], since a loaded record can
  // hold vectors of another length.
  NIMRA_CHECK(kernel_size_.size() == 2);
  NIMRA_CHECK(strides_.size() == 2)
      << "Im2Col " << name_ << ": " << strides_.size()
      << " strides; two are needed.";
  NIMRA_CHECK(kernel_size_[0] >= 1 && kernel_size_[1] >= 1 &&
              strides_[0] >= 1 && strides_[1] >= 1 && dilation_ >= 1)
      << "Im2Col " << name_ << ": kernel size "
      << utils::ToString({kernel_size_[0], kernel_size_[1]}) << ", strides "
      << utils::ToString({strides_[0], strides_[1]}) << " and dilation "
      << dilation_ << " must all be at least 1.";
  const PaddingMode* mode = FindPaddingMode(padding_);
  if (mode == nullptr)
    NIMRA_LOG("FATAL") << "Unsupported padding: " << padding_;
  const float oh = OutputSize(mode->height, x->dim(1), kernel_size_[0],
                              strides_[0], dilation_);
  const float ow = OutputSize(mode->width, x->dim(2), kernel_size_[1],
                              strides_[1], dilation_);
  const int64_t depth = int64_t{kernel_size_[0]} * kernel_size_[1] * x->dim(3);
  // 2^31 is exact in single precision while the largest int32 is not, so comparing with <
  // guarantees that the casts to int below fit.
  const float kLimit = 2147483648.0f;  // 2^31
  NIMRA_CHECK(oh >= 1.0f && ow >= 1.0f && oh < kLimit && ow < kLimit &&
              depth <= std::numeric_limits<int32_t>::max())
      << "Im2Col " << name_ << ": " << padding_ << " windows of "
      << utils::ToString({kernel_size_[0], kernel_size_[1]})
      << " over an image of " << utils::ToString(x->dims())
      << " give an output of " << oh << " by " << ow << " positions of "
      << depth << " values.";
  const std::vector<int> dims = {x->dim(0), static_cast<int>(oh),
                                 static_cast<int>(ow), static_cast<int>(depth)};
  // The output takes the input's data type, because pixels are moved as bytes and never converted.
  Tensor* y = context->AllocateTensor(&y_, x->is_const(), x->dtype(), dims,
                                      MemoryType::kShared, false);
  SetEmptyAxes(y, dims);
}

void Im2Col::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  Tensor* y = context->GetTensor(&y_);
  const int n_items = x->dim(0), h = x->dim(1), w = x->dim(2);
  const int oh = y->dim(1), ow = y->dim(2);
  const int kh = kernel_size_[0], kw = kernel_size_[1];
  const int sh = strides_[0], sw = strides_[1], d = dilation_;
  const PaddingMode* mode = FindPaddingMode(padding_);
  const int pad_top = Pad(mode->height, h, kh, sh, d, mode->pad_by_extent);
  const int pad_left = Pad(mode->width, w, kw, sw, d, mode->pad_by_extent);
  const bool clamp = mode->height == AxisRule::kCeil;
  const size_t pixel = static_cast<size_t>(x->dim(3)) * x->element_size();
  const size_t row_bytes = pixel * w;
  const char* image = x->const_data<char>();
  char* out = y->data<char>();
  for (int n = 0; n < n_items; ++n, image += row_bytes * h) {
    for (int i = 0; i < oh; ++i) {
      // Can be negative: with pad_top = 1 the first window starts at row -1.
      const int64_t top = int64_t{i} * sh - pad_top;
      for (int j = 0; j < ow; ++j) {
        const int64_t left = int64_t{j} * sw - pad_left;
        if (clamp) {
          // Windows start inside the image; taps past its far edges take
          // the last row or column.
          for (int r = 0; r < kh; ++r) {
            // For 10 rows, kernel 3 and stride 2, the last window starts at 8 and takes rows 8, 9
            // and again 9.
            const int64_t row = std::min<int64_t>(top + int64_t{r} * d, h - 1);
            for (int s = 0; s < kw; ++s, out += pixel) {
              const int64_t col =
                  std::min<int64_t>(left + int64_t{s} * d, w - 1);
              utils::MemCopy(out, image + row * row_bytes + col * pixel, pixel);
            }
          }
          continue;
        }
        int r_begin, r_end, s_begin, s_end;
        TapsInside(top, d, kh, h, &r_begin, &r_end);
        TapsInside(left, d, kw, w, &s_begin, &s_end);
        // Kernel rows above the image are written as full rows of kw zero pixels; the call after
        // the row loop does the same for those below.
        ZeroPixels(int64_t{r_begin} * kw, pixel, &out);
        for (int r = r_begin; r < r_end; ++r) {
          ZeroPixels(s_begin, pixel, &out);
          const char* src = image + (top + int64_t{r} * d) * row_bytes +
                            (left + int64_t{s_begin} * d) * pixel;
          // Without dilation the taps inside the image are neighbours in memory, so one copy
          // serves the whole run. Otherwise the source jumps d pixels per tap while the output
          // advances by one.
          if (d == 1) {
            const size_t run = pixel * (s_end - s_begin);
            if (run != 0) utils::MemCopy(out, src, run);
            out += run;
          } else {
            for (int s = s_begin; s < s_end;
                 ++s, out += pixel, src += d * pixel) {
              utils::MemCopy(out, src, pixel);
            }
          }
          // Completes the kernel row: s_begin zeros, s_end - s_begin pixels and kw - s_end zeros
          // make kw.
          ZeroPixels(kw - s_end, pixel, &out);
        }
        ZeroPixels(int64_t{kh - r_end} * kw, pixel, &out);
      }
    }
  }
}

void Im2Col::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // The order must stay the same as in the loading constructor.
  archive(kernel_size_, strides_, padding_, dilation_);
}

std::string WindowFieldsText(const std::vector<int32_t>& kernel_size,
                             const std::vector<int32_t>& strides,
                             const std::string& padding, int dilation) {
  std::ostringstream out;
  out << std::boolalpha << "\nKernelSize: "
      << utils::ToString(
             std::vector<int>(kernel_size.begin(), kernel_size.end()))
      << "\nStrides: "
      << utils::ToString(std::vector<int>(strides.begin(), strides.end()))
      << "\nPadding: " << padding << "\nDilation: " << dilation;
  return out.str();
}

std::string Im2Col::ToString() const {
  return Node::ToString() + "\nx: " + x_.ToString() +
         WindowFieldsText(kernel_size_, strides_, padding_, dilation_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
