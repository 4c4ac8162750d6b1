/*
 * Checks the statistics store through its public interface with batches small enough to add up by
 * hand. The tests cover accumulation, the starting values of a new entry, merging, a round trip in
 * text and binary form, and the errors raised by malformed streams. Exact float comparison works
 * for the accumulated values because the inputs are small and exactly representable.
 */
#include "engine/nnet3/nnet-stats.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/nnet3/nnet_builder_for_test.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace nnet3 {
namespace {

// Fills the matrix row by row from a flat list, so v needs at least rows * cols elements: with 4
// columns, element (1, 2) comes from v[6].
Matrix<float> Batch(int32_t rows, int32_t cols, const std::vector<float>& v) {
  Matrix<float> m(rows, cols);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) m(r, c) = v[r * cols + c];
  }
  return m;
}

// Both inputs lie below the starting maximum, so std::max keeps that start and the batch records
// it too, while the minimum and the sum follow the real values.
TEST(NnetStatsTest, FirstNegativeBatchKeepsTheTinyMaximum) {
  NnetStats stats;
  stats.AddLayerStats("relu", Batch(1, 2, {-3.0f, -1.0f}));
  const ComponentStats s = stats.GetStatsByName("relu");
  EXPECT_EQ(s.max, 1.17549435e-38f);
  EXPECT_EQ(s.min, -3.0f);
  EXPECT_EQ(s.sum, -4.0);
  EXPECT_EQ(s.count, 2.0);
  EXPECT_EQ(s.batch_maxima, std::vector<float>{1.17549435e-38f});
}

TEST(NnetStatsTest, RunningMaximaCountsAndEmptyBatches) {
  NnetStats stats;
  stats.AddLayerStats("a", Batch(1, 1, {5.0f}));
  stats.AddLayerStats("a", Batch(1, 1, {2.0f}));
  stats.AddLayerStats("a", Batch(3, 4, std::vector<float>(12, 7.0f)));
  // A batch without rows or columns changes nothing and creates nothing.
  stats.AddLayerStats("a", Matrix<float>(0, 4));
  // The early return comes before the map is indexed, so an empty batch leaves no entry for "b".
  stats.AddLayerStats("b", Matrix<float>(3, 0));
  EXPECT_FALSE(stats.HasComponent("b"));
  const ComponentStats s = stats.GetStatsByName("a");
  // The second batch peaks at 2 but records the running 5. The count is 1 + 1 + 12 = 14 and the
  // sum 5 + 2 + 12 * 7 = 91.
  EXPECT_EQ(s.batch_maxima, (std::vector<float>{5.0f, 5.0f, 7.0f}));
  EXPECT_EQ(s.count, 14.0);
  EXPECT_EQ(s.sum, 91.0);
  EXPECT_EQ(s.min, 2.0f);
  EXPECT_EQ(s.max, 7.0f);
}

TEST(NnetStatsTest, GetStatsByNameCreatesANewRecord) {
  NnetStats stats;
  EXPECT_FALSE(stats.HasComponent("x"));
  const ComponentStats s = stats.GetStatsByName("x");
  // The lookup itself inserted the entry, so asking for statistics changes what HasComponent
  // reports.
  EXPECT_TRUE(stats.HasComponent("x"));
  EXPECT_EQ(s.max, 1.17549435e-38f);
  EXPECT_EQ(s.min, 3.40282347e+38f);
  EXPECT_EQ(s.sum, 0.0);
  EXPECT_EQ(s.count, 0.0);
  EXPECT_TRUE(s.batch_maxima.empty());
  stats.Reset();
  EXPECT_FALSE(stats.HasComponent("x"));
}

TEST(NnetStatsTest, AddMergesAndAddingItselfDoubles) {
  NnetStats a, b;
  a.AddLayerStats("c", Batch(1, 2, {1.0f, 3.0f}));
  a.AddLayerStats("c", Batch(1, 1, {2.0f}));
  b.AddLayerStats("c", Batch(1, 1, {-5.0f}));
  b.AddLayerStats("d", Batch(1, 1, {4.0f}));
  // Before this call "c" holds sum 6, count 3 and maxima 3, 3. Merging the store with itself
  // doubles the sum, the count and the list, but not the extremes.
  a.Add(a);
  ComponentStats s = a.GetStatsByName("c");
  EXPECT_EQ(s.sum, 12.0);
  EXPECT_EQ(s.count, 6.0);
  EXPECT_EQ(s.max, 3.0f);
  EXPECT_EQ(s.min, 1.0f);
  EXPECT_EQ(s.batch_maxima, (std::vector<float>{3.0f, 3.0f, 3.0f, 3.0f}));
  a.Add(b);
  s = a.GetStatsByName("c");
  EXPECT_EQ(s.min, -5.0f);
  EXPECT_EQ(s.sum, 7.0);
  // The only batch of b was negative, so its recorded maximum is the starting value. It is
  // appended after the four 3s without being lifted to the merged maximum.
  EXPECT_EQ(s.batch_maxima.back(), 1.17549435e-38f);
  EXPECT_EQ(a.GetStatsByName("d").batch_maxima, std::vector<float>{4.0f});
}

TEST(NnetStatsTest, WriteSortsMaximaAndReadRestores) {
  NnetStats stats;
  stats.AddLayerStats("b.relu", Batch(1, 1, {5.0f}));
  stats.AddLayerStats("b.relu", Batch(1, 1, {2.0f}));
  stats.AddLayerStats("b.relu", Batch(1, 2, {7.0f, 0.5f}));
  // Added last but expected first in the text below, because the map iterates in name order.
  stats.AddLayerStats("a.affine", Batch(1, 1, {-0.25f}));
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary);
    std::ostringstream os;
    stats.Write(os, binary);
    NnetStats read;
    // Creates an entry that the stream does not mention, to show that reading does not clear the
    // store.
    read.GetStatsByName("kept");
    std::istringstream is(os.str());
    read.Read(is, binary);
    EXPECT_TRUE(read.HasComponent("kept"));
    const ComponentStats s = read.GetStatsByName("b.relu");
    // The running maxima were 5, 5, 7; the stream carries them in falling order, so the batch
    // order is lost on reading.
    EXPECT_EQ(s.batch_maxima, (std::vector<float>{7.0f, 5.0f, 5.0f}));
    EXPECT_EQ(s.sum, 14.5);
    EXPECT_EQ(s.count, 4.0);
    EXPECT_EQ(s.min, 0.5f);
    // Text keeps the tiny starting maximum to the precision of its float
    // form.
    EXPECT_NEAR(read.GetStatsByName("a.affine").max / 1.17549435e-38f, 1.0,
                1e-5);
    EXPECT_EQ(read.GetStatsByName("a.affine").min, -0.25f);
  }
  // The entry itself keeps the order of its batches.
  EXPECT_EQ(stats.GetStatsByName("b.relu").batch_maxima,
            (std::vector<float>{5.0f, 5.0f, 7.0f}));
  std::ostringstream text;
  stats.Write(text, false);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check. The text contains a space after each token and value.
  EXPECT_EQ(text.str().rfind("<NnetStats> \n<ComponentCount> 2 \n"
                             "<ComponentName> a.affine <Max> ",
                             0),
            0u)
      << text.str();
}

TEST(NnetStatsTest, LeadingTokenIsOptionalAndBadStreamsFail) {
  NnetStats stats;
  std::istringstream is(
      "<ComponentCount> 1 <ComponentName> x <Max> 2 <Min> -1 <Sum> 3 "
      "<Count> 4 <BatchMaxima> [ 2 1 ] </NnetStats> ");
  // The stream starts at the count token. Its maxima 2, 1 are taken over in stream order, as
  // reading does not sort.
  stats.Read(is, false);
  const ComponentStats s = stats.GetStatsByName("x");
  EXPECT_EQ(s.max, 2.0f);
  EXPECT_EQ(s.min, -1.0f);
  EXPECT_EQ(s.sum, 3.0);
  EXPECT_EQ(s.count, 4.0);
  EXPECT_EQ(s.batch_maxima, (std::vector<float>{2.0f, 1.0f}));

  NnetStats bad;
  std::istringstream wrong("<Components> 1 ");
  EXPECT_EQ(ErrorTextOf([&] { bad.Read(wrong, false); }),
            "Expecting token <NnetStats> or <ComponentCount> but got "
            "<Components>");
}

TEST(NnetStatsTest, TruncatedStreamRaisesTheToolkitError) {
  NnetStats stats;
  // The entry is complete but the closing token is absent, so the failure comes from the last
  // expectation of Read.
  std::istringstream truncated(
      "<ComponentCount> 1 <ComponentName> x <Max> 2 <Min> -1 <Sum> 3 "
      "<Count> 4 <BatchMaxima> [ 2 1 ] ");
  const std::string error =
      ErrorTextOf([&] { stats.Read(truncated, false); });
  EXPECT_EQ(error.rfind("Failed to read token", 0), 0u) << error;
  EXPECT_NE(error.find("expected </NnetStats>"), std::string::npos) << error;
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
