/*
 * Checks the matrix helpers by tracing where rows went instead of comparing raw values. Inputs
 * come from Numbered, whose values encode their row, and RowNumbers turns an output back into row
 * indices, so an expectation reads as a list of source rows. Batch splicing is checked first
 * against the clamping rule, and then serves as the reference for chunked padding. The stream
 * tests read from a QueueSource that was filled and finished beforehand, so they run on one
 * thread. Toolkit errors are caught as exceptions, while failed CHECKs need death tests.
 */
#include "engine/frontend/feature_functions.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/frontend/queue_source_for_test.h"
#include "gtest/gtest.h"

namespace zelvar {
namespace {

using test_support::Numbered;
using test_support::QueueSource;

// The rows of `m` as the row numbers of a Numbered matrix of width `cols`,
// block by block (each block of `cols` values names the row it came from).
std::vector<std::vector<int>> RowNumbers(const kaldi::MatrixBase<float>& m,
                                         int cols) {
  // Decoding relies on a block starting at 100 * row + 1: a first value of 201 gives (201 - 1) /
  // 100 = 2. Requiring the other columns to be first + c exposes a block that was copied only in
  // part or mixed from two rows.
  std::vector<std::vector<int>> out;
  for (int r = 0; r < m.NumRows(); ++r) {
    std::vector<int> blocks;
    for (int b = 0; b < m.NumCols() / cols; ++b) {
      const float first = m(r, b * cols);
      for (int c = 0; c < cols; ++c) EXPECT_EQ(m(r, b * cols + c), first + c);
      blocks.push_back(static_cast<int>((first - 1) / 100));
    }
    out.push_back(blocks);
  }
  return out;
}

TEST(SpliceFramesTest, ThreeRowsWithOneFrameOfContextEachSide) {
  kaldi::Matrix<float> out;
  SpliceFrames(Numbered(3, 2), 1, 1, &out);
  ASSERT_EQ(out.NumRows(), 3);
  ASSERT_EQ(out.NumCols(), 6);
  // Row 0 has no left neighbour and row 2 no right one, so the edge row itself fills the gap:
  // indices -1, 0, 1 become 0, 0, 1, and 1, 2, 3 become 1, 2, 2.
  EXPECT_EQ(RowNumbers(out, 2), (std::vector<std::vector<int>>{
                                    {0, 0, 1}, {0, 1, 2}, {1, 2, 2}}));
}

TEST(SpliceFramesTest, EachBlockIsTheClampedNeighbour) {
  const struct {
    // These cover no context at all, a single row that has to fill 6 blocks, context on one side
    // only, and a window of 9 blocks over 6 rows, where some rows are clamped at both ends.
    int rows, left, right;
  } kCases[] = {{1, 0, 0}, {1, 2, 3}, {5, 0, 2}, {5, 3, 0}, {6, 4, 4}};
  for (const auto& c : kCases) {
    kaldi::Matrix<float> out;
    SpliceFrames(Numbered(c.rows, 3), c.left, c.right, &out);
    ASSERT_EQ(out.NumCols(), 3 * (c.left + c.right + 1));
    const auto numbers = RowNumbers(out, 3);
    // Fatal on a mismatch, since the loops below index numbers by row.
    ASSERT_EQ(static_cast<int>(numbers.size()), c.rows);
    for (int r = 0; r < c.rows; ++r) {
      for (int k = 0; k <= c.left + c.right; ++k) {
        EXPECT_EQ(numbers[r][k], std::clamp(r - c.left + k, 0, c.rows - 1))
            << "rows " << c.rows << " left " << c.left << " right "
            << c.right << " row " << r << " block " << k;
      }
    }
  }
}

TEST(SpliceFramesTest, EmptyInputThrowsAndLeavesTheOutput) {
  // No rows, no columns and neither: the error must come when either dimension is zero.
  for (const auto& input : {kaldi::Matrix<float>(0, 3),
                            kaldi::Matrix<float>(3, 0),
                            kaldi::Matrix<float>()}) {
    // Filled in advance, so the check after the catch can tell an untouched output from one that
    // was resized before the throw.
    kaldi::Matrix<float> out = Numbered(2, 2);
    try {
      SpliceFrames(input, 1, 1, &out);
      FAIL() << "no error for " << input.NumRows() << " x "
             << input.NumCols();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("SpliceFrames: empty input"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(RowNumbers(out, 2),
              (std::vector<std::vector<int>>{{0}, {1}}));
  }
}

TEST(ReverseFramesTest, RowsInReverseOrder) {
  // A single row is its own reverse; 2 and 5 cover an even count and an odd one with a fixed
  // middle row.
  for (int rows : {1, 2, 5}) {
    kaldi::Matrix<float> out;
    ReverseFrames(Numbered(rows, 3), &out);
    ASSERT_EQ(out.NumRows(), rows);
    ASSERT_EQ(out.NumCols(), 3);
    const auto numbers = RowNumbers(out, 3);
    for (int i = 0; i < rows; ++i) EXPECT_EQ(numbers[i][0], rows - 1 - i);
  }
}

TEST(ReverseFramesTest, EmptyInputThrows) {
  for (const auto& input :
       {kaldi::Matrix<float>(0, 3), kaldi::Matrix<float>(2, 0)}) {
    kaldi::Matrix<float> out;
    try {
      ReverseFrames(input, &out);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("ReverseFrames: empty input"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(PadFramesTest, FirstAndLastCallPadsBothEnds) {
  const kaldi::Matrix<float> ab = Numbered(2, 2);  // rows a = 0, b = 1
  kaldi::Matrix<float> cache, out;
  PadFrames(ab, 2, 2, 1, true, true, &cache, &out);
  // Two copies of a for the left context, then a and b, then one copy of b for the right: 2 + 2 +
  // 1 = 5 rows.
  EXPECT_EQ(RowNumbers(out, 2),
            (std::vector<std::vector<int>>{{0}, {0}, {0}, {1}, {1}}));
  // The cache is refilled on the last call too, with the final 2 + 1 output rows.
  EXPECT_EQ(RowNumbers(cache, 2),
            (std::vector<std::vector<int>>{{0}, {1}, {1}}));
}

// Splicing rows left ... NumRows() - right - 1 of every output, chunk after
// chunk, gives the batch splice of the whole input.
TEST(PadFramesTest, ChunkedPaddingThenSplicingEqualsBatchSplicing) {
  // Besides ordinary splits, the cases cover zero context with an empty cache, a first chunk of
  // exactly right rows, chunks shorter than the context, and an empty last chunk that yields only
  // the delayed rows.
  const struct {
    int left, right;
    std::vector<int> chunks;
  } kCases[] = {
      {2, 1, {5}},          {0, 0, {1, 1, 1}},     {3, 2, {2, 4, 1, 3}},
      {1, 3, {3, 0}},       {4, 0, {1, 2, 5}},     {0, 2, {2, 2, 2}},
      {2, 2, {6, 1, 1, 0}},
  };
  const int dim = 3;
  for (const auto& c : kCases) {
    int total = 0;
    for (int n : c.chunks) total += n;
    const kaldi::Matrix<float> input = Numbered(total, dim);
    kaldi::Matrix<float> expected;
    SpliceFrames(input, c.left, c.right, &expected);

    std::vector<std::vector<int>> got;
    kaldi::Matrix<float> cache, out;
    int begin = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const int n = c.chunks[i];
      // An empty chunk is 0 x 0 here, which PadFrames accepts because it compares the width only
      // when there are rows.
      kaldi::Matrix<float> chunk(n, n > 0 ? dim : 0);
      if (n > 0) chunk.CopyFromMat(input.RowRange(begin, n));
      begin += n;
      PadFrames(chunk, dim, c.left, c.right, i == 0,
                i + 1 == c.chunks.size(), &cache, &out);
      const auto padded = RowNumbers(out, dim);
      // Rows without full context on both sides are left to a neighbouring call. For left 1, right
      // 3 and chunks 3, 0, the first output has 4 rows and yields nothing; the last has 4 + 0 + 3
      // = 7 and yields rows 1 to 3, one for each input row.
      for (int r = c.left; r + c.right < out.NumRows(); ++r) {
        std::vector<int> spliced;
        for (int k = -c.left; k <= c.right; ++k)
          spliced.push_back(padded[r + k][0]);
        got.push_back(spliced);
      }
    }
    // Comparing the whole list also catches a window that is lost, repeated or out of order at a
    // chunk boundary.
    EXPECT_EQ(got, RowNumbers(expected, dim))
        << "left " << c.left << " right " << c.right;
  }
}

// EXPECT_EXIT runs its statement in a child process, so cache and out stay empty here. The case of
// a later chunk without an earlier one depends on that: it expects 1 + 1 cached rows and finds
// none.
TEST(PadFramesDeathTest, CallsOutsideTheSequenceEndTheProcess) {
  const kaldi::Matrix<float> two = Numbered(2, 2), none(0, 0);
  kaldi::Matrix<float> cache, out;
  // An empty chunk that is not the last.
  EXPECT_EXIT(PadFrames(none, 2, 1, 1, false, false, &cache, &out),
              ::testing::ExitedWithCode(1), "Check failed at");
  // An empty first chunk, even when it is the last.
  EXPECT_EXIT(PadFrames(none, 2, 1, 1, true, true, &cache, &out),
              ::testing::ExitedWithCode(1), "Check failed at");
  // A first chunk shorter than the right context that is not the last.
  EXPECT_EXIT(PadFrames(two, 2, 1, 3, true, false, &cache, &out),
              ::testing::ExitedWithCode(1), "Check failed at");
  // A later chunk without the cache of an earlier one.
  EXPECT_EXIT(PadFrames(two, 2, 1, 1, false, true, &cache, &out),
              ::testing::ExitedWithCode(1), "Check failed at");
  // A chunk of the wrong width.
  EXPECT_EXIT(PadFrames(two, 3, 1, 1, true, true, &cache, &out),
              ::testing::ExitedWithCode(1), "Check failed at");
  EXPECT_EXIT(PadFrames(two, 2, 1, 1, true, true, nullptr, &out),
              ::testing::ExitedWithCode(1), "must not be NULL");
}

class BatchTest : public ::testing::Test {
 protected:
  // A source of `rows` numbered rows of width 2, input finished.
  std::shared_ptr<QueueSource> Finished(int rows) {
    auto source = std::make_shared<QueueSource>(2);
    source->Push(Numbered(rows, 2));
    // By the stream contract a read past the last row blocks while more input may come; finishing
    // the input makes it return false, which the short batches need.
    source->InputFinished();
    return source;
  }
};

TEST_F(BatchTest, ShortStreamGivesTheRowsReadThenAnEmptyBatch) {
  auto source = Finished(5);
  kaldi::Vector<float> skip(2);
  ASSERT_TRUE(source->Read(&skip));
  ASSERT_TRUE(source->Read(&skip));  // three reads left
  // A nonzero start shows that the count is added to the caller's value: 10 + 3 = 13.
  int counter = 10;
  kaldi::Matrix<float> out;
  EXPECT_TRUE(GetUnderlyingBatchOfFeatures(8, &counter, source.get(), &out));
  EXPECT_EQ(counter, 13);
  EXPECT_EQ(RowNumbers(out, 2),
            (std::vector<std::vector<int>>{{2}, {3}, {4}}));
  // With the stream used up, the first read fails, so the old three rows must give way to a 0 x 0
  // matrix and the counter must stay put.
  EXPECT_TRUE(GetUnderlyingBatchOfFeatures(8, &counter, source.get(), &out));
  EXPECT_EQ(out.NumRows(), 0);
  EXPECT_EQ(out.NumCols(), 0);
  EXPECT_EQ(counter, 13);
}

TEST_F(BatchTest, FullBatchReturnsFalseAndMovesTheCursor) {
  auto source = Finished(5);
  int counter = 0;
  kaldi::Matrix<float> out;
  EXPECT_FALSE(GetUnderlyingBatchOfFeatures(3, &counter, source.get(), &out));
  EXPECT_EQ(counter, 3);
  EXPECT_EQ(RowNumbers(out, 2),
            (std::vector<std::vector<int>>{{0}, {1}, {2}}));
  // Rows 3 and 4 are left for a request of 3, so the call reports the end but still delivers both.
  EXPECT_TRUE(GetUnderlyingBatchOfFeatures(3, &counter, source.get(), &out));
  EXPECT_EQ(RowNumbers(out, 2), (std::vector<std::vector<int>>{{3}, {4}}));
  EXPECT_EQ(counter, 5);
}

TEST_F(BatchTest, ZeroFramesTouchesNothing) {
  auto source = Finished(2);
  int counter = 4;
  kaldi::Matrix<float> out = Numbered(1, 1);
  EXPECT_FALSE(GetUnderlyingBatchOfFeatures(0, &counter, source.get(), &out));
  // Null pointers pass because the zero count returns before they are checked.
  EXPECT_FALSE(GetUnderlyingBatchOfFeatures(0, nullptr, nullptr, nullptr));
  EXPECT_EQ(counter, 4);
  EXPECT_EQ(out.NumRows(), 1);
  EXPECT_EQ(out(0, 0), 1.0f);
  EXPECT_TRUE(source->Requests().empty());
}

using BatchDeathTest = BatchTest;

TEST_F(BatchDeathTest, BadArgumentsEndTheProcess) {
  auto source = Finished(2);
  int counter = 0;
  kaldi::Matrix<float> out;
  EXPECT_EXIT(GetUnderlyingBatchOfFeatures(1, &counter, nullptr, &out),
              ::testing::ExitedWithCode(1), "'feature' must not be NULL");
  EXPECT_EXIT(GetUnderlyingBatchOfFeatures(1, &counter, source.get(), nullptr),
              ::testing::ExitedWithCode(1), "'output' must not be NULL");
  // A negative count gets past the zero test and the null checks, so valid pointers are needed to
  // reach the check on the count itself.
  EXPECT_EXIT(GetUnderlyingBatchOfFeatures(-1, &counter, source.get(), &out),
              ::testing::ExitedWithCode(1), "Check failed at");
}

}  // namespace
}  // namespace zelvar
