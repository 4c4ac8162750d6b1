#include "engine/rnnt/rnnt_acoustic_model.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/log_lite.h"
#include "base/string_util.h"
#include "nimra/api/dict_model.h"
#include "nimra/api/e2e_model.h"
#include "nimra/api/rnnt_model.h"
#include "nimra/core/types.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"
#include "util/kaldi-error.h"

namespace zelvar {

RnntAcousticModelInterface::~RnntAcousticModelInterface() = default;

void RnntAcousticModelInterface::Read(std::istream& is, bool binary) {}

int RnntAcousticModelInterface::GetAcousticModelType() const {
  return kAcousticModelRnnt;
}

namespace {

// The fixed tensor names of the three networks.
constexpr char kEncoderInput[] = "input";
constexpr char kEncoderOutput[] = "lstm-3/lstm/proj/dense";
constexpr char kDecoderInput[] = "input";
constexpr char kDecoderFromEncoder[] = "from_encoder";
constexpr char kDecoderOutput[] = "output";
constexpr char kDecoderHidden[] = "gru/h";
constexpr char kTemperature[] = "t_scale_inverse";
constexpr char kAttInput[] = "input";
constexpr char kAttMask[] = "tgt_mask";
constexpr char kAttMemory[] = "memory";
constexpr char kAttPe[] = "pe";
constexpr char kAttOutput[] = "output_layer/log_softmax";
// The attention decoder's model width of memory and positional encoding.
constexpr int kAttWidth = 200;

// The labels of a hypothesis are single bytes.
constexpr int kMaxLabels = 256;

// Axis `axis` of the dims, or 0 when the network has fewer axes.
int DimAt(const std::vector<int>& dims, size_t axis) {
  return axis < dims.size() ? dims[axis] : 0;
}

std::string DimsText(const std::vector<int>& dims) {
  return "[" + nimra::utils::ToString(dims) + "]";
}

// Runs `load`; an error of the network file (one the engine refuses or one
// found by the checks below) is raised again naming the file.
template <typename Load>
void LoadNetwork(const std::string& path, Load load) {
  try {
    load();
  } catch (const std::runtime_error& e) {
    KALDI_ERR << e.what() << " (RNN-T network file " << path << ")";
  }
}

// Refuses dims other than [rows, 1, width] with both positive: the decoder
// reads the encoder's tensors as rows of `width` floats.
void CheckRowsOfOneFrame(const std::vector<int>& dims, const char* edge) {
  if (dims.size() != 3 || dims[0] < 1 || dims[1] != 1 || dims[2] < 1) {
    KALDI_ERR << "The encoder's \"" << edge << "\" has dims "
              << DimsText(dims)
              << "; the RNN-T decoder needs [rows, 1, width], both positive";
  }
}

// Refuses a tensor that the decoder writes or reads as `count` floats
// unless it is exactly that (count < 0: any count).
void CheckFloats(const nimra::TensorInfo& info, const std::string& edge,
                 const char* network, int count) {
  if (info.dtype != nimra::DataType::kFloat32 ||
      (count >= 0 && info.num_elements != count)) {
    KALDI_ERR << "The " << network << "'s \"" << edge << "\" holds "
              << info.num_elements << " values of type "
              << nimra::DataTypeName(info.dtype)
              << "; the RNN-T decoder uses it as "
              << (count >= 0 ? std::to_string(count) + " " : "")
              << "values of type "
              << nimra::DataTypeName(nimra::DataType::kFloat32);
  }
}

}  // namespace

RnntNimraAcousticModel::RnntNimraAcousticModel() = default;

RnntNimraAcousticModel::~RnntNimraAcousticModel() = default;

void RnntNimraAcousticModel::Read(const std::string& models_path) {
  std::vector<std::string> paths;
  SplitStringToVector(models_path, ',', &paths);
  CHECK(paths.size() >= 2) << "\nsize is " << paths.size()
                           << "\nmodels_path is " << models_path;
  // A network that the engine's own checks refuse (a name it lacks, an
  // operator whose inputs do not fit) fails the read instead of ending the
  // process, as do the lookups of Init and the checks.
  nimra::ScopedThrowingChecks checks_throw;
  encoder_.reset();
  decoder_.reset();
  att_decoder_.reset();
  LoadNetwork(paths[0], [&] {
    encoder_ = std::make_unique<nimra::E2EModel>(paths[0], kEncoderInput,
                                                 kEncoderOutput);
    encoder_input_dims_ = encoder_->GetInputDims();
    encoder_output_dims_ = encoder_->GetOutputDims();
    CheckEncoder();
  });
  LoadNetwork(paths[1], [&] {
    decoder_ = std::make_unique<nimra::RNNTModel>(
        paths[1], kDecoderInput, kDecoderFromEncoder, kDecoderOutput);
    CheckDecoder();
  });
  // A fourth path and later ones are ignored, and so is the third then.
  if (paths.size() == 3) {
    LoadNetwork(paths[2], [&] {
      att_decoder_ = std::make_shared<nimra::DictModel>(paths[2], -1);
      CheckAttDecoderDims(att_decoder_->GetFeatDim(kAttOutput));
    });
  }
  SetFeatureType(kFbank);
  Init();
  // One run of each network on zero inputs, as a decoder's first ones, so
  // that an operator that refuses its inputs only when it runs fails the
  // load; the state they leave is cleared.
  LoadNetwork(paths[0], [&] { encoder_->Inference(); });
  LoadNetwork(paths[1], [&] { decoder_->Inference(); });
  if (att_decoder_ != nullptr) {
    LoadNetwork(paths[2], [&] { ProbeAttDecoder(); });
  }
  ResetHiddenValue();
}

void RnntNimraAcousticModel::ProbeAttDecoder() {
  int* tokens = nullptr;
  float *mask = nullptr, *memory = nullptr, *pe = nullptr;
  MutableAttDecoderInput(1, 1, 1, &tokens, &mask, &memory, &pe);
  const int units = att_output_dims_[2];
  tokens[0] = units - 1;  // the unit every rescored sequence starts with
  mask[0] = 0.0f;
  std::fill(memory, memory + kAttWidth, 0.0f);
  std::fill(pe, pe + kAttWidth, 0.0f);
  DoAttDecoder();
  if (att_output_.size() != static_cast<size_t>(units)) {
    KALDI_ERR << "The attention decoder's \"" << kAttOutput << "\" gives "
              << att_output_.size() << " floats for one token; the RNN-T "
              << "decoder reads " << units;
  }
}

void RnntNimraAcousticModel::CheckEncoder() const {
  CheckRowsOfOneFrame(encoder_input_dims_, kEncoderInput);
  CheckRowsOfOneFrame(encoder_output_dims_, kEncoderOutput);
  CheckFloats(encoder_->GetTensorInfo(kEncoderInput), kEncoderInput,
              "encoder", -1);
  CheckFloats(encoder_->GetTensorInfo(kEncoderOutput), kEncoderOutput,
              "encoder", -1);
}

void RnntNimraAcousticModel::CheckDecoder() const {
  const std::vector<int> output_dims = decoder_->GetOutputDims();
  const int labels = DimAt(output_dims, 1);
  if (output_dims.size() != 2 || output_dims[0] != 1 || labels < 1 ||
      labels > kMaxLabels) {
    KALDI_ERR << "The decoder's \"" << kDecoderOutput << "\" has dims "
              << DimsText(output_dims) << "; the RNN-T decoder needs [1, V] "
              << "with 1 to " << kMaxLabels << " labels V";
  }
  CheckFloats(decoder_->GetTensorInfo(kDecoderOutput), kDecoderOutput,
              "decoder", labels);
  // The label input is a one-hot row over the output's labels.
  CheckFloats(decoder_->GetTensorInfo(kDecoderInput), kDecoderInput,
              "decoder", labels);
  CheckFloats(decoder_->GetTensorInfo(kDecoderFromEncoder),
              kDecoderFromEncoder, "decoder",
              DimAt(encoder_output_dims_, 2));
  CheckFloats(decoder_->GetTensorInfo(kDecoderHidden), kDecoderHidden,
              "decoder", -1);
  CheckFloats(decoder_->GetTensorInfo(kTemperature), kTemperature, "decoder",
              1);
}

void RnntNimraAcousticModel::CheckAttDecoderDims(int outputs) const {
  // The rescored sequences start with the attention decoder's last unit and
  // go on with the RNN-T decoder's labels; its memory rows are encoder
  // frames, kAttWidth floats wide.
  const int labels = DimAt(decoder_->GetOutputDims(), 1);
  const int encoder_dim = DimAt(encoder_output_dims_, 2);
  if (outputs < labels || encoder_dim > kAttWidth) {
    KALDI_ERR << "The attention decoder scores " << outputs
              << " units and takes memory rows of " << kAttWidth
              << " floats; the RNN-T decoder gives it labels below "
              << labels << " and encoder frames of " << encoder_dim
              << " floats";
  }
}

void RnntNimraAcousticModel::Init() {
  encoder_input_dims_ = encoder_->GetInputDims();
  encoder_output_dims_ = encoder_->GetOutputDims();
  decoder_input_dims_ = decoder_->GetDecoderInputDims();
  decoder_output_dims_ = decoder_->GetOutputDims();
  decoder_hidden_dim_ =
      static_cast<int>(decoder_->GetState(kDecoderHidden).size());
  if (att_decoder_ == nullptr) return;
  att_memory_dims_.resize(3, 1);
  att_memory_dims_[2] = kAttWidth;
  att_pe_dims_.resize(3, 1);
  att_pe_dims_[2] = kAttWidth;
  att_input_dims_.resize(2, 0);
  att_tgt_mask_dims_.resize(4, 1);
  att_output_dims_.resize(3, att_decoder_->GetFeatDim(kAttOutput));
}

void RnntNimraAcousticModel::SetEncoderInputChunkSize(int size) {
  CHECK(size == GetEncoderInputChunkSize())
      << " The chunk size is fixed to: " << GetEncoderInputChunkSize()
      << "\nPassed chunk size is:" << size;
}

int RnntNimraAcousticModel::GetEncoderInputChunkSize() const {
  return DimAt(encoder_input_dims_, 0);
}

int RnntNimraAcousticModel::GetEncoderInputFeatDim() const {
  return DimAt(encoder_input_dims_, 2);
}

int RnntNimraAcousticModel::GetEncoderOutputChunkSize() const {
  return DimAt(encoder_output_dims_, 0);
}

int RnntNimraAcousticModel::GetEncoderOutputDim() const {
  return DimAt(encoder_output_dims_, 2);
}

int RnntNimraAcousticModel::GetDecoderHiddenDim() const {
  return decoder_hidden_dim_;
}

int RnntNimraAcousticModel::GetDecoderOutputDim() const {
  return DimAt(decoder_output_dims_, 1);
}

int RnntNimraAcousticModel::GetAttDecoderOutputDim() const {
  return att_decoder_ == nullptr ? 0 : att_output_dims_[2];
}

std::vector<float> RnntNimraAcousticModel::GetDecoderHiddenData() {
  return decoder_->GetState(kDecoderHidden);
}

void RnntNimraAcousticModel::SetDecoderHiddenData(
    const std::vector<float>& data) {
  CHECK(static_cast<int>(data.size()) >= decoder_hidden_dim_)
      << " The hidden state has " << decoder_hidden_dim_
      << " values, the vector " << data.size();
  decoder_->SetState(kDecoderHidden, data.data());
}

void RnntNimraAcousticModel::SetDecoderHiddenData(const float* data) {
  decoder_->SetState(kDecoderHidden, data);
}

void RnntNimraAcousticModel::InitHiddenValue() {}

void RnntNimraAcousticModel::ResetHiddenValue() {
  encoder_->Reset();
  decoder_->Reset();
}

void RnntNimraAcousticModel::SetTemperatureScale(float scale) {
  const float inverse = 1.0f / scale;
  decoder_->SetState(kTemperature, &inverse);
}

float* RnntNimraAcousticModel::GetEncoderInputDataPointer() {
  return encoder_->GetInputDataPointer();
}

const float* RnntNimraAcousticModel::DoEncoder() {
  return encoder_->Inference();
}

float* RnntNimraAcousticModel::GetDecoderInputDataPointerFromDecoder() {
  return decoder_->GetInputDataPointerFromDecoder();
}

float* RnntNimraAcousticModel::GetDecoderInputDataPointerFromEncoder() {
  return decoder_->GetInputDataPointerFromEncoder();
}

const float* RnntNimraAcousticModel::DoDecoder() {
  return decoder_->Inference();
}

void RnntNimraAcousticModel::CheckAttDecoder() const {
  CHECK(att_decoder_ != nullptr)
      << " The RNN-T model list has no attention decoder: give it as the "
         "third of exactly three model files";
}

void RnntNimraAcousticModel::MutableAttDecoderInput(int a, int b, int c,
                                                    int** input,
                                                    float** tgt_mask,
                                                    float** memory,
                                                    float** pe) {
  CheckAttDecoder();
  att_memory_dims_[1] = a;
  att_memory_.resize(static_cast<size_t>(a) * kAttWidth);
  att_pe_dims_[1] = c;
  att_pe_.resize(static_cast<size_t>(c) * kAttWidth);
  att_input_dims_ = {b, c};
  att_input_.resize(static_cast<size_t>(b) * c);
  att_tgt_mask_dims_[0] = b;
  att_tgt_mask_dims_[2] = c;
  att_tgt_mask_dims_[3] = c;
  att_tgt_mask_.resize(static_cast<size_t>(c) * b * c);
  att_output_dims_[0] = b;
  att_output_dims_[1] = c;
  att_output_.resize(static_cast<size_t>(b) * c * att_output_dims_[2]);
  *input = att_input_.data();
  *tgt_mask = att_tgt_mask_.data();
  *memory = att_memory_.data();
  *pe = att_pe_.data();
}

const float* RnntNimraAcousticModel::DoAttDecoder() {
  CheckAttDecoder();
  const nimra::DictModel::FeedDict feeds = {
      {kAttInput, {att_input_dims_, att_input_.data()}},
      {kAttMask, {att_tgt_mask_dims_, att_tgt_mask_.data()}},
      {kAttMemory, {att_memory_dims_, att_memory_.data()}},
      {kAttPe, {att_pe_dims_, att_pe_.data()}},
  };
  nimra::DictModel::FetchDict fetches = {{kAttOutput, &att_output_}};
  att_decoder_->Inference(feeds, &fetches);
  return att_output_.data();
}

std::unique_ptr<RnntAcousticModelInterface> RnntNimraAcousticModel::Copy()
    const {
  CHECK(encoder_ != nullptr && decoder_ != nullptr)
      << " Copy of an RNN-T model that was not read";
  auto copy = std::make_unique<RnntNimraAcousticModel>();
  copy->encoder_ = std::make_unique<nimra::E2EModel>(*encoder_);
  copy->decoder_ = std::make_unique<nimra::RNNTModel>(*decoder_);
  copy->att_decoder_ = att_decoder_;
  copy->SetFeatureType(kFbank);
  copy->Init();
  return copy;
}

}  // namespace zelvar
