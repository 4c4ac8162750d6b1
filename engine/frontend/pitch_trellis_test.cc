#include "engine/frontend/pitch_trellis.h"

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace {

typedef std::vector<std::pair<int32_t, int32_t>> Bounds;

float SqLogStep(const PitchExtractionOptions& opts) {
  const double step = std::log(1.0 + opts.delta_pitch);
  return static_cast<float>(step * step);
}

// A trellis of an imaginary first column and one column per added frame,
// with the forward costs of the newest column.
class Trellis {
 public:
  Trellis(const PitchExtractionOptions& opts, int32_t num_states)
      : opts_(opts), cost_(num_states) {
    columns_.push_back(std::make_unique<PitchFrameInfo>(num_states));
    lags_.Resize(num_states);
    for (int32_t i = 0; i < num_states; ++i) lags_(i) = 0.0025f + 0.0001f * i;
  }

  // Adds a column scored against `prev_cost` (not the trellis's own cost);
  // returns the new forward cost.
  Vector<float> AddColumn(const Vector<float>& nccf,
                          const Vector<float>& prev_cost, float sq_log_step) {
    auto col = std::make_unique<PitchFrameInfo>(columns_.back().get());
    col->SetNccfPov(nccf);
    Vector<float> next(nccf.Dim());
    col->ComputeBacktraces(opts_, sq_log_step, nccf, lags_, prev_cost,
                           &bounds_, &next);
    columns_.push_back(std::move(col));
    return next;
  }

  PitchFrameInfo* Column(int32_t i) { return columns_[i].get(); }
  PitchFrameInfo* Newest() { return columns_.back().get(); }
  int32_t NumFrames() const { return static_cast<int32_t>(columns_.size()) - 1; }

 private:
  PitchExtractionOptions opts_;
  Vector<float> cost_;
  Vector<float> lags_;
  Bounds bounds_;
  std::vector<std::unique_ptr<PitchFrameInfo>> columns_;
};

// The backpointer of state i of the newest column (frame 1 of a two-frame
// trellis), read through a traceback: the traceback writes the frame-0
// entry from that backpointer, or leaves it when frame 0 already holds it.
int32_t Backpointer(Trellis* trellis, PitchFrameInfo::LagNccfVector* out,
                    int32_t i) {
  trellis->Newest()->SetBestState(i, out->end() - 1);
  return (*out)[0].first;
}

Vector<float> Zeros(int32_t n) { return Vector<float>(n); }

TEST(SelectLagsTest, DefaultGridHas417GeometricLags) {
  PitchExtractionOptions opts;
  Vector<float> lags;
  SelectLags(opts, &lags);
  ASSERT_EQ(lags.Dim(), 417);
  EXPECT_FLOAT_EQ(lags(0), 0.0025f);
  EXPECT_NEAR(lags(416), 0.019908f, 1e-6);
  EXPECT_LE(lags(416), 1.0f / 50);
  for (int32_t i = 1; i < lags.Dim(); ++i) {
    EXPECT_NEAR(lags(i) / lags(i - 1), 1.005, 1e-5) << i;
  }
}

// Options that would make the grid endless, empty or too long for the
// 16-bit backpointers (the trellis then wrapped its backpointers and read
// outside its columns) end the process instead.
TEST(SelectLagsTest, OptionsWithoutAUsableGridAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float min_f0, max_f0, delta_pitch;
    const char* message;
  } kCases[] = {
      {50, 400, 0.0f, "\"delta-pitch\" 0 must be positive"},
      {50, 400, -0.005f, "\"delta-pitch\" -0.005 must be positive"},
      {50, 400, nan, "must be positive"},
      {0, 400, 0.005f, "\"min-f0\" 0 and \"max-f0\" 400"},
      {-50, 400, 0.005f, "0 < min-f0 < max-f0"},
      {400, 50, 0.005f, "0 < min-f0 < max-f0"},
      {400, 400, 0.005f, "0 < min-f0 < max-f0"},
      {50, inf, 0.005f, "0 < min-f0 < max-f0"},
      {nan, 400, 0.005f, "0 < min-f0 < max-f0"},
      // About 69,000 lags.
      {50, 400, 0.00003f, "gives more than 32767 lags"},
  };
  for (const auto& c : kCases) {
    PitchExtractionOptions opts;
    opts.min_f0 = c.min_f0;
    opts.max_f0 = c.max_f0;
    opts.delta_pitch = c.delta_pitch;
    Vector<float> lags;
    EXPECT_THAT(matrix_test::ErrorOf([&] { SelectLags(opts, &lags); }),
                testing::HasSubstr(c.message))
        << c.min_f0 << " " << c.max_f0 << " " << c.delta_pitch;
  }
}

TEST(SelectLagsTest, AGridJustBelowTheLimitIsKept) {
  PitchExtractionOptions opts;
  opts.delta_pitch = 0.0001f;  // about 20,800 lags
  Vector<float> lags;
  SelectLags(opts, &lags);
  EXPECT_GT(lags.Dim(), 20000);
  EXPECT_LE(lags.Dim(), kMaxPitchLags);
}

TEST(ComputeLocalCostTest, FollowsTheFormula) {
  PitchExtractionOptions opts;
  opts.soft_min_f0 = 12.5f;
  Vector<float> nccf(5), lags(5), cost(5);
  const float nccf_values[] = {-0.3f, 0.0f, 0.5f, 0.9f, 1.0f};
  for (int32_t i = 0; i < 5; ++i) {
    nccf(i) = nccf_values[i];
    lags(i) = 0.0025f * (i + 1);
  }
  ComputeLocalCost(nccf, lags, opts, &cost);
  for (int32_t i = 0; i < 5; ++i) {
    const double expected = 1.0 - nccf(i) + 12.5 * lags(i) * nccf(i);
    EXPECT_NEAR(cost(i), expected, 1e-6) << i;
  }
}

TEST(PitchFrameInfoTest, FlatPreviousCostKeepsEveryState) {
  PitchExtractionOptions opts;
  const int32_t n = 40;
  Trellis trellis(opts, n);
  Vector<float> flat(n);
  flat.Set(3.0f);
  Vector<float> nccf(n);
  trellis.AddColumn(nccf, Zeros(n), SqLogStep(opts));
  trellis.AddColumn(nccf, flat, SqLogStep(opts));
  PitchFrameInfo::LagNccfVector out(2);
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(Backpointer(&trellis, &out, i), i);
}

TEST(PitchFrameInfoTest, SingleStateAddsItsLocalCost) {
  PitchExtractionOptions opts;
  Trellis trellis(opts, 1);
  Vector<float> prev(1), nccf(1);
  prev(0) = 2.5f;
  nccf(0) = 0.4f;
  const Vector<float> next = trellis.AddColumn(nccf, prev, SqLogStep(opts));
  Vector<float> local(1), lags(1);
  lags(0) = 0.0025f;
  ComputeLocalCost(nccf, lags, opts, &local);
  EXPECT_FLOAT_EQ(next(0), 2.5f + local(0));
}

TEST(PitchFrameInfoTest, ZeroPenaltyPointsEveryStateAtTheMinimum) {
  PitchExtractionOptions opts;
  const int32_t n = 30, k = 11;
  Trellis trellis(opts, n);
  Vector<float> prev(n), nccf(n);
  for (int32_t j = 0; j < n; ++j) prev(j) = std::abs(j - k) * 0.5f + 1.0f;
  for (int32_t i = 0; i < n; ++i) nccf(i) = 0.01f * i;
  trellis.AddColumn(nccf, Zeros(n), 0.0f);
  const Vector<float> next = trellis.AddColumn(nccf, prev, 0.0f);
  Vector<float> local(n), lags(n);
  for (int32_t i = 0; i < n; ++i) lags(i) = 0.0025f + 0.0001f * i;
  ComputeLocalCost(nccf, lags, opts, &local);
  PitchFrameInfo::LagNccfVector out(2);
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_EQ(Backpointer(&trellis, &out, i), k) << i;
    EXPECT_FLOAT_EQ(next(i), prev(k) + local(i)) << i;
  }
}

// Random previous costs of several shapes.
Vector<float> RandomCosts(int32_t n, int32_t shape, std::mt19937* gen) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Vector<float> v(n);
  float walk = 0.0f;
  for (int32_t j = 0; j < n; ++j) {
    switch (shape) {
      case 0:  // independent values
        v(j) = u(*gen) * 5.0f;
        break;
      case 1:  // a random walk: long slopes with local dips
        walk += u(*gen) - 0.5f;
        v(j) = walk;
        break;
      case 2:  // few distinct values: many ties
        v(j) = std::floor(u(*gen) * 3.0f);
        break;
      default:  // several valleys
        v(j) = std::sin(j * 0.13f) + 0.3f * u(*gen);
        break;
    }
  }
  return v;
}

TEST(PitchFrameInfoTest, BoundedSearchEqualsExhaustiveSearch) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  PitchExtractionOptions opts;
  const int32_t sizes[] = {1, 2, 3, 7, 50, 417};
  for (int32_t n : sizes) {
    for (int32_t trial = 0; trial < 40; ++trial) {
      const int32_t shape = trial % 4;
      const Vector<float> prev = RandomCosts(n, shape, &gen);
      Vector<float> nccf(n);
      for (int32_t i = 0; i < n; ++i) nccf(i) = u(gen) * 2.0f - 1.0f;
      // From no penalty at all to one that dominates the costs.
      const float sq_log_step = trial < 4 ? 0.0f : std::pow(10.0f, -6.0f + 6.0f * u(gen));

      Trellis bounded(opts, n), naive(opts, n);
      bounded.AddColumn(nccf, Zeros(n), sq_log_step);
      naive.AddColumn(nccf, Zeros(n), sq_log_step);
      const Vector<float> bounded_cost =
          bounded.AddColumn(nccf, prev, sq_log_step);
      pitch_use_naive_search = true;
      const Vector<float> naive_cost = naive.AddColumn(nccf, prev, sq_log_step);
      pitch_use_naive_search = false;

      PitchFrameInfo::LagNccfVector out_b(2), out_n(2);
      const float factor = sq_log_step * opts.penalty_factor;
      for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(bounded_cost(i), naive_cost(i))
            << "n=" << n << " trial=" << trial << " state " << i;
        const int32_t jb = Backpointer(&bounded, &out_b, i);
        const int32_t jn = Backpointer(&naive, &out_n, i);
        // On ties the two may pick different predecessors of equal cost.
        const float cost_b = static_cast<float>((jb - i) * (jb - i)) * factor + prev(jb);
        const float cost_n = static_cast<float>((jn - i) * (jn - i)) * factor + prev(jn);
        ASSERT_EQ(cost_b, cost_n) << "n=" << n << " trial=" << trial;
        if (shape != 2 && sq_log_step > 0.0f) {
          EXPECT_EQ(jb, jn) << "n=" << n << " trial=" << trial << " state " << i;
        }
      }
    }
  }
}

TEST(PitchFrameInfoTest, SlowSearchTakesTheFirstOfEqualCosts) {
  // Zero penalty and equal costs: every state comes from state 0, so all
  // paths have merged in this column (latency 0). Had every state kept its
  // own predecessor, they would merge only in the imaginary column (1).
  PitchFrameInfo first(3);
  PitchFrameInfo col(&first);
  const float prev[] = {1.0f, 1.0f, 1.0f};
  float out[3];
  col.SlowSearch(3, 0.0f, prev, out);
  EXPECT_EQ(col.ComputeLatency(5), 0);
  for (float c : out) EXPECT_EQ(c, 1.0f);
}

TEST(PitchFrameInfoTest, TracebackWritesThePathAndStopsWhereItAgrees) {
  PitchExtractionOptions opts;
  const int32_t n = 20;
  Trellis trellis(opts, n);
  Vector<float> nccf(n), prev(n);
  for (int32_t i = 0; i < n; ++i) {
    nccf(i) = 0.05f * i;
    prev(i) = std::abs(i - 5) * 1.0f;
  }
  // Three frames; with zero penalty every state of frames 1 and 2 comes
  // from state 5 of the frame before.
  trellis.AddColumn(nccf, Zeros(n), 0.0f);
  trellis.AddColumn(nccf, prev, 0.0f);
  trellis.AddColumn(nccf, prev, 0.0f);
  PitchFrameInfo::LagNccfVector out(3, {-7, -7.0f});
  trellis.Newest()->SetBestState(12, out.end() - 1);
  EXPECT_EQ(out[2].first, 12);
  EXPECT_FLOAT_EQ(out[2].second, nccf(12));
  EXPECT_EQ(out[1].first, 5);
  EXPECT_FLOAT_EQ(out[1].second, nccf(5));
  EXPECT_EQ(out[0].first, 5);

  // The same best state again writes nothing.
  out.assign(3, {-7, -7.0f});
  trellis.Newest()->SetBestState(12, out.end() - 1);
  for (const auto& entry : out) EXPECT_EQ(entry.first, -7);

  // A different best state whose path joins the old one rewrites only the
  // newest entry.
  trellis.Newest()->SetBestState(13, out.end() - 1);
  EXPECT_EQ(out[2].first, 13);
  EXPECT_EQ(out[1].first, -7);
  EXPECT_EQ(out[0].first, -7);
}

TEST(PitchFrameInfoTest, CutLinkEndsTheTraceback) {
  PitchExtractionOptions opts;
  const int32_t n = 10;
  Trellis trellis(opts, n);
  Vector<float> nccf(n), flat(n);
  for (int32_t i = 0; i < n; ++i) nccf(i) = 0.1f * i;
  for (int32_t f = 0; f < 3; ++f) trellis.AddColumn(nccf, flat, 0.01f);
  trellis.Column(2)->ResetPrevInfo();  // frame 1 becomes the oldest kept
  PitchFrameInfo::LagNccfVector out(3, {-7, -7.0f});
  trellis.Newest()->SetBestState(4, out.end() - 1);
  EXPECT_EQ(out[2].first, 4);
  EXPECT_EQ(out[1].first, -7);  // the oldest kept column writes nothing
  EXPECT_EQ(out[0].first, -7);
}

TEST(PitchFrameInfoTest, LatencyCountsUndecidedFrames) {
  PitchExtractionOptions opts;
  const int32_t n = 12;
  Vector<float> nccf(n), flat(n), valley(n);
  for (int32_t i = 0; i < n; ++i) valley(i) = std::abs(i - 4) * 1.0f;

  // Identity backpointers never merge before the imaginary first column.
  Trellis apart(opts, n);
  for (int32_t f = 0; f < 3; ++f) apart.AddColumn(nccf, flat, 0.01f);
  EXPECT_EQ(apart.Newest()->ComputeLatency(0), 0);
  EXPECT_EQ(apart.Newest()->ComputeLatency(-2), 0);
  EXPECT_EQ(apart.Newest()->ComputeLatency(2), 2);
  EXPECT_EQ(apart.Newest()->ComputeLatency(10), 3);

  // All paths of the newest column come from one state: merged at once.
  Trellis merged(opts, n);
  merged.AddColumn(nccf, flat, 0.01f);
  merged.AddColumn(nccf, valley, 0.0f);
  EXPECT_EQ(merged.Newest()->ComputeLatency(10), 0);

  // Merged one column further back.
  Trellis later(opts, n);
  later.AddColumn(nccf, flat, 0.01f);
  later.AddColumn(nccf, valley, 0.0f);
  later.AddColumn(nccf, flat, 0.01f);
  EXPECT_EQ(later.Newest()->ComputeLatency(10), 1);
}

TEST(PitchFrameInfoTest, CleanupIsNotSupported) {
  PitchFrameInfo first(4);
  PitchFrameInfo col(&first);
  try {
    col.Cleanup(&first);
    FAIL() << "Cleanup returned";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Cleanup not implemented."),
              std::string::npos);
  }
}

}  // namespace
}  // namespace kaldi
