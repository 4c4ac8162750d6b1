#include "engine/rnnt/rnnt_acoustic_model.h"

#include "util/kaldi-error.h"

namespace zelvar {

RnntAcousticModelInterface::~RnntAcousticModelInterface() = default;

void RnntAcousticModelInterface::Read(std::istream& is, bool binary) {}

int RnntAcousticModelInterface::GetAcousticModelType() const {
  return kAcousticModelRnnt;
}

namespace {

void NotBuilt() {
  KALDI_ERR << "RnntNimraAcousticModel is not built yet: the engine networks "
               "of an RNN-T model cannot be run";
}

}  // namespace

void RnntNimraAcousticModel::Read(const std::string& models_path) {
  NotBuilt();
}

void RnntNimraAcousticModel::SetEncoderInputChunkSize(int size) {
  NotBuilt();
}

int RnntNimraAcousticModel::GetEncoderInputChunkSize() const {
  NotBuilt();
  return 0;
}

int RnntNimraAcousticModel::GetEncoderInputFeatDim() const {
  NotBuilt();
  return 0;
}

int RnntNimraAcousticModel::GetEncoderOutputChunkSize() const {
  NotBuilt();
  return 0;
}

int RnntNimraAcousticModel::GetEncoderOutputDim() const {
  NotBuilt();
  return 0;
}

int RnntNimraAcousticModel::GetDecoderHiddenDim() const {
  NotBuilt();
  return 0;
}

int RnntNimraAcousticModel::GetDecoderOutputDim() const {
  NotBuilt();
  return 0;
}

int RnntNimraAcousticModel::GetAttDecoderOutputDim() const {
  NotBuilt();
  return 0;
}

std::vector<float> RnntNimraAcousticModel::GetDecoderHiddenData() {
  NotBuilt();
  return {};
}

void RnntNimraAcousticModel::SetDecoderHiddenData(const std::vector<float>& data) {
  NotBuilt();
}

void RnntNimraAcousticModel::SetDecoderHiddenData(const float* data) {
  NotBuilt();
}

void RnntNimraAcousticModel::InitHiddenValue() {
  NotBuilt();
}

void RnntNimraAcousticModel::ResetHiddenValue() {
  NotBuilt();
}

void RnntNimraAcousticModel::SetTemperatureScale(float scale) {
  NotBuilt();
}

float* RnntNimraAcousticModel::GetEncoderInputDataPointer() {
  NotBuilt();
  return nullptr;
}

const float* RnntNimraAcousticModel::DoEncoder() {
  NotBuilt();
  return nullptr;
}

float* RnntNimraAcousticModel::GetDecoderInputDataPointerFromDecoder() {
  NotBuilt();
  return nullptr;
}

float* RnntNimraAcousticModel::GetDecoderInputDataPointerFromEncoder() {
  NotBuilt();
  return nullptr;
}

const float* RnntNimraAcousticModel::DoDecoder() {
  NotBuilt();
  return nullptr;
}

const float* RnntNimraAcousticModel::DoAttDecoder() {
  NotBuilt();
  return nullptr;
}

void RnntNimraAcousticModel::MutableAttDecoderInput(int batch, int length, int dim, int** tokens, float** encoder_out, float** mask, float** scores) {
  NotBuilt();
}

std::unique_ptr<RnntAcousticModelInterface> RnntNimraAcousticModel::Copy() const {
  NotBuilt();
  return nullptr;
}

}  // namespace zelvar
