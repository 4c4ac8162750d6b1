// The float components of the nnet3 network: row and batch normalisation,
// the element-wise non-linearities, a fixed per-column scale, a copy, and the
// affine kinds, which multiply their input by a weight matrix (and add a
// bias) on the fast matrix product, the acoustic model's inner loop; also the
// fixed-point affine components, whose weights and bias are integers and
// whose product runs on the integer kernels. Records written by training
// tools are accepted; only what inference uses is kept and written.
#ifndef ENGINE_NNET3_NNET_SIMPLE_COMPONENT_H_
#define ENGINE_NNET3_NNET_SIMPLE_COMPONENT_H_

#include <atomic>
#include <cstdint>
#include <istream>
#include <ostream>
#include <set>
#include <string>

#include "engine/nnet3/nnet-component-itf.h"
#include "matrix/fast_gemm.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace nnet3 {

class Nnet;

// Scales each row to a root mean square of target_rms, optionally appending
// the log of the row's scaled root mean square as one more column.
class NormalizeComponent : public Component {
 public:
  // The floor of the scaled mean square of a row (2^-66), which keeps an
  // all-zero row finite.
  static const float kSquaredNormFloor;

  NormalizeComponent() = default;
  NormalizeComponent(const NormalizeComponent& other) = default;
  NormalizeComponent& operator=(const NormalizeComponent&) = delete;

  int32_t InputDim() const override { return input_dim_; }
  // InputDim(), plus one log column per block with add_log_stddev.
  int32_t OutputDim() const override;
  std::string Info() const override;
  std::string Type() const override { return "NormalizeComponent"; }
  int32_t Properties() const override;
  // Raises the toolkit error for a record whose block dimension differs
  // from its input dimension: block-wise normalisation is not supported.
  void Propagate(const ComponentPrecomputedIndexes* indexes,
                 const MatrixBase<float>& in,
                 MatrixBase<float>* out) const override;
  // A "<BlockDim>" not above 0 raises the toolkit error.
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;
  Component* Copy() const override;

 private:
  int32_t input_dim_ = 0;
  int32_t block_dim_ = 0;
  float target_rms_ = 1.0f;
  bool add_log_stddev_ = false;
};

// Batch normalisation at inference: out = in * scale + offset, with the same
// block_dim-element scale and offset for every block of columns.
class BatchNormComponent : public Component {
 public:
  BatchNormComponent() = default;
  BatchNormComponent(const BatchNormComponent& other) = default;
  BatchNormComponent& operator=(const BatchNormComponent&) = delete;

  int32_t InputDim() const override { return dim_; }
  int32_t OutputDim() const override { return dim_; }
  std::string Info() const override;
  std::string Type() const override { return "BatchNormComponent"; }
  int32_t Properties() const override;
  // With block_dim < dim the matrices must be contiguous (stride equal to
  // the column count), as the contiguity flags ask of the compiler; each row
  // is then processed as dim / block_dim rows of block_dim columns.
  void Propagate(const ComponentPrecomputedIndexes* indexes,
                 const MatrixBase<float>& in,
                 MatrixBase<float>* out) const override;
  // Reads the derived form (offset and scale) or the training statistics,
  // from which the offset and scale are derived. A record whose dimensions
  // or vector lengths disagree raises the toolkit error.
  void Read(std::istream& is, bool binary) override;
  // Always the derived form.
  void Write(std::ostream& os, bool binary) const override;
  Component* Copy() const override;

 private:
  // out = in * scale + offset over rows of block_dim_ columns.
  void PropagateBlocks(const MatrixBase<float>& in,
                       MatrixBase<float>* out) const;
  // offset and scale from the sums and sums of squares of `count` rows.
  void ComputeDerived(double count, float epsilon, float target_rms,
                      const VectorBase<double>& stats_sum,
                      const VectorBase<double>& stats_sumsq);

  int32_t dim_ = 0;
  int32_t block_dim_ = 0;
  Vector<float> offset_;
  Vector<float> scale_;
};

// out = 1 / (1 + e^-in), element by element.
class SigmoidComponent : public NonlinearComponent {
 public:
  SigmoidComponent() = default;
  SigmoidComponent(const SigmoidComponent& other) = default;

  std::string Type() const override { return "SigmoidComponent"; }
  int32_t Properties() const override {
    return kSimpleComponent | kPropagateInPlace;
  }
  void Propagate(const ComponentPrecomputedIndexes* indexes,
                 const MatrixBase<float>& in,
                 MatrixBase<float>* out) const override;
  Component* Copy() const override;
};

// out = max(in, 0), element by element.
class RectifiedLinearComponent : public NonlinearComponent {
 public:
  RectifiedLinearComponent() = default;
  RectifiedLinearComponent(const RectifiedLinearComponent& other) = default;

  std::string Type() const override { return "RectifiedLinearComponent"; }
  int32_t Properties() const override {
    return kSimpleComponent | kLinearInInput | kPropagateInPlace |
           kBackpropNeedsOutput | kStoresStats;
  }
  void Propagate(const ComponentPrecomputedIndexes* indexes,
                 const MatrixBase<float>& in,
                 MatrixBase<float>* out) const override;
  Component* Copy() const override;
};

// Each output row is x - log(sum(e^x)) of its input row.
class LogSoftmaxComponent : public NonlinearComponent {
 public:
  LogSoftmaxComponent() = default;
  LogSoftmaxComponent(const LogSoftmaxComponent& other) = default;

  std::string Type() const override { return "LogSoftmaxComponent"; }
  int32_t Properties() const override {
    return kSimpleComponent | kBackpropNeedsOutput | kStoresStats;
  }
  void Propagate(const ComponentPrecomputedIndexes* indexes,
                 const MatrixBase<float>& in,
                 MatrixBase<float>* out) const override;
  Component* Copy() const override;
};

// out = in with column j multiplied by scales[j]. Also reads the records of
// trained per-element scales, whose parameters become the scales.
class FixedScaleComponent : public Component {
 public:
  FixedScaleComponent() = default;
  FixedScaleComponent(const FixedScaleComponent& other) = default;
  FixedScaleComponent& operator=(const FixedScaleComponent&) = delete;

  int32_t InputDim() const override { return scales_.Dim(); }
  int32_t OutputDim() const override { return scales_.Dim(); }
  // The base text with the dimensions, then the statistics of the scales.
  std::string Info() const override;
  std::string Type() const override { return "FixedScaleComponent"; }
  int32_t Properties() const override {
    return kSimpleComponent | kLinearInInput | kPropagateInPlace |
           kBackpropInPlace;
  }
  void Propagate(const ComponentPrecomputedIndexes* indexes,
                 const MatrixBase<float>& in,
                 MatrixBase<float>* out) const override;
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;
  Component* Copy() const override;

  void Init(const VectorBase<float>& scales);

  const Vector<float>& Scales() const { return scales_; }

 private:
  Vector<float> scales_;
};

// out = in.
class NoOpComponent : public Component {
 public:
  NoOpComponent() = default;
  NoOpComponent(const NoOpComponent& other) = default;
  NoOpComponent& operator=(const NoOpComponent&) = delete;

  int32_t InputDim() const override { return dim_; }
  int32_t OutputDim() const override { return dim_; }
  std::string Info() const override;
  std::string Type() const override { return "NoOpComponent"; }
  int32_t Properties() const override {
    return kSimpleComponent | kPropagateInPlace;
  }
  void Propagate(const ComponentPrecomputedIndexes* indexes,
                 const MatrixBase<float>& in,
                 MatrixBase<float>* out) const override;
  // A training record's "<BackpropScale>" is dropped.
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;
  Component* Copy() const override;

 private:
  int32_t dim_ = 0;
};

// out = bias + in * W^T, with W of OutputDim() rows and InputDim() columns.
class AffineComponent : public UpdatableComponent {
 public:
  AffineComponent() = default;
  AffineComponent(const AffineComponent& other);
  // Copies both parameters; the bias needs one element per weight row.
  AffineComponent(const MatrixBase<float>& linear_params,
                  const VectorBase<float>& bias_params);
  AffineComponent& operator=(const AffineComponent&) = delete;

  int32_t InputDim() const override { return linear_params_.NumCols(); }
  int32_t OutputDim() const override { return linear_params_.NumRows(); }
  // Type() and the statistics of the weights and of the bias.
  std::string Info() const override;
  std::string Type() const override { return "AffineComponent"; }
  int32_t Properties() const override {
    return kSimpleComponent | kUpdatableComponent | kLinearInParameters |
           kBackpropAdds | kBackpropNeedsInput;
  }
  void Propagate(const ComponentPrecomputedIndexes* indexes,
                 const MatrixBase<float>& in,
                 MatrixBase<float>* out) const override;
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;
  Component* Copy() const override;

  // Copies the parameters, reallocating the weights only on a shape change.
  virtual void SetParams(const VectorBase<float>& bias,
                         const MatrixBase<float>& linear);
  // Zero parameters of the given shape.
  virtual void Resize(int32_t input_dim, int32_t output_dim);

  const Matrix<float>& LinearParams() const { return linear_params_; }
  const Vector<float>& BiasParams() const { return bias_params_; }

  // Standard normal parameters scaled by the two deviations.
  void Init(int32_t input_dim, int32_t output_dim, float param_stddev,
            float bias_stddev);
  // The weights and, in the last column, the bias, from a matrix file.
  void Init(const std::string& matrix_filename);

 protected:
  // Reads the parameters after the training settings (ReadUpdatableCommon).
  void ReadParams(std::istream& is, bool binary);
  void WriteParams(std::ostream& os, bool binary) const;

  Matrix<float> linear_params_;
  Vector<float> bias_params_;
  // The weights packed for the product, made at the first propagation and
  // shared by every session; every change of the weights resets it.
  zelvar::fast_gemm::LazyPackedOperand<float> packed_linear_;
};

// An affine component trained with natural-gradient updates; at inference it
// is an AffineComponent under its own type name.
class NaturalGradientAffineComponent : public AffineComponent {
 public:
  NaturalGradientAffineComponent() = default;
  NaturalGradientAffineComponent(const NaturalGradientAffineComponent& other) =
      default;

  std::string Type() const override {
    return "NaturalGradientAffineComponent";
  }
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;
  Component* Copy() const override;

  // As AffineComponent::Init, then bias_mean is added to every bias element.
  void Init(int32_t input_dim, int32_t output_dim, float param_stddev,
            float bias_stddev, float bias_mean);
  void Init(const std::string& matrix_filename);
};

// out += in * W^T: adds onto what the output holds.
class LinearComponent : public UpdatableComponent {
 public:
  LinearComponent() = default;
  LinearComponent(const LinearComponent& other) = default;
  LinearComponent& operator=(const LinearComponent&) = delete;

  int32_t InputDim() const override { return params_.NumCols(); }
  int32_t OutputDim() const override { return params_.NumRows(); }
  std::string Info() const override { return "You do not need this info."; }
  std::string Type() const override { return "LinearComponent"; }
  int32_t Properties() const override {
    return kSimpleComponent | kUpdatableComponent | kPropagateAdds |
           kBackpropAdds | kBackpropNeedsInput;
  }
  void Propagate(const ComponentPrecomputedIndexes* indexes,
                 const MatrixBase<float>& in,
                 MatrixBase<float>* out) const override;
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;
  Component* Copy() const override;

  // Rows times columns of the weights.
  virtual int32_t NumParameters() const;

  const Matrix<float>& Params() const { return params_; }

 private:
  Matrix<float> params_;
  zelvar::fast_gemm::LazyPackedOperand<float> packed_params_;
};

// An affine transform that is not trained (for instance a fixed feature
// transform): out = bias + in * W^T.
class FixedAffineComponent : public Component {
 public:
  FixedAffineComponent() = default;
  FixedAffineComponent(const FixedAffineComponent& other) = default;
  FixedAffineComponent& operator=(const FixedAffineComponent&) = delete;

  int32_t InputDim() const override { return linear_params_.NumCols(); }
  int32_t OutputDim() const override { return linear_params_.NumRows(); }
  // The base text with the dimensions, then the parameter statistics.
  std::string Info() const override;
  std::string Type() const override { return "FixedAffineComponent"; }
  int32_t Properties() const override {
    return kSimpleComponent | kBackpropAdds;
  }
  void Propagate(const ComponentPrecomputedIndexes* indexes,
                 const MatrixBase<float>& in,
                 MatrixBase<float>* out) const override;
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;
  Component* Copy() const override;

  // The weights and, in the last column, the bias.
  void Init(const MatrixBase<float>& matrix);

  const Matrix<float>& LinearParams() const { return linear_params_; }
  const Vector<float>& BiasParams() const { return bias_params_; }

 private:
  Matrix<float> linear_params_;
  Vector<float> bias_params_;
  zelvar::fast_gemm::LazyPackedOperand<float> packed_linear_;
};

// Raises the toolkit error unless `in` has c.InputDim() columns and `out`
// c.OutputDim() columns and as many rows as `in`: the components' matrix
// operations and kernels do not check shapes themselves.
void CheckPropagateShapes(const Component& c, const MatrixBase<float>& in,
                          const MatrixBase<float>& out);

// Reads the integer weight matrix of a fixed-point or quantized record: in
// binary mode the matrix's own form, in text mode a 32-bit integer matrix
// whose every element must lie in T's range (else the toolkit error naming
// the value, its row and its column). T is int8_t or int16_t.
template <typename T>
void ReadIntegerWeights(std::istream& is, bool binary, Matrix<T>* weights);

// An affine layer over integers: out = in * W^T + bias with W of
// WeightType (int8_t or int16_t) and a 32-bit bias. The input is quantised
// as round(input_scale * x), clamped to InputType's range; the integer
// product is divided by the output scale of the weight row: input_scale *
// weights_scale for the whole matrix, or bias_scales[row] in the row-wise
// form. Instantiated for (int8_t, int8_t, int32_t) and (int16_t, int16_t,
// int32_t) only; the factory creates both.
template <typename WeightType, typename InputType, typename BiasType>
class FixedPointAffineComponent : public Component {
 public:
  // Element type codes of Type().
  enum { kInt8 = 0, kInt16 = 1, kInt32 = 2, kFloat = 3 };

  // Empty parameters, the whole-matrix form, the type codes set.
  FixedPointAffineComponent();
  // Copies the parameters, not the matrix-cache pointer.
  FixedPointAffineComponent(const FixedPointAffineComponent& other);
  FixedPointAffineComponent& operator=(const FixedPointAffineComponent&) =
      delete;

  // "FixedPointAffineComponent" and the names of the weight, input and bias
  // types, e.g. "FixedPointAffineComponentInt8Int8Int32".
  std::string Type() const override;
  int32_t InputDim() const override { return linear_params_.NumCols(); }
  int32_t OutputDim() const override { return linear_params_.NumRows(); }
  int32_t Properties() const override { return kSimpleComponent; }
  // Every element of `out` is overwritten; one temporary per call holds the
  // quantised input.
  void Propagate(const ComponentPrecomputedIndexes* indexes,
                 const MatrixBase<float>& in,
                 MatrixBase<float>* out) const override;
  // The opening tag is optional. A bias (and, in the row-wise form, the
  // bias scales) of another length than the weight rows is refused.
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;
  // The matrix-cache pointer is not copied.
  Component* Copy() const override;
  // Keeps the decodable's set for the row-wise kernel. Every session stores
  // the same set before every propagation, so the pointer is atomic and is
  // stored only when it changes.
  void SetMatrixCacheData(std::set<void*>* cache) const override;

  // Sets the type codes of this instantiation.
  void SetParamTypes();
  // Quantises float weights to +-127 (8-bit) or +-4096 (16-bit) per row in
  // the row-wise form (setting bias_scales) or for the whole matrix
  // (setting weights_scale). A row or matrix of zeros is quantised as if its
  // largest absolute value were 1. The bias and the input scale are kept.
  void QuantizeWeights(const Matrix<float>& weights);
  // The float weights and bias that the integers stand for; the row-wise
  // form raises the toolkit error.
  void DeQuantizeToMatrices(Matrix<float>* weights, Vector<float>* bias) const;

  float InputScale() const { return input_scale_; }
  float WeightsScale() const { return weights_scale_; }
  bool UseBiasScales() const { return use_bias_scales_; }
  const Matrix<WeightType>& LinearParams() const { return linear_params_; }
  const Vector<int32_t>& BiasParams() const { return bias_params_; }
  const Vector<float>& BiasScales() const { return bias_scales_; }

 private:
  // The network's quantiser sets the input scale, the form and the bias.
  friend class Nnet;

  int32_t weight_type_ = -1;
  int32_t input_type_ = -1;
  int32_t bias_type_ = -1;
  float input_scale_ = 0.0f;
  float weights_scale_ = 0.0f;
  bool use_bias_scales_ = false;
  Matrix<WeightType> linear_params_;
  Vector<int32_t> bias_params_;
  Vector<float> bias_scales_;
  mutable std::atomic<std::set<void*>*> matrix_cache_data_{nullptr};
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_SIMPLE_COMPONENT_H_
