// An engine model with one input placeholder and one output node, named at
// construction, run at the input dims each call passes. An interpreter of
// the pool is re-planned only when a call's dims differ from those it last
// ran with, so recurrent state carries between calls of one shape on one
// interpreter. One model serves many threads.
#ifndef NIMRA_API_SIMPLE_MODEL_H_
#define NIMRA_API_SIMPLE_MODEL_H_

#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace zelvar {
namespace nimra {

class SimpleModel {
 public:
  // The names are looked up at their first use, not here. pool_size as for
  // the model session: -1 is one interpreter per online processor. Every
  // interpreter is prepared for the input's declared dims.
  SimpleModel(const std::string& path, const std::string& input_name,
              const std::string& output_name, int pool_size);
  SimpleModel(std::istream& in, const std::string& input_name,
              const std::string& output_name, int pool_size);
  ~SimpleModel();
  SimpleModel(const SimpleModel&) = delete;
  SimpleModel& operator=(const SimpleModel&) = delete;

  // The input placeholder's declared dims (a node of another kind ends the
  // process). Takes no interpreter.
  std::vector<int> GetInputDims() const;
  // The output's dims on the interpreter the pool hands out: those of the
  // input dims it last ran with.
  std::vector<int> GetOutputDims() const;

  // dims are the input tensor's full dims for this call. An input shorter
  // than their product ends the process; a longer one is cut to it.
  std::vector<float> Inference(const std::vector<int>& dims,
                               const std::vector<float>& input);
  // input holds the product of dims floats (not checked). The output is
  // copied into a buffer of the calling thread, valid until this thread's
  // next call of this form on any model; other threads' calls leave it be.
  const float* Inference(const std::vector<int>& dims, const float* input);
  // input holds the product of dims floats, output room for the output
  // tensor; neither is checked.
  void Inference(const std::vector<int>& dims, float* input, float* output);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_API_SIMPLE_MODEL_H_
