#include "engine/nnet3/nnet-simple-component.h"

#include <sstream>

#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/kaldi-io.h"

namespace kaldi {
namespace nnet3 {
namespace {

// out = bias in every row, then out += in * linear^T on the fast product.
void PropagateAffine(const Matrix<float>& linear, const Vector<float>& bias,
                     const MatrixBase<float>& in, MatrixBase<float>* out) {
  out->CopyRowsFromVec(bias);
  out->AddMatMat(1.0f, in, kNoTrans, linear, kTrans, 1.0f);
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
  if (matrix.NumCols() < 1) {
    KALDI_ERR << "The matrix of " << what
              << " has no columns; its last column must hold the bias";
  }
  const int32_t input_dim = matrix.NumCols() - 1;
  *linear = matrix.ColRange(0, input_dim);
  bias->Resize(matrix.NumRows());
  bias->CopyColFromMat(matrix, input_dim);
}

void ReadMatrixFile(const std::string& matrix_filename, Matrix<float>* mat) {
  bool binary;
  Input ki(matrix_filename, &binary);
  mat->Read(ki.Stream(), binary);
}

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

std::string AffineStats(const Matrix<float>& linear,
                        const Vector<float>& bias) {
  std::ostringstream os;
  PrintParameterStats(os, "linear-params", linear);
  PrintParameterStats(os, "bias", bias, true);
  return os.str();
}

}  // namespace

// ---- AffineComponent ----

AffineComponent::AffineComponent(const AffineComponent& other)
    : UpdatableComponent(other),
      linear_params_(other.linear_params_),
      bias_params_(other.bias_params_) {}

AffineComponent::AffineComponent(const MatrixBase<float>& linear_params,
                                 const VectorBase<float>& bias_params)
    : linear_params_(linear_params), bias_params_(bias_params) {
  CheckBiasDim(Type(), linear_params_, bias_params_);
}

std::string AffineComponent::Info() const {
  return UpdatableComponent::Info() + AffineStats(linear_params_, bias_params_);
}

void AffineComponent::Propagate(const ComponentPrecomputedIndexes* indexes,
                                const MatrixBase<float>& in,
                                MatrixBase<float>* out) const {
  PropagateAffine(linear_params_, bias_params_, in, out);
}

void AffineComponent::ReadParams(std::istream& is, bool binary) {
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
  if (token != "<LinearParams>") ExpectToken(is, binary, "<LinearParams>");
  ReadParams(is, binary);
  std::string tok;
  ReadToken(is, binary, &tok);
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
  CheckBiasDim(Type(), linear, bias);
  bias_params_ = bias;
  if (linear_params_.NumRows() != linear.NumRows() ||
      linear_params_.NumCols() != linear.NumCols()) {
    linear_params_.Resize(linear.NumRows(), linear.NumCols());
  }
  linear_params_.CopyFromMat(linear);
}

void AffineComponent::Resize(int32_t input_dim, int32_t output_dim) {
  bias_params_.Resize(output_dim);
  linear_params_.Resize(output_dim, input_dim);
}

void AffineComponent::Init(int32_t input_dim, int32_t output_dim,
                           float param_stddev, float bias_stddev) {
  SetRandomParams(input_dim, output_dim, param_stddev, bias_stddev,
                  &linear_params_, &bias_params_);
}

void AffineComponent::Init(const std::string& matrix_filename) {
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
  while (tok.find("NaturalGradientAffineComponent>") == std::string::npos) {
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
  bias_params_.Add(bias_mean);
}

void NaturalGradientAffineComponent::Init(const std::string& matrix_filename) {
  AffineComponent::Init(matrix_filename);
}

// ---- LinearComponent ----

void LinearComponent::Propagate(const ComponentPrecomputedIndexes* indexes,
                                const MatrixBase<float>& in,
                                MatrixBase<float>* out) const {
  out->AddMatMat(1.0f, in, kNoTrans, params_, kTrans, 1.0f);
}

void LinearComponent::Read(std::istream& is, bool binary) {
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
  PropagateAffine(linear_params_, bias_params_, in, out);
}

void FixedAffineComponent::Read(std::istream& is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<FixedAffineComponent>", "<LinearParams>");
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
  SplitAffineMatrix(matrix, "FixedAffineComponent::Init", &linear_params_,
                    &bias_params_);
}

}  // namespace nnet3
}  // namespace kaldi
