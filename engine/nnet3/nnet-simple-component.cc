/*
 * Implements layers of a network for inference: normalisation, batch normalisation,
 * non-linearities, fixed scales, and affine or linear maps with float or integer weights. Read or
 * Init fills a component, and Propagate then turns an input matrix into an output with as many
 * rows. Fields of a record that serve training are read past, or folded into the parameters used
 * here. The float weight layers keep a packed copy of their weights for the product, so whatever
 * changes the weights must reset that copy. Several layers can work in place: they compare the
 * data pointers of input and output and copy when these differ.
 */
#include "engine/nnet3/nnet-simple-component.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <type_traits>

#include "matrix/fast_matrix.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/kaldi-io.h"

namespace kaldi {
namespace nnet3 {
namespace {

// out += in * linear^T on the fast product, with the weights packed once
// (`packed` keeps them): the sums are those of
// out->AddMatMat(1, in, kNoTrans, linear, kTrans, 1), bit for bit.
void AddInTimesWeights(const Matrix<float>& linear,
                       const zelvar::fast_gemm::LazyPackedOperand<float>& packed,
                       const MatrixBase<float>& in, MatrixBase<float>* out) {
  // The product below gets raw pointers, so the sizes have to agree before it runs. The affine and
  // linear Propagate functions make no shape check of their own and rely on this one.
  if (in.NumCols() != linear.NumCols() || out->NumCols() != linear.NumRows() ||
      in.NumRows() != out->NumRows()) {
    KALDI_ERR << "Matrix dimensions do not agree: the input is "
              << in.NumRows() << " x " << in.NumCols() << ", the weights "
              << linear.NumRows() << " x " << linear.NumCols()
              << ", the output " << out->NumRows() << " x " << out->NumCols();
  }
  // The sizes passed are those after transposing. Weights of 512 x 40 become an operand of 40 x
  // 512, which fits an input of 40 columns and an output of 512. The packed copy does not follow
  // later changes of `linear`; the owner has to reset it.
  const zelvar::fast_gemm::PackedOperand<float>& weights =
      packed.Get(kTrans, linear.Data(), linear.NumCols(), linear.NumRows(),
                 linear.Stride());
  // The second 1.0f is the factor on what `out` already holds: the bias rows for the affine
  // layers, the caller's values for LinearComponent.
  zelvar::fast_gemm::GemmPacked<float>(
      1.0f, kNoTrans, in.Data(), in.NumRows(), in.NumCols(), in.Stride(),
      weights, 1.0f, out->Data(), out->NumRows(), out->NumCols(),
      out->Stride());
}

// out = bias in every row, then out += in * linear^T.
void PropagateAffine(const Matrix<float>& linear,
                     const zelvar::fast_gemm::LazyPackedOperand<float>& packed,
                     const Vector<float>& bias, const MatrixBase<float>& in,
                     MatrixBase<float>* out) {
  // This overwrites `out`, so the caller need not clear it, but it must come before the product,
  // which adds. `in` and `out` must not share memory: the bias would replace the input before it
  // is read.
  out->CopyRowsFromVec(bias);
  AddInTimesWeights(linear, packed, in, out);
}

// A bias of another length than the weight rows would be read past its end
// (or, for some batch sizes, copied as a whole matrix) when propagating.
void CheckBiasDim(const std::string& type, const MatrixBase<float>& linear,
                  const VectorBase<float>& bias) {
  if (bias.Dim() != linear.NumRows()) {
    KALDI_ERR << type << ": the bias has " << bias.Dim()
              << " elements but the weight matrix has " << linear.NumRows()
              << " rows";
  }
}

// Weights from all columns but the last, the bias from the last one.
void SplitAffineMatrix(const MatrixBase<float>& matrix,
                       const std::string& what, Matrix<float>* linear,
                       Vector<float>* bias) {
  // Without a column the input dimension computed below would be -1.
  if (matrix.NumCols() < 1) {
    KALDI_ERR << "The matrix of " << what
              << " has no columns; its last column must hold the bias";
  }
  // A matrix of 512 x 41 gives weights of 512 x 40 and a bias of 512 elements.
  const int32_t input_dim = matrix.NumCols() - 1;
  *linear = matrix.ColRange(0, input_dim);
  bias->Resize(matrix.NumRows());
  bias->CopyColFromMat(matrix, input_dim);
}

void ReadMatrixFile(const std::string& matrix_filename, Matrix<float>* mat) {
  bool binary;
  // Opening the file also finds out whether it is binary and sets the flag, which Read needs on
  // the next line.
  Input ki(matrix_filename, &binary);
  mat->Read(ki.Stream(), binary);
}

// The draws have mean 0 and standard deviation 1, so scaling them gives the deviations asked for.
// Weight rows stand for outputs, hence output_dim x input_dim.
void SetRandomParams(int32_t input_dim, int32_t output_dim,
                     float param_stddev, float bias_stddev,
                     Matrix<float>* linear, Vector<float>* bias) {
  linear->Resize(output_dim, input_dim);
  bias->Resize(output_dim);
  linear->SetRandn();
  linear->Scale(param_stddev);
  bias->SetRandn();
  bias->Scale(bias_stddev);
}

// The weights are summed up by their rms, the bias by mean and standard deviation. The text starts
// with ", " so that callers can append it directly to the Info() of a base class.
std::string AffineStats(const Matrix<float>& linear,
                        const Vector<float>& bias) {
  std::ostringstream os;
  PrintParameterStats(os, "linear-params", linear);
  PrintParameterStats(os, "bias", bias, true);
  return os.str();
}

}  // namespace

// Shared guard for the Propagate functions that work on rows or single elements. It runs before
// `out` is touched, so a mismatch raises with the output unchanged.
void CheckPropagateShapes(const Component& c, const MatrixBase<float>& in,
                          const MatrixBase<float>& out) {
  if (in.NumCols() != c.InputDim() || out.NumCols() != c.OutputDim() ||
      in.NumRows() != out.NumRows()) {
    KALDI_ERR << c.Type() << " with input-dim " << c.InputDim()
              << " and output-dim " << c.OutputDim()
              << " cannot propagate an input of " << in.NumRows() << " x "
              << in.NumCols() << " into an output of " << out.NumRows()
              << " x " << out.NumCols();
  }
}

// ---- NormalizeComponent ----

const float NormalizeComponent::kSquaredNormFloor =
    static_cast<float>(std::pow(2.0, -66));

// Adds one column per block for the log of its standard deviation: with an input of 40, a block of
// 40 gives 41 and blocks of 20 give 42. The division needs a block_dim_ above 0, which Read()
// enforces.
int32_t NormalizeComponent::OutputDim() const {
  return input_dim_ + (add_log_stddev_ ? input_dim_ / block_dim_ : 0);
}

std::string NormalizeComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", input-dim=" << InputDim()
     << ", output-dim=" << OutputDim()
     << ", target-rms=" << static_cast<double>(target_rms_)
     << ", add-log-stddev=" << (add_log_stddev_ ? "true" : "false");
  if (block_dim_ != input_dim_) os << ", block-dim=" << block_dim_;
  return os.str();
}

int32_t NormalizeComponent::Properties() const {
  int32_t properties = kSimpleComponent | kBackpropAdds | kBackpropNeedsInput;
  // With the log column the output is wider than the input, so one matrix cannot serve as both and
  // the in-place flags are left out.
  if (!add_log_stddev_) properties |= kPropagateInPlace | kBackpropInPlace;
  if (block_dim_ != input_dim_) properties |= kInputContiguous | kOutputContiguous;
  return properties;
}

void NormalizeComponent::Propagate(const ComponentPrecomputedIndexes* indexes,
                                   const MatrixBase<float>& in,
                                   MatrixBase<float>* out) const {
  // The row-wise steps below would give one log column where the output
  // dimension promises one per block.
  if (block_dim_ != input_dim_) {
    KALDI_ERR << "NormalizeComponent with block-dim " << block_dim_
              << " different from input-dim " << input_dim_
              << " cannot be propagated";
  }
  CheckPropagateShapes(*this, in, *out);
  const int32_t dim = in.NumCols();
  // A view on the leading columns of `out`, as wide as the input; a log column to the right of it
  // is filled last.
  SubMatrix<float> out_no_log(*out, 0, out->NumRows(), 0, input_dim_);
  if (out_no_log.Data() != in.Data()) out_no_log.CopyFromMat(in);
  // alpha = 1 / (d r r), in float in this order.
  const float d_scaled = static_cast<float>(dim) * target_rms_ * target_rms_;
  const float alpha = 1.0f / d_scaled;
  Vector<float> factor(in.NumRows());
  // factor[r] becomes alpha times the squared norm of row r, that is, the mean square over the
  // squared target. It must be taken before MulRowsVec, because in an in-place run `in` is the
  // memory being scaled. For the row (3, 4) with target 1, alpha is 0.5, the factor 12.5 and,
  // after the power, 0.283; the scaled row (0.849, 1.131) has rms 1.
  factor.AddDiagMat2(alpha, in, kNoTrans, 0.0f);
  // A row of zeros would otherwise give an infinite scale and then 0 * infinity, which is not a
  // number. With the floor its scale is 2^33 and the row stays zero.
  factor.ApplyFloor(kSquaredNormFloor);
  factor.ApplyPow(-0.5f);
  out_no_log.MulRowsVec(factor);
  if (add_log_stddev_) {
    // The factor is target / rms, so minus its log plus the log of the target leaves log(rms). For
    // (3, 4) that is log(3.536) = 1.263, whatever the target. For a row of zeros the floor keeps
    // the result finite.
    factor.ApplyLog();
    factor.Scale(-1.0f);
    factor.Add(static_cast<float>(std::log(static_cast<double>(target_rms_))));
    out->CopyColFromVec(factor, input_dim_);
  }
}

// Optional fields are recognised in one fixed order, and each that is missing gets its default: a
// single block, target rms 1, no log column. After a field is taken the next token is fetched at
// once, so the following test sees a token not yet dealt with.
void NormalizeComponent::Read(std::istream& is, bool binary) {
  std::string token;
  ReadToken(is, binary, &token);
  if (token == "<NormalizeComponent>") ReadToken(is, binary, &token);
  // The token just read is "<InputDim>"; it is not checked.
  ReadBasicType(is, binary, &input_dim_);
  ReadToken(is, binary, &token);
  if (token == "<BlockDim>") {
    ReadBasicType(is, binary, &block_dim_);
    ReadToken(is, binary, &token);
  } else {
    block_dim_ = input_dim_;
  }
  if (token == "<TargetRms>") {
    ReadBasicType(is, binary, &target_rms_);
    ReadToken(is, binary, &token);
  } else {
    target_rms_ = 1.0f;
  }
  if (token == "<AddLogStddev>") {
    ReadBasicType(is, binary, &add_log_stddev_);
    ReadToken(is, binary, &token);
  } else {
    add_log_stddev_ = false;
  }
  if (token == "<ValueAvg>") {
    // Training statistics, dropped.
    Vector<double> value_avg, deriv_avg;
    double count;
    // Nothing is kept of these, yet they have to be read in full to reach the closing token behind
    // them.
    value_avg.Read(is, binary);
    ExpectToken(is, binary, "<DerivAvg>");
    deriv_avg.Read(is, binary);
    ExpectToken(is, binary, "<Count>");
    ReadBasicType(is, binary, &count);
    ReadToken(is, binary, &token);
  }
  // The last token read stands for "</NormalizeComponent>"; it is not
  // checked.
  if (block_dim_ <= 0) {
    // OutputDim() divides by this value, so 0 must not get through.
    KALDI_ERR << "NormalizeComponent: <BlockDim> must be above 0, got "
              << block_dim_;
  }
}

void NormalizeComponent::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<NormalizeComponent>");
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, input_dim_);
  // Left out when there is one block, since Read() then sets the block dimension to the input
  // dimension.
  if (block_dim_ != input_dim_) {
    WriteToken(os, binary, "<BlockDim>");
    WriteBasicType(os, binary, block_dim_);
  }
  WriteToken(os, binary, "<TargetRms>");
  WriteBasicType(os, binary, target_rms_);
  WriteToken(os, binary, "<AddLogStddev>");
  WriteBasicType(os, binary, add_log_stddev_);
  WriteToken(os, binary, "</NormalizeComponent>");
}

// Returns a heap object that the caller has to delete, as do the other Copy() functions below.
Component* NormalizeComponent::Copy() const {
  return new NormalizeComponent(*this);
}

// ---- BatchNormComponent ----

std::string BatchNormComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", dim=" << dim_ << ", block-dim=" << block_dim_;
  return os.str();
}

int32_t BatchNormComponent::Properties() const {
  // Input and output have the same width, so working in place is possible with or without blocks.
  // Contiguous rows are asked for just when there are several blocks, because Propagate then
  // reshapes the matrices.
  int32_t properties = kSimpleComponent | kPropagateInPlace;
  if (block_dim_ < dim_) properties |= kInputContiguous | kOutputContiguous;
  return properties;
}

void BatchNormComponent::Propagate(const ComponentPrecomputedIndexes* indexes,
                                   const MatrixBase<float>& in,
                                   MatrixBase<float>* out) const {
  CheckPropagateShapes(*this, in, *out);
  // A single block needs no reshaping, so rows with padding are accepted on this path.
  if (block_dim_ == dim_) {
    PropagateBlocks(in, out);
    return;
  }
  // Each row of dim_ columns becomes dim_ / block_dim_ rows of block_dim_
  // columns over the same memory, which needs rows without padding.
  if (in.Stride() != in.NumCols() || out->Stride() != out->NumCols()) {
    KALDI_ERR << "BatchNormComponent with dim " << dim_ << " and block-dim "
              << block_dim_ << " needs contiguous matrices, got strides "
              << in.Stride() << " and " << out->Stride() << " for "
              << dim_ << " columns";
  }
  // With dim 40 and block-dim 20, ten rows become twenty. Column 25 of row 3 lies at 3 * 40 + 25 =
  // 145, which the new view reaches as row 7, column 5, so the second half of a row meets the same
  // offsets and scales as the first.
  const int32_t rows = in.NumRows() * (dim_ / block_dim_);
  const SubMatrix<float> in_reshaped(in.Data(), rows, block_dim_, block_dim_);
  SubMatrix<float> out_reshaped(out->Data(), rows, block_dim_, block_dim_);
  PropagateBlocks(in_reshaped, &out_reshaped);
}

void BatchNormComponent::PropagateBlocks(const MatrixBase<float>& in,
                                         MatrixBase<float>* out) const {
  // Read() and ComputeDerived() give offset_ this length; anything else means that the component
  // was not set up as Propagate needs it.
  if (offset_.Dim() != block_dim_) {
    KALDI_ERR << "Code error in BatchNormComponent";
  }
  if (out->Data() != in.Data()) out->CopyFromMat(in);
  // Row by row: each element is x * scale[j] + offset[j] as with a column
  // scaling followed by a row addition, in a cache-friendly order.
  for (int32_t r = 0; r < out->NumRows(); ++r) {
    SubVector<float> row = out->Row(r);
    row.MulElements(scale_);
    row.AddVec(1.0f, offset_);
  }
}

// Turns sums into the form used by PropagateBlocks: scale = target_rms / sqrt(variance + epsilon)
// and offset = -mean * scale. With count 4, sum 8, sum of squares 32, epsilon 0 and target 1, the
// mean is 2 and the variance 8 - 4 = 4, so scale is 0.5 and offset -1. An input of 6 then gives 2,
// which is (6 - 2) / 2. The count must not be 0.
void BatchNormComponent::ComputeDerived(double count, float epsilon,
                                        float target_rms,
                                        const VectorBase<double>& stats_sum,
                                        const VectorBase<double>& stats_sumsq) {
  offset_.Resize(block_dim_);
  scale_.Resize(block_dim_);
  offset_.CopyFromVec(stats_sum);
  offset_.Scale(static_cast<float>(-1.0 / count));  // minus the mean
  scale_.CopyFromVec(stats_sumsq);
  scale_.Scale(static_cast<float>(1.0 / count));    // the mean square
  // offset_ still holds minus the mean here, and squaring removes the sign. This is why it is
  // multiplied by the scale at the very end.
  scale_.AddVecVec(-1.0f, offset_, offset_, 1.0f);  // the variance
  // Rounding can leave a variance slightly below zero, whose power of -0.5 would not be a number.
  // The floor comes before epsilon is added, so the sum is at least epsilon.
  scale_.ApplyFloor(0.0f);
  scale_.Add(epsilon);
  scale_.ApplyPow(-0.5f);
  scale_.Scale(target_rms);
  offset_.MulElements(scale_);
}

void BatchNormComponent::Read(std::istream& is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<BatchNormComponent>", "<Dim>");
  ReadBasicType(is, binary, &dim_);
  ExpectToken(is, binary, "<BlockDim>");
  ReadBasicType(is, binary, &block_dim_);
  // A block dimension of 0 would divide by zero, and one that does not
  // divide dim_ would reshape the matrices wrongly.
  if (dim_ <= 0 || block_dim_ <= 0 || dim_ % block_dim_ != 0) {
    KALDI_ERR << "BatchNormComponent: dim " << dim_ << " and block-dim "
              << block_dim_
              << " do not fit: both must be above 0 and block-dim must "
                 "divide dim";
  }
  auto check_dim = [this](const char* what, int32_t dim) {
    if (dim != block_dim_) {
      KALDI_ERR << "BatchNormComponent: " << what << " has " << dim
                << " elements, expected block-dim " << block_dim_;
    }
  };
  // The first letter of the next token tells two layouts apart: 'E' for <Epsilon> starts a record
  // with training statistics, from which offset and scale are computed; otherwise they are stored
  // directly.
  if (PeekToken(is, binary) != 'E') {
    ExpectToken(is, binary, "<Offset>");
    offset_.Read(is, binary);
    ExpectToken(is, binary, "<Scale>");
    scale_.Read(is, binary);
    check_dim("<Offset>", offset_.Dim());
    check_dim("<Scale>", scale_.Dim());
  } else {
    float epsilon, target_rms;
    bool test_mode;
    double count;
    Vector<double> mean, var;
    ExpectToken(is, binary, "<Epsilon>");
    ReadBasicType(is, binary, &epsilon);
    ExpectToken(is, binary, "<TargetRms>");
    ReadBasicType(is, binary, &target_rms);
    ExpectToken(is, binary, "<TestMode>");
    // Read to get past the field; the result does not depend on it.
    ReadBasicType(is, binary, &test_mode);
    ExpectToken(is, binary, "<Count>");
    ReadBasicType(is, binary, &count);
    ExpectToken(is, binary, "<StatsMean>");
    mean.Read(is, binary);
    ExpectToken(is, binary, "<StatsVar>");
    var.Read(is, binary);
    // ComputeDerived() sizes its results by block_dim_, so the statistics have to match before it
    // copies them.
    check_dim("<StatsMean>", mean.Dim());
    check_dim("<StatsVar>", var.Dim());
    // A count of 0 would be a division by zero in ComputeDerived(). A random variance may be
    // negative, which the floor there turns into 0.
    if (count == 0) {
      KALDI_WARN << "There is no data count. Creating random counts. This "
                    "only makes sense in unit-tests. If you see this in real "
                    "life, something is very wrong.";
      count = 1;
      mean.SetRandn();
      var.SetRandn();
    }
    // Averages to sums and sums of squares.
    var.AddVecVec(1.0, mean, mean, 1.0);
    mean.Scale(count);
    var.Scale(count);
    ComputeDerived(count, epsilon, target_rms, mean, var);
  }
  ExpectToken(is, binary, "</BatchNormComponent>");
}

// Writes the layout with <Offset> and <Scale> whichever one was read, so a component loaded from
// statistics does not keep its count or epsilon in the new record.
void BatchNormComponent::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<BatchNormComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<BlockDim>");
  WriteBasicType(os, binary, block_dim_);
  WriteToken(os, binary, "<Offset>");
  offset_.Write(os, binary);
  WriteToken(os, binary, "<Scale>");
  scale_.Write(os, binary);
  WriteToken(os, binary, "</BatchNormComponent>");
}

Component* BatchNormComponent::Copy() const {
  return new BatchNormComponent(*this);
}

// ---- Non-linearities ----

void SigmoidComponent::Propagate(const ComponentPrecomputedIndexes* indexes,
                                 const MatrixBase<float>& in,
                                 MatrixBase<float>* out) const {
  CheckPropagateShapes(*this, in, *out);
  out->Sigmoid(in);
}

Component* SigmoidComponent::Copy() const {
  return new SigmoidComponent(*this);
}

void RectifiedLinearComponent::Propagate(
    const ComponentPrecomputedIndexes* indexes, const MatrixBase<float>& in,
    MatrixBase<float>* out) const {
  CheckPropagateShapes(*this, in, *out);
  if (out->Data() != in.Data()) out->CopyFromMat(in);
  // Gives max(x, 0) for each element: -1.5 becomes 0 and 2 stays 2.
  out->ApplyFloor(0.0f);
}

Component* RectifiedLinearComponent::Copy() const {
  return new RectifiedLinearComponent(*this);
}

void LogSoftmaxComponent::Propagate(const ComponentPrecomputedIndexes* indexes,
                                    const MatrixBase<float>& in,
                                    MatrixBase<float>* out) const {
  CheckPropagateShapes(*this, in, *out);
  // Subtracts from a row the log of the sum of its exponentials, so the exponentials of an output
  // row add up to 1. The row (0, 0) gives -0.693 twice.
  out->ApplyLogSoftMaxPerRow(in);
}

Component* LogSoftmaxComponent::Copy() const {
  return new LogSoftmaxComponent(*this);
}

// ---- FixedScaleComponent ----

std::string FixedScaleComponent::Info() const {
  std::ostringstream os;
  os << Component::Info();
  PrintParameterStats(os, "scales", scales_, true);
  return os.str();
}

void FixedScaleComponent::Propagate(const ComponentPrecomputedIndexes* indexes,
                                    const MatrixBase<float>& in,
                                    MatrixBase<float>* out) const {
  CheckPropagateShapes(*this, in, *out);
  if (out->Data() != in.Data()) out->CopyFromMat(in);
  // Column j times scales[j], row by row for a cache-friendly order.
  for (int32_t r = 0; r < out->NumRows(); ++r) out->Row(r).MulElements(scales_);
}

void FixedScaleComponent::Read(std::istream& is, bool binary) {
  // Per-element scale records call their scales "<Params>" and carry
  // training settings, which are skipped.
  const std::string token =
      SkipTokensUntil(is, binary, {"<Scales>", "<Params>"});
  // Tested before the read below, because the search can end at a token that is neither of the
  // two.
  if (token != "<Scales>" && token != "<Params>") {
    KALDI_ERR << "Expected <Scales> or <Params>, got " << token
              << " instead.";
  }
  scales_.Read(is, binary);
  SkipTokensUntil(is, binary, {});
}

// Scales that were read under <Params> are written under <Scales>, which Read() accepts too, and
// without the settings skipped on reading.
void FixedScaleComponent::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<FixedScaleComponent>");
  WriteToken(os, binary, "<Scales>");
  scales_.Write(os, binary);
  WriteToken(os, binary, "</FixedScaleComponent>");
}

Component* FixedScaleComponent::Copy() const {
  return new FixedScaleComponent(*this);
}

void FixedScaleComponent::Init(const VectorBase<float>& scales) {
  scales_ = scales;
}

// ---- NoOpComponent ----

std::string NoOpComponent::Info() const {
  std::ostringstream os;
  os << Type() << ", dim=" << dim_;
  return os.str();
}

void NoOpComponent::Propagate(const ComponentPrecomputedIndexes* indexes,
                              const MatrixBase<float>& in,
                              MatrixBase<float>* out) const {
  CheckPropagateShapes(*this, in, *out);
  if (out->Data() != in.Data()) out->CopyFromMat(in);
}

void NoOpComponent::Read(std::istream& is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<NoOpComponent>", "<Dim>");
  ReadBasicType(is, binary, &dim_);
  // The field is optional, and its first letter separates it from the closing token. Its value
  // concerns backpropagation and is dropped, so Write() does not bring it back.
  if (PeekToken(is, binary) == 'B') {
    ExpectToken(is, binary, "<BackpropScale>");
    float backprop_scale;
    ReadBasicType(is, binary, &backprop_scale);
  }
  ExpectToken(is, binary, "</NoOpComponent>");
}

void NoOpComponent::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<NoOpComponent>");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "</NoOpComponent>");
}

Component* NoOpComponent::Copy() const { return new NoOpComponent(*this); }

// ---- AffineComponent ----

AffineComponent::AffineComponent(const AffineComponent& other)
    : UpdatableComponent(other),
      linear_params_(other.linear_params_),
      bias_params_(other.bias_params_) {}

AffineComponent::AffineComponent(const MatrixBase<float>& linear_params,
                                 const VectorBase<float>& bias_params)
    : linear_params_(linear_params), bias_params_(bias_params) {
  // Inside a constructor Type() resolves to this class, so the message would not name a derived
  // class even when one is being built.
  CheckBiasDim(Type(), linear_params_, bias_params_);
}

std::string AffineComponent::Info() const {
  return UpdatableComponent::Info() + AffineStats(linear_params_, bias_params_);
}

void AffineComponent::Propagate(const ComponentPrecomputedIndexes* indexes,
                                const MatrixBase<float>& in,
                                MatrixBase<float>* out) const {
  // Overwrites `out`, unlike LinearComponent::Propagate, which adds to it.
  PropagateAffine(linear_params_, packed_linear_, bias_params_, in, out);
}

// Expects the stream to stand just behind <LinearParams>, a token that WriteParams() writes itself
// but the callers of this function consume. The reset comes first, so that no packed copy of the
// former weights outlives them, even when reading raises halfway.
void AffineComponent::ReadParams(std::istream& is, bool binary) {
  packed_linear_.Reset();
  linear_params_.Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  bias_params_.Read(is, binary);
  CheckBiasDim(Type(), linear_params_, bias_params_);
}

void AffineComponent::WriteParams(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
}

void AffineComponent::Read(std::istream& is, bool binary) {
  const std::string token = ReadUpdatableCommon(is, binary);
  // The common reader may already have taken <LinearParams> and returned it. Any other result
  // means that the token is still expected in the stream.
  if (token != "<LinearParams>") ExpectToken(is, binary, "<LinearParams>");
  ReadParams(is, binary);
  std::string tok;
  ReadToken(is, binary, &tok);
  // Trailing fields may come in any order. Each value is read with its own type so that the stream
  // stands at the next token afterwards; an unknown token raises, since the type of its value is
  // not known.
  while (tok != "</AffineComponent>") {
    if (tok == "<IsGradient>") {
      bool is_gradient;
      ReadBasicType(is, binary, &is_gradient);
    } else if (tok == "<OrthonormalConstraint>") {
      float orthonormal_constraint;
      ReadBasicType(is, binary, &orthonormal_constraint);
    } else {
      KALDI_ERR << "Unsupported Token: " << tok << ".";
    }
    ReadToken(is, binary, &tok);
  }
}

void AffineComponent::Write(std::ostream& os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteParams(os, binary);
  WriteToken(os, binary, "</AffineComponent>");
}

Component* AffineComponent::Copy() const { return new AffineComponent(*this); }

void AffineComponent::SetParams(const VectorBase<float>& bias,
                                const MatrixBase<float>& linear) {
  // Checked before anything changes, so a bias of the wrong length leaves the component as it was.
  CheckBiasDim(Type(), linear, bias);
  packed_linear_.Reset();
  bias_params_ = bias;
  // The copy below overwrites the whole matrix, so one that already has the right shape can be
  // used again.
  if (linear_params_.NumRows() != linear.NumRows() ||
      linear_params_.NumCols() != linear.NumCols()) {
    linear_params_.Resize(linear.NumRows(), linear.NumCols());
  }
  linear_params_.CopyFromMat(linear);
}

// The bias gets one element per weight row, the relation that CheckBiasDim() demands elsewhere.
void AffineComponent::Resize(int32_t input_dim, int32_t output_dim) {
  packed_linear_.Reset();
  bias_params_.Resize(output_dim);
  linear_params_.Resize(output_dim, input_dim);
}

void AffineComponent::Init(int32_t input_dim, int32_t output_dim,
                           float param_stddev, float bias_stddev) {
  packed_linear_.Reset();
  SetRandomParams(input_dim, output_dim, param_stddev, bias_stddev,
                  &linear_params_, &bias_params_);
}

// The file holds a single matrix with the bias as its last column, so the input dimension is its
// number of columns minus 1.
void AffineComponent::Init(const std::string& matrix_filename) {
  packed_linear_.Reset();
  Matrix<float> mat;
  ReadMatrixFile(matrix_filename, &mat);
  SplitAffineMatrix(mat, matrix_filename, &linear_params_, &bias_params_);
}

// ---- NaturalGradientAffineComponent ----

void NaturalGradientAffineComponent::Read(std::istream& is, bool binary) {
  const std::string token = ReadUpdatableCommon(is, binary);
  if (token != "<LinearParams>") ExpectToken(is, binary, "<LinearParams>");
  ReadParams(is, binary);
  // The natural-gradient settings and statistics are dropped.
  std::string tok;
  ReadToken(is, binary, &tok);
  // The test searches for the name followed by ">" within the token, so the loop ends at
  // "</NaturalGradientAffineComponent>" but also at another token that contains this text.
  while (tok.find("NaturalGradientAffineComponent>") == std::string::npos) {
    // The branches group the fields by the type of their value, not by meaning. A new field has to
    // go to the branch of the type it was written with, or the tokens after it are misread.
    if (tok == "<RankIn>" || tok == "<RankOut>" || tok == "<UpdatePeriod>") {
      int32_t value;
      ReadBasicType(is, binary, &value);
    } else if (tok == "<OrthonormalConstraint>" ||
               tok == "<NumSamplesHistory>" || tok == "<Alpha>" ||
               tok == "<MaxChangePerSample>") {
      float value;
      ReadBasicType(is, binary, &value);
    } else if (tok == "<IsGradient>") {
      bool value;
      ReadBasicType(is, binary, &value);
    } else if (tok == "<UpdateCount>") {
      // This field brings two more with it in a fixed order, so the three are read as one group.
      double value;
      ReadBasicType(is, binary, &value);
      ExpectToken(is, binary, "<ActiveScalingCount>");
      ReadBasicType(is, binary, &value);
      ExpectToken(is, binary, "<MaxChangeScaleStats>");
      ReadBasicType(is, binary, &value);
    } else {
      KALDI_ERR << "Unsupported token: " << tok << ".";
    }
    ReadToken(is, binary, &tok);
  }
}

void NaturalGradientAffineComponent::Write(std::ostream& os,
                                           bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteParams(os, binary);
  WriteToken(os, binary, "</NaturalGradientAffineComponent>");
}

Component* NaturalGradientAffineComponent::Copy() const {
  return new NaturalGradientAffineComponent(*this);
}

void NaturalGradientAffineComponent::Init(int32_t input_dim,
                                          int32_t output_dim,
                                          float param_stddev,
                                          float bias_stddev, float bias_mean) {
  AffineComponent::Init(input_dim, output_dim, param_stddev, bias_stddev);
  // Added after the scaling, so the bias is spread around bias_mean with the deviation asked for.
  // The packed copy covers the weights alone and needs no further reset.
  bias_params_.Add(bias_mean);
}

// The Init with five arguments hides the overloads of the base class, so this one has to be
// declared again and passed on.
void NaturalGradientAffineComponent::Init(const std::string& matrix_filename) {
  AffineComponent::Init(matrix_filename);
}

// ---- LinearComponent ----

void LinearComponent::Propagate(const ComponentPrecomputedIndexes* indexes,
                                const MatrixBase<float>& in,
                                MatrixBase<float>* out) const {
  // There is no bias to overwrite `out` with, so the product is added to whatever it holds. The
  // caller has to set it beforehand, for instance to zero.
  AddInTimesWeights(params_, packed_params_, in, out);
}

void LinearComponent::Read(std::istream& is, bool binary) {
  // As in AffineComponent, the packed copy goes first, so that it cannot be used with the weights
  // read below.
  packed_params_.Reset();
  const std::string token = ReadUpdatableCommon(is, binary);
  if (token != "<Params>") ExpectToken(is, binary, "<Params>");
  params_.Read(is, binary);
  std::string tok;
  ReadToken(is, binary, &tok);
  while (tok != "</LinearComponent>") {
    if (tok == "<OrthonormalConstraint>" || tok == "<Alpha>" ||
        tok == "<NumSamplesHistory>") {
      float value;
      ReadBasicType(is, binary, &value);
    } else if (tok == "<UseNaturalGradient>") {
      bool value;
      ReadBasicType(is, binary, &value);
    } else if (tok == "<RankInOut>") {
      // One token followed by two integers; both have to be consumed to reach the next token.
      int32_t rank_in, rank_out;
      ReadBasicType(is, binary, &rank_in);
      ReadBasicType(is, binary, &rank_out);
    } else if (tok == "<UpdatePeriod>") {
      int32_t value;
      ReadBasicType(is, binary, &value);
    } else {
      KALDI_ERR << "Unsupported token: " << tok << ".";
    }
    ReadToken(is, binary, &tok);
  }
}

void LinearComponent::Write(std::ostream& os, bool binary) const {
  WriteUpdatableCommon(os, binary);
  WriteToken(os, binary, "<Params>");
  params_.Write(os, binary);
  WriteToken(os, binary, "</LinearComponent>");
}

Component* LinearComponent::Copy() const { return new LinearComponent(*this); }

int32_t LinearComponent::NumParameters() const {
  return params_.NumRows() * params_.NumCols();
}

// ---- FixedAffineComponent ----

std::string FixedAffineComponent::Info() const {
  return Component::Info() + AffineStats(linear_params_, bias_params_);
}

void FixedAffineComponent::Propagate(
    const ComponentPrecomputedIndexes* indexes, const MatrixBase<float>& in,
    MatrixBase<float>* out) const {
  PropagateAffine(linear_params_, packed_linear_, bias_params_, in, out);
}

void FixedAffineComponent::Read(std::istream& is, bool binary) {
  // The type token may already have been consumed by the caller, in which case the record starts
  // at <LinearParams>.
  ExpectOneOrTwoTokens(is, binary, "<FixedAffineComponent>", "<LinearParams>");
  packed_linear_.Reset();
  linear_params_.Read(is, binary);
  ExpectToken(is, binary, "<BiasParams>");
  bias_params_.Read(is, binary);
  CheckBiasDim(Type(), linear_params_, bias_params_);
  ExpectToken(is, binary, "</FixedAffineComponent>");
}

void FixedAffineComponent::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<FixedAffineComponent>");
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "</FixedAffineComponent>");
}

Component* FixedAffineComponent::Copy() const {
  return new FixedAffineComponent(*this);
}

void FixedAffineComponent::Init(const MatrixBase<float>& matrix) {
  packed_linear_.Reset();
  // The second argument is not a file here, just the text that names the source in an error
  // message.
  SplitAffineMatrix(matrix, "FixedAffineComponent::Init", &linear_params_,
                    &bias_params_);
}

// ---- Fixed-point affine components ----

namespace {

// These names become part of Type() and so of the tokens in written records. Changing one makes
// existing records unreadable, and the numbers must agree with TypeCodeOf().
const char* TypeCodeName(int32_t code) {
  switch (code) {
    case 0: return "Int8";
    case 1: return "Int16";
    case 2: return "Int32";
    case 3: return "Float";
    default: return "Undef";
  }
}

// Any type other than the three integers falls through to 3, the code named "Float".
template <typename T>
constexpr int32_t TypeCodeOf() {
  return std::is_same<T, int8_t>::value    ? 0
         : std::is_same<T, int16_t>::value ? 1
         : std::is_same<T, int32_t>::value ? 2
                                           : 3;
}

// The kernels read one bias (and one scale) per weight row and verify no
// sizes, so a short vector would be read past its end on every frame.
template <typename Real>
void CheckPerRowDim(const std::string& type, const std::string& what,
                    int32_t rows, const VectorBase<Real>& v) {
  if (v.Dim() != rows) {
    KALDI_ERR << type << ": " << what << " has " << v.Dim()
              << " elements but the weight matrix has " << rows << " rows";
  }
}

// round(scale * row) into `out` (the quantiser clamps to T's range); a row
// of zeros gets the scale q, as if its largest absolute value were 1.
template <typename T>
float QuantizeRow(const float* row, int32_t n, float q, T* out) {
  const float max_abs = zelvar::FastMatrix::MaxAbs(row, static_cast<size_t>(n));
  // The largest absolute value of the row is mapped to q. With q = 127 the row (0.5, -0.125) gets
  // the scale 254 and becomes (127, -32). The test keeps a row of zeros from dividing by zero.
  const float scale = max_abs > 0.0f ? q / max_abs : q;
  zelvar::FastMatrix::SaturatingQuantize<T>(row, scale, static_cast<size_t>(n),
                                            out);
  return scale;
}

}  // namespace

// Binary weights are read directly in their own type. Text goes through 32-bit integers first, so
// a number such as 300 for an Int8 weight is reported with its position and not cut down to 8
// bits.
template <typename T>
void ReadIntegerWeights(std::istream& is, bool binary, Matrix<T>* weights) {
  if (binary) {
    weights->Read(is, binary);
    return;
  }
  Matrix<int32_t> wide;
  wide.Read(is, binary);
  for (int32_t r = 0; r < wide.NumRows(); ++r) {
    for (int32_t c = 0; c < wide.NumCols(); ++c) {
      const int32_t v = wide(r, c);
      if (v < std::numeric_limits<T>::min() ||
          v > std::numeric_limits<T>::max()) {
        KALDI_ERR << "Weight " << v << " at row " << r << ", column " << c
                  << " is outside the range of " << TypeCodeName(TypeCodeOf<T>())
                  << " weights";
      }
    }
  }
  // Left unfilled, since the copy below writes the whole matrix; the loop above has shown that the
  // values fit.
  weights->Resize(wide.NumRows(), wide.NumCols(), kUndefined);
  weights->CopyFromMat(wide);
}

// The template body stands in this source file, so other sources can link just the types
// instantiated here.
template void ReadIntegerWeights<int8_t>(std::istream&, bool,
                                         Matrix<int8_t>*);
template void ReadIntegerWeights<int16_t>(std::istream&, bool,
                                          Matrix<int16_t>*);

template <typename W, typename I, typename B>
FixedPointAffineComponent<W, I, B>::FixedPointAffineComponent() {
  // Must happen before Read() or Write(), because both build their tokens from Type(), which is
  // made of these codes.
  SetParamTypes();
}

template <typename W, typename I, typename B>
FixedPointAffineComponent<W, I, B>::FixedPointAffineComponent(
    const FixedPointAffineComponent& other)
    : input_scale_(other.input_scale_),
      weights_scale_(other.weights_scale_),
      use_bias_scales_(other.use_bias_scales_),
      linear_params_(other.linear_params_),
      bias_params_(other.bias_params_),
      bias_scales_(other.bias_scales_) {
  // The pointer to the matrix cache is not among the copied members, so the copy does not take
  // over the set; SetMatrixCacheData() has to be called on it separately.
  SetParamTypes();
}

template <typename W, typename I, typename B>
void FixedPointAffineComponent<W, I, B>::SetParamTypes() {
  weight_type_ = TypeCodeOf<W>();
  input_type_ = TypeCodeOf<I>();
  bias_type_ = TypeCodeOf<B>();
}

template <typename W, typename I, typename B>
std::string FixedPointAffineComponent<W, I, B>::Type() const {
  // For int8_t, int8_t and int32_t this gives "FixedPointAffineComponentInt8Int8Int32".
  return std::string("FixedPointAffineComponent") +
         TypeCodeName(weight_type_) + TypeCodeName(input_type_) +
         TypeCodeName(bias_type_);
}

template <typename W, typename I, typename B>
void FixedPointAffineComponent<W, I, B>::Propagate(
    const ComponentPrecomputedIndexes* indexes, const MatrixBase<float>& in,
    MatrixBase<float>* out) const {
  CheckPropagateShapes(*this, in, *out);
  Matrix<I> quantized(in.NumRows(), in.NumCols(), kUndefined);
  // The input is multiplied by input_scale_ and clamped to the range of I, so values beyond that
  // range are saturated and do not wrap. The matrix needs no initial values, as they are filled in
  // here.
  zelvar::FastMatrix::SaturatingQuantize<I>(in, input_scale_, &quantized);
  if (use_bias_scales_) {
    // The acquire load pairs with the release store in SetMatrixCacheData(), so the kernel sees
    // what was written to the set before its pointer was published.
    zelvar::FastMatrix::ApplyAffineTransform(
        quantized, linear_params_, bias_params_, bias_scales_, out,
        matrix_cache_data_.load(std::memory_order_acquire));
  } else {
    // Products of quantised input and weights carry both scales. With an input scale of 10 and a
    // weight scale of 254, 1.0 * 0.5 becomes 10 * 127 = 1270, which is 0.5 times the 2540 passed
    // here. The bias must be stored on that same scale.
    zelvar::FastMatrix::ApplyAffineTransform(quantized, linear_params_,
                                             bias_params_,
                                             input_scale_ * weights_scale_, out);
  }
}

template <typename W, typename I, typename B>
void FixedPointAffineComponent<W, I, B>::Read(std::istream& is, bool binary) {
  // The types are part of the token, so a record with Int16 weights raises here when read by an
  // Int8 component and is not misread.
  ExpectOneOrTwoTokens(is, binary, "<" + Type() + ">", "<InputScale>");
  ReadBasicType(is, binary, &input_scale_);
  std::string token;
  ReadToken(is, binary, &token);
  // This token decides the mode: one scale for the whole weight matrix, or one per weight row that
  // already includes the input scale.
  if (token == "<WeightsScale>") {
    ReadBasicType(is, binary, &weights_scale_);
  } else if (token == "<BiasScales>") {
    bias_scales_.Read(is, binary);
    use_bias_scales_ = true;
  } else {
    KALDI_ERR << "Expected token <WeightsScale> or <BiasScales>, got "
              << token;
  }
  ExpectToken(is, binary, "<LinearParams>");
  ReadIntegerWeights(is, binary, &linear_params_);
  ExpectToken(is, binary, "<BiasParams>");
  bias_params_.Read(is, binary);
  ExpectToken(is, binary, "</" + Type() + ">");
  CheckPerRowDim(Type(), "the bias", linear_params_.NumRows(), bias_params_);
  if (use_bias_scales_) {
    CheckPerRowDim(Type(), "<BiasScales>", linear_params_.NumRows(),
                   bias_scales_);
  }
}

template <typename W, typename I, typename B>
void FixedPointAffineComponent<W, I, B>::Write(std::ostream& os,
                                               bool binary) const {
  WriteToken(os, binary, "<" + Type() + ">");
  WriteToken(os, binary, "<InputScale>");
  WriteBasicType(os, binary, input_scale_);
  // Writes the scales of the active mode alone; Read() tells the mode from the token.
  if (use_bias_scales_) {
    WriteToken(os, binary, "<BiasScales>");
    bias_scales_.Write(os, binary);
  } else {
    WriteToken(os, binary, "<WeightsScale>");
    WriteBasicType(os, binary, weights_scale_);
  }
  WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  WriteToken(os, binary, "</" + Type() + ">");
}

template <typename W, typename I, typename B>
Component* FixedPointAffineComponent<W, I, B>::Copy() const {
  return new FixedPointAffineComponent<W, I, B>(*this);
}

// The set is kept by pointer and not owned, so it has to stay alive as long as Propagate() may use
// it. The function is const yet changes what later calls of Propagate() pass to the kernel.
template <typename W, typename I, typename B>
void FixedPointAffineComponent<W, I, B>::SetMatrixCacheData(
    std::set<void*>* cache) const {
  // A load first: a store on every call would make all the cores that run
  // sessions of the model contend for this cache line.
  if (matrix_cache_data_.load(std::memory_order_acquire) != cache) {
    matrix_cache_data_.store(cache, std::memory_order_release);
  }
}

// Replaces the weights and their scales and leaves bias_params_ alone. use_bias_scales_ must be
// chosen beforehand, as it decides between one scale per row and one for the matrix; row-wise,
// input_scale_ must be set as well.
template <typename W, typename I, typename B>
void FixedPointAffineComponent<W, I, B>::QuantizeWeights(
    const Matrix<float>& weights) {
  // The largest absolute weight is mapped to q, and the choice follows the input type, not the
  // weight type. A maximum of 0.5 gives the scale 254 for Int8 input and 8192 otherwise.
  const float q = input_type_ != kInt8 ? 4096.0f : 127.0f;
  const int32_t rows = weights.NumRows(), cols = weights.NumCols();
  linear_params_.Resize(rows, cols);
  if (use_bias_scales_) {
    bias_scales_.Resize(rows);
    for (int32_t r = 0; r < rows; ++r) {
      const float s = QuantizeRow(weights.RowData(r), cols, q,
                                  linear_params_.RowData(r));
      // The row's scale times the input scale is what the integer sums of this row carry: 254 and
      // 10 give 2540. A later change of input_scale_ would leave these values out of date.
      bias_scales_(r) = s * input_scale_;
    }
    return;
  }
  const float max_abs = zelvar::FastMatrix::MaxAbs(weights);
  weights_scale_ = max_abs > 0.0f ? q / max_abs : q;
  zelvar::FastMatrix::SaturatingQuantize<W>(weights, weights_scale_,
                                            &linear_params_);
}

// Goes back from integers to floats, but the rounding and clamping done when quantising are not
// undone, so the result is close to the first weights and not equal to them.
template <typename W, typename I, typename B>
void FixedPointAffineComponent<W, I, B>::DeQuantizeToMatrices(
    Matrix<float>* weights, Vector<float>* bias) const {
  // Just the single weights_scale_ is undone below, which would be wrong for weights that have a
  // scale per row.
  if (use_bias_scales_) {
    KALDI_ERR << "Not support dequantizing model quantized row-wise.";
  }
  weights->Resize(linear_params_.NumRows(), linear_params_.NumCols());
  for (int32_t r = 0; r < linear_params_.NumRows(); ++r) {
    for (int32_t c = 0; c < linear_params_.NumCols(); ++c) {
      (*weights)(r, c) = linear_params_(r, c) / weights_scale_;
    }
  }
  bias->Resize(bias_params_.Dim());
  // The bias is stored on the scale of the products, not of the weights: with scales 10 and 254 a
  // stored 1270 stands for 0.5.
  const float bias_scale = input_scale_ * weights_scale_;
  for (int32_t i = 0; i < bias_params_.Dim(); ++i) {
    (*bias)(i) = bias_params_(i) / bias_scale;
  }
}

// The member bodies stand in this source file, so these two combinations are the ones other
// sources can link. A new one needs its own line here, and ReadIntegerWeights for its weight type.
template class FixedPointAffineComponent<int8_t, int8_t, int32_t>;
template class FixedPointAffineComponent<int16_t, int16_t, int32_t>;

}  // namespace nnet3
}  // namespace kaldi
