// Matrix helpers of the frontend: batch splicing of a whole feature matrix,
// frame reversal, edge padding of a matrix that arrives chunk by chunk, and
// pulling a batch of rows out of a feature stream.
//
//   kaldi::Matrix<float> spliced;
//   zelvar::SpliceFrames(feats, 5, 5, &spliced);   // 11 * cols columns
#ifndef ENGINE_FRONTEND_FEATURE_FUNCTIONS_H_
#define ENGINE_FRONTEND_FEATURE_FUNCTIONS_H_

#include "matrix/kaldi-matrix.h"

namespace zelvar {

class FeatureInterface;

// Output row r is the concatenation of input rows r - left ... r + right,
// each index clamped into the input. An empty input or a negative context
// raises the toolkit error.
void SpliceFrames(const kaldi::MatrixBase<float>& input, int left, int right,
                  kaldi::Matrix<float>* output);

// Output row i is input row rows - 1 - i. An empty input raises the toolkit
// error.
void ReverseFrames(const kaldi::MatrixBase<float>& input,
                   kaldi::Matrix<float>* output);

// Prepares chunks of a matrix for a consumer that splices `left` rows before
// and `right` rows after each frame. `cache` carries the last left + right
// output rows from one call to the next; the caller keeps it between chunks.
// A sequence starts with an `is_first` call and ends with an `is_last` call;
// splicing output rows left ... NumRows() - right - 1 gives one spliced row
// per input row over the whole sequence (n - right from the first chunk, n
// from each middle one, n + right from the last, n from a first-and-last
// one). The first chunk holds at least one row, and at least `right` rows
// unless it is also the last; a later chunk may be empty only when it is the
// last. Calls outside such a sequence end the process.
void PadFrames(const kaldi::MatrixBase<float>& input, int dim, int left,
               int right, bool is_first, bool is_last,
               kaldi::Matrix<float>* cache, kaldi::Matrix<float>* output);

// Reads up to `num_frames` rows from `feature` through its Read (so the
// stream's read cursor moves by the rows read) into `output`, in reading
// order, adding 1 to *frame_counter per row. Returns true when the stream
// ran out before `num_frames` rows (`output` then holds the rows read, 0 x 0
// when none), false when all were read or `num_frames` is 0 (nothing is
// touched then). Blocks as long as the stream's Read blocks.
bool GetUnderlyingBatchOfFeatures(int num_frames, int* frame_counter,
                                  FeatureInterface* feature,
                                  kaldi::Matrix<float>* output);

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_FEATURE_FUNCTIONS_H_
