// The RNN-T acoustic model as the streaming RNN-T decoder sees it: an
// encoder run on chunks of feature frames, a prediction-and-joint network
// run per hypothesis and encoder frame with the hypothesis's hidden state
// passed in and out, and an optional attention decoder for rescoring. Each
// session's decoder takes its own Copy of the model's instance.
//
// The interface, the engine-backed implementation and an empty one that
// provides no network.
#ifndef ENGINE_RNNT_RNNT_ACOUSTIC_MODEL_H_
#define ENGINE_RNNT_RNNT_ACOUSTIC_MODEL_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "engine/interface/acoustic_model_interface.h"

namespace zelvar {

namespace nimra {
class DictModel;
class E2EModel;
class RNNTModel;
}  // namespace nimra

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
  // Sizes the attention decoder's feeds for a memory frames, b hypotheses
  // and c token positions and hands out their buffers.
  virtual void MutableAttDecoderInput(int a, int b, int c, int** input,
                                      float** tgt_mask, float** memory,
                                      float** pe) = 0;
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
  void MutableAttDecoderInput(int a, int b, int c, int** input,
                              float** tgt_mask, float** memory,
                              float** pe) override {}
  std::unique_ptr<RnntAcousticModelInterface> Copy() const override {
    return nullptr;
  }
};


// The engine-backed RNN-T model: the encoder, the prediction-and-joint
// network and, when a third model file is given, the attention decoder,
// read from "encoder,decoder[,attention]". The loaded model is only used
// through its copies, which share the loaded graphs (so the loaded model
// must outlive them) and the one attention decoder.
class RnntNimraAcousticModel : public RnntAcousticModelInterface {
 public:
  RnntNimraAcousticModel();
  ~RnntNimraAcousticModel() override;

  using RnntAcousticModelInterface::Read;
  // Fewer than two paths end the process, naming the argument. A network
  // the engine refuses (when loaded, prepared or run once on zero inputs),
  // or whose tensors do not fit the decoder or each other (see the checks
  // below), raises the toolkit error naming the file.
  void Read(const std::string& models_path) override;
  // The chunk size is fixed by the encoder: another size ends the process.
  void SetEncoderInputChunkSize(int size) override;
  int GetEncoderInputChunkSize() const override;
  int GetEncoderInputFeatDim() const override;
  int GetEncoderOutputChunkSize() const override;
  int GetEncoderOutputDim() const override;
  int GetDecoderHiddenDim() const override;
  int GetDecoderOutputDim() const override;
  // 0 without an attention decoder.
  int GetAttDecoderOutputDim() const override;
  // Exactly GetDecoderHiddenDim values: "gru/h" after the last run.
  std::vector<float> GetDecoderHiddenData() override;
  // The vector must hold at least GetDecoderHiddenDim values; the pointer
  // form trusts the caller.
  void SetDecoderHiddenData(const std::vector<float>& data) override;
  void SetDecoderHiddenData(const float* data) override;
  // Nothing.
  void InitHiddenValue() override;
  // Clears both networks' state, the hidden state and the inverse
  // temperature; every pointer handed out before is invalid.
  void ResetHiddenValue() override;
  // 1 / scale into "t_scale_inverse".
  void SetTemperatureScale(float scale) override;
  float* GetEncoderInputDataPointer() override;
  const float* DoEncoder() override;
  float* GetDecoderInputDataPointerFromDecoder() override;
  float* GetDecoderInputDataPointerFromEncoder() override;
  const float* DoDecoder() override;
  // b x c x F log-probabilities; without an attention decoder both end the
  // process.
  const float* DoAttDecoder() override;
  // Sizes the feeds for a memory frames, b hypotheses and c token
  // positions and hands out their buffers, which the caller fills
  // completely.
  void MutableAttDecoderInput(int a, int b, int c, int** input,
                              float** tgt_mask, float** memory,
                              float** pe) override;
  std::unique_ptr<RnntAcousticModelInterface> Copy() const override;

 private:
  // Tells the tests which attention decoder object a model holds.
  friend class RnntNimraAcousticModelPeer;

  // Reads the dims of the networks into the fields below.
  void Init();
  // The toolkit error unless the encoder's input and output are float rows
  // [rows, 1, width] of positive sizes.
  void CheckEncoder() const;
  // The toolkit error unless the decoder's output is [1, V] floats with V
  // of 1 to 256 (labels are bytes), its label input V floats, its encoder
  // input one encoder frame of floats, its hidden state floats and its
  // inverse temperature one float.
  void CheckDecoder() const;
  // The toolkit error unless the attention decoder, scoring `outputs`
  // units, scores every decoder label and its memory rows hold an encoder
  // frame.
  void CheckAttDecoderDims(int outputs) const;
  // Runs the attention decoder once on the smallest feeds the decoder
  // gives it (one sequence of its start unit over one memory frame), so
  // that feeds it lacks or operators that refuse them fail the load; the
  // toolkit error unless it gives one row of scores.
  void ProbeAttDecoder();
  // Ends the process when no attention decoder was loaded.
  void CheckAttDecoder() const;

  std::unique_ptr<nimra::E2EModel> encoder_;
  std::unique_ptr<nimra::RNNTModel> decoder_;
  std::shared_ptr<nimra::DictModel> att_decoder_;
  std::vector<int> encoder_input_dims_;
  std::vector<int> encoder_output_dims_;
  std::vector<int> decoder_input_dims_;
  std::vector<int> decoder_output_dims_;
  int decoder_hidden_dim_ = -1;
  std::vector<float> att_memory_;
  std::vector<int> att_memory_dims_;
  std::vector<float> att_pe_;
  std::vector<int> att_pe_dims_;
  std::vector<int32_t> att_input_;
  std::vector<int> att_input_dims_;
  std::vector<float> att_tgt_mask_;
  std::vector<int> att_tgt_mask_dims_;
  std::vector<float> att_output_;
  std::vector<int> att_output_dims_;
};

}  // namespace zelvar

#endif  // ENGINE_RNNT_RNNT_ACOUSTIC_MODEL_H_
