/*
 * Implements the layers of a neural network: creating them by type name, reading and writing them,
 * and computing their outputs. A name found in kComponentTypes gives an empty component, which
 * ReadNew fills from a model stream and NewFromString from a line of options. Propagate then maps
 * a matrix with one frame per row to an output matrix. Affine layers run on float or on integer
 * weights, chosen by a flag that Read or SetParams sets. Malformed input mostly raises an error
 * through KALDI_ERR, while an unsupported number type ends the process through a FATAL log line.
 */
#include "engine/dnn/nnet-component.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>

#include "base/log_lite.h"
#include "matrix/fast_matrix.h"
#include "util/io-funcs.h"
#include "util/kaldi-io.h"
#include "util/kaldi-error.h"
#include "util/kaldi-math.h"
#include "util/text-utils.h"

namespace kaldi {

namespace {

// ---- Factory table ----

template <class C>
Component* MakeComponent() {
  // Gives each type a plain function pointer for the table below. The new object belongs to the
  // caller.
  return new C;
}

struct ComponentType {
  const char* name;
  Component* (*make)();
};

// The names have to equal the type tokens of model files without their brackets, and the first
// word of an initializer line. A type without an entry cannot be created by name.
const ComponentType kComponentTypes[] = {
    {"SigmoidComponent", &MakeComponent<SigmoidComponent>},
    {"SoftmaxComponent", &MakeComponent<SoftmaxComponent>},
    {"RectifiedLinearComponent", &MakeComponent<RectifiedLinearComponent>},
    {"AffineComponent", &MakeComponent<AffineComponent>},
    {"FixedAffineComponent", &MakeComponent<FixedAffineComponent>},
    {"SpliceComponent", &MakeComponent<SpliceComponent>},
    {"AddShiftComponent", &MakeComponent<AddShiftComponent>},
    {"RescaleComponent", &MakeComponent<RescaleComponent>},
    {"SumGroupComponent", &MakeComponent<SumGroupComponent>},
};

// ---- Reading helpers ----

// Every component's Read starts here, so that a component can be read whole
// or after ReadNew has consumed its opening token: `first` is the opening
// token, `second` the first field token.
void ExpectOneOrTwoTokens(std::istream& is, bool binary,
                          const std::string& first,
                          const std::string& second) {
  // Both accepted paths leave the stream just after `second`, so the caller goes on with that
  // field's value. A splice layer continues after <InputDim> whether or not <SpliceComponent> was
  // still in front of it.
  std::string token;
  ReadToken(is, binary, &token);
  if (token == first) {
    ExpectToken(is, binary, second);
  } else if (token != second) {
    KALDI_ERR << "Expecting token " << first << " or " << second
              << " but got " << token;
  }
}

// ---- Option conversions of ParseFromString ----

bool ConvertOption(const std::string& text, int32_t* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would otherwise reject
  // a good number.
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  // Text without digits leaves `end` at the start. The limits catch numbers that fit long long but
  // not int32_t, such as 3000000000. On failure `value` stays untouched.
  if (end == begin || errno == ERANGE ||
      v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  // Trailing blanks were skipped, so what is left is other text: "8 " passes and "8x" fails.
  if (*end != '\0') return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// Looks at the first letter alone, in either case: "true" and "T" set true, "False" sets false,
// and "1" or an empty text is refused.
bool ConvertOption(const std::string& text, bool* value) {
  if (text.empty()) return false;
  switch (std::toupper(static_cast<unsigned char>(text[0]))) {
    case 'T':
      *value = true;
      return true;
    case 'F':
      *value = false;
      return true;
    default:
      return false;
  }
}

bool ConvertOption(const std::string& text, float* value) {
  return ConvertStringToReal(text, value);
}

bool ConvertOption(const std::string& text, std::string* value) {
  *value = text;
  return true;
}

bool ConvertOption(const std::string& text, std::vector<int32_t>* value) {
  // Empty fields are kept, so "1::2" and "1:" fail; on failure the vector
  // is left empty.
  return SplitStringToIntegers(text, ":", false, value);
}

// Finds the first piece that starts with "name=", converts it and removes it from `args`; the rest
// is joined again with single spaces. From "dim=8 x=1", asking for dim gives 8 and leaves "x=1".
// Callers refuse a non-empty remainder, which also catches repeats: "dim=8 dim=9" yields 8 and
// leaves "dim=9". When the name is absent, `args` and `value` stay as they were and the result is
// false.
template <typename T>
bool ParseOption(const std::string& name, std::string* args, T* value) {
  std::vector<std::string> pieces;
  SplitStringToVector(*args, " \t", true, &pieces);
  // The equals sign belongs to the prefix, so dim does not match a piece such as dimension=3.
  const std::string prefix = name + "=";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].compare(0, prefix.size(), prefix) != 0) continue;
    if (!ConvertOption(pieces[i].substr(prefix.size()), value)) {
      KALDI_ERR << "Bad option " << pieces[i];
    }
    std::string rest;
    for (size_t j = 0; j < pieces.size(); ++j) {
      if (j == i) continue;
      if (!rest.empty()) rest += ' ';
      rest += pieces[j];
    }
    *args = rest;
    return true;
  }
  return false;
}

// Resizes `out` to `in`'s shape when it differs (contents undefined) and
// copies `in` into it, for the components that then work in place.
void CopyToOutput(const MatrixBase<float>& in, Matrix<float>* out) {
  if (out->NumRows() != in.NumRows() || out->NumCols() != in.NumCols()) {
    out->Resize(in.NumRows(), in.NumCols(), kUndefined);
  }
  out->CopyFromMat(in);
}

// ---- Fixed-point type markers ----

AffineComponent::FixedPointType MarkerToType(const std::string& marker) {
  // The return after the FATAL line is there for the compiler, since that line ends the process.
  // The two functions below follow the same pattern.
  if (marker == "<Int8>") return AffineComponent::kInt8;
  if (marker == "<Int16>") return AffineComponent::kInt16;
  LOG("FATAL") << "Unsupported marker: " << marker;
  return AffineComponent::kInt8;
}

// The older layout names the input type by its largest value, 127 for int8 and 32767 for int16.
AffineComponent::FixedPointType RangeToType(int32_t range) {
  if (range == 127) return AffineComponent::kInt8;
  if (range == 32767) return AffineComponent::kInt16;
  LOG("FATAL") << "Unsupported range: " << range;
  return AffineComponent::kInt8;
}

// Inverse of MarkerToType, so that the markers Write stores can be read back.
const char* TypeToMarker(AffineComponent::FixedPointType type) {
  if (type == AffineComponent::kInt8) return "<Int8>";
  if (type == AffineComponent::kInt16) return "<Int16>";
  LOG("FATAL") << "Unsupported type: " << static_cast<int32_t>(type);
  return "";
}

[[noreturn]] void UnsupportedWeightsType(int32_t type) {
  LOG("FATAL") << "Unsupported weights type: " << type;
  std::abort();  // not reached: a FATAL line ends the process
}

// Ends the process unless `type` names an integer weight matrix.
void CheckWeightsType(AffineComponent::FixedPointType type) {
  if (type != AffineComponent::kInt8 && type != AffineComponent::kInt16) {
    UnsupportedWeightsType(type);
  }
}

}  // namespace

// ---- Component ----

Component* Component::NewComponentOfType(const std::string& type) {
  // Names must match exactly, including case. Null means an unknown type, which ReadNew and
  // NewFromString turn into an error.
  for (const ComponentType& entry : kComponentTypes) {
    if (type == entry.name) return entry.make();
  }
  return nullptr;
}

Component* Component::ReadNew(std::istream& is, bool binary) {
  return ReadNew(is, binary, std::numeric_limits<int64_t>::max());
}

Component* Component::ReadNew(std::istream& is, bool binary,
                              int64_t max_input_dim) {
  // The opening token is used up here to choose the type, which is why the Read methods also
  // accept a stream that starts at their first field.
  std::string type;
  ReadToken(is, binary, &type);
  // "<AffineComponent>" -> "AffineComponent". A token too short to hold
  // both brackets is no type token at all.
  if (type.size() < 2) {
    KALDI_ERR << "Expected a component type token such as <AffineComponent>, "
                 "got \"" << type << "\"";
  }
  type.erase(0, 1);
  type.erase(type.size() - 1, 1);
  // The unique_ptr frees the half-read component if Read raises an error; release() hands it to
  // the caller at the end.
  std::unique_ptr<Component> component(NewComponentOfType(type));
  if (component == nullptr) KALDI_ERR << "Unknown component type " << type;
  // SumGroupComponent builds a list with one entry per input column, so it is given the limit to
  // check before it allocates.
  if (auto* sum_group = dynamic_cast<SumGroupComponent*>(component.get())) {
    sum_group->Read(is, binary, max_input_dim);
  } else {
    component->Read(is, binary);
  }
  return component.release();
}

Component* Component::NewFromString(const std::string& line) {
  std::istringstream stream(line);
  std::string type;
  // "SigmoidComponent dim=8" splits into the type and "dim=8". std::ws drops the blanks between
  // them, and a line with a type alone leaves `args` empty.
  stream >> type >> std::ws;
  std::string args;
  std::getline(stream, args);
  std::unique_ptr<Component> component(NewComponentOfType(type));
  if (component == nullptr) {
    KALDI_ERR << "Bad initializer line (no such type of Component): " << line;
  }
  // Types whose InitFromString is unimplemented, such as AffineComponent and SpliceComponent,
  // raise an error here. They are set up through Init, SetParams or Read instead.
  component->InitFromString(args);
  return component.release();
}

// ---- ParseFromString ----

bool ParseFromString(const std::string& name, std::string* args,
                     int32_t* value) {
  // The pointer type of `value` selects the conversion. These overloads are the way in from other
  // files, since ParseOption is local to this one.
  return ParseOption(name, args, value);
}
bool ParseFromString(const std::string& name, std::string* args, bool* value) {
  return ParseOption(name, args, value);
}
bool ParseFromString(const std::string& name, std::string* args,
                     float* value) {
  return ParseOption(name, args, value);
}
bool ParseFromString(const std::string& name, std::string* args,
                     std::string* value) {
  return ParseOption(name, args, value);
}
bool ParseFromString(const std::string& name, std::string* args,
                     std::vector<int32_t>* value) {
  return ParseOption(name, args, value);
}

// ---- NonlinearComponent ----

void NonlinearComponent::InitFromString(std::string args) {
  // Parsing removes options from `args`, so the text as given is kept for the error message.
  const std::string given = args;
  int32_t dim = 0;
  const bool found = ParseFromString("dim", &args, &dim);
  // A leftover option counts as much as a bad dimension: "dim=8 foo=1" fails although dim was
  // read.
  if (!found || !args.empty() || dim < 1) {
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << given << "\"";
  }
  dim_ = dim;
  count_ = 0.0;
}

// Accepts three layouts after the dimension: both sums with a count, the older single sum, or no
// statistics. The token that follows the dimension decides which one it is.
void NonlinearComponent::Read(std::istream& is, bool binary) {
  const std::string close = "</" + Type() + ">";
  ExpectOneOrTwoTokens(is, binary, "<" + Type() + ">", "<Dim>");
  ReadBasicType(is, binary, &dim_);
  std::string token;
  ReadToken(is, binary, &token);
  if (token == "<ValueSum>") {
    value_sum_.Read(is, binary, false);
    ExpectToken(is, binary, "<DerivSum>");
    deriv_sum_.Read(is, binary, false);
    ExpectToken(is, binary, "<Count>");
    ReadBasicType(is, binary, &count_);
    ExpectToken(is, binary, close);
  } else if (token == "<Counts>") {
    // Older layout: only the output sums; the count is their total.
    value_sum_.Read(is, binary, false);
    // The total equals the number of frames where the outputs of one frame sum to one, as they do
    // after a softmax.
    count_ = zelvar::FastMatrix::Sum(value_sum_);
    ExpectToken(is, binary, close);
  }
  // Any other token (normally the closing one) ends the component; the
  // statistics keep what they held.
}

// Writes the fullest of the layouts that Read knows. The token order is shared with Read, so a
// change here needs the same change there.
void NonlinearComponent::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<" + Type() + ">");
  WriteToken(os, binary, "<Dim>");
  WriteBasicType(os, binary, dim_);
  WriteToken(os, binary, "<ValueSum>");
  value_sum_.Write(os, binary);
  WriteToken(os, binary, "<DerivSum>");
  deriv_sum_.Write(os, binary);
  WriteToken(os, binary, "<Count>");
  WriteBasicType(os, binary, count_);
  WriteToken(os, binary, "</" + Type() + ">");
}

// Sums and count take the same factor, so an average formed as sum / count stays the same.
void NonlinearComponent::Scale(float alpha) {
  value_sum_.Scale(alpha);
  deriv_sum_.Scale(alpha);
  count_ *= alpha;
}

// Works in place on a copy, as the softmax and rectified linear layers do. The function applies to
// single elements, so chunk_count plays no part.
void SigmoidComponent::Propagate(const MatrixBase<float>& in,
                                 int32_t chunk_count,
                                 Matrix<float>* out) const {
  CopyToOutput(in, out);
  zelvar::FastMatrix::ApplySigmoid(out);
}

void SoftmaxComponent::Propagate(const MatrixBase<float>& in,
                                 int32_t chunk_count,
                                 Matrix<float>* out) const {
  CopyToOutput(in, out);
  zelvar::FastMatrix::ApplySoftmax(out);
}

void RectifiedLinearComponent::Propagate(const MatrixBase<float>& in,
                                         int32_t chunk_count,
                                         Matrix<float>* out) const {
  CopyToOutput(in, out);
  // Flooring at zero is the rectifier max(x, 0): -2 becomes 0 and 3 stays 3.
  zelvar::FastMatrix::ApplyFloor(0.0f, out);
}

// ---- AffineComponent ----

void AffineComponent::InitFromString(std::string args) {
  KALDI_ERR << "Unimplemented!";
}

// Weights have one row per output and one column per input, and sit in one of three matrices. The
// type is checked first because the choice below would take anything other than int8 for int16.
int32_t AffineComponent::InputDim() const {
  if (!is_fixed_point_) return linear_params_.NumCols();
  CheckWeightsType(weights_type_);
  return weights_type_ == kInt8 ? linear_params_int8_.NumCols()
                                : linear_params_int16_.NumCols();
}

int32_t AffineComponent::OutputDim() const {
  if (!is_fixed_point_) return linear_params_.NumRows();
  CheckWeightsType(weights_type_);
  return weights_type_ == kInt8 ? linear_params_int8_.NumRows()
                                : linear_params_int16_.NumRows();
}

// One weight per input plus a bias for each output: 15 inputs and 8 outputs give 16 * 8 = 128.
int32_t AffineComponent::GetParameterDim() const {
  return (InputDim() + 1) * OutputDim();
}

// Clears the float parameters; integer weights and bias are not touched. With as_gradient the
// component is also marked as holding a gradient, a flag that Write stores and Read restores.
void AffineComponent::SetZero(bool as_gradient) {
  if (as_gradient) {
    learning_rate_ = 1.0f;
    is_gradient_ = true;
  }
  linear_params_.SetZero();
  bias_params_.SetZero();
}

// Float weights and bias take the same factor, so the layer's output is scaled by alpha as a
// whole.
void AffineComponent::Scale(float alpha) {
  linear_params_.Scale(alpha);
  bias_params_.Scale(alpha);
}

namespace {

// Keeps the target's memory when the shape already fits. A resized target may start undefined
// because the copy overwrites it.
template <typename T>
void CopyMatrix(const MatrixBase<T>& from, Matrix<T>* to) {
  if (to->NumRows() != from.NumRows() || to->NumCols() != from.NumCols()) {
    to->Resize(from.NumRows(), from.NumCols(), kUndefined);
  }
  to->CopyFromMat(from);
}

template <typename T>
void CopyVector(const VectorBase<T>& from, Vector<T>* to) {
  to->Resize(from.Dim(), kUndefined);
  to->CopyFromVec(from);
}

}  // namespace

// Copies both arguments, so the caller may pass temporaries. The caller also has to supply one
// bias element per row of `linear`; Read makes that comparison for models from a stream.
void AffineComponent::SetParams(const VectorBase<float>& bias,
                                const MatrixBase<float>& linear) {
  CopyVector(bias, &bias_params_);
  CopyMatrix(linear, &linear_params_);
}

// This overload fills the int8 matrix, so weights_type has to be kInt8: InputDim, Write and
// Propagate choose the matrix by that value, not by the overload used. Setting is_fixed_point_
// moves the component to the integer path.
void AffineComponent::SetParams(const VectorBase<int32_t>& bias,
                                const MatrixBase<int8_t>& linear,
                                float weights_scale,
                                FixedPointType weights_type, float input_scale,
                                FixedPointType input_type) {
  CopyVector(bias, &bias_params_int32_);
  CopyMatrix(linear, &linear_params_int8_);
  weights_scale_ = weights_scale;
  weights_type_ = weights_type;
  input_scale_ = input_scale;
  input_type_ = input_type;
  is_fixed_point_ = true;
}

// The int16 form needs weights_type kInt16 and, for Propagate, input_type kInt16, since int8
// inputs go with int8 weights alone.
void AffineComponent::SetParams(const VectorBase<int32_t>& bias,
                                const MatrixBase<int16_t>& linear,
                                float weights_scale,
                                FixedPointType weights_type, float input_scale,
                                FixedPointType input_type) {
  CopyVector(bias, &bias_params_int32_);
  CopyMatrix(linear, &linear_params_int16_);
  weights_scale_ = weights_scale;
  weights_type_ = weights_type;
  input_scale_ = input_scale;
  input_type_ = input_type;
  is_fixed_point_ = true;
}

void AffineComponent::Init(float learning_rate, int32_t input_dim,
                           int32_t output_dim, float weight_stddev,
                           float bias_stddev) {
  learning_rate_ = learning_rate;
  linear_params_.Resize(output_dim, input_dim);
  bias_params_.Resize(output_dim);
  linear_params_.SetRandn();
  linear_params_.Scale(weight_stddev);
  for (int32_t i = 0; i < output_dim; ++i) {
    // The Box-Muller method turns two uniform numbers into one normal number with mean 0 and
    // deviation 1. Adding 1 keeps r1 above zero, where the logarithm would be infinite, and the
    // divisor, 2^31 + 1, keeps it below one for Rand() up to 2^31 - 1.
    const double r1 = (Rand() + 1.0) / 2147483649.0;
    const double r2 = (Rand() + 1.0) / 2147483649.0;
    bias_params_(i) =
        static_cast<float>(std::sqrt(-2.0 * std::log(r1)) * std::cos(2.0 * M_PI * r2));
  }
  bias_params_.Scale(bias_stddev);
}

// The token after the learning rate tells the float layout from the integer one. Integer layers
// come in two forms, one with named types and an older one with an input range. Some later fields
// are optional, so the code reads one token ahead and branches on it.
void AffineComponent::Read(std::istream& is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<AffineComponent>", "<LearningRate>");
  ReadBasicType(is, binary, &learning_rate_);
  std::string token;
  ReadToken(is, binary, &token);
  if (token == "<LinearParams>") {
    linear_params_.Read(is, binary, false);
    ExpectToken(is, binary, "<BiasParams>");
    bias_params_.Read(is, binary, false);
  } else if (token == "<IsFixedPoint>") {
    is_fixed_point_ = true;
    ReadToken(is, binary, &token);
    if (token == "<WeightsType>") {
      ReadToken(is, binary, &token);
      weights_type_ = MarkerToType(token);
      ExpectToken(is, binary, "<WeightsScale>");
      ReadBasicType(is, binary, &weights_scale_);
      ExpectToken(is, binary, "<InputType>");
      ReadToken(is, binary, &token);
      input_type_ = MarkerToType(token);
      ExpectToken(is, binary, "<InputScale>");
      ReadBasicType(is, binary, &input_scale_);
    } else if (token == "<QuantizationScale>") {
      // Older layout: int8 weights, the input type given by its range.
      weights_type_ = kInt8;
      ReadBasicType(is, binary, &weights_scale_);
      ExpectToken(is, binary, "<PreviousLayerRange>");
      int32_t range = 0;
      ReadBasicType(is, binary, &range);
      input_type_ = RangeToType(range);
      ExpectToken(is, binary, "<PreviousLayerScale>");
      ReadBasicType(is, binary, &input_scale_);
    } else {
      LOG("FATAL") << "Unexpected token: " << token;
    }
    ExpectToken(is, binary, "<LinearParams>");
    // The type read above decides which matrix the stream holds; reading it with the other element
    // width would misplace the fields that follow.
    CheckWeightsType(weights_type_);
    if (weights_type_ == kInt8) {
      linear_params_int8_.Read(is, binary, false);
    } else {
      linear_params_int16_.Read(is, binary, false);
    }
    ExpectToken(is, binary, "<BiasParams>");
    bias_params_int32_.Read(is, binary, false);
  }
  // From here the token is old input statistics, the gradient flag or the end of the component.
  // The statistics are read just to move past them, after which the next token is needed.
  ReadToken(is, binary, &token);
  if (token == "<AvgInput>") {
    // Older layout: input statistics that nothing uses.
    Vector<float> avg_input;
    avg_input.Read(is, binary, false);
    ExpectToken(is, binary, "<AvgInputCount>");
    float avg_input_count = 0.0f;
    ReadBasicType(is, binary, &avg_input_count);
    ReadToken(is, binary, &token);
  }
  if (token == "<IsGradient>") {
    ReadBasicType(is, binary, &is_gradient_);
    ExpectToken(is, binary, "</AffineComponent>");
  } else {
    // Without the flag, the token just read is normally the closing one, so nothing more is taken
    // from the stream.
    is_gradient_ = false;
  }

  // Propagate sizes its output by the bias and reads one bias element per
  // weight row: a model whose sizes disagree would read or write past them.
  const int32_t bias_dim =
      is_fixed_point_ ? bias_params_int32_.Dim() : bias_params_.Dim();
  // For example, 8 weight rows with 7 bias elements are refused. OutputDim reports the rows of the
  // matrix in use, so one comparison serves the float, int8 and int16 forms.
  if (bias_dim != OutputDim()) {
    KALDI_ERR << "AffineComponent: the bias has " << bias_dim
              << " elements but the "
              << (is_fixed_point_ ? (weights_type_ == kInt8 ? "int8" : "int16")
                                  : "float")
              << " weights have " << OutputDim() << " rows";
  }
}

// Integer layers are written in the form with named types; the older form with an input range is
// read but not written. Both branches end with the gradient flag.
void AffineComponent::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<AffineComponent>");
  WriteToken(os, binary, "<LearningRate>");
  WriteBasicType(os, binary, learning_rate_);
  if (is_fixed_point_) {
    CheckWeightsType(weights_type_);
    WriteToken(os, binary, "<IsFixedPoint>");
    WriteToken(os, binary, "<WeightsType>");
    WriteToken(os, binary, TypeToMarker(weights_type_));
    WriteToken(os, binary, "<WeightsScale>");
    WriteBasicType(os, binary, weights_scale_);
    WriteToken(os, binary, "<InputType>");
    WriteToken(os, binary, TypeToMarker(input_type_));
    WriteToken(os, binary, "<InputScale>");
    WriteBasicType(os, binary, input_scale_);
    WriteToken(os, binary, "<LinearParams>");
    if (weights_type_ == kInt8) {
      linear_params_int8_.Write(os, binary);
    } else {
      linear_params_int16_.Write(os, binary);
    }
    WriteToken(os, binary, "<BiasParams>");
    bias_params_int32_.Write(os, binary);
  } else {
    WriteToken(os, binary, "<LinearParams>");
    linear_params_.Write(os, binary);
    WriteToken(os, binary, "<BiasParams>");
    bias_params_.Write(os, binary);
  }
  WriteToken(os, binary, "<IsGradient>");
  WriteBasicType(os, binary, is_gradient_);
  WriteToken(os, binary, "</AffineComponent>");
}

namespace {

// Inputs are rounded and clamped to Q's range, so an input beyond the range
// keeps its sign instead of wrapping around.
template <typename Q>
void Quantise(const MatrixBase<float>& in, float input_scale,
              Matrix<Q>* quantised) {
  // A rounded value of 200 becomes 127 for int8, where wrapping around would give -56. The matrix
  // may start undefined because the next call fills it.
  quantised->Resize(in.NumRows(), in.NumCols(), kUndefined);
  zelvar::FastMatrix::SaturatingQuantize(in, input_scale, quantised);
}

}  // namespace

// Float layers go straight to the matrix code. Integer layers first quantise the input to
// input_type_, then combine it with integer weights and bias, and one scale leads back to float
// output.
void AffineComponent::Propagate(const MatrixBase<float>& in,
                                int32_t chunk_count,
                                Matrix<float>* out) const {
  if (!is_fixed_point_) {
    zelvar::FastMatrix::ApplyAffineTransform(in, linear_params_,
                                             bias_params_, out);
    return;
  }
  out->Resize(in.NumRows(), bias_params_int32_.Dim(), kSetZero);
  // A quantised weight times a quantised input carries both scales, so their product is the one
  // factor passed along.
  const float scale = weights_scale_ * input_scale_;
  if (input_type_ == kInt8) {
    // Three pairs of types are supported: int8 input with int8 weights, and int16 input with
    // either width. Int8 input with int16 weights ends the process.
    if (weights_type_ != kInt8) UnsupportedWeightsType(weights_type_);
    Matrix<int8_t> quantised;
    Quantise(in, input_scale_, &quantised);
    zelvar::FastMatrix::ApplyAffineTransform(quantised, linear_params_int8_,
                                             bias_params_int32_, scale, out);
  } else if (input_type_ == kInt16) {
    if (weights_type_ != kInt8 && weights_type_ != kInt16) {
      UnsupportedWeightsType(weights_type_);
    }
    Matrix<int16_t> quantised;
    Quantise(in, input_scale_, &quantised);
    if (weights_type_ == kInt16) {
      zelvar::FastMatrix::ApplyAffineTransform(
          quantised, linear_params_int16_, bias_params_int32_, scale, out);
    } else {
      zelvar::FastMatrix::ApplyAffineTransform(
          quantised, linear_params_int8_, bias_params_int32_, scale, out);
    }
  } else {
    LOG("FATAL") << "Unsupported input type: "
                 << static_cast<int32_t>(input_type_);
  }
}

// ---- SpliceComponent ----

SpliceComponent::SpliceComponent(const SpliceComponent& other)
    : Component(other),
      input_dim_(other.input_dim_),
      left_context_(other.left_context_),
      right_context_(other.right_context_),
      const_component_dim_(other.const_component_dim_),
      frame_subsampling_factor_(1) {}

void SpliceComponent::InitFromString(std::string args) {
  KALDI_ERR << "Unimplemented!";
}

// Constant columns appear once and the others once per frame of the window. With input 5, two
// columns of it constant, and one context frame on each side, this is 2 + 3 * 3 = 11.
int32_t SpliceComponent::OutputDim() const {
  return const_component_dim_ + (left_context_ + right_context_ + 1) *
                                    (input_dim_ - const_component_dim_);
}

// The constant columns are the last const_component_dim of the input, so the caller has to keep
// that number at or below input_dim.
void SpliceComponent::Init(int32_t input_dim, int32_t left_context,
                           int32_t right_context,
                           int32_t const_component_dim) {
  input_dim_ = input_dim;
  left_context_ = left_context;
  right_context_ = right_context;
  const_component_dim_ = const_component_dim;
}

// Uses the component's own subsampling factor, which the copy constructor sets back to 1 instead
// of copying.
void SpliceComponent::Propagate(const MatrixBase<float>& in,
                                int32_t chunk_count,
                                Matrix<float>* out) const {
  PropagateSubsampled(in, chunk_count, frame_subsampling_factor_, out);
}

// Splices each chunk on its own, so no window crosses a chunk border and a chunk loses its left
// and right context rows. Five rows with one context frame on each side give three rows, and a
// factor of 2 keeps rows 0 and 2 of them. The factor counts through the joined output of the
// chunks, not from the start of each chunk.
void SpliceComponent::PropagateSubsampled(const MatrixBase<float>& in,
                                          int32_t chunk_count,
                                          int32_t frame_subsampling_factor,
                                          Matrix<float>* out) const {
  if (chunk_count < 1 || in.NumRows() % chunk_count != 0) {
    KALDI_ERR << "Number of chunks " << chunk_count << "does not divide "
              << "number of frames " << in.NumRows();
  }
  const int32_t chunk_in = in.NumRows() / chunk_count;
  const int32_t chunk_out = chunk_in - left_context_ - right_context_;
  if (chunk_out <= 0) {
    KALDI_ERR << "Splicing features: output will have zero dimension. "
              << "Probably a code error.";
  }
  const int32_t total = chunk_count * chunk_out;
  // Factors of zero or below mean no subsampling, which also keeps a zero divisor out of the row
  // count.
  const int32_t step =
      frame_subsampling_factor > 1 ? frame_subsampling_factor : 1;
  // The kept row count is computed in single precision, as callers size
  // their outputs that way.
  const int32_t kept =
      step > 1 ? static_cast<int32_t>(
                     std::ceil(static_cast<float>(total) / static_cast<float>(step)))
               : total;
  out->Resize(kept, OutputDim(), kSetZero);

  const int32_t spliced = input_dim_ - const_component_dim_;
  const size_t spliced_bytes = sizeof(float) * spliced;
  const size_t const_bytes = sizeof(float) * const_component_dim_;
  const int32_t blocks = left_context_ + right_context_ + 1;
  // Only the kept rows are built: row o of the output is row o * step of
  // the full splice. A float-rounded count past the last row leaves zeros.
  for (int32_t o = 0; o < kept; ++o) {
    // Computed in 64 bits, since o * step may pass the int32_t range before the test below stops
    // the loop.
    const int64_t t = static_cast<int64_t>(o) * step;
    if (t >= total) break;
    const int32_t chunk = static_cast<int32_t>(t / chunk_out);
    // The result is the leftmost row of the window, not its centre. With two chunks of five rows
    // and one context frame on each side, chunk_out is 3; t = 4 is row 1 of chunk 1, so first is 5
    // + 1 = 6 and rows 6, 7 and 8 are joined.
    const int32_t first = chunk * chunk_in + static_cast<int32_t>(t % chunk_out);
    float* dst = out->RowData(o);
    for (int32_t k = 0; k < blocks; ++k) {
      std::memcpy(dst + static_cast<int64_t>(k) * spliced,
                  in.RowData(first + k), spliced_bytes);
    }
    // The constant columns go after the spliced blocks and are taken once, from the leftmost row
    // of the window.
    if (const_component_dim_ != 0) {
      std::memcpy(dst + static_cast<int64_t>(blocks) * spliced,
                  in.RowData(first) + spliced, const_bytes);
    }
  }
}

void SpliceComponent::Read(std::istream& is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<SpliceComponent>", "<InputDim>");
  ReadBasicType(is, binary, &input_dim_);
  ExpectToken(is, binary, "<LeftContext>");
  ReadBasicType(is, binary, &left_context_);
  ExpectToken(is, binary, "<RightContext>");
  ReadBasicType(is, binary, &right_context_);
  ExpectToken(is, binary, "<ConstComponentDim>");
  ReadBasicType(is, binary, &const_component_dim_);
  ExpectToken(is, binary, "</SpliceComponent>");
}

// The subsampling factor is not part of the format, so a component read back does not learn it
// from the model.
void SpliceComponent::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<SpliceComponent>");
  WriteToken(os, binary, "<InputDim>");
  WriteBasicType(os, binary, input_dim_);
  WriteToken(os, binary, "<LeftContext>");
  WriteBasicType(os, binary, left_context_);
  WriteToken(os, binary, "<RightContext>");
  WriteBasicType(os, binary, right_context_);
  WriteToken(os, binary, "<ConstComponentDim>");
  WriteBasicType(os, binary, const_component_dim_);
  WriteToken(os, binary, "</SpliceComponent>");
}

// ---- AddShiftComponent and RescaleComponent ----

void AddShiftComponent::InitFromString(std::string args) {
  KALDI_ERR << "Unimplemented!";
}

void AddShiftComponent::Propagate(const MatrixBase<float>& in,
                                  int32_t chunk_count,
                                  Matrix<float>* out) const {
  // One shift per column is added to each row, so shift_ needs as many elements as `in` has
  // columns.
  CopyToOutput(in, out);
  zelvar::FastMatrix::ApplyAddShift(shift_, out);
}

void AddShiftComponent::Read(std::istream& is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<AddShiftComponent>", "<ShiftVector>");
  shift_.Read(is, binary, false);
  ExpectToken(is, binary, "</AddShiftComponent>");
}

void AddShiftComponent::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<AddShiftComponent>");
  WriteToken(os, binary, "<ShiftVector>");
  shift_.Write(os, binary);
  WriteToken(os, binary, "</AddShiftComponent>");
}

void RescaleComponent::InitFromString(std::string args) {
  KALDI_ERR << "Unimplemented!";
}

void RescaleComponent::Propagate(const MatrixBase<float>& in,
                                 int32_t chunk_count,
                                 Matrix<float>* out) const {
  // One factor per column multiplies each row: a value of 21 in a column with scale 10 becomes
  // 210.
  CopyToOutput(in, out);
  zelvar::FastMatrix::ApplyRescale(scale_, out);
}

void RescaleComponent::Read(std::istream& is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<RescaleComponent>", "<ScaleVector>");
  scale_.Read(is, binary, false);
  ExpectToken(is, binary, "</RescaleComponent>");
}

void RescaleComponent::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<RescaleComponent>");
  WriteToken(os, binary, "<ScaleVector>");
  scale_.Write(os, binary);
  WriteToken(os, binary, "</RescaleComponent>");
}

// ---- SumGroupComponent ----

void SumGroupComponent::InitFromString(std::string args) {
  const std::string given = args;
  std::vector<int32_t> sizes;
  const bool found = ParseFromString("sizes", &args, &sizes);
  bool negative = false;
  // Negative sizes are refused, but zero is accepted as a group without columns. "sizes=2:3" makes
  // two groups over five columns.
  for (int32_t size : sizes) negative = negative || size < 0;
  if (!found || !args.empty() || negative) {
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << given << "\"";
  }
  Init(sizes);
}

void SumGroupComponent::Init(const std::vector<int32_t>& sizes) {
  // The columns are listed one by one, so their total must be a dimension
  // before anything is allocated for them.
  int64_t total = 0;
  // Summed in 64 bits so that a total past the int32_t range is noticed instead of wrapping
  // around.
  for (int32_t size : sizes) total += size > 0 ? size : 0;
  if (total > std::numeric_limits<int32_t>::max()) {
    KALDI_ERR << "SumGroupComponent: the group sizes add up to " << total
              << " columns, more than a dimension can hold";
  }
  group_ranges_.clear();
  column_groups_.clear();
  column_groups_.reserve(static_cast<size_t>(total));
  int32_t first = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Ranges are half open, the end not included, and follow one another. Sizes 2 and 3 give {0,
    // 2} and {2, 5}, column_groups_ becomes 0, 0, 1, 1, 1, and the dimensions are 5 in and 2 out.
    group_ranges_.push_back(Int32Pair{first, first + sizes[i]});
    for (int32_t c = 0; c < sizes[i]; ++c) {
      column_groups_.push_back(static_cast<int32_t>(i));
    }
    first += sizes[i];
  }
  input_dim_ = first;
  output_dim_ = static_cast<int32_t>(sizes.size());
}

// Recovers the sizes from the widths of the ranges, which is the form that Write stores.
void SumGroupComponent::GetSizes(std::vector<int32_t>* sizes) const {
  sizes->resize(group_ranges_.size());
  for (size_t i = 0; i < group_ranges_.size(); ++i) {
    (*sizes)[i] = group_ranges_[i].second - group_ranges_[i].first;
  }
}

void SumGroupComponent::SumColumnRanges(const MatrixBase<float>& in,
                                        const std::vector<Int32Pair>& ranges,
                                        Matrix<float>* out) {
  // The caller sizes `out` beforehand, with one column per range, as Propagate does.
  out->SumColumnRanges(in, ranges.data(), static_cast<int32_t>(ranges.size()));
}

void SumGroupComponent::Propagate(const MatrixBase<float>& in,
                                  int32_t chunk_count,
                                  Matrix<float>* out) const {
  out->Resize(in.NumRows(), output_dim_, kUndefined);
  SumColumnRanges(in, group_ranges_, out);
}

void SumGroupComponent::Read(std::istream& is, bool binary) {
  Read(is, binary, std::numeric_limits<int64_t>::max());
}

void SumGroupComponent::Read(std::istream& is, bool binary,
                             int64_t max_input_dim) {
  ExpectOneOrTwoTokens(is, binary, "<SumGroupComponent>", "<Sizes>");
  std::vector<int32_t> sizes;
  ReadIntegerVector(is, binary, &sizes);
  // The format closes with its opening token again.
  ExpectToken(is, binary, "<SumGroupComponent>");
  // The limit is checked before Init because Init allocates one entry per column. Sizes 2 and 3
  // against a limit of 4 fail here, as 5 > 4.
  int64_t total = 0;
  for (int32_t size : sizes) total += size > 0 ? size : 0;
  if (total > max_input_dim) {
    KALDI_ERR << "SumGroupComponent: the group sizes add up to " << total
              << " columns, more than the " << max_input_dim
              << " its input can have";
  }
  Init(sizes);
}

void SumGroupComponent::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<SumGroupComponent>");
  WriteToken(os, binary, "<Sizes>");
  std::vector<int32_t> sizes;
  GetSizes(&sizes);
  WriteIntegerVector(os, binary, sizes);
  // Read demands the opening token again at the end, so a closing token with a slash would make
  // the model unreadable.
  WriteToken(os, binary, "<SumGroupComponent>");
}

// ---- FixedAffineComponent ----

void FixedAffineComponent::InitFromString(std::string args) {
  const std::string given = args;
  std::string matrix_name;
  const bool found = ParseFromString("matrix", &args, &matrix_name);
  if (!found || !args.empty()) {
    KALDI_ERR << "Invalid initializer for layer of type " << Type() << ": \""
              << given << "\"";
  }
  bool binary = false;
  // Opening the input also finds out whether the data is binary, so `binary` has its real value
  // just before mat.Read needs it.
  Input input(matrix_name, &binary);
  Matrix<float> mat;
  mat.Read(input.Stream(), binary, false);
  Init(mat);
}

// The last column is the bias and the ones before it are the weights: a 4 x 9 matrix becomes 4 x 8
// weights and 4 bias elements.
void FixedAffineComponent::Init(const MatrixBase<float>& mat) {
  if (mat.NumCols() < 1) {
    KALDI_ERR << "FixedAffineComponent: a matrix of " << mat.NumRows()
              << " x " << mat.NumCols()
              << " has no column for the bias";
  }
  const int32_t linear_cols = mat.NumCols() - 1;
  linear_params_.Resize(mat.NumRows(), linear_cols, kUndefined);
  // A matrix of one column is a bias alone, so there is no range of columns to copy.
  if (linear_cols > 0) {
    linear_params_.CopyFromMat(mat.ColRange(0, linear_cols));
  }
  bias_params_.Resize(mat.NumRows(), kUndefined);
  bias_params_.CopyColFromMat(mat, linear_cols);
}

std::string FixedAffineComponent::Info() const {
  LOG("INFO") << "FixedAffineComponent's Info() has not been implemented!";
  return "";
}

void FixedAffineComponent::Propagate(const MatrixBase<float>& in,
                                     int32_t chunk_count,
                                     Matrix<float>* out) const {
  zelvar::FastMatrix::ApplyAffineTransform(in, linear_params_, bias_params_,
                                           out);
}

// Unlike AffineComponent there is one layout: weights, bias and closing token follow in the order
// that Write puts them out.
void FixedAffineComponent::Read(std::istream& is, bool binary) {
  ExpectOneOrTwoTokens(is, binary, "<FixedAffineComponent>",
                       "<LinearParams>");
  linear_params_.Read(is, binary, false);
  ExpectToken(is, binary, "<BiasParams>");
  bias_params_.Read(is, binary, false);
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

}  // namespace kaldi
