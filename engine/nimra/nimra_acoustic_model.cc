#include "engine/nimra/nimra_acoustic_model.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <istream>
#include <string>
#include <vector>

#include "base/log_lite.h"
#include "nimra/api/e2e_model.h"
#include "nimra/core/types.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"
#include "util/kaldi-error.h"

namespace zelvar {

namespace {

// The network's fed input and scored output.
constexpr char kInput[] = "input";
constexpr char kOutput[] = "output.affine";

int64_t ElementCount(const std::vector<int>& dims) {
  return std::accumulate(dims.begin(), dims.end(), int64_t{1},
                         std::multiplies<int64_t>());
}

std::string DimsText(const std::vector<int>& dims) {
  return "[" + nimra::utils::ToString(dims) + "]";
}

// The constant's data, refused (the toolkit error naming it) unless it has
// the element
// type and at least the element count the reader needs.
const void* CheckedConst(const nimra::E2EModel& model, const std::string& name,
                         int dtype, int min_count) {
  const nimra::ConstInfo info = model.GetConstInfo(name);
  if (info.dtype != dtype || info.num_elements < min_count) {
    KALDI_ERR << "Constant \"" << name << "\" of the nimra acoustic model "
              << "must hold at least " << min_count << " values of type "
              << nimra::DataTypeName(dtype) << ", not " << info.num_elements
              << " of type " << nimra::DataTypeName(info.dtype);
  }
  return model.GetConstData(name);
}

// The text of the "feature_type" constant, refused unless a zero byte ends
// it within the constant's data.
std::string FeatureTypeText(const nimra::E2EModel& model) {
  const std::string name = "feature_type";
  const nimra::ConstInfo info = model.GetConstInfo(name);
  const char* text =
      static_cast<const char*>(CheckedConst(model, name, nimra::DataType::kChar, 1));
  if (std::memchr(text, '\0', info.num_elements) == nullptr) {
    KALDI_ERR << "Constant \"" << name << "\" of the nimra acoustic model "
              << "has no zero byte within its " << info.num_elements
              << " characters";
  }
  return std::string(text);
}

// Refuses a tensor the decodable writes or reads as floats unless it holds
// floats.
void CheckFloats(const nimra::E2EModel& model, const std::string& edge,
                 const char* role) {
  const int dtype = model.GetTensorInfo(edge).dtype;
  if (dtype != nimra::DataType::kFloat32) {
    KALDI_ERR << "The " << role << " \"" << edge
              << "\" of the nimra acoustic model must hold values of type "
              << nimra::DataTypeName(nimra::DataType::kFloat32) << ", not "
              << nimra::DataTypeName(dtype);
  }
}

}  // namespace

NimraAcousticModel::~NimraAcousticModel() = default;

void NimraAcousticModel::Read(std::istream& is, bool /*binary*/) {
  // A network that the engine's own checks refuse (a name it lacks, an
  // operator whose inputs do not fit) fails the read instead of ending the
  // process, as does everything looked up below.
  nimra::ScopedThrowingChecks checks_throw;
  is.ignore(2);
  model_.reset();
  model_ = std::make_shared<nimra::E2EModel>(is, kInput, kOutput);

  subsampling_ = *static_cast<const int32_t*>(
      CheckedConst(*model_, "subsampling", nimra::DataType::kInt32, 1));
  if (subsampling_ <= 0) {
    KALDI_ERR << "Constant \"subsampling\" of the nimra acoustic model must "
                 "be positive, not "
              << subsampling_;
  }

  const int32_t* contexts = static_cast<const int32_t*>(
      CheckedConst(*model_, "contexts", nimra::DataType::kInt32, 2));
  left_context_ = contexts[0];
  right_context_ = contexts[1];
  if (left_context_ < 0 || right_context_ < 0) {
    KALDI_ERR << "Constant \"contexts\" of the nimra acoustic model must "
                 "not be negative, not "
              << left_context_ << " and " << right_context_;
  }

  const std::string text = FeatureTypeText(*model_);
  if (text == "kFbank") {
    feature_type_ = kFbank;
  } else if (text == "kFbankAndOnlinePitch") {
    feature_type_ = kFbankAndOnlinePitch;
  } else {
    KALDI_ERR << "Unsupported feature type in nimra acoustic model: "
              << text;
  }
  CheckShapes();
  // One run on the zero batch, as the decodable's first one, so that an
  // operator that refuses its inputs only when it runs fails the read; the
  // state it leaves is cleared.
  model_->Inference();
  model_->Reset();
}

void NimraAcousticModel::CheckShapes() const {
  CheckFloats(*model_, kInput, "input");
  CheckFloats(*model_, kOutput, "output");
  const std::vector<int> dims = model_->GetInputDims();
  if (dims.empty() ||
      std::any_of(dims.begin(), dims.end(), [](int d) { return d <= 0; })) {
    KALDI_ERR << "The input \"" << kInput << "\" of the nimra acoustic "
              << "model must declare positive dims, not " << DimsText(dims);
  }
  const int64_t batch = static_cast<int64_t>(dims[0]) * subsampling_;
  const int64_t size = ElementCount(dims);
  if (batch > INT32_MAX || size % batch != 0) {
    KALDI_ERR << "The input \"" << kInput << "\" of the nimra acoustic "
              << "model holds " << size << " floats (dims " << DimsText(dims)
              << "), no whole number of frames for " << dims[0]
              << " rows of \"subsampling\" " << subsampling_ << " frames";
  }
  const std::vector<int> output_dims = model_->GetOutputDims();
  const int outputs = output_dims.empty() ? 0 : output_dims.back();
  if (outputs <= 0 || ElementCount(output_dims) != dims[0] * int64_t{outputs}) {
    KALDI_ERR << "The output \"" << kOutput << "\" of the nimra acoustic "
              << "model (dims " << DimsText(output_dims) << ") is not "
              << dims[0] << " rows of scores, one row per row of its input";
  }
}

int NimraAcousticModel::GetAcousticModelType() const {
  return kAcousticModelNimra;
}

int NimraAcousticModel::NumOutputs() const {
  CHECK(model_ != nullptr) << " the nimra acoustic model was not read";
  const std::vector<int> dims = model_->GetOutputDims();
  return dims.empty() ? 0 : dims.back();
}

int NimraAcousticModel::BatchSize() const {
  CHECK(model_ != nullptr) << " the nimra acoustic model was not read";
  const std::vector<int> dims = model_->GetInputDims();
  CHECK(!dims.empty() && dims[0] > 0)
      << " the network declares no batch dimension for its input";
  return dims[0] * subsampling_;
}

int NimraAcousticModel::InputDim() const {
  const int batch = BatchSize();
  const int64_t size = ElementCount(model_->GetInputDims());
  CHECK(size % batch == 0) << " the network's input of " << size
                           << " floats does not hold " << batch
                           << " whole frames";
  return static_cast<int>(size / batch);
}

}  // namespace zelvar
