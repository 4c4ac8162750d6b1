// The RNN-T acoustic model as the streaming RNN-T decoder sees it: an
// encoder run on chunks of feature frames, a prediction-and-joint network
// run per hypothesis and encoder frame with the hypothesis's hidden state
// passed in and out, and an optional attention decoder for rescoring. Each
// session's decoder takes its own Copy of the model's instance.
//
// So far: the interface, the empty implementation that a model configured
// without engine inference loads, and the engine-backed implementation's
// declaration, which refuses to load until the engine networks exist.
#ifndef ENGINE_RNNT_RNNT_ACOUSTIC_MODEL_H_
#define ENGINE_RNNT_RNNT_ACOUSTIC_MODEL_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "engine/interface/acoustic_model_interface.h"

namespace zelvar {

class RnntAcousticModelInterface : public AcousticModelInterface {
 public:
  ~RnntAcousticModelInterface() override;

  // The model files are named by a path instead (Read below): nothing here.
  void Read(std::istream& is, bool binary) override;
  FeatureType GetFeatureType() const override { return feature_type_; }
  void SetFeatureType(FeatureType feature_type) override {
    feature_type_ = feature_type;
  }
  // kAcousticModelRnnt.
  int GetAcousticModelType() const override;

  // Reads the networks from the model path.
  virtual void Read(const std::string& models_path) = 0;
  virtual void SetEncoderInputChunkSize(int size) = 0;
  virtual int GetEncoderInputChunkSize() const = 0;
  virtual int GetEncoderInputFeatDim() const = 0;
  virtual int GetEncoderOutputChunkSize() const = 0;
  virtual int GetEncoderOutputDim() const = 0;
  virtual int GetDecoderHiddenDim() const = 0;
  virtual int GetDecoderOutputDim() const = 0;
  virtual int GetAttDecoderOutputDim() const = 0;
  virtual std::vector<float> GetDecoderHiddenData() = 0;
  virtual void SetDecoderHiddenData(const std::vector<float>& data) = 0;
  virtual void SetDecoderHiddenData(const float* data) = 0;
  virtual void InitHiddenValue() = 0;
  virtual void ResetHiddenValue() = 0;
  virtual void SetTemperatureScale(float scale) = 0;
  virtual float* GetEncoderInputDataPointer() = 0;
  virtual const float* DoEncoder() = 0;
  virtual float* GetDecoderInputDataPointerFromDecoder() = 0;
  virtual float* GetDecoderInputDataPointerFromEncoder() = 0;
  virtual const float* DoDecoder() = 0;
  virtual const float* DoAttDecoder() = 0;
  virtual void MutableAttDecoderInput(int batch, int length, int dim,
                                      int** tokens, float** encoder_out,
                                      float** mask, float** scores) = 0;
  virtual std::unique_ptr<RnntAcousticModelInterface> Copy() const = 0;

 private:
  FeatureType feature_type_ = kFbank;
};

// Provides no network: reading and setting do nothing, getters give 0,
// pointers null, the hidden data is empty and Copy is empty.
class RnntOrtAcousticModel : public RnntAcousticModelInterface {
 public:
  using RnntAcousticModelInterface::Read;
  void Read(const std::string& models_path) override {}
  void SetEncoderInputChunkSize(int size) override {}
  int GetEncoderInputChunkSize() const override { return 0; }
  int GetEncoderInputFeatDim() const override { return 0; }
  int GetEncoderOutputChunkSize() const override { return 0; }
  int GetEncoderOutputDim() const override { return 0; }
  int GetDecoderHiddenDim() const override { return 0; }
  int GetDecoderOutputDim() const override { return 0; }
  int GetAttDecoderOutputDim() const override { return 0; }
  std::vector<float> GetDecoderHiddenData() override { return {}; }
  void SetDecoderHiddenData(const std::vector<float>& data) override {}
  void SetDecoderHiddenData(const float* data) override {}
  void InitHiddenValue() override {}
  void ResetHiddenValue() override {}
  void SetTemperatureScale(float scale) override {}
  float* GetEncoderInputDataPointer() override { return nullptr; }
  const float* DoEncoder() override { return nullptr; }
  float* GetDecoderInputDataPointerFromDecoder() override { return nullptr; }
  float* GetDecoderInputDataPointerFromEncoder() override { return nullptr; }
  const float* DoDecoder() override { return nullptr; }
  const float* DoAttDecoder() override { return nullptr; }
  void MutableAttDecoderInput(int batch, int length, int dim, int** tokens,
                              float** encoder_out, float** mask,
                              float** scores) override {}
  std::unique_ptr<RnntAcousticModelInterface> Copy() const override {
    return nullptr;
  }
};


// The engine-backed RNN-T model. Its engine networks are not built yet:
// every operation raises the toolkit error, so a kRnnt model configured
// with engine inference fails to load with that message.
class RnntNimraAcousticModel : public RnntAcousticModelInterface {
 public:
  using RnntAcousticModelInterface::Read;
  void Read(const std::string& models_path) override;
  void SetEncoderInputChunkSize(int size) override;
  int GetEncoderInputChunkSize() const override;
  int GetEncoderInputFeatDim() const override;
  int GetEncoderOutputChunkSize() const override;
  int GetEncoderOutputDim() const override;
  int GetDecoderHiddenDim() const override;
  int GetDecoderOutputDim() const override;
  int GetAttDecoderOutputDim() const override;
  std::vector<float> GetDecoderHiddenData() override;
  void SetDecoderHiddenData(const std::vector<float>& data) override;
  void SetDecoderHiddenData(const float* data) override;
  void InitHiddenValue() override;
  void ResetHiddenValue() override;
  void SetTemperatureScale(float scale) override;
  float* GetEncoderInputDataPointer() override;
  const float* DoEncoder() override;
  float* GetDecoderInputDataPointerFromDecoder() override;
  float* GetDecoderInputDataPointerFromEncoder() override;
  const float* DoDecoder() override;
  const float* DoAttDecoder() override;
  void MutableAttDecoderInput(int batch, int length, int dim, int** tokens, float** encoder_out, float** mask, float** scores) override;
  std::unique_ptr<RnntAcousticModelInterface> Copy() const override;
};

}  // namespace zelvar

#endif  // ENGINE_RNNT_RNNT_ACOUSTIC_MODEL_H_
