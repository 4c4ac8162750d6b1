// An engine model with one input placeholder and one output node, named at
// construction, run at the shapes the model file declares. Every interpreter
// of the pool is prepared and reset once when the model is built; a call only
// copies in, runs and copies out, so recurrent state carries from call to
// call on each interpreter. One model serves many threads.
#ifndef NIMRA_API_SOLID_MODEL_H_
#define NIMRA_API_SOLID_MODEL_H_

#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class SolidModel {
 public:
  // The names are looked up at their first use, not here. pool_size as for
  // the model session: -1 is one interpreter per online processor.
  SolidModel(const std::string& path, const std::string& input_name,
             const std::string& output_name, int pool_size);
  SolidModel(std::istream& in, const std::string& input_name,
             const std::string& output_name, int pool_size);
  ~SolidModel();
  SolidModel(const SolidModel&) = delete;
  SolidModel& operator=(const SolidModel&) = delete;

  // input holds the input tensor's bytes, output room for the output
  // tensor's bytes; neither is checked.
  void Inference(const float* input, float* output);
  // An input shorter than the input tensor ends the process; a longer one
  // is cut to it. Returns the output tensor's bytes as floats.
  std::vector<float> Inference(const std::vector<float>& input);

  // The input placeholder's declared dims (a node of another kind ends the
  // process). Takes no interpreter.
  std::vector<int> GetInputDims() const;
  // The output tensor's dims as the construction-time Prepare set them.
  std::vector<int> GetOutputDims() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_SOLID_MODEL_H_
