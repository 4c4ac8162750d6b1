/*
 * Tests Col2Im with nodes loaded from hand-built parameter records, since its constructor reads an
 * archive. Most value tests send an image through Im2Col and then Col2Im with the same kernel and
 * strides, so each pixel should come back multiplied by the number of windows that cover it. The
 * others feed windows directly to check int8 wrapping, the record and text, and the conditions
 * that end the process while loading, preparing or running.
 */
#include "nimra/ops/col2im.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/im2col.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// The parameter record of a Col2Im node.
std::string Col2ImRecord(const std::vector<int>& kernel,
                         const std::vector<int>& strides, int padding,
                         int dilation = 1) {
  // Each vector is a 64-bit count followed by 32-bit entries. The counts come from the arguments,
  // so a test can write a kernel or strides of the wrong length.
  Bytes b;
  b.U64(kernel.size());
  for (int k : kernel) b.I32(k);
  b.U64(strides.size());
  for (int s : strides) b.I32(s);
  b.I32(padding).I32(dilation);
  return b.data;
}

// The stream may be local because the constructor finishes reading before it returns. The fixed
// name "c2i" appears in the expected messages below.
std::unique_ptr<Col2Im> LoadCol2Im(const std::string& record, Edge* x) {
  std::istringstream stream(record);
  cereal::BinaryInputArchive archive(stream);
  return std::make_unique<Col2Im>(archive, "c2i", std::vector<Edge*>{x});
}

// Image "x" → Im2Col → Col2Im (same kernel and strides) → Output, run once.
std::vector<float> Col2ImRoundTrip(const std::vector<int>& dims,
                                   const std::vector<int>& kernel,
                                   const std::vector<int>& strides,
                                   const std::string& mode, int padding,
                                   const std::vector<float>& image,
                                   std::vector<int>* out_dims) {
  // Im2Col takes its padding from `mode` and Col2Im from the number `padding`, so the caller must
  // pass a matching pair: "SAME" with a kernel of 3 and stride 1 goes with 1, "VALID" with 0.
  Placeholder in("x", DataType::kFloat32, dims);
  Im2Col i2c("i2c", in.outputs()[0], kernel, strides, mode, 1);
  auto c2i =
      LoadCol2Im(Col2ImRecord(kernel, strides, padding), i2c.outputs()[0]);
  Output out("out", c2i->outputs()[0]);
  InterpreterForTest t({&in, &i2c, c2i.get(), &out});
  t.PrepareAndReset();
  t.Write<float>("x", image);
  t.Run();
  *out_dims = t.tensor("out")->dims();
  return t.Read<float>("out");
}

// Stride equals kernel, so the 2 by 2 grid of windows covers each pixel once and the image has 2 +
// 1 * 2 = 4 rows and columns.
TEST(Col2ImTest, NonOverlappingWindowsGiveTheImageBack) {
  std::vector<float> image(16);
  for (int i = 0; i < 16; ++i) image[i] = i - 7.5f;
  std::vector<int> dims;
  EXPECT_EQ(
      Col2ImRoundTrip({1, 4, 4, 1}, {2, 2}, {2, 2}, "VALID", 0, image, &dims),
      image);
  EXPECT_EQ(dims, (std::vector<int>{1, 4, 4, 1}));
}

// With an image of ones, each result is a window count. Along one axis of 4 the counts are 2, 3,
// 3, 2, so corners get 2 * 2 = 4, edges 2 * 3 = 6 and inner pixels 9.
TEST(Col2ImTest, OverlappingWindowsSumTheirCoverage) {
  std::vector<int> dims;
  EXPECT_EQ(
      Col2ImRoundTrip({1, 4, 4, 1}, {3, 3}, {1, 1}, "SAME", 1,
                      std::vector<float>(16, 1.0f), &dims),
      (std::vector<float>{4, 6, 6, 4, 6, 9, 9, 6, 6, 9, 9, 6, 4, 6, 6, 4}));
  EXPECT_EQ(dims, (std::vector<int>{1, 4, 4, 1}));
}

// The padding of 1 must act on the columns alone here. Columns are covered 2, 3, 3, 3 and 2 times,
// which turns 1, 2, 3, 4, 5 into 2, 6, 9, 12, 10.
TEST(Col2ImTest, SingleRowOfWindows) {
  std::vector<int> dims;
  EXPECT_EQ(Col2ImRoundTrip({1, 1, 5, 1}, {1, 3}, {1, 1}, "SAME", 1,
                            {1, 2, 3, 4, 5}, &dims),
            (std::vector<float>{2, 6, 9, 12, 10}));
  EXPECT_EQ(dims, (std::vector<int>{1, 1, 5, 1}));
}

TEST(Col2ImTest, Int8SumsWrapAndRunsRepeat) {
  // Windows of 1 × 2 at columns 0 and 1: column 1 takes two taps of 100.
  Placeholder in("x", DataType::kInt8, {1, 1, 2, 2});
  // The input's last dim of 2 is the two taps of a 1 by 2 kernel with one channel, and the image
  // is 2 + 1 * 1 = 3 wide.
  auto c2i = LoadCol2Im(Col2ImRecord({1, 2}, {1, 1}, 0), in.outputs()[0]);
  Output out("out", c2i->outputs()[0]);
  InterpreterForTest t({&in, c2i.get(), &out});
  t.PrepareAndReset();
  t.Write<int8_t>("x", {100, 100, 100, 100});
  // The middle pixel is 200 - 256 = -56. The second run must repeat it, which fails if the image
  // is not cleared between runs.
  for (int run = 0; run < 2; ++run) {
    t.Run();
    EXPECT_EQ(t.Read<int8_t>("out"), (std::vector<int8_t>{100, -56, 100}))
        << run;
  }
  EXPECT_EQ(t.tensor("out")->dims(), (std::vector<int>{1, 1, 3, 1}));
}

TEST(Col2ImTest, RandomRoundTripsThroughIm2Col) {
  std::mt19937 gen(151);
  // Pixels are small integers and at most 25 windows cover one, so the float sums are exact and
  // can be compared with ASSERT_EQ.
  std::uniform_int_distribution<int> small(1, 3), value(-8, 8);
  for (int trial = 0; trial < 12; ++trial) {
    const int n = small(gen), c = small(gen);
    std::vector<int> dims;
    if (trial % 2 == 0) {
      // "VALID" windows that tile the image: the image comes back.
      const int kh = small(gen), kw = small(gen);
      // Sizes are multiples of the kernel, so the windows leave no pixel uncovered.
      const int h = kh * small(gen), w = kw * small(gen);
      std::vector<float> image(n * h * w * c);
      for (float& v : image) v = value(gen);
      ASSERT_EQ(Col2ImRoundTrip({n, h, w, c}, {kh, kw}, {kh, kw}, "VALID", 0,
                                image, &dims),
                image)
          << trial;
      continue;
    }
    // "SAME" odd square windows with unit strides: each pixel times the
    // number of windows covering it.
    const int k = 2 * small(gen) - 1, half = (k - 1) / 2;
    // `h` is 3, 5 or 7, so there is more than one row of windows and the vertical padding applies;
    // a single row would have it dropped.
    const int h = 1 + small(gen) * 2, w = small(gen) + 1;
    std::vector<float> image(n * h * w * c);
    for (float& v : image) v = value(gen);
    const std::vector<float> y = Col2ImRoundTrip({n, h, w, c}, {k, k}, {1, 1},
                                                 "SAME", half, image, &dims);
    ASSERT_EQ(dims, (std::vector<int>{n, h, w, c})) << trial;
    // Counts the window centres within `half` of the pixel that lie inside the image. For half = 1
    // and size = 4, position 0 gives min(1, 3) - max(-1, 0) + 1 = 2 and position 1 gives 2 - 0 + 1
    // = 3.
    auto cover = [half](int at, int size) {
      return std::min(at + half, size - 1) - std::max(at - half, 0) + 1;
    };
    for (int b = 0; b < n; ++b) {
      for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
          for (int ch = 0; ch < c; ++ch) {
            // Row-major index of [b, row, col, ch], the channel varying fastest.
            const size_t at = ((b * h + row) * w + col) * c + ch;
            ASSERT_EQ(y[at], image[at] * cover(row, h) * cover(col, w))
                << trial << " k " << k << " at " << row << "," << col;
          }
        }
      }
    }
  }
}

TEST(Col2ImTest, RecordAndText) {
  Placeholder in("x", DataType::kFloat32, {1, 2, 2, 4});
  const std::string record = Col2ImRecord({2, 2}, {1, 2}, 1);
  auto c2i = LoadCol2Im(record, in.outputs()[0]);
  // Saving must give the common node fields followed by the parameter bytes exactly as they were
  // loaded.
  Bytes common;
  common.I32(OpType::kCol2Im).Str("c2i").U64(1).Str("x:0");
  EXPECT_EQ(Saved(*c2i), common.data + record);
  EXPECT_EQ(c2i->ToString(),
            "c2i\nOp: kCol2Im\nOrder Index: -1\nx: x:0(ref)\nKernelSize: 2,2\n"
            "Strides: 1,2\nPadding: 1\nDilation: 1");
  // Dropping two bytes cuts the last field, the 32-bit dilation, in half, and the load must throw
  // instead of building a node.
  EXPECT_THROW(LoadCol2Im(record.substr(0, record.size() - 2), in.outputs()[0]),
               cereal::Exception);
}

TEST(Col2ImDeathTest, DilationOtherThanOneStopsTheLoad) {
  Placeholder in("x", DataType::kFloat32, {1, 2, 2, 4});
  // The load itself is the statement under test, as the dilation is checked in the constructor.
  EXPECT_EXIT(LoadCol2Im(Col2ImRecord({2, 2}, {1, 1}, 0, 2), in.outputs()[0]),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/ops/col2im:[0-9]+ Only dilation = 1 is "
              "supported in Col2Im\n$");
}

TEST(Col2ImDeathTest, Int32StopsInEval) {
  Placeholder in("x", DataType::kInt32, {1, 1, 2, 2});
  auto c2i = LoadCol2Im(Col2ImRecord({1, 2}, {1, 1}, 0), in.outputs()[0]);
  InterpreterForTest t({&in, c2i.get()});
  t.PrepareAndReset();  // every type passes Prepare
  // Prepare hands the input's type on to the image; the type is first examined when Eval picks a
  // sum.
  EXPECT_EXIT(t.Run(), ::testing::ExitedWithCode(1),
              "FATAL  Unsupported dtype in Col2Im\n$");
}

TEST(Col2ImDeathTest, RefusedInputsAndParameters) {
  struct Case {
    const char* what;
    std::vector<int> dims;
    std::vector<int> kernel, strides;
    int padding;
    std::string text;
  };
  // Each row breaks one requirement of Prepare. `text` is a regular expression, hence the escaped
  // dots and parentheses, and is empty for checks that print nothing after their position. In the
  // last row a padding of -1 gives a 3 by 3 image: its rows take (3 - 1) / 1 + 1 = 3 window
  // positions and its columns (3 - 2 - 1) / 1 + 1 = 1.
  const Case cases[] = {
      {"three dims", {2, 2, 4}, {2, 2}, {1, 1}, 0, ""},
      {"dim 0 of 0", {0, 2, 2, 4}, {2, 2}, {1, 1}, 0, ""},
      {"one kernel entry", {1, 2, 2, 4}, {2}, {1, 1}, 0, ""},
      {"three strides",
       {1, 2, 2, 4},
       {2, 2},
       {1, 1, 1},
       0,
       "Col2Im c2i: 3 strides; two are needed\\."},
      {"kernel 0",
       {1, 2, 2, 4},
       {0, 2},
       {1, 1},
       0,
       "Col2Im c2i: kernel size 0,2 and strides 1,1 must all be at least 1\\."},
      {"stride 0",
       {1, 2, 2, 4},
       {2, 2},
       {0, 1},
       0,
       "Col2Im c2i: kernel size 2,2 and strides 0,1 must all be at least 1\\."},
      {"depth not a multiple",
       {1, 2, 2, 6},
       {2, 2},
       {1, 1},
       0,
       "Col2Im c2i: the last dim 6 of the windows is not a multiple of the "
       "kernel's 4 taps\\."},
      {"grid beyond x",
       {1, 1, 1, 1},
       {1, 1},
       {1, 1},
       -1,
       "Col2Im c2i: a grid of 3 by 1 window positions over windows of "
       "1,1,1,1 \\(padding -1\\)\\."},
  };
  for (const Case& c : cases) {
    Placeholder in("x", DataType::kFloat32, c.dims);
    // Loading happens outside EXPECT_EXIT, so these parameters must get through the constructor
    // and fail in Prepare.
    auto c2i = LoadCol2Im(Col2ImRecord(c.kernel, c.strides, c.padding),
                          in.outputs()[0]);
    InterpreterForTest t({&in, c2i.get()});
    EXPECT_EXIT(t.PrepareAndReset(), ::testing::ExitedWithCode(1),
                "Check failed at nimra/ops/col2im:[0-9]+ " + c.text + "\n$")
        << c.what;
  }
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
