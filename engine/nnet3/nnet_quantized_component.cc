/*
 * Implements reading, writing, copying and the forward pass of an affine layer with integer
 * weights. Read fills the scales, weights and bias and compares their lengths before it returns,
 * because Propagate passes these members straight to a kernel that does no such check. Write emits
 * the same fields in the order Read expects, so the two must change together. Propagate is const
 * and keeps its quantised input in a local matrix, so a call leaves the component unchanged.
 */
#include "engine/nnet3/nnet_quantized_component.h"

#include <cstdint>
#include <type_traits>

#include "engine/nnet3/nnet-parse.h"
#include "engine/nnet3/nnet-simple-component.h"
#include "matrix/fast_matrix.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"

namespace zelvar {
namespace {

// The returned suffix becomes part of Type() and so of the opening and closing tags in model
// files. Changing it would make existing records unreadable.
template <typename T>
const char* WeightTypeName() {
  return std::is_same<T, int8_t>::value ? "Int8" : "Int16";
}

// The kernel reads one node scale and one bias per weight row and verifies
// no sizes, so a short vector would be read past its end on every frame.
void CheckQuantizedRowDim(const std::string& type, const std::string& what,
                          int32_t rows, const kaldi::VectorBase<float>& v) {
  if (v.Dim() != rows) {
    KALDI_ERR << type << ": " << what << " has " << v.Dim()
              << " elements but the weight matrix has " << rows << " rows";
  }
}

}  // namespace

void CheckQuantizedWeightType(const std::string& name) {
  if (name != "Int8" && name != "Int16") {
    KALDI_ERR << "Unsupported weight type: " << name << ".";
  }
}

template <typename T>
std::string QuantizedAffineComponent<T>::Type() const {
  return std::string("QuantizedAffineComponent") + WeightTypeName<T>();
}

template <typename T>
void QuantizedAffineComponent<T>::CheckTypeConstraints() const {
  CheckQuantizedWeightType(WeightTypeName<T>());
}

template <typename T>
void QuantizedAffineComponent<T>::Propagate(
    const kaldi::nnet3::ComponentPrecomputedIndexes* indexes,
    const kaldi::MatrixBase<float>& in, kaldi::MatrixBase<float>* out) const {
  kaldi::nnet3::CheckPropagateShapes(*this, in, *out);
  // kUndefined skips the zero fill, which is sound because the next call writes the whole matrix.
  // With an input scale of 10, an input of 0.5 becomes 5.
  kaldi::Matrix<T> quantized(in.NumRows(), in.NumCols(), kaldi::kUndefined);
  FastMatrix::SaturatingQuantize<T>(in, input_scale_, &quantized);
  FastMatrix::ApplyAffineTransform(quantized, linear_params_, bias_params_,
                                   node_scales_, out, nullptr);
}

template <typename T>
void QuantizedAffineComponent<T>::Read(std::istream& is, bool binary) {
  // The factory consumes the opening tag to choose the class, so the stream may already stand at
  // <InputScale>.
  kaldi::nnet3::ExpectOneOrTwoTokens(is, binary, "<" + Type() + ">",
                                     "<InputScale>");
  kaldi::ReadBasicType(is, binary, &input_scale_);
  kaldi::ExpectToken(is, binary, "<NodeScales>");
  node_scales_.Read(is, binary);
  kaldi::ExpectToken(is, binary, "<LinearParams>");
  kaldi::nnet3::ReadIntegerWeights(is, binary, &linear_params_);
  kaldi::ExpectToken(is, binary, "<BiasParams>");
  bias_params_.Read(is, binary);
  kaldi::ExpectToken(is, binary, "</" + Type() + ">");
  // The checks wait until here because <NodeScales> comes before the weights that give the row
  // count. A failure throws with the members already overwritten.
  CheckQuantizedRowDim(Type(), "<NodeScales>", linear_params_.NumRows(),
                       node_scales_);
  CheckQuantizedRowDim(Type(), "the bias", linear_params_.NumRows(),
                       bias_params_);
}

template <typename T>
void QuantizedAffineComponent<T>::Write(std::ostream& os, bool binary) const {
  kaldi::WriteToken(os, binary, "<" + Type() + ">");
  kaldi::WriteToken(os, binary, "<InputScale>");
  kaldi::WriteBasicType(os, binary, input_scale_);
  kaldi::WriteToken(os, binary, "<NodeScales>");
  node_scales_.Write(os, binary);
  kaldi::WriteToken(os, binary, "<LinearParams>");
  linear_params_.Write(os, binary);
  kaldi::WriteToken(os, binary, "<BiasParams>");
  bias_params_.Write(os, binary);
  kaldi::WriteToken(os, binary, "</" + Type() + ">");
}

template <typename T>
kaldi::nnet3::Component* QuantizedAffineComponent<T>::Copy() const {
  return new QuantizedAffineComponent<T>(*this);
}

// The member templates are defined in this source file, so a further weight type needs its own
// lines here or its users will not link.
template class QuantizedComponent<int8_t>;
template class QuantizedComponent<int16_t>;
template class QuantizedAffineComponent<int8_t>;
template class QuantizedAffineComponent<int16_t>;

}  // namespace zelvar
