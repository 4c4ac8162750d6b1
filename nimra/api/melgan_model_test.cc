#include "nimra/api/melgan_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "nimra/api/model_files_for_test.h"
#include "nimra/api/pooled_model_for_test.h"
#include "nimra/ops/activation.h"
#include "nimra/ops/arithmetic.h"
#include "nimra/ops/reshape.h"
#include "nimra/ops/slice.h"

namespace zelvar {
namespace nimra {
namespace {

constexpr int kMelGanBins = 80;
constexpr int kMelGanHop = 200;       // samples per frame
constexpr int kMelGanDeclared = 120;  // frames of the declared input
constexpr int kMelGanLost = 6;        // frames the generator drops

// A generator shaped like the real one: "input" [1, 120, 80] (or [1, 1, T,
// 80] when fed) to "generator.14/tanh" [1, 1, (T − 6) × 200, 1], where the
// 200 samples of frame t depend on frame t alone. Two branches meet in an
// Add, each cut by one slice-size placeholder, so each of the two sizes
// must be exactly (T − 6) rows' worth for the shapes to meet:
//   A: frame as 40 rows of 2 -> Dense 128 -> cut to (T − 6) × 40 rows ->
//      Dense 5 -> (T − 6) × 200 samples;
//   B: frame -> Dense 200 -> one row per sample -> Dense 64 -> cut to
//      (T − 6) × 200 rows -> Dense 1.
struct MelGanNet {
  MelGanNet() {
    w2 = PooledTestValues(128 * 2, 1, 0.5f);
    b2 = PooledTestValues(128, 2, 0.2f);
    w7 = PooledTestValues(5 * 128, 3, 0.1f);
    b7 = PooledTestValues(5, 4, 0.2f);
    w3 = PooledTestValues(kMelGanHop * kMelGanBins, 5, 0.1f);
    b3 = PooledTestValues(kMelGanHop, 6, 0.2f);
    w5 = PooledTestValues(64, 7, 0.5f);
    b5 = PooledTestValues(64, 8, 0.2f);
    w10 = PooledTestValues(64, 9, 0.1f);
    b10 = PooledTestValues(1, 10, 0.2f);
    const int kept = kMelGanDeclared - kMelGanLost;
    PooledTestGraph g;
    const auto placeholder = [&g](const std::string& name,
                                  const std::vector<int>& dims) {
      return g.Add(
          std::make_unique<ops::Placeholder>(name, DataType::kFloat32, dims));
    };
    const auto dense = [&g](const std::string& name, Edge* x, int out, int in,
                            const std::vector<float>& w,
                            const std::vector<float>& b) {
      Edge* ew = g.AddConst(name + "/w", {out, in}, w);
      Edge* eb = g.AddConst(name + "/b", {out}, b);
      return g.Add(std::make_unique<ops::Dense>(name, x, ew, eb));
    };
    const auto reshape = [&g](const std::string& name, Edge* x, int cols) {
      return g.Add(std::make_unique<ops::Reshape>(
          name, x, std::vector<int>{1, 1, -1, cols}));
    };
    Edge* x = placeholder("input", {1, kMelGanDeclared, kMelGanBins});
    Edge* begin = placeholder("begin", {0, 0, 0, 0});
    Edge* size6 = placeholder("generator.6/slice_size", {1, 1, kept * 40, 128});
    Edge* size9 =
        placeholder("generator.9/slice_size", {1, 1, kept * kMelGanHop, 64});
    Edge* a =
        dense("generator.2", reshape("generator.1", x, 2), 128, 2, w2, b2);
    a = g.Add(std::make_unique<ops::Slice>("generator.6", a, begin, size6));
    a = reshape("generator.8", dense("generator.7", a, 5, 128, w7, b7), 1);
    Edge* b = dense("generator.3", x, kMelGanHop, kMelGanBins, w3, b3);
    b = dense("generator.5", reshape("generator.4", b, 1), 64, 1, w5, b5);
    b = g.Add(std::make_unique<ops::Slice>("generator.9", b, begin, size9));
    b = dense("generator.10", b, 1, 64, w10, b10);
    Edge* sum = g.Add(std::make_unique<ops::Add>("generator.11", a, b));
    g.Add(std::make_unique<ops::Tanh>("generator.14/tanh", sum));
    bytes = g.Bytes();
  }

  // The samples of frames [first, first + count) of `mel`.
  std::vector<double> Samples(const std::vector<float>& mel, int first,
                              int count) const {
    std::vector<double> y;
    for (int t = first; t < first + count; ++t) {
      const float* frame = mel.data() + t * kMelGanBins;
      const std::vector<double> frame_in(frame, frame + kMelGanBins);
      const std::vector<double> u = DenseRowReference(w3, b3, frame_in);
      for (int s = 0; s < kMelGanHop; ++s) {
        const int k = s / 5, j = s % 5;
        const std::vector<double> h =
            DenseRowReference(w2, b2, {frame[2 * k], frame[2 * k + 1]});
        double a = b7[j];
        for (int c = 0; c < 128; ++c) a += double(w7[j * 128 + c]) * h[c];
        double v = b10[0];
        for (int c = 0; c < 64; ++c)
          v += double(w10[c]) * (w5[c] * u[s] + b5[c]);
        y.push_back(std::tanh(a + v));
      }
    }
    return y;
  }

  std::vector<float> w2, b2, w7, b7, w3, b3, w5, b5, w10, b10;
  std::string bytes;
};

const MelGanNet& MelGanTestNet() {
  static const MelGanNet net;
  return net;
}

// A model over a file of its own: a death test's child removes the files
// of its objects when it exits.
class MelGanFixture : public ::testing::Test {
 protected:
  TempModelFile file_{MelGanTestNet().bytes};
  MelGANModel model_{file_.path(), 1};
};

std::vector<float> MelGanFrames(int frames, int extra_values, int seed) {
  return PooledTestValues(frames * kMelGanBins + extra_values, seed, 1.0f);
}

TEST_F(MelGanFixture, FixedFormReturnsTheFramesAfterTheFirstSeven) {
  ASSERT_EQ(model_.DefaultChunkSize(), 100);
  const std::vector<float> mel = MelGanFrames(kMelGanDeclared, 0, 1);
  const std::vector<float> y = model_.Inference(mel);
  EXPECT_EQ(y.size(), 20000u);
  ExpectNearReference(y, MelGanTestNet().Samples(mel, 7, 100), "fixed");
}

TEST_F(MelGanFixture, VariableFormReturnsTheChosenFrames) {
  const std::vector<float> mel = MelGanFrames(103, 50, 2);
  ExpectNearReference(model_.Inference(mel, 10, 3),
                      MelGanTestNet().Samples(mel, 3, 10), "frames 3 to 12");
  // 103 whole frames fed, so the generator gives 97 frames' samples: the
  // slice sizes held 97 × 40 and 97 × 200 rows.
  ExpectNearReference(model_.Inference(mel, 97, 0),
                      MelGanTestNet().Samples(mel, 0, 97), "all 97 frames");
  EXPECT_TRUE(model_.Inference(mel, 0, 3).empty());
  EXPECT_TRUE(model_.Inference(mel, 0, 97).empty());
}

TEST_F(MelGanFixture, ShapesChangeFromCallToCall) {
  for (int frames : {7, 40, 130, 8}) {
    const std::vector<float> mel = MelGanFrames(frames, 0, frames);
    const int kept = frames - kMelGanLost;
    ExpectNearReference(model_.Inference(mel, kept, 0),
                        MelGanTestNet().Samples(mel, 0, kept),
                        std::to_string(frames) + " frames");
  }
  const std::vector<float> mel = MelGanFrames(kMelGanDeclared, 0, 3);
  EXPECT_EQ(model_.Inference(mel), model_.Inference(mel, 100, 7));
}

using MelGanDeathTest = MelGanFixture;

TEST_F(MelGanDeathTest, BrokenPreconditionsEndTheProcess) {
  const std::vector<float> mel = MelGanFrames(20, 0, 4);
  const struct {
    int chunk_size, left_context;
    const char* message;
  } cases[] = {
      {10, 5,
       "Window of frames 5 to 15 ends beyond the generator output of 2800 "
       "samples\\."},
      {0, 15,
       "Window of frames 15 to 15 ends beyond the generator output of 2800 "
       "samples\\."},
      {-1, 0, "Window of -1 frames after 0 frames: neither may be negative\\."},
      {1, -1, "Window of 1 frames after -1 frames: neither may be negative\\."},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(model_.Inference(mel, c.chunk_size, c.left_context),
                ::testing::ExitedWithCode(1),
                std::string("Check failed at nimra/api/melgan_model:[0-9]+ ") +
                    c.message)
        << c.chunk_size << " after " << c.left_context;
  }
  EXPECT_EXIT(model_.Inference(MelGanFrames(6, kMelGanBins - 1, 5), 1, 0),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/melgan_model:[0-9]+ Mel input holds "
              "6 frames, at least 7 needed\\.");
  EXPECT_EXIT(model_.Inference(MelGanFrames(kMelGanDeclared, -1, 6)),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/tensor_io:[0-9]+ Input input holds "
              "9599 values, its tensor needs 9600\\.");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
