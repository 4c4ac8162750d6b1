// A scripted RNN-T acoustic model for the decoder tests. Its encoder echoes
// chosen rows of its input (row i of the output is input row i x stride), so
// the padding of every chunk is visible; its joint network answers
// log-probabilities from a table indexed by the encoder frame's first value
// and the one-hot label; its hidden state records the label history; its
// attention decoder answers a scripted function and records its feeds. Copies
// share one script, so a test reads what the decoder's own copy did.
//
//   auto script = std::make_shared<FakeRnntScript>();
//   script->vocab = 3;
//   script->joint[{0, 0}] = {-0.1f, -2.0f, -3.0f};   // frame 0, after blank
//   FakeRnntModel model(script);
#ifndef ENGINE_RNNT_FAKE_RNNT_MODEL_FOR_TEST_H_
#define ENGINE_RNNT_FAKE_RNNT_MODEL_FOR_TEST_H_

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/rnnt/rnnt_acoustic_model.h"

namespace zelvar {

struct FakeRnntScript {
  int feat_dim = 2;
  int encoder_rows = 3;    // encoder input rows of the loaded model
  int encoder_stride = 1;  // output row i echoes input row i x stride
  int hidden_dim = 6;
  int vocab = 3;           // decoder output dimension V
  int att_dim = 0;         // attention decoder output dimension
  // (encoder frame's first value, label) -> V log-probabilities; a missing
  // pair answers the row of (frame, -1), else every label log(1/V).
  std::map<std::pair<int, int>, std::vector<float>> joint;

  // What the models did, over all copies.
  int decoder_calls = 0;
  int encoder_calls = 0;
  int reset_hidden_calls = 0;
  std::vector<std::vector<float>> encoder_inputs;  // each DoEncoder's input
  std::vector<int> decoder_frames;  // encoder frame's first value per call
  std::vector<int> decoder_labels;  // the one-hot label per call
  std::vector<float> temperatures;

  // The attention decoder answers out(h, i, k) for hypothesis h, position
  // i and symbol k, and records what each call was handed.
  std::function<float(int, int, int)> att_out = [](int h, int i, int k) {
    return -(1.0f + h + 0.1f * i + 0.01f * k);
  };
  struct AttCall {
    int a, b, c;
    std::vector<int> tokens;
    std::vector<float> mask, memory, pe;
  };
  std::vector<AttCall> att_calls;

  std::vector<float> Joint(int frame, int label) const {
    auto it = joint.find({frame, label});
    if (it == joint.end()) it = joint.find({frame, -1});
    if (it != joint.end()) return it->second;
    return std::vector<float>(vocab, -std::log(static_cast<float>(vocab)));
  }
};

class FakeRnntModel : public RnntAcousticModelInterface {
 public:
  explicit FakeRnntModel(std::shared_ptr<FakeRnntScript> script)
      : script_(std::move(script)),
        rows_(script_->encoder_rows),
        encoder_in_(static_cast<size_t>(rows_) * script_->feat_dim),
        decoder_in_(script_->vocab, 0.0f),
        joint_in_(script_->feat_dim, 0.0f),
        hidden_in_(script_->hidden_dim, 0.0f) {}

  using RnntAcousticModelInterface::Read;
  void Read(const std::string&) override {}
  void SetEncoderInputChunkSize(int size) override {
    rows_ = size;
    encoder_in_.assign(static_cast<size_t>(rows_) * script_->feat_dim, 0.0f);
  }
  int GetEncoderInputChunkSize() const override { return rows_; }
  int GetEncoderInputFeatDim() const override { return script_->feat_dim; }
  int GetEncoderOutputChunkSize() const override {
    return (rows_ + script_->encoder_stride - 1) / script_->encoder_stride;
  }
  int GetEncoderOutputDim() const override { return script_->feat_dim; }
  int GetDecoderHiddenDim() const override { return script_->hidden_dim; }
  int GetDecoderOutputDim() const override { return script_->vocab; }
  int GetAttDecoderOutputDim() const override { return script_->att_dim; }

  // The state after a label: [count, label 1, label 2, ...], the oldest
  // labels dropped when the history no longer fits.
  std::vector<float> GetDecoderHiddenData() override { return hidden_out_; }
  void SetDecoderHiddenData(const std::vector<float>& data) override {
    hidden_in_ = data;
  }
  void SetDecoderHiddenData(const float* data) override {
    hidden_in_.assign(data, data + script_->hidden_dim);
  }
  void InitHiddenValue() override {}
  void ResetHiddenValue() override { ++script_->reset_hidden_calls; }
  void SetTemperatureScale(float scale) override {
    script_->temperatures.push_back(scale);
  }
  float* GetEncoderInputDataPointer() override { return encoder_in_.data(); }
  const float* DoEncoder() override {
    ++script_->encoder_calls;
    script_->encoder_inputs.push_back(encoder_in_);
    const int dim = script_->feat_dim;
    encoder_out_.assign(static_cast<size_t>(GetEncoderOutputChunkSize()) * dim,
                        0.0f);
    for (int i = 0; i < GetEncoderOutputChunkSize(); ++i) {
      const float* row = &encoder_in_[static_cast<size_t>(i) *
                                      script_->encoder_stride * dim];
      std::copy(row, row + dim, &encoder_out_[static_cast<size_t>(i) * dim]);
    }
    return encoder_out_.data();
  }
  float* GetDecoderInputDataPointerFromDecoder() override {
    return decoder_in_.data();
  }
  float* GetDecoderInputDataPointerFromEncoder() override {
    return joint_in_.data();
  }
  const float* DoDecoder() override {
    ++script_->decoder_calls;
    int label = -1;
    for (int k = 0; k < script_->vocab; ++k) {
      if (decoder_in_[k] == 1.0f) label = k;
    }
    const int frame = static_cast<int>(joint_in_[0]);
    script_->decoder_frames.push_back(frame);
    script_->decoder_labels.push_back(label);
    hidden_out_ = hidden_in_;
    const int count = static_cast<int>(hidden_out_[0]);
    if (count + 1 < script_->hidden_dim) {
      hidden_out_[count + 1] = static_cast<float>(label);
      hidden_out_[0] = static_cast<float>(count + 1);
    }
    joint_out_ = script_->Joint(frame, label);
    return joint_out_.data();
  }
  // Buffers that keep their contents from call to call, as the engine
  // model's do; the memory holds a encoder frames of GetEncoderOutputDim.
  void MutableAttDecoderInput(int a, int b, int c, int** input,
                              float** tgt_mask, float** memory,
                              float** pe) override {
    att_a_ = a;
    att_b_ = b;
    att_c_ = c;
    att_tokens_.resize(static_cast<size_t>(b) * c);
    att_mask_.resize(static_cast<size_t>(c) * b * c);
    att_memory_.resize(static_cast<size_t>(a) * script_->feat_dim);
    att_pe_.resize(static_cast<size_t>(c) * 200);
    *input = att_tokens_.data();
    *tgt_mask = att_mask_.data();
    *memory = att_memory_.data();
    *pe = att_pe_.data();
  }
  const float* DoAttDecoder() override {
    script_->att_calls.push_back(
        {att_a_, att_b_, att_c_, att_tokens_, att_mask_, att_memory_, att_pe_});
    const int A = script_->att_dim;
    att_out_.resize(static_cast<size_t>(att_b_) * att_c_ * A);
    for (int h = 0; h < att_b_; ++h) {
      for (int i = 0; i < att_c_; ++i) {
        for (int k = 0; k < A; ++k) {
          att_out_[(static_cast<size_t>(h) * att_c_ + i) * A + k] =
              script_->att_out(h, i, k);
        }
      }
    }
    return att_out_.data();
  }
  std::unique_ptr<RnntAcousticModelInterface> Copy() const override {
    return std::make_unique<FakeRnntModel>(script_);
  }

 private:
  std::shared_ptr<FakeRnntScript> script_;
  int rows_;
  std::vector<float> encoder_in_;
  std::vector<float> encoder_out_;
  std::vector<float> decoder_in_;
  std::vector<float> joint_in_;
  std::vector<float> hidden_in_;
  std::vector<float> hidden_out_;
  std::vector<float> joint_out_;
  int att_a_ = 0, att_b_ = 0, att_c_ = 0;
  std::vector<int> att_tokens_;
  std::vector<float> att_mask_, att_memory_, att_pe_, att_out_;
};

}  // namespace zelvar

#endif  // ENGINE_RNNT_FAKE_RNNT_MODEL_FOR_TEST_H_
