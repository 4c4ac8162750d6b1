// The prediction and joint network of an RNN-T acoustic model, run on one
// interpreter of its own: two named inputs (the decoder's label input and
// one encoder frame), one named output, and state tensors the caller sets
// and reads by edge name between runs. Loaded once and copied per session
// like E2EModel; one object is used by one thread at a time.
#ifndef NIMRA_API_RNNT_MODEL_H_
#define NIMRA_API_RNNT_MODEL_H_

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "nimra/api/tensor_info.h"

namespace zelvar {
namespace nimra {

class RNNTModel {
 public:
  // The inputs name placeholder nodes; the output is "node" or
  // "node:index".
  RNNTModel(const std::string& path, const std::string& decoder_input_name,
            const std::string& encoder_input_name,
            const std::string& output_name);
  // Reads from the stream's position and leaves it right after the model.
  RNNTModel(std::istream& in, const std::string& decoder_input_name,
            const std::string& encoder_input_name,
            const std::string& output_name);
  // Shares the graph; the copy's state starts cleared.
  RNNTModel(const RNNTModel& other);
  // Exchanges the two models.
  RNNTModel& operator=(RNNTModel&& other);
  ~RNNTModel();

  // Dims the model file declares for the two input placeholders.
  std::vector<int> GetDecoderInputDims() const;
  std::vector<int> GetEncoderInputDims() const;
  // The output tensor's current dims.
  std::vector<int> GetOutputDims() const;
  // The element type and count of an edge's tensor (an input, the output
  // or a state), so that a caller checks the buffers it will write and
  // read.
  TensorInfo GetTensorInfo(const std::string& edge) const;

  // Each vector must hold at least its input's element count.
  std::vector<float> Inference(const std::vector<float>& decoder_input,
                               const std::vector<float>& encoder_input);
  // The caller sizes the buffers to the tensors' element counts.
  void Inference(const float* decoder_input, const float* encoder_input,
                 float* output);
  // Zero-copy: write both inputs through these pointers, run, read the
  // output in place until the next run. Invalid after Reset.
  float* GetInputDataPointerFromDecoder();
  float* GetInputDataPointerFromEncoder();
  const float* Inference();

  // Copy a tensor of any edge in or out, exactly its byte size. The vector
  // form of SetState needs at least the tensor's element count; the
  // pointer forms trust the caller's sizes.
  void SetState(const std::string& name, const std::vector<float>& values);
  void SetState(const std::string& name, const float* values);
  std::vector<float> GetState(const std::string& name);
  void GetState(const std::string& name, float* values);

  // Zeroes every state (values set with SetState included).
  void Reset();

  // The named constant's bytes in place in the shared graph.
  const void* GetConstData(const std::string& name) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_RNNT_MODEL_H_
