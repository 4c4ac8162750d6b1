// The float components of the nnet3 network. The affine kinds multiply their
// input by a weight matrix (and add a bias); this product is the acoustic
// model's inner loop and runs on the fast matrix product. Records written by
// training tools are accepted; only the parameters are kept and written.
#ifndef ENGINE_NNET3_NNET_SIMPLE_COMPONENT_H_
#define ENGINE_NNET3_NNET_SIMPLE_COMPONENT_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "engine/nnet3/nnet-component-itf.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace nnet3 {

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
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_SIMPLE_COMPONENT_H_
