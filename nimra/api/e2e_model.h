// A model over one engine graph with one named input and one named output,
// run on one interpreter of its own. Load it once from a file (or from a
// stream inside a larger file); each session then works on a copy, which
// shares the loaded graph and owns only its tensors and state. One object
// is used by one thread at a time; the loaded model must outlive its copies.
#ifndef NIMRA_API_E2E_MODEL_H_
#define NIMRA_API_E2E_MODEL_H_

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "nimra/api/tensor_info.h"

namespace zelvar {
namespace nimra {


class E2EModel {
 public:
  // The output name is "node" or "node:index"; the input names a
  // placeholder node.
  E2EModel(const std::string& path, const std::string& input_name,
           const std::string& output_name);
  // As above; a null pointer throws std::logic_error.
  E2EModel(const char* path, const char* input_name, const char* output_name);
  // Reads from the stream's position and leaves it right after the model.
  E2EModel(std::istream& in, const std::string& input_name,
           const std::string& output_name);
  // Shares the graph; the copy's state starts cleared.
  E2EModel(const E2EModel& other);
  // Exchanges the two models.
  E2EModel& operator=(E2EModel&& other);
  ~E2EModel();

  // The dims the model file declares for the input placeholder.
  std::vector<int> GetInputDims() const;
  // The output tensor's current dims.
  std::vector<int> GetOutputDims() const;
  // The element type and count of an edge's tensor ("node" or
  // "node:index"), so that a caller checks the buffers it will write and
  // read.
  TensorInfo GetTensorInfo(const std::string& edge) const;

  // Fills the input from the vector (which must hold at least the input's
  // element count), runs and returns the output.
  std::vector<float> Inference(const std::vector<float>& input);
  // The caller sizes both buffers to the tensors' element counts.
  void Inference(const float* input, float* output);
  // Zero-copy: write the input through GetInputDataPointer, run, read the
  // output in place until the next run. Both pointers are invalid after
  // Reset.
  float* GetInputDataPointer();
  const float* Inference();

  // Clears every recurrent and streaming state for a new stream.
  void Reset();

  // The named constant's bytes in place in the shared graph.
  const void* GetConstData(const std::string& name) const;
  // The named constant's element type and count, so that a caller reads
  // GetConstData within its data.
  ConstInfo GetConstInfo(const std::string& name) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_E2E_MODEL_H_
