/*
 * Tests the window transform through a small network and through Prepare's refusals. Expected
 * values come from three sources: hand-written lists of the rows each window takes, a plain
 * six-loop reference for images with several channels, and the input itself for a unit kernel. The
 * record test saves an operator and loads it back without an interpreter, and the death test
 * expects the process to exit with a given message.
 */
#include "nimra/ops/im2col.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// An aggregate, so a test can write all the parameters as one braced list, such as {{3, 2}, {2,
// 1}, "SAME", 1}.
struct Im2ColParams {
  std::vector<int> kernel, strides;
  std::string padding;
  int dilation;
};

// Runs Placeholder "x" → Im2Col "i2c" → Output once over `values`.
template <typename T>
std::vector<T> RunIm2Col(const std::vector<int>& dims, int dtype,
                         const Im2ColParams& p, const std::vector<T>& values,
                         std::vector<int>* out_dims) {
  Placeholder in("x", dtype, dims);
  Im2Col op("i2c", in.outputs()[0], p.kernel, p.strides, p.padding, p.dilation);
  Output out("out", op.outputs()[0]);
  InterpreterForTest t({&in, &op, &out});
  // Prepare comes first because it fixes the shapes; then the input is written, and only then can
  // Run compute from it.
  t.PrepareAndReset();
  t.Write<T>("x", values);
  t.Run();
  *out_dims = t.tensor("out")->dims();
  return t.Read<T>("out");
}

// Rows (or columns) taken by each window along one axis of n values, for a
// column (row) image holding index + 1: 0 marks a zero tap.
std::vector<float> Im2ColTaps(const std::vector<std::vector<int>>& windows,
                              int n) {
  std::vector<float> taps;
  for (const auto& window : windows) {
    // With n = 5 the window {-1, 0, 1} becomes 0, 1, 2. Pixel values start at 1, so a zero in the
    // output cannot come from the image.
    for (int at : window) taps.push_back(at >= 0 && at < n ? at + 1.0f : 0.0f);
  }
  return taps;
}

TEST(Im2ColTest, WindowsOfEachModeAlongOneAxis) {
  struct Case {
    std::string padding;
    int n, k, s, d;
    // Indices below 0 or from n upwards stand for zero padding; a repeated index, as in the last
    // "CEIL" windows, stands for clamping.
    std::vector<std::vector<int>> windows;  // the rows each window takes
  };
  // The last two cases share n = 5, k = 3, s = 1, d = 2 and differ in the padding alone: "SAME"
  // pads by the dilated extent 5 and starts at -2, "SAME_H" pads by the kernel size 3 and starts
  // at -1.
  const Case cases[] = {
      {"SAME", 5, 3, 2, 1, {{-1, 0, 1}, {1, 2, 3}, {3, 4, 5}}},
      {"SAME", 4, 3, 2, 1, {{0, 1, 2}, {2, 3, 4}}},
      {"SAME", 6, 2, 2, 1, {{0, 1}, {2, 3}, {4, 5}}},
      {"VALID", 5, 3, 2, 1, {{0, 1, 2}, {2, 3, 4}}},
      {"CEIL",
       10,
       3,
       2,
       1,
       {{0, 1, 2}, {2, 3, 4}, {4, 5, 6}, {6, 7, 8}, {8, 9, 9}}},
      {"CEIL", 10, 1, 4, 1, {{0}, {4}, {8}, {9}}},
      {"SAME",
       5,
       3,
       1,
       2,
       {{-2, 0, 2}, {-1, 1, 3}, {0, 2, 4}, {1, 3, 5}, {2, 4, 6}}},
      {"SAME_H",
       5,
       3,
       1,
       2,
       {{-1, 1, 3}, {0, 2, 4}, {1, 3, 5}, {2, 4, 6}, {3, 5, 7}}},
  };
  for (const Case& c : cases) {
    std::vector<float> x(c.n);
    for (int i = 0; i < c.n; ++i) x[i] = i + 1.0f;
    const int count = static_cast<int>(c.windows.size());
    const int k = c.k;
    // Along the height: an image of one column.
    std::vector<int> dims;
    // The other axis has one pixel, kernel 1 and stride 1, so it gives one window with no padding
    // under each rule; the dilation has no effect there, since a single tap sits at offset 0.
    const std::vector<float> y =
        RunIm2Col<float>({1, c.n, 1, 1}, DataType::kFloat32,
                         {{c.k, 1}, {c.s, 1}, c.padding, c.d}, x, &dims);
    EXPECT_EQ(dims, (std::vector<int>{1, count, 1, k})) << c.padding << c.n;
    EXPECT_EQ(y, Im2ColTaps(c.windows, c.n)) << c.padding << " " << c.n;
    // Along the width, with the height's mode moved there: "SAME_H" is
    // "SAME_W" transposed.
    const std::string across = c.padding == "SAME_H" ? "SAME_W" : c.padding;
    const std::vector<float> z =
        RunIm2Col<float>({1, 1, c.n, 1}, DataType::kFloat32,
                         {{1, c.k}, {1, c.s}, across, c.d}, x, &dims);
    EXPECT_EQ(dims, (std::vector<int>{1, 1, count, k})) << across << c.n;
    EXPECT_EQ(z, Im2ColTaps(c.windows, c.n)) << across << " " << c.n;
  }
}

TEST(Im2ColTest, OneSidedModesAreValidOnTheOtherAxis) {
  // "SAME_H" along the width and "SAME_W" along the height: inside only.
  std::vector<float> x = {1, 2, 3, 4, 5};
  std::vector<int> dims;
  // Five values, kernel 3 and stride 2 give ceil(3 / 2) = 2 windows under the valid rule. The
  // padding rule would give three, with zeros at both ends.
  EXPECT_EQ(RunIm2Col<float>({1, 1, 5, 1}, DataType::kFloat32,
                             {{1, 3}, {1, 2}, "SAME_H", 1}, x, &dims),
            (std::vector<float>{1, 2, 3, 3, 4, 5}));
  EXPECT_EQ(dims, (std::vector<int>{1, 1, 2, 3}));
  EXPECT_EQ(RunIm2Col<float>({1, 5, 1, 1}, DataType::kFloat32,
                             {{3, 1}, {2, 1}, "SAME_W", 1}, x, &dims),
            (std::vector<float>{1, 2, 3, 3, 4, 5}));
  EXPECT_EQ(dims, (std::vector<int>{1, 2, 1, 3}));
}

// y[n, i, j, (r·kw + s)·C + c] from the window arithmetic with the given
// paddings; zero taps outside the image.
template <typename T>
std::vector<T> Im2ColReference(const std::vector<T>& x, int n_items, int h,
                               int w, int c, int kh, int kw, int sh, int sw,
                               int d, int oh, int ow, int pad_top,
                               int pad_left) {
  // Values are appended in output order, so the loop nesting itself sets the layout: item, window
  // row, window column, kernel row, kernel column, channel. The sizes and paddings are passed in
  // and not computed, so the caller's hand-derived numbers are tested against the operator's own.
  std::vector<T> y;
  for (int n = 0; n < n_items; ++n) {
    for (int i = 0; i < oh; ++i) {
      for (int j = 0; j < ow; ++j) {
        for (int r = 0; r < kh; ++r) {
          for (int s = 0; s < kw; ++s) {
            const int row = i * sh - pad_top + r * d;
            const int col = j * sw - pad_left + s * d;
            // Tests each tap by itself on both axes, where the operator works out whole ranges of
            // taps per axis.
            const bool inside = row >= 0 && row < h && col >= 0 && col < w;
            for (int ch = 0; ch < c; ++ch) {
              y.push_back(inside ? x[((n * h + row) * w + col) * c + ch]
                                 : T(0));
            }
          }
        }
      }
    }
  }
  return y;
}

template <typename T>
void CheckIm2ColImage(int dtype) {
  // N 2, H 5, W 4, C 2; kernel 3 × 2, strides 2 × 1, "SAME": OH 3, OW 4,
  // pad_top P(5, 2, 3) = 1, pad_left P(4, 1, 2) = 0.
  std::vector<T> x(2 * 5 * 4 * 2);
  // The values run from -20 to 29 and so fit int8. The cast comes before the subtraction because i
  // % 50 is unsigned and would wrap for the first 20 indices.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<T>(i % 50) - 20;
  std::vector<int> dims;
  const std::vector<T> y =
      RunIm2Col<T>({2, 5, 4, 2}, dtype, {{3, 2}, {2, 1}, "SAME", 1}, x, &dims);
  // The last axis is 3 * 2 kernel pixels times 2 channels, 12 values.
  EXPECT_EQ(dims, (std::vector<int>{2, 3, 4, 12}));
  EXPECT_EQ(y, Im2ColReference<T>(x, 2, 5, 4, 2, 3, 2, 2, 1, 1, 3, 4, 1, 0));
  // Dilated windows: "SAME" with d 2, kernel 2 × 2, strides 1: extents 3,
  // pads P(5, 1, 3) = 1 and P(4, 1, 3) = 1.
  const std::vector<T> z =
      RunIm2Col<T>({2, 5, 4, 2}, dtype, {{2, 2}, {1, 1}, "SAME", 2}, x, &dims);
  EXPECT_EQ(dims, (std::vector<int>{2, 5, 4, 8}));
  EXPECT_EQ(z, Im2ColReference<T>(x, 2, 5, 4, 2, 2, 2, 1, 1, 2, 5, 4, 1, 1));
}

// The element types are 4, 1 and 4 bytes wide, so with two channels a pixel of 8 or 2 bytes is
// moved.
TEST(Im2ColTest, MultiChannelImagesOfEveryTypeMatchTheWindowArithmetic) {
  CheckIm2ColImage<float>(DataType::kFloat32);
  CheckIm2ColImage<int8_t>(DataType::kInt8);
  CheckIm2ColImage<int32_t>(DataType::kInt32);
}

// With kernel, stride and dilation 1 the three size rules agree: ceil(n / 1), n - 0 and (n - 1) /
// 1 + 1 are all n. The padding is 0 as well, so the output must equal the input.
TEST(Im2ColTest, UnitKernelCopiesTheImageInEveryMode) {
  std::vector<float> x(2 * 3 * 4 * 2);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * i - 3;
  for (const char* mode : {"SAME", "VALID", "CEIL", "SAME_H", "SAME_W"}) {
    std::vector<int> dims;
    EXPECT_EQ(RunIm2Col<float>({2, 3, 4, 2}, DataType::kFloat32,
                               {{1, 1}, {1, 1}, mode, 1}, x, &dims),
              x)
        << mode;
    EXPECT_EQ(dims, (std::vector<int>{2, 3, 4, 2})) << mode;
  }
}

TEST(Im2ColTest, RecordTextAndLoad) {
  Placeholder in("x", DataType::kFloat32, {1, 4, 4, 1});
  Im2Col op("i2c", in.outputs()[0], {3, 2}, {2, 1}, "SAME_W", 1);
  // Kept apart from the leading part of the record, because the loading constructor reads the
  // parameters alone; the name and inputs are passed to it as arguments.
  Bytes params;
  // Each vector is written as a 64-bit count followed by its 32-bit entries; then come the padding
  // string and the dilation.
  params.U64(2).I32(3).I32(2).U64(2).I32(2).I32(1).Str("SAME_W").I32(1);
  Bytes want;
  want.I32(OpType::kIm2Col).Str("i2c").U64(1).Str("x:0");
  EXPECT_EQ(Saved(op), want.data + params.data);
  EXPECT_EQ(op.ToString(),
            "i2c\nOp: kIm2Col\nOrder Index: -1\nx: x:0(ref)\nKernelSize: 3,2\n"
            "Strides: 2,1\nPadding: SAME_W\nDilation: 1");
  std::istringstream stream(params.data);
  cereal::BinaryInputArchive archive(stream);
  Im2Col loaded(archive, "i2c", {in.outputs()[0]});
  // Saving the loaded operator again shows that each field came back in its place.
  EXPECT_EQ(Saved(loaded), want.data + params.data);
}

TEST(Im2ColDeathTest, RefusedInputsAndParameters) {
  struct Case {
    const char* what;
    std::vector<int> dims;
    Im2ColParams p;
    // A regular expression, so the full stops that end the messages are escaped.
    std::string text;
  };
  const std::string kNone = "";
  // Apart from the fault it names, each case is valid, so Prepare gets as far as the check in
  // question. In the last one, height 2 with kernel 3 gives 2 - 2 = 0 windows, width 4 gives 4 - 2
  // = 2, and a window holds 3 * 3 * 1 = 9 values.
  const Case cases[] = {
      {"lower-case mode",
       {1, 4, 4, 1},
       {{3, 3}, {1, 1}, "same", 1},
       "Unsupported padding: same"},
      {"three dims", {4, 4, 1}, {{3, 3}, {1, 1}, "SAME", 1}, kNone},
      {"dim 0 of 0", {0, 4, 4, 1}, {{3, 3}, {1, 1}, "SAME", 1}, kNone},
      {"one kernel entry", {1, 4, 4, 1}, {{3}, {1, 1}, "SAME", 1}, kNone},
      {"three kernel entries",
       {1, 4, 4, 1},
       {{3, 3, 1}, {1, 1}, "SAME", 1},
       kNone},
      {"one stride",
       {1, 4, 4, 1},
       {{3, 3}, {1}, "SAME", 1},
       "Im2Col i2c: 1 strides; two are needed\\."},
      {"stride 0",
       {1, 4, 4, 1},
       {{3, 3}, {1, 0}, "SAME", 1},
       "Im2Col i2c: kernel size 3,3, strides 1,0 and dilation 1 must all be "
       "at least 1\\."},
      {"dilation 0",
       {1, 4, 4, 1},
       {{3, 3}, {1, 1}, "SAME", 0},
       "Im2Col i2c: kernel size 3,3, strides 1,1 and dilation 0 must all be "
       "at least 1\\."},
      {"kernel 0",
       {1, 4, 4, 1},
       {{0, 3}, {1, 1}, "SAME", 1},
       "Im2Col i2c: kernel size 0,3, strides 1,1 and dilation 1 must all be "
       "at least 1\\."},
      {"VALID window above the image",
       {1, 2, 4, 1},
       {{3, 3}, {1, 1}, "VALID", 1},
       "Im2Col i2c: VALID windows of 3,3 over an image of 1,2,4,1 give an "
       "output of 0 by 2 positions of 9 values\\."},
  };
  for (const Case& c : cases) {
    Placeholder in("x", DataType::kFloat32, c.dims);
    Im2Col op("i2c", in.outputs()[0], c.p.kernel, c.p.strides, c.p.padding,
              c.p.dilation);
    InterpreterForTest t({&in, &op});
    // An unknown mode is logged as FATAL without a check line, while the other cases fail a check
    // that prints its place first. Finding "Unsupported" at position 0 tells the two forms apart.
    const std::string want =
        c.text.rfind("Unsupported", 0) == 0
            ? "FATAL  " + c.text + "\n$"
            : "Check failed at nimra/ops/im2col:[0-9]+ " + c.text + "\n$";
    // Prepare runs in a child process, so its exit leaves the loop free to go on with the next
    // case.
    EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1), want)
        << c.what;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
