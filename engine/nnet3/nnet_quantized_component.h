// The quantized affine components of the nnet3 network: integer weights with
// one output scale per weight row (the node scales) and a float bias added
// after scaling. The input is quantised with the record's input scale, the
// product runs on the integer kernels, and each output is divided by its
// node scale before the bias is added. These components are only read from
// model files.
//
//   std::unique_ptr<kaldi::nnet3::Component> c(
//       kaldi::nnet3::Component::ReadNew(is, binary));  // "<QuantizedAffine..."
#ifndef ENGINE_NNET3_NNET_QUANTIZED_COMPONENT_H_
#define ENGINE_NNET3_NNET_QUANTIZED_COMPONENT_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "engine/nnet3/nnet-component-itf.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {

// Raises the toolkit error "Unsupported weight type: <name>." unless `name`
// is "Int8" or "Int16", the weight types of the quantized components.
void CheckQuantizedWeightType(const std::string& name);

// Base of the quantized components over weight elements T: configuration
// lines are ignored and the backward operation does nothing.
template <typename T>
class QuantizedComponent : public kaldi::nnet3::Component {
 public:
  // Does nothing and reports nothing.
  void InitFromConfig(kaldi::nnet3::ConfigLine* cfl) override {}

  // Does nothing: these components are not trained.
  virtual void Backprop(
      const std::string& debug_info,
      const kaldi::nnet3::ComponentPrecomputedIndexes* indexes,
      const kaldi::MatrixBase<float>& in_value,
      const kaldi::MatrixBase<float>& out_value,
      const kaldi::MatrixBase<float>& out_deriv, void* memo,
      kaldi::nnet3::Component* to_update,
      kaldi::MatrixBase<float>* in_deriv) const {}
};

// out[r][j] = (sum over k of Q[r][k] * W[j][k]) / node_scales[j] + bias[j],
// with Q[r][k] = round(input_scale * in[r][k]) clamped to T's range.
// Instantiated for int8_t and int16_t.
template <typename T>
class QuantizedAffineComponent : public QuantizedComponent<T> {
 public:
  QuantizedAffineComponent() = default;
  QuantizedAffineComponent(const QuantizedAffineComponent& other) = default;
  QuantizedAffineComponent& operator=(const QuantizedAffineComponent&) =
      delete;

  // "QuantizedAffineComponentInt8" or "QuantizedAffineComponentInt16".
  std::string Type() const override;
  int32_t InputDim() const override { return linear_params_.NumCols(); }
  int32_t OutputDim() const override { return linear_params_.NumRows(); }
  int32_t Properties() const override {
    return kaldi::nnet3::kSimpleComponent;
  }
  // Every element of `out` is overwritten; one temporary per call holds the
  // quantised input.
  void Propagate(const kaldi::nnet3::ComponentPrecomputedIndexes* indexes,
                 const kaldi::MatrixBase<float>& in,
                 kaldi::MatrixBase<float>* out) const override;
  // The opening tag is optional. Node scales or a bias of another length
  // than the weight rows are refused.
  void Read(std::istream& is, bool binary) override;
  void Write(std::ostream& os, bool binary) const override;
  kaldi::nnet3::Component* Copy() const override;

  // Checks that T is a supported weight type (the factory calls it).
  void CheckTypeConstraints() const;

  float InputScale() const { return input_scale_; }
  const kaldi::Matrix<T>& LinearParams() const { return linear_params_; }
  const kaldi::Vector<float>& NodeScales() const { return node_scales_; }
  const kaldi::Vector<float>& BiasParams() const { return bias_params_; }

 private:
  float input_scale_ = 0.0f;
  kaldi::Matrix<T> linear_params_;
  kaldi::Vector<float> node_scales_;
  kaldi::Vector<float> bias_params_;
};

}  // namespace zelvar

#endif  // ENGINE_NNET3_NNET_QUANTIZED_COMPONENT_H_
