/*
 * Builds context windows and batches of feature rows by copying whole rows between matrices. One
 * function splices a complete matrix at once; another pads the same input chunk by chunk, so that
 * splicing the inner rows of its outputs gives the same windows, with the state between calls held
 * in a cache the caller owns. The last one pulls rows from a stream and reports an early end.
 * Splicing or reversing an empty matrix raises the toolkit error, while a failed CHECK ends the
 * process.
 */
#include "engine/frontend/feature_functions.h"

#include <algorithm>
#include <cstring>

#include "base/log_lite.h"
#include "engine/frontend/feature_interface.h"
#include "util/kaldi-error.h"

namespace zelvar {

namespace {

void CopyRow(const float* src, int dim, float* dst) {
  // The guard keeps memcpy away from the possibly null pointers of an empty row.
  if (dim > 0) std::memcpy(dst, src, sizeof(float) * dim);
}

}  // namespace

void SpliceFrames(const kaldi::MatrixBase<float>& input, int left, int right,
                  kaldi::Matrix<float>* output) {
  const int rows = input.NumRows();
  const int cols = input.NumCols();
  // Tested before output is resized, so a caller that catches the error still has its old output.
  if (rows == 0 || cols == 0) KALDI_ERR << "SpliceFrames: empty input\n";
  if (left < 0 || right < 0) {
    KALDI_ERR << "SpliceFrames: negative context (left " << left
              << ", right " << right << ")";
  }
  CHECK_NOTNULL(output);
  const int width = left + right + 1;
  output->Resize(rows, cols * width);
  for (int r = 0; r < rows; ++r) {
    float* out = output->RowData(r);
    for (int k = 0; k < width; ++k) {
      // With rows = 3 and left = right = 1, row 0 asks for rows -1, 0, 1 and gets 0, 0, 1.
      const int s = std::clamp(r - left + k, 0, rows - 1);
      CopyRow(input.RowData(s), cols, out + k * cols);
    }
  }
}

void ReverseFrames(const kaldi::MatrixBase<float>& input,
                   kaldi::Matrix<float>* output) {
  const int rows = input.NumRows();
  const int cols = input.NumCols();
  if (rows == 0 || cols == 0) KALDI_ERR << "ReverseFrames: empty input\n";
  CHECK_NOTNULL(output);
  output->Resize(rows, cols);
  for (int i = 0; i < rows; ++i) {
    CopyRow(input.RowData(rows - 1 - i), cols, output->RowData(i));
  }
}

void PadFrames(const kaldi::MatrixBase<float>& input, int dim, int left,
               int right, bool is_first, bool is_last,
               kaldi::Matrix<float>* cache, kaldi::Matrix<float>* output) {
  CHECK_NOTNULL(cache);
  CHECK_NOTNULL(output);
  const int n = input.NumRows();
  CHECK(n > 0 || (n == 0 && is_last))
      << " only the last chunk may be empty";
  CHECK(left >= 0 && right >= 0)
      << " negative context (left " << left << ", right " << right << ")";
  CHECK(n == 0 || input.NumCols() == dim)
      << " chunk of " << input.NumCols() << " columns, expected " << dim;
  int total;
  if (is_first) {
    total = left + n + (is_last ? right : 0);
    CHECK(n > 0) << " the first chunk holds no row";
    // The cache of the last left + right output rows (step below) must lie
    // inside the output.
    CHECK(is_last || n >= right)
        << " a first chunk of " << n << " rows, fewer than the right context "
        << right;
    output->Resize(total, dim);
    cache->Resize(left, dim);
    // The cache starts as left copies of row 0, so the copy shared by both branches puts them
    // ahead of the chunk.
    for (int r = 0; r < left; ++r) {
      CopyRow(input.RowData(0), dim, cache->RowData(r));
    }
  } else {
    // A later chunk continues the sequence: the cache is what the previous
    // call left behind.
    CHECK(cache->NumRows() == left + right &&
          (left + right == 0 || cache->NumCols() == dim))
        << " cache of " << cache->NumRows() << " x " << cache->NumCols()
        << " on a later chunk, expected " << left + right << " x " << dim;
    total = left + right + n + (is_last ? right : 0);
    output->Resize(total, dim);
  }
  const int cached = cache->NumRows();
  for (int r = 0; r < cached; ++r) {
    CopyRow(cache->RowData(r), dim, output->RowData(r));
  }
  for (int r = 0; r < n; ++r) {
    CopyRow(input.RowData(r), dim, output->RowData(cached + r));
  }
  if (is_last && right > 0) {
    // After an empty last chunk this is the final cached row; right > 0 guarantees that there is
    // one.
    const int last_real = cached + n - 1;
    for (int r = total - 1; r > last_real; --r) {
      CopyRow(output->RowData(last_real), dim, output->RowData(r));
    }
  }
  // The checks above make total at least keep, so the source index below stays non-negative. With
  // left 2, right 1 and a single chunk of 2 rows, total is 5 and output rows 2 to 4 are kept.
  const int keep = left + right;
  cache->Resize(keep, dim);
  for (int r = 0; r < keep; ++r) {
    CopyRow(output->RowData(total - keep + r), dim, cache->RowData(r));
  }
}

bool GetUnderlyingBatchOfFeatures(int num_frames, int* frame_counter,
                                  FeatureInterface* feature,
                                  kaldi::Matrix<float>* output) {
  // Tested ahead of the null checks, so a request for zero frames may pass null pointers.
  if (num_frames == 0) return false;
  CHECK_NOTNULL(feature);
  CHECK_NOTNULL(output);
  CHECK_NOTNULL(frame_counter);
  CHECK(num_frames > 0) << " asked for " << num_frames << " frames";
  const int dim = feature->Dim();
  output->Resize(num_frames, dim);
  for (int i = 0; i < num_frames; ++i) {
    // A view into output, so Read writes straight into the matrix.
    kaldi::SubVector<float> row = output->Row(i);
    if (!feature->Read(&row)) {
      if (i == 0) {
        output->Resize(0, 0);
      } else {
        // Shrinks to the i rows read; kCopyData carries their values through the resize.
        output->Resize(i, dim, kaldi::kCopyData);
      }
      return true;
    }
    ++*frame_counter;
  }
  return false;
}

}  // namespace zelvar
