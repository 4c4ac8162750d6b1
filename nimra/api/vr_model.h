// An engine graph run in two stages over a whole utterance: the prenet (the
// input node to "prenet_output") once per frame, its state carried from frame
// to frame, then the postnet ("postnet_input" to the output node) once over
// the prenet outputs of every frame after the first 14. One model serves
// many threads through a pool of interpreters.
#ifndef NIMRA_API_VR_MODEL_H_
#define NIMRA_API_VR_MODEL_H_

#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class VRModel {
 public:
  // The input node is a placeholder holding one frame of D values;
  // "postnet_input" takes the collected frames on its dim 2. pool_size
  // interpreters (-1: one per online processor, any other size below 1 ends
  // the process). A missing node ends the process, naming it.
  VRModel(const std::string& path, const std::string& input_name,
          const std::string& output_name, int pool_size);
  VRModel(std::istream& in, const std::string& input_name,
          const std::string& output_name, int pool_size);
  ~VRModel();
  VRModel(const VRModel&) = delete;
  VRModel& operator=(const VRModel&) = delete;

  // The input placeholder's declared dims. Takes no interpreter.
  std::vector<int> GetInputDims() const;
  // The output's dims on an interpreter of the pool, at the shapes of its
  // last call (the declared ones before any). Waits like Inference.
  std::vector<int> GetOutputDims() const;

  // Runs the whole frames of `input` (N = size / D) and returns the output.
  // With N of 14 or fewer there is nothing for the postnet: the result is
  // empty and no interpreter is taken.
  std::vector<float> Inference(const std::vector<float>& input);
  // The same, writing the output's bytes to `output` (nothing when N is 14
  // or fewer); the buffer must hold them.
  void Inference(std::vector<float>* input, float* output);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_VR_MODEL_H_
